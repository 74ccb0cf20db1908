#include "core/clock.h"
#include "core/program_locations.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_seams.h"

#include <QtTest>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

// What the program currently uses for a seam, as text so that one table covers them all.
QString current(const QString& seam)
{
    if (seam == QLatin1String("clock"))
        return QString::number(reinterpret_cast<quintptr>(&app_clock()));
    if (seam == QLatin1String("resource folder"))
        return resource_dir();
    if (seam == QLatin1String("home folder"))
        return home_dir();
    if (seam == QLatin1String("temporary folder"))
        return temp_dir();
    if (seam == QLatin1String("FFmpeg"))
        return FFMPEG();
    return QStringLiteral("unknown seam %1").arg(seam);
}

// Sets the seam through its guard and leaves the scope early, as a failed check leaves a test
// function. Returns what the program used while the guard held.
template <typename Guard, typename Value>
QString held_by(const QString& seam, Value value)
{
    const Guard guard(value);
    return current(seam);
}

QString set_then_leave_early(const QString& seam, const QString& path)
{
    const FakeClock clock;
    if (seam == QLatin1String("clock"))
        return held_by<ScopedClock>(seam, &clock);
    if (seam == QLatin1String("resource folder"))
        return held_by<ScopedResourceDir>(seam, path);
    if (seam == QLatin1String("home folder"))
        return held_by<ScopedHomeDir>(seam, path);
    if (seam == QLatin1String("temporary folder"))
        return held_by<ScopedTempDir>(seam, path);
    if (seam == QLatin1String("FFmpeg"))
        return held_by<ScopedFfmpeg>(seam, path);
    return QString();
}

} // namespace

class TestScopedSeams : public QObject {
    Q_OBJECT

private slots:
    void guard_restores_the_programs_own_data();
    void guard_restores_the_programs_own();
    void replaced_guard_leaves_the_last_value_until_reset();
};

void TestScopedSeams::guard_restores_the_programs_own_data()
{
    QTest::addColumn<QString>("seam");
    for (const char* seam :
        { "clock", "resource folder", "home folder", "temporary folder", "FFmpeg" })
        QTest::newRow(seam) << QString::fromLatin1(seam);
}

// The value the guard sets is the one the program uses, and the one the program had before is
// back once the guard is gone.
void TestScopedSeams::guard_restores_the_programs_own()
{
    QFETCH(QString, seam);
    const QString own = current(seam);
    const QString path = QStringLiteral("/nonexistent/seam/bin/ffmpeg");

    const QString held = set_then_leave_early(seam, path);

    QVERIFY2(held != own, qPrintable(held));
    if (seam.endsWith(QLatin1String("folder")) || seam == QLatin1String("FFmpeg"))
        QCOMPARE(held, path);
    QCOMPARE(current(seam), own);
}

// A class keeps its guard in an optional: emplacing again replaces the value, and resetting
// gives the program its own back, not the first value.
void TestScopedSeams::replaced_guard_leaves_the_last_value_until_reset()
{
    const QString own = temp_dir();
    std::optional<ScopedTempDir> guard;
    guard.emplace(QStringLiteral("/nonexistent/first"));
    guard.emplace(QStringLiteral("/nonexistent/second"));
    QCOMPARE(temp_dir(), QStringLiteral("/nonexistent/second"));
    guard.reset();
    QCOMPARE(temp_dir(), own);
}

QTEST_GUILESS_MAIN(TestScopedSeams)
#include "tst_scoped_seams.moc"
