// Devices that hear the same clicks at the same instants (two streams of the private sound
// server's null-sink monitor, opened one after the other through real PortAudio) land on one
// time line: the clicks meet in the saved mix, and the recording lasts as long as it ran.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/mixdown.h"
#include "tests/support/real_audio.h"
#include "tests/support/virtual_audio.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr double CLICK_INTERVAL_S = 0.25;

// Where each click begins: the first sample of a loud stretch after a quiet one.
std::vector<std::int64_t> click_starts(const std::vector<char>& pcm)
{
    std::vector<std::int64_t> starts;
    const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.data());
    const auto n = static_cast<std::int64_t>(pcm.size() / 2);
    std::int64_t quiet = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::abs(samples[i]) > 8000) {
            if (quiet > 1000)
                starts.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return starts;
}

// One track alone, as the mixdown places it on the recording's time line.
std::vector<char> placed_track(const MixTrack& track, int rate)
{
    BufferSink sink;
    QString error;
    if (!mix_tracks({ track }, rate, 1, sink, {}, &error))
        qWarning("%s", qPrintable(error));
    return sink.data;
}

// For each click of a, how much later its partner in b comes (the nearest, within half the
// clicks' interval), in milliseconds.
std::vector<double> partner_offsets_ms(
    const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b, int rate)
{
    std::vector<double> offsets;
    for (std::int64_t at : a) {
        const auto partner = std::min_element(b.begin(), b.end(),
            [at](std::int64_t x, std::int64_t y) { return std::abs(x - at) < std::abs(y - at); });
        if (partner != b.end() && std::abs(*partner - at) < rate * CLICK_INTERVAL_S / 2)
            offsets.push_back((*partner - at) * 1000.0 / rate);
    }
    return offsets;
}

} // namespace

class TestE2eTimeline : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void devices_hearing_the_same_clicks_line_up();
    void automatic_stop_after_a_duration_gives_that_length();

private:
    RealAudio m_real;
    int m_first = -1;
    int m_second = -1;
};

void TestE2eTimeline::initTestCase()
{
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    m_first = m_real.computer_sound;
    m_second = VirtualAudio::find_device(VirtualAudio::second_loopback_pcm_name());
    QVERIFY(m_second >= 0);
    QVERIFY2(m_real.audio.play_clicks(CLICK_INTERVAL_S), qPrintable(m_real.audio.error()));
}

void TestE2eTimeline::cleanupTestCase() { m_real.stop(); }

void TestE2eTimeline::devices_hearing_the_same_clicks_line_up()
{
    AudioRecorderThread worker({ m_first, m_second }, 48000, 1);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    QElapsedTimer ran;
    ran.start();
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    // Recording time, not a wait for another thread.
    QTest::qWait(4000);
    const double seconds = ran.nsecsElapsed() / 1e9;
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);

    const Recording recording = worker.finished_recording();
    const int rate = recording.sample_rate;
    QCOMPARE(rate, 48000);
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(int(tracks.size()), 2);
    QVERIFY(tracks[0].placed && tracks[1].placed);
    const std::vector<std::int64_t> a = click_starts(placed_track(tracks[0], rate));
    const std::vector<std::int64_t> b = click_starts(placed_track(tracks[1], rate));
    QVERIFY2(a.size() >= 8 && b.size() >= 8,
        qPrintable(QStringLiteral("%1 and %2 clicks").arg(a.size()).arg(b.size())));

    // Every click of one track has its partner in the other within 5 ms.
    const std::vector<double> offsets_ms = partner_offsets_ms(a, b, rate);
    QVERIFY(offsets_ms.size() >= 8);
    QString report;
    for (double o : offsets_ms)
        report += QStringLiteral(" %1").arg(o, 0, 'f', 2);
    qInfo("offsets between the devices (ms):%s", qPrintable(report));
    // What the spool files alone would give, each from its first sample: the second stream
    // opened later, so its clicks come early by that much.
    MixTrack raw_a;
    raw_a.path = tracks[0].path;
    MixTrack raw_b;
    raw_b.path = tracks[1].path;
    const std::vector<double> raw_ms = partner_offsets_ms(
        click_starts(placed_track(raw_a, rate)), click_starts(placed_track(raw_b, rate)), rate);
    if (!raw_ms.empty())
        qInfo("from their first samples alone they would be %.2f ms apart", raw_ms.front());
    for (double o : offsets_ms)
        QVERIFY2(std::abs(o) <= 5.0, qPrintable(report));

    // The recording lasts from the start to the stop.
    const double length = static_cast<double>(recording.mix_frames()) / rate;
    qInfo("ran %.3f s, the mix lasts %.3f s", seconds, length);
    QVERIFY2(length <= seconds + 0.05 && length >= seconds - 0.25,
        qPrintable(QStringLiteral("%1 s against %2 s").arg(length).arg(seconds)));
}

void TestE2eTimeline::automatic_stop_after_a_duration_gives_that_length()
{
    AudioRecorderThread worker({ m_first, m_real.microphone }, 48000, 1);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    // A pause in the middle takes its own length out of the recording, not more.
    QTest::qWait(1000);
    worker.pause();
    QTest::qWait(700);
    worker.resume();
    // The window notices the due moment at its next tick, somewhat late; the file still ends
    // at exactly the duration.
    QTRY_VERIFY_WITH_TIMEOUT(worker.timeline().active_seconds(steady_clock_ns()) >= 3.2, 20000);
    worker.request_stop(3.0);
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);

    const Recording recording = worker.finished_recording();
    const double length = static_cast<double>(recording.mix_frames()) / recording.sample_rate;
    qInfo("the mix lasts %.3f s", length);
    QVERIFY2(std::abs(length - 3.0) <= 0.05, qPrintable(QString::number(length)));
}

QTEST_GUILESS_MAIN(TestE2eTimeline)
#include "tst_e2e_timeline.moc"
