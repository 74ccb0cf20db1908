/*
 * Pins down, as tables of plain strings, how a platform name and two display settings decide
 * whether a display is missing, and which platform name wins between the command line and the
 * environment. Qt Test calls each test slot once per row of the slot with the same name plus
 * _data. The columns are looked up by name and type, so a renamed or retyped column must change in
 * the matching QFETCH too.
 */
#include "app/display_check.h"

#include <QtTest>

class TestDisplayCheck : public QObject {
    Q_OBJECT

private slots:
    // Each row gives platform, display, wayland and then the expected answer. With an empty
    // platform either display setting is enough, so only rows where both are empty or blank expect
    // true.
    void missing_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<bool>("missing");
        QTest::newRow("default, nothing") << ""
                                          << ""
                                          << "" << true;
        // Two spaces count as no display, just like an empty string.
        QTest::newRow("default, blank DISPLAY") << ""
                                                << "  "
                                                << "" << true;
        QTest::newRow("default, X") << ""
                                    << ":0"
                                    << "" << false;
        QTest::newRow("default, wayland") << ""
                                          << ""
                                          << "wayland-0" << false;
        QTest::newRow("xcb, nothing") << "xcb"
                                      << ""
                                      << "" << true;
        // A named platform needs its own kind of display: "wayland-0" does not help xcb.
        QTest::newRow("xcb, only wayland") << "xcb"
                                           << ""
                                           << "wayland-0" << true;
        QTest::newRow("xcb, X") << "xcb"
                                << ":1"
                                << "" << false;
        // The part after the colon must not hide the name: this is still xcb, and it still lacks a
        // display.
        QTest::newRow("xcb with options") << "xcb:no-shm"
                                          << ""
                                          << "" << true;
        QTest::newRow("wayland, only X") << "wayland"
                                         << ":0"
                                         << "" << true;
        QTest::newRow("wayland-egl, wayland") << "wayland-egl"
                                              << ""
                                              << "w" << false;
        // This platform and the next two draw without a display server, so empty settings are
        // fine.
        QTest::newRow("offscreen") << "offscreen"
                                   << ""
                                   << "" << false;
        QTest::newRow("minimal") << "minimal"
                                 << ""
                                 << "" << false;
        QTest::newRow("vnc") << "vnc:size=800x600"
                             << ""
                             << "" << false;
        // In a list one usable entry is enough: wayland has nothing here, but xcb has ":0", so the
        // answer is false.
        QTest::newRow("list, second works") << "wayland;xcb"
                                            << ":0"
                                            << "" << false;
        QTest::newRow("list, none works") << "wayland;xcb"
                                          << ""
                                          << "" << true;
        QTest::newRow("list with offscreen") << "xcb;offscreen"
                                             << ""
                                             << "" << false;
    }
    void missing()
    {
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(bool, missing);
        QCOMPARE(display_missing(platform, display, wayland), missing);
    }

    void platform_argument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("env");
        QTest::addColumn<QString>("platform");
        QTest::newRow("none") << QStringList { "vantorel" } << ""
                              << "";
        QTest::newRow("environment") << QStringList { "vantorel" } << "offscreen"
                                     << "offscreen";
        QTest::newRow("argument wins")
            << QStringList { "vantorel", "-platform", "offscreen" } << "xcb"
            << "offscreen";
        QTest::newRow("double dash") << QStringList { "vantorel", "--platform", "minimal" } << ""
                                     << "minimal";
        // A repeated option overrides the earlier one: xcb gives way to offscreen.
        QTest::newRow("last one wins")
            << QStringList { "vantorel", "-platform", "xcb", "-platform", "offscreen" } << ""
            << "offscreen";
        // An option without a value is passed over, and the environment's xcb stands.
        QTest::newRow("dangling") << QStringList { "vantorel", "-platform" } << "xcb"
                                  << "xcb";
        // The first entry is the program's name even when it looks like an option, so "offscreen"
        // is a lone argument and the result stays empty.
        QTest::newRow("program name is not an option")
            << QStringList { "-platform", "offscreen" } << ""
            << "";
    }
    void platform_argument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, env);
        QFETCH(QString, platform);
        QCOMPARE(requested_platform(arguments, env), platform);
    }
};

// Runs the slots without creating an application object, so the tests themselves need no display.
QTEST_APPLESS_MAIN(TestDisplayCheck)
#include "tst_display_check.moc"
