#include "engine/level_meter.h"
#include "tests/support/fake_clock.h"
#include "ui/level_meter_widget.h"

#include <QtTest>

namespace {

// The ticks of a script are this far apart: a quarter second is exact in binary, so ticks that
// land on a threshold land on it exactly.
constexpr double TICK_SECONDS = 0.25;

const float QUIET = 0.01f; // -40 dBFS
const float LOUD = 0.5f;   // -6 dBFS

// One tick's reading, by a script letter: 'c' a block that clipped, 'h' a loud block, 'q' a
// quiet one, '0' a silent one, '-' no block since the last tick.
LevelMeter::Reading reading(QChar c)
{
    LevelMeter::Reading r;
    switch (c.toLatin1()) {
    case 'c':
        r = { 1.0f, true, true };
        break;
    case 'h':
        r = { LOUD, false, true };
        break;
    case 'q':
        r = { QUIET, false, true };
        break;
    case '0':
        r = { 0.0f, false, true };
        break;
    default:
        break;
    }
    return r;
}

// The bar and its tool tip for a level letter: 'c', 'h', 'q' as above, '0' the floor.
std::pair<int, QString> shown(QChar c)
{
    switch (c.toLatin1()) {
    case 'c':
        return { 100, QStringLiteral("0.0 dBFS") };
    case 'h':
        return { meter_percent(LOUD), QStringLiteral("-6.0 dBFS") };
    case 'q':
        return { meter_percent(QUIET), QStringLiteral("-40.0 dBFS") };
    default:
        return { 0, QStringLiteral("-∞ dBFS") };
    }
}

bool looks_red(const LevelMeterWidget& meter)
{
    return meter.styleSheet().contains(QStringLiteral("#e53e3e"));
}

} // namespace

class TestLevelMeterWidget : public QObject {
    Q_OBJECT

private slots:
    void idle_look()
    {
        LevelMeterWidget meter;
        QCOMPARE(meter.objectName(), QStringLiteral("levelMeter"));
        QCOMPARE(meter.minimum(), 0);
        QCOMPARE(meter.maximum(), 100);
        QCOMPARE(meter.value(), 0);
        QVERIFY(!meter.isTextVisible());
        QCOMPARE(meter.size(), QSize(80, 10));
        QCOMPARE(meter.toolTip(), QString());
        QCOMPARE(meter.property("clipping").toBool(), false);
        QVERIFY(!looks_red(meter));
    }

    // Each letter of `ticks` is one tick; `levels` says what the bar shows after it.
    void level_data()
    {
        QTest::addColumn<QString>("ticks");
        QTest::addColumn<QString>("levels");
        QTest::newRow("a block shows at once") << "h"
                                               << "h";
        QTest::newRow("a quieter block lowers the bar") << "hq"
                                                        << "hq";
        QTest::newRow("a silent block is silence at once") << "h0"
                                                           << "h0";
        QTest::newRow("held for half a second, then falls") << "h---"
                                                            << "hhh0";
        QTest::newRow("bursts within the hold keep the level") << "h-h-q-h--"
                                                               << "hhhhqqhhh";
        QTest::newRow("nothing ever arrived") << "--"
                                              << "00";
        QTest::newRow("a clipped block fills the bar") << "cq"
                                                       << "cq";
    }
    void level()
    {
        QFETCH(QString, ticks);
        QFETCH(QString, levels);
        QCOMPARE(levels.size(), ticks.size());
        LevelMeterWidget meter;
        for (int i = 0; i < ticks.size(); ++i) {
            meter.show_reading(reading(ticks[i]), at(i));
            auto [value, tip] = shown(levels[i]);
            // A bar that is red says so in words too.
            if (meter.property("clipping").toBool())
                tip += QStringLiteral(" (削波)");
            QVERIFY2(meter.value() == value, qPrintable(QStringLiteral("tick %1").arg(i)));
            QVERIFY2(meter.toolTip() == tip, qPrintable(QStringLiteral("tick %1").arg(i)));
            QVERIFY2(
                meter.accessibleDescription() == tip, qPrintable(QStringLiteral("tick %1").arg(i)));
        }
    }

    // `red` says after each tick whether the bar is red ('R'), `reported` on which tick the
    // clipping was reported ('!').
    void clipping_data()
    {
        QTest::addColumn<QString>("ticks");
        QTest::addColumn<QString>("red");
        QTest::addColumn<QString>("reported");
        QTest::newRow("no clip") << "qq--q"
                                 << "....."
                                 << ".....";
        QTest::newRow("one clipped block stays red for two seconds") << "cqqqqqqqqq"
                                                                     << "RRRRRRRR.."
                                                                     << "..........";
        QTest::newRow("also when nothing arrives after it") << "c--------"
                                                            << "RRRRRRRR."
                                                            << ".........";
        QTest::newRow("a later clip holds it red again") << "cqqqqcqqqqqqqqq"
                                                         << "RRRRRRRRRRRRR.."
                                                         << "...............";
        QTest::newRow("a run of exactly one second is not reported") << "ccccc"
                                                                     << "RRRRR"
                                                                     << ".....";
        QTest::newRow("a run over one second is reported once") << "cccccccccc"
                                                                << "RRRRRRRRRR"
                                                                << ".....!....";
        QTest::newRow("a clean block ends the run") << "ccccqcccccc"
                                                    << "RRRRRRRRRRR"
                                                    << "..........!";
        QTest::newRow("bursts within the hold go on with the run") << "c-c-c-c"
                                                                   << "RRRRRRR"
                                                                   << "......!";
        QTest::newRow("a gap of exactly the hold goes on with the run") << "c--c--c"
                                                                        << "RRRRRRR"
                                                                        << "......!";
        QTest::newRow("a gap longer than the hold ends the run") << "ccc---cccccc"
                                                                 << "RRRRRRRRRRRR"
                                                                 << "...........!";
        QTest::newRow("each run is reported") << "cccccc----cccccc"
                                              << "RRRRRRRRRRRRRRRR"
                                              << ".....!.........!";
    }
    void clipping()
    {
        QFETCH(QString, ticks);
        QFETCH(QString, red);
        QFETCH(QString, reported);
        QCOMPARE(red.size(), ticks.size());
        QCOMPARE(reported.size(), ticks.size());
        LevelMeterWidget meter;
        for (int i = 0; i < ticks.size(); ++i) {
            const bool warned = meter.show_reading(reading(ticks[i]), at(i));
            const QByteArray where = QByteArray("tick ") + QByteArray::number(i);
            const bool is_red = red[i] == QLatin1Char('R');
            QVERIFY2(meter.property("clipping").toBool() == is_red, where);
            QVERIFY2(looks_red(meter) == is_red, where);
            // Not told by the colour alone: the tool tip and a screen reader say it.
            QVERIFY2(meter.toolTip().contains(QStringLiteral("削波")) == is_red, where);
            QVERIFY2(meter.accessibleDescription() == meter.toolTip(), where);
            QVERIFY2(warned == (reported[i] == QLatin1Char('!')), where);
        }
    }

    // After a reset the bar looks idle and a run of clipping counts from the next block.
    void reset_starts_over()
    {
        LevelMeterWidget meter;
        for (int i = 0; i < 4; ++i)
            QVERIFY(!meter.show_reading(reading('c'), at(i)));
        meter.reset();
        QCOMPARE(meter.value(), 0);
        QCOMPARE(meter.toolTip(), QString());
        QCOMPARE(meter.property("clipping").toBool(), false);
        QVERIFY(!looks_red(meter));

        // 0.75 s of clipping before the reset and 0.75 s after: no run of over a second.
        for (int i = 4; i < 8; ++i)
            QVERIFY(!meter.show_reading(reading('c'), at(i)));
        QVERIFY(meter.show_reading(reading('c'), at(9)));
        // The blocks before a reset hold nothing after it: a tick without a block is the floor.
        meter.reset();
        meter.show_reading(reading('-'), at(10));
        QCOMPARE(meter.value(), 0);
        QCOMPARE(meter.toolTip(), QStringLiteral("-∞ dBFS"));
    }

    // A meter that replaces another one goes on with its red time and its run, from an empty bar.
    void continues_from_a_replaced_meter()
    {
        LevelMeterWidget old_meter;
        for (int i = 0; i < 4; ++i)
            QVERIFY(!old_meter.show_reading(reading('c'), at(i)));
        LevelMeterWidget meter;
        meter.continue_from(old_meter);
        QCOMPARE(meter.value(), 0);
        QCOMPARE(meter.toolTip(), QString());
        QCOMPARE(meter.property("clipping").toBool(), false);

        // Red until two seconds after the last clip, at tick 3; within the hold after that
        // block, so the empty bar is held rather than set to the floor.
        meter.show_reading(reading('-'), at(4));
        QCOMPARE(meter.property("clipping").toBool(), true);
        QCOMPARE(meter.value(), 0);
        // No level yet, but the red is explained.
        QCOMPARE(meter.toolTip(), QStringLiteral("削波"));
        QVERIFY(!meter.show_reading(reading('c'), at(4)));
        // The run began at tick 0: over a second at tick 5.
        QVERIFY(meter.show_reading(reading('c'), at(5)));
        QVERIFY(!meter.show_reading(reading('c'), at(6)));

        // A run that was reported already is not reported again by its successor.
        LevelMeterWidget next;
        next.continue_from(meter);
        QVERIFY(!next.show_reading(reading('c'), at(7)));
    }

private:
    // The time of tick i, as the window's clock gives it.
    double at(int i) const { return m_clock.wall_seconds() + i * TICK_SECONDS; }

    FakeClock m_clock;
};

QTEST_MAIN(TestLevelMeterWidget)
#include "tst_level_meter_widget.moc"
