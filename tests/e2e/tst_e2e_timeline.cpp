// Devices that hear the same clicks at the same instants (two streams of the private sound
// server's null-sink monitor, opened one after the other through real PortAudio) land on one
// time line: the clicks meet in the saved mix, and the recording lasts as long as it ran. Two
// pipe sources fed by a writer of our own stand for devices whose clocks run apart and one of
// which falls silent: each click is found in both tracks of the saved mix.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/device_clock.h"
#include "engine/mixdown.h"
#include "tests/e2e/paced_clicks.h"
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

// What the whole timing file of each track says of its device's clock, for the log: a click
// that is off can then be told from a rate, a latency or a segment gone wrong.
QString measured_clocks(const Recording& recording)
{
    QString out;
    for (const RecordedTrack& track : recording.tracks) {
        DeviceClock clock;
        QString error;
        if (!measure_device_clock(
                track.timing_path, track.rate, recording.timeline.start_ns, &clock, &error)) {
            out += QStringLiteral(" [%1]").arg(error);
            continue;
        }
        out += QStringLiteral(" [%1 ppm%2, over %3 s; starts at")
                   .arg((1.0 / (clock.period * track.rate) - 1.0) * 1e6, 0, 'f', 1)
                   .arg(clock.host_latency ? QStringLiteral(", host times") : QString())
                   .arg(clock.fit_span, 0, 'f', 1);
        for (const DeviceClock::Segment& seg : clock.segments)
            out += QStringLiteral(" %1 ms").arg(seg.intercept * 1000.0, 0, 'f', 2);
        out += QLatin1Char(']');
    }
    return out;
}

} // namespace

class TestE2eTimeline : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void devices_hearing_the_same_clicks_line_up();
    void automatic_stop_after_a_duration_gives_that_length();
    void clocks_apart_and_a_silence_stay_in_place_data();
    void clocks_apart_and_a_silence_stay_in_place();

private:
    RealAudio m_real;
    int m_first = -1;
    int m_second = -1;
};

void TestE2eTimeline::initTestCase()
{
    m_real.audio.pipe_sources = true;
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

void TestE2eTimeline::clocks_apart_and_a_silence_stay_in_place_data()
{
    QTest::addColumn<double>("ppm");
    QTest::addColumn<double>("silence_s");
    QTest::newRow("+100 ppm, a 3 s silence") << 100.0 << 3.0;
    QTest::newRow("-1000 ppm, a 3 s silence") << -1000.0 << 3.0;
    QTest::newRow("+100 ppm, a 30 s silence") << 100.0 << 30.0;
    QTest::newRow("-1000 ppm, a 30 s silence") << -1000.0 << 30.0;
}

// Pipe a's clock runs `ppm` off, and it delivers nothing for `silence_s` from 8 s on; pipe b
// runs true and never stops. Every click that both heard is where b put it: within 3 ms from
// the first one on and right after the silence, and never moved by more than 1 ms from one
// click to the next.
void TestE2eTimeline::clocks_apart_and_a_silence_stay_in_place()
{
    QFETCH(double, ppm);
    QFETCH(double, silence_s);
    const int a = VirtualAudio::find_device(VirtualAudio::pipe_pcm_name('a'));
    const int b = VirtualAudio::find_device(VirtualAudio::pipe_pcm_name('b'));
    QVERIFY(a >= 0 && b >= 0);
    constexpr double SILENCE_FROM_S = 8.0;
    PacedPipe pa { m_real.audio.pipe_path('a'), ppm, SILENCE_FROM_S, SILENCE_FROM_S + silence_s };
    PacedPipe pb { m_real.audio.pipe_path('b') };
    PacedClicks clicks({ pa, pb }, CLICK_INTERVAL_S);
    QVERIFY(clicks.start());
    QElapsedTimer since_writer;
    since_writer.start();
    // The recording starts while the sources are running, as a user's would.
    QTest::qWait(1000);

    // A source that falls silent (a loopback with nothing playing) is not a lost device.
    CaptureTuning tuning;
    tuning.silent_loss_ms = 600'000;
    AudioRecorderThread worker({ a, b }, 48000, 1, {}, nullptr, tuning);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    // Recording time: ten seconds past the silence.
    const double until_s = SILENCE_FROM_S + silence_s + 10.0;
    QTest::qWait(static_cast<int>((until_s - since_writer.nsecsElapsed() / 1e9) * 1000));
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);
    clicks.stop();
    QVERIFY(!clicks.failed());
    QVERIFY(worker.capture_report().lost_devices.isEmpty());

    const Recording recording = worker.finished_recording();
    const int rate = recording.sample_rate;
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(int(tracks.size()), 2);
    const std::vector<std::int64_t> in_a = click_starts(placed_track(tracks[0], rate));
    const std::vector<std::int64_t> in_b = click_starts(placed_track(tracks[1], rate));

    // Walk b's clicks: those a has a partner for, in runs split where a was silent.
    std::vector<std::vector<double>> runs(1);
    for (std::int64_t at : in_b) {
        const auto partner = std::min_element(in_a.begin(), in_a.end(),
            [at](std::int64_t x, std::int64_t y) { return std::abs(x - at) < std::abs(y - at); });
        if (partner == in_a.end() || std::abs(*partner - at) >= rate * CLICK_INTERVAL_S / 2) {
            if (!runs.back().empty())
                runs.emplace_back();
            continue;
        }
        runs.back().push_back((*partner - at) * 1000.0 / rate);
    }
    if (runs.back().empty())
        runs.pop_back();
    QString report;
    double largest_step = 0.0;
    QString around; // the offsets about the largest step, to tell a jump from a lone click
    for (const std::vector<double>& run : runs) {
        report += QStringLiteral(" [%1 clicks: first %2, last %3 ms]")
                      .arg(run.size())
                      .arg(run.front(), 0, 'f', 2)
                      .arg(run.back(), 0, 'f', 2);
        for (std::size_t i = 1; i < run.size(); ++i) {
            if (std::abs(run[i] - run[i - 1]) <= largest_step)
                continue;
            largest_step = std::abs(run[i] - run[i - 1]);
            around = QStringLiteral("click %1 of its run:").arg(i);
            for (std::size_t k = i > 3 ? i - 3 : 0; k < std::min(run.size(), i + 3); ++k)
                around += QStringLiteral(" %1").arg(run[k], 0, 'f', 2);
        }
    }
    report += QStringLiteral(", largest step %1 ms (%2)").arg(largest_step, 0, 'f', 2).arg(around);
    report += QStringLiteral("; measured:") + measured_clocks(recording);
    qInfo("%s", qPrintable(report));
    // Before the silence and after it: two runs, each long enough to see a drift.
    QVERIFY2(runs.size() == 2, qPrintable(report));
    QVERIFY2(runs[0].size() >= 20 && runs[1].size() >= 30, qPrintable(report));
    for (const std::vector<double>& run : runs) {
        QVERIFY2(std::abs(run.front()) <= 3.0, qPrintable(report));
        QVERIFY2(std::abs(run.back()) <= 3.0, qPrintable(report));
    }
    QVERIFY2(largest_step <= 1.0, qPrintable(report));
}

QTEST_GUILESS_MAIN(TestE2eTimeline)
#include "tst_e2e_timeline.moc"
