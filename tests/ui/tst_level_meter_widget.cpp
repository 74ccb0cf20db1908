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

// One tick's reading, by a script letter: 'c' a block that clipped, 'C' four blocks that
// clipped, 'h' a loud block, 'q' a quiet one, '0' a silent one, '-' no block since the last tick.
LevelMeter::Reading reading(QChar c)
{
    LevelMeter::Reading r;
    switch (c.toLatin1()) {
    case 'c':
        r = { 1.0f, true, true, 1 };
        break;
    case 'C':
        r = { 1.0f, true, true, 4 };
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
    case 'C':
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

    // `red` says after each tick whether the bar is red ('R'; empty: not checked), `reported` on
    // which tick the clipping was reported ('!'). More than three clipped blocks within ten
    // seconds (40 ticks) are reported, steady or in bursts.
    void clipping_data()
    {
        QTest::addColumn<QString>("ticks");
        QTest::addColumn<QString>("red");
        QTest::addColumn<QString>("reported");
        // clang-format off
        QTest::newRow("no clip") << "qq--q" << "....." << ".....";
        QTest::newRow("one clipped block stays red for two seconds") << "cqqqqqqqqq" << "RRRRRRRR.." << "..........";
        QTest::newRow("also when nothing arrives after it") << "c--------" << "RRRRRRRR." << ".........";
        QTest::newRow("a later clip holds it red again") << "cqqqqcqqqqqqqqq" << "RRRRRRRRRRRRR.." << "...............";
        QTest::newRow("three clipped blocks are not reported") << "ccc" << "RRR" << "...";
        QTest::newRow("the fourth is reported, once") << "cccccc" << "RRRRRR" << "...!..";
        QTest::newRow("clean blocks between still count") << "cqcqcqc" << "RRRRRRR" << "......!";
        QTest::newRow("bursts with nothing between count") << "c---c---c---c" << "RRRRRRRRRRRRR" << "............!";
        QTest::newRow("four blocks in one reading") << "C" << "R" << "!";
        QTest::newRow("reported once until a reset") << "cccc----cccc" << "RRRRRRRRRRRR" << "...!........";
        // clang-format on
        // A block every 3.5 s: never four within ten seconds. Every 2.5 s: four.
        const auto every = [](int ticks_apart, int count) {
            QString script;
            for (int i = 0; i < count; ++i)
                script += (i ? QString(ticks_apart - 1, QLatin1Char('-')) : QString()) + "c";
            return script;
        };
        const QString sparse = every(14, 6);
        const QString dense = every(10, 4);
        QTest::newRow("never four in ten seconds")
            << sparse << QString() << QString(sparse.size(), '.');
        QTest::newRow("four in ten seconds, far apart")
            << dense << QString() << QString(dense.size() - 1, '.') + "!";
    }
    void clipping()
    {
        QFETCH(QString, ticks);
        QFETCH(QString, red);
        QFETCH(QString, reported);
        QVERIFY(red.isEmpty() || red.size() == ticks.size());
        QCOMPARE(reported.size(), ticks.size());
        LevelMeterWidget meter;
        for (int i = 0; i < ticks.size(); ++i) {
            const bool warned = meter.show_reading(reading(ticks[i]), at(i));
            const QByteArray where = QByteArray("tick ") + QByteArray::number(i);
            if (!red.isEmpty()) {
                const bool is_red = red[i] == QLatin1Char('R');
                QVERIFY2(meter.property("clipping").toBool() == is_red, where);
                QVERIFY2(looks_red(meter) == is_red, where);
                // Not told by the colour alone: the tool tip and a screen reader say it.
                QVERIFY2(meter.toolTip().contains(QStringLiteral("削波")) == is_red, where);
                QVERIFY2(meter.accessibleDescription() == meter.toolTip(), where);
            }
            QVERIFY2(warned == (reported[i] == QLatin1Char('!')), where);
        }
    }

    // After a reset the bar looks idle and clipped blocks count from the next one.
    void reset_starts_over()
    {
        LevelMeterWidget meter;
        for (int i = 0; i < 3; ++i)
            QVERIFY(!meter.show_reading(reading('c'), at(i)));
        meter.reset();
        QCOMPARE(meter.value(), 0);
        QCOMPARE(meter.toolTip(), QString());
        QCOMPARE(meter.property("clipping").toBool(), false);
        QVERIFY(!looks_red(meter));

        // Three clipped blocks before the reset and three after: none reported.
        for (int i = 4; i < 7; ++i)
            QVERIFY(!meter.show_reading(reading('c'), at(i)));
        QVERIFY(meter.show_reading(reading('c'), at(7)));
        // The blocks before a reset hold nothing after it: a tick without a block is the floor.
        meter.reset();
        meter.show_reading(reading('-'), at(10));
        QCOMPARE(meter.value(), 0);
        QCOMPARE(meter.toolTip(), QStringLiteral("-∞ dBFS"));
    }

    // A meter that replaces another one goes on with its red time and its clipped blocks, from an
    // empty bar.
    void continues_from_a_replaced_meter()
    {
        LevelMeterWidget old_meter;
        for (int i = 0; i < 3; ++i)
            QVERIFY(!old_meter.show_reading(reading('c'), at(i)));
        LevelMeterWidget meter;
        meter.continue_from(old_meter);
        QCOMPARE(meter.value(), 0);
        QCOMPARE(meter.toolTip(), QString());
        QCOMPARE(meter.property("clipping").toBool(), false);

        // Red until two seconds after the last clip, at tick 2; within the hold after that
        // block, so the empty bar is held rather than set to the floor.
        meter.show_reading(reading('-'), at(4));
        QCOMPARE(meter.property("clipping").toBool(), true);
        QCOMPARE(meter.value(), 0);
        // No level yet, but the red is explained.
        QCOMPARE(meter.toolTip(), QStringLiteral("削波"));
        // Three clipped blocks came before: the fourth is reported.
        QVERIFY(meter.show_reading(reading('c'), at(5)));
        QVERIFY(!meter.show_reading(reading('c'), at(6)));

        // Clipping that was reported already is not reported again by the meter's successor.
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
