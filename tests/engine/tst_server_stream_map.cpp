#include "engine/server_stream_map.h"

#include <QtTest>

namespace {

// Owners are written as letters: A for 0, B for 1.
int owner_of(QChar letter) { return letter.toLatin1() - 'A'; }
QString letter_of(int owner) { return QString(QChar('A' + owner)); }

// "5@9": stream 5 on source 9.
ServerStream stream_at(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('@'));
    return { parts.value(0).toUInt(), parts.value(1).toUInt() };
}

// Feeds the map one line at a time, as the worker does, and writes down every owner the map
// gives up, in order:
//   "list 1@5 2@5"    a listing without an owner (just before a step)
//   "list:A 1@5 2@5"  the listing just after A's step
//   "on 2@9"          the server's news: stream 2 is on source 9
//   "gone 2"          stream 2 is gone
//   "source 5"        source 5 is gone
QString run(const QStringList& script)
{
    ServerStreamMap map;
    QStringList lost;
    for (const QString& line : script) {
        QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.takeFirst();
        if (verb.startsWith(QLatin1String("list"))) {
            std::vector<ServerStream> streams;
            for (const QString& w : qAsConst(words))
                streams.push_back(stream_at(w));
            const int owner = verb.size() == 6 ? owner_of(verb.at(5)) : ServerStreamMap::NOBODY;
            map.listed(streams, owner);
        } else if (verb == QLatin1String("on")) {
            const ServerStream s = stream_at(words.value(0));
            if (const auto owner = map.stream_on(s.index, s.source))
                lost << letter_of(*owner);
        } else if (verb == QLatin1String("gone")) {
            map.stream_removed(words.value(0).toUInt());
        } else if (verb == QLatin1String("source")) {
            for (int owner : map.source_removed(words.value(0).toUInt()))
                lost << letter_of(owner);
        } else {
            qFatal("unknown step %s", qPrintable(line));
        }
    }
    return lost.join(QLatin1Char(' '));
}

} // namespace

class TestServerStreamMap : public QObject {
    Q_OBJECT

private slots:
    // What the server's news means for the devices, after the listings the worker makes around
    // each step that opens or starts a device's stream.
    void news_for_the_devices_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("lost"); // the owners given up, in order

        QTest::newRow("its stream moved")
            << QStringList { "list 1@5", "list:A 1@5 2@5", "on 2@9" } << "A";
        // A meter's listening stream was open before the device's step.
        QTest::newRow("a stream there before the step is nobody's")
            << QStringList { "list 1@5", "list:A 1@5 2@5", "on 1@9" } << "";
        QTest::newRow("a step that made no stream claims none")
            << QStringList { "list 1@5", "list:A 1@5", "on 1@9" } << "";
        // The pulse plugin makes a stream as the PCM opens and another as it starts; the news
        // of the first arrives after the listings.
        QTest::newRow("the stream made at the start is the device's") << QStringList { "list 1@5",
            "list:A 1@5 2@5", "list 1@5 2@5", "list:A 1@5 3@5", "on 2@5", "gone 2", "on 3@5",
            "on 3@9" } << "A";
        QTest::newRow("news of the same source changes nothing")
            << QStringList { "list", "list:A 2@5", "on 2@5", "on 2@5" } << "";
        QTest::newRow("a device is given up once") << QStringList { "list", "list:A 2@5", "on 2@9",
            "on 2@10", "source 5", "source 9" } << "A";
        QTest::newRow("its source removed") << QStringList { "list", "list:A 2@5", "list 2@5",
            "list:B 2@5 3@6", "source 6" } << "B";
        QTest::newRow("another source removed")
            << QStringList { "list", "list:A 2@5", "source 6" } << "";
        QTest::newRow("its stream ended with its source")
            << QStringList { "list", "list:A 2@5", "gone 2", "source 5" } << "A";
        QTest::newRow("its stream ended, another source removed")
            << QStringList { "list", "list:A 2@5", "gone 2", "source 6" } << "";
        // The news that made the stream says where it was made; the listing saw it moved.
        QTest::newRow("moved before the listing that found it")
            << QStringList { "list", "list:A 2@9", "on 2@5", "on 2@9" } << "A";
        // Its PCM prepared again after an overrun: the new stream takes the old one's place.
        QTest::newRow("made again, then moved")
            << QStringList { "list", "list:A 2@5", "gone 2", "on 7@5", "on 7@9" } << "A";
        QTest::newRow("made again, found by a listing, then moved")
            << QStringList { "list", "list:A 2@5", "list 7@5", "on 7@9" } << "A";
        QTest::newRow("made again, its source removed")
            << QStringList { "list", "list:A 2@5", "gone 2", "on 7@5", "source 5" } << "A";
        QTest::newRow("a new stream on another source takes no one's place")
            << QStringList { "list", "list:A 2@5", "gone 2", "on 7@6", "on 7@9" } << "";
        // Two devices on one source: a stream moved by hand is one device's, the source's
        // removal both.
        QTest::newRow("two devices on one source") << QStringList { "list", "list:A 2@5",
            "list 2@5", "list:B 2@5 3@5", "on 3@9", "source 5" }
                                                   << "B A";
        // A server that gives a stream no source until it is linked, and none for a moment
        // while it is linked again (4294967295: no source).
        QTest::newRow("listed before it was linked, then linked")
            << QStringList { "list", "list:A 2@4294967295", "on 2@5", "on 2@4294967295", "on 2@5" }
            << "";
        QTest::newRow("linked, then moved")
            << QStringList { "list", "list:A 2@4294967295", "on 2@5", "on 2@4294967295", "on 2@9" }
            << "A";
        QTest::newRow("a stream of another step is not this device's")
            << QStringList { "list", "list:A 2@5", "list 2@5", "list:B 2@5 3@6", "on 2@9" } << "A";
    }
    void news_for_the_devices()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, lost);
        QCOMPARE(run(script), lost);
    }

    // What the worker can ask of the map for a device: its stream as found, and nothing once
    // the device was given up.
    void stream_of_a_device()
    {
        ServerStreamMap map;
        map.listed({ { 1, 5 } });
        map.listed({ { 1, 5 }, { 2, 5 } }, 0);
        QVERIFY(!map.stream_of(1));
        QVERIFY(!map.stream_of(ServerStreamMap::NOBODY));
        const auto found = map.stream_of(0);
        QVERIFY(found);
        QCOMPARE(found->index, 2u);
        QCOMPARE(found->source, 5u);
        QCOMPARE(map.stream_on(2, 9), std::optional<int>(0));
        QVERIFY(!map.stream_of(0));
    }
};

QTEST_GUILESS_MAIN(TestServerStreamMap)
#include "tst_server_stream_map.moc"
