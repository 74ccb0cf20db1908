#include "engine/device_table.h"

#include <QtTest>

#include <optional>

namespace {

ServerSource source(const QString& name, bool monitor = false)
{
    return { name, QStringLiteral("Description of ") + name, monitor, 2, 48000.0 };
}

// What each index names: "library N", "source NAME" or "-" for an empty slot.
QStringList listing(const DeviceTable& table)
{
    QStringList out;
    for (int i = 0; i < table.count(); ++i) {
        const auto e = table.entry(i);
        if (!e)
            out << QStringLiteral("-");
        else if (e->library_index >= 0)
            out << QStringLiteral("library %1").arg(e->library_index);
        else
            out << QStringLiteral("source %1").arg(e->source.name);
    }
    return out;
}

} // namespace

class TestDeviceTable : public QObject {
    Q_OBJECT

private slots:
    // Without a server (or with one that lists nothing) an index is the audio library's own,
    // "pulse" and "default" included.
    void no_server_keeps_the_library_list_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("no server") << false;
        QTest::newRow("server without sources") << true;
    }
    void no_server_keeps_the_library_list()
    {
        QFETCH(bool, answered);
        DeviceTable table;
        QVERIFY(!table.built());
        const auto sources
            = answered ? std::optional<QList<ServerSource>>(QList<ServerSource> {}) : std::nullopt;
        QVERIFY(table.rebuild(4, { 1, 2 }, sources).isEmpty());
        QVERIFY(table.built());
        QCOMPARE(
            listing(table), (QStringList { "library 0", "library 1", "library 2", "library 3" }));
        QVERIFY(!table.entry(-1));
        QVERIFY(!table.entry(4));
    }

    // The server's sources follow the library's devices, and the bare entries that only repeat
    // the server's default source leave gaps: a library device keeps the library's index.
    void sources_join_the_list()
    {
        DeviceTable table;
        QVERIFY(
            table
                .rebuild(3, { 1 }, QList<ServerSource> { source("a.monitor", true), source("mic") })
                .isEmpty());
        QCOMPARE(listing(table),
            (QStringList { "library 0", "-", "library 2", "source a.monitor", "source mic" }));
        const auto monitor = table.entry(3);
        QVERIFY(monitor);
        QVERIFY(monitor->source.isMonitor);
        QCOMPARE(monitor->source.description, QStringLiteral("Description of a.monitor"));
    }

    // Indices survive every later rebuild: a vanished source leaves an empty slot and is
    // reported once, a new one goes to the end, one that comes back gets its old index.
    void indices_stay_across_rebuilds()
    {
        DeviceTable table;
        table.rebuild(2, { 1 }, QList<ServerSource> { source("a"), source("b"), source("c") });
        QCOMPARE(
            listing(table), (QStringList { "library 0", "-", "source a", "source b", "source c" }));

        QCOMPARE(
            table.rebuild(2, { 1 }, QList<ServerSource> { source("c"), source("d"), source("a") }),
            QList<int> { 3 });
        QCOMPARE(listing(table),
            (QStringList { "library 0", "-", "source a", "-", "source c", "source d" }));
        // Reported once only.
        QCOMPARE(
            table.rebuild(2, { 1 }, QList<ServerSource> { source("c"), source("d"), source("a") }),
            QList<int> {});

        table.rebuild(
            2, { 1 }, QList<ServerSource> { source("b"), source("a"), source("c"), source("d") });
        QCOMPARE(listing(table),
            (QStringList { "library 0", "-", "source a", "source b", "source c", "source d" }));

        // The server gone: its sources vanish, the library's "pulse" entry is back at its index.
        QCOMPARE(table.rebuild(2, { 1 }, std::nullopt), (QList<int> { 2, 3, 4, 5 }));
        QCOMPARE(listing(table), (QStringList { "library 0", "library 1", "-", "-", "-", "-" }));
    }

    // The library started again (to see a device plugged in) lists its devices in a new order:
    // each keeps the index it had by what it is, a new one goes to the end, a gone one is
    // reported, and the server's sources keep theirs.
    void library_started_again_keeps_indices_by_identity()
    {
        DeviceTable table;
        table.rebuild(QStringList { "MME|Mic#0", "MME|Line#0", "MME|Mic#1" }, {},
            QList<ServerSource> { source("mon", true) });
        QCOMPARE(
            listing(table), (QStringList { "library 0", "library 1", "library 2", "source mon" }));
        QCOMPARE(table.rebuild(QStringList { "MME|Headset#0", "MME|Mic#0", "MME|Mic#1" }, {},
                     QList<ServerSource> { source("mon", true) }),
            QList<int> { 1 });
        QCOMPARE(listing(table),
            (QStringList { "library 1", "-", "library 2", "source mon", "library 0" }));
        // Unplugged and plugged in again: back at its own index.
        table.rebuild(QStringList { "MME|Line#0", "MME|Mic#0", "MME|Mic#1" }, {},
            QList<ServerSource> { source("mon", true) });
        QCOMPARE(listing(table),
            (QStringList { "library 1", "library 0", "library 2", "source mon", "-" }));
    }

    void duplicate_source_name_listed_once()
    {
        DeviceTable table;
        table.rebuild(0, {}, QList<ServerSource> { source("a"), source("a", true) });
        QCOMPARE(listing(table), QStringList { "source a" });
        QVERIFY(!table.entry(0)->source.isMonitor);
    }

    void device_string_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device_string");
        QTest::newRow("plain") << "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"
                               << "pulse:DEVICE=alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
        QTest::newRow("colons and spaces are quoted")
            << "bluez_input.AA:BB Head set"
            << "pulse:DEVICE=\"bluez_input.AA:BB Head set\"";
        QTest::newRow("comma is quoted") << "a,b=c"
                                         << "pulse:DEVICE=\"a,b=c\"";
        QTest::newRow("double quote refused") << "a\"b" << QString();
        QTest::newRow("single quote refused") << "a'b" << QString();
        QTest::newRow("backslash refused") << "a\\b" << QString();
        QTest::newRow("newline refused") << "a\nb" << QString();
        QTest::newRow("empty refused") << "" << QString();
    }
    void device_string()
    {
        QFETCH(QString, name);
        QFETCH(QString, device_string);
        QCOMPARE(pulse_device_string(name).value_or(QString()), device_string);
    }
};

QTEST_GUILESS_MAIN(TestDeviceTable)
#include "tst_device_table.moc"
