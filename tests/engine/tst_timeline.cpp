// Devices with their own start, their own clock, stalls, pauses and dropped blocks, driven
// through the real capture worker and mixdown with scripted block times: a click made at one
// instant lands on one output sample in every track.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/mixdown.h"
#include "tests/support/block_script.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/script_player.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace block_script;

// Output samples where a track has a click.
std::vector<std::int64_t> clicks_in(const MixTrack& track)
{
    BufferSink sink;
    QString error;
    if (!mix_tracks({ track }, RATE, 1, sink, {}, &error))
        qWarning("%s", qPrintable(error));
    std::vector<std::int64_t> at;
    const auto* s = reinterpret_cast<const std::int16_t*>(sink.data.data());
    const auto n = static_cast<std::int64_t>(sink.data.size() / 2);
    for (std::int64_t i = 0; i < n; ++i) {
        if (s[i] > 0.4 * 32767 && (i == 0 || s[i - 1] <= 0.4 * 32767))
            at.push_back(i);
    }
    return at;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<DeviceScript>)

class TestTimeline : public ScriptedCaptureTest {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void clicks_meet_on_one_sample_data();
    void clicks_meet_on_one_sample();
    void one_device_is_copied_sample_for_sample();
};

void TestTimeline::init() { QVERIFY(set_up_capture()); }

void TestTimeline::cleanup() { tear_down_capture(); }

void TestTimeline::clicks_meet_on_one_sample_data()
{
    QTest::addColumn<std::vector<DeviceScript>>("devices");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("pause_from");
    QTest::addColumn<double>("pause_to");
    QTest::addColumn<double>("worker_held_from"); // the ring overflows behind a stalled disk

    DeviceScript first;
    first.start_s = 0.120;
    DeviceScript late = first;
    late.start_s = 0.157;
    QTest::newRow("starts 37 ms apart")
        << std::vector<DeviceScript> { first, late } << 6.0 << -1.0 << -1.0 << -1.0;

    DeviceScript fast = first;
    fast.ppm = 100.0;
    DeviceScript slow = late;
    slow.ppm = -1000.0;
    QTest::newRow("clocks +100 and -1000 ppm")
        << std::vector<DeviceScript> { fast, slow } << 60.0 << -1.0 << -1.0 << -1.0;

    DeviceScript stalls = slow;
    stalls.stall_from_s = 20.0;
    stalls.stall_to_s = 23.0;
    QTest::newRow("a 3 s stall") << std::vector<DeviceScript> { fast, stalls } << 40.0 << -1.0
                                 << -1.0 << -1.0;

    QTest::newRow("a pause") << std::vector<DeviceScript> { fast, slow } << 30.0 << 12.345 << 15.0
                             << -1.0;

    DeviceScript untimed = late;
    untimed.host_times = false;
    QTest::newRow("a host without capture times")
        << std::vector<DeviceScript> { first, untimed } << 20.0 << -1.0 << -1.0 << -1.0;

    QTest::newRow("dropped blocks")
        << std::vector<DeviceScript> { fast, slow } << 60.0 << -1.0 << -1.0 << 10.0;
}

void TestTimeline::clicks_meet_on_one_sample()
{
    QFETCH(std::vector<DeviceScript>, devices);
    QFETCH(double, seconds);
    QFETCH(double, pause_from);
    QFETCH(double, pause_to);
    QFETCH(double, worker_held_from);

    QList<int> indices;
    const int mme = m_fake->add_host_api(QStringLiteral("MME"));
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const int dev
            = m_fake->add_device(QStringLiteral("Stereo Mix %1").arg(d), mme, 1, 0, double(RATE));
        m_fake->device(dev).supports_all = true;
        indices << dev;
    }
    AudioRecorderThread worker(indices, RATE, 1);
    m_clock.now_ns = ORIGIN_NS;
    worker.start();
    QTRY_COMPARE(m_fake->started_stream_count(), int(devices.size()));

    bool held = false;
    ScriptEvents events;
    events.pause_from = pause_from;
    events.pause_to = pause_to;
    events.before = [&](const Block& b) {
        if (worker_held_from >= 0.0 && !held && b.arrival_s >= worker_held_from) {
            // The worker stands still in its step (as behind a stalled disk) for the rest of
            // the recording: 20 s of ring, then every block is dropped.
            m_fake->hold_activity_checks();
            [&] { QTRY_VERIFY(m_fake->activity_checks_waiting() > 0); }();
            held = true;
        }
        return true;
    };
    events.may_drain = [&held] { return !held; };
    play_script(*m_fake, indices, worker, m_clock, devices, seconds, events);
    m_clock.now_ns = ns_at(seconds);
    worker.request_stop();
    if (held)
        m_fake->release_activity_checks();
    worker.stop();
    QVERIFY(worker.wait(10000));
    if (held)
        QVERIFY(!worker.capture_report().dropped.empty());

    const Recording recording = worker.finished_recording();
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(tracks.size(), devices.size());
    // The recording lasts from the start to the stop, less the pause.
    const double paused_s = pause_from >= 0.0 ? pause_to - pause_from : 0.0;
    const double length_s = double(recording.mix_frames()) / RATE;
    QVERIFY2(std::abs(length_s - (seconds - paused_s)) < 0.0015 * seconds + 0.001,
        qPrintable(QString::number(length_s)));

    std::vector<std::vector<std::int64_t>> clicks;
    for (const MixTrack& t : tracks)
        clicks.push_back(clicks_in(t));
    // Every click of the first track is on the same sample in the second, where the second
    // was recording then.
    int matched = 0;
    for (std::int64_t at : clicks[0]) {
        const auto& other = clicks[1];
        const auto near = std::min_element(other.begin(), other.end(),
            [at](std::int64_t a, std::int64_t b) { return std::abs(a - at) < std::abs(b - at); });
        if (near == other.end() || std::abs(*near - at) > RATE * CLICK_EVERY_S / 2)
            continue;
        QVERIFY2(std::abs(*near - at) <= 1,
            qPrintable(QStringLiteral("click at %1 and %2").arg(at).arg(*near)));
        ++matched;
    }
    // Both tracks heard most clicks (less those lost to a stall or dropped blocks).
    const double heard = (seconds - paused_s) / CLICK_EVERY_S;
    // With the worker held from 10 s, the ring keeps 20 s and the rest is dropped.
    QVERIFY2(matched >= (held ? 0.4 : 0.8) * heard, qPrintable(QString::number(matched)));
    // The clicks keep their spacing (whole intervals, by a clock within 0.15 % of the steady
    // one) across stalls and drops, and lose exactly the paused time across the pause: no jump
    // in either track.
    const double interval = RATE * CLICK_EVERY_S;
    const double paused_samples = paused_s * RATE;
    for (const auto& c : clicks) {
        for (std::size_t i = 1; i < c.size(); ++i) {
            const auto gap = double(c[i] - c[i - 1]);
            const auto off_by
                = [&](double g) { return std::abs(g - std::round(g / interval) * interval); };
            const double tolerance = 2.0 + 0.0015 * gap;
            QVERIFY2(off_by(gap) <= tolerance
                    || (paused_s > 0.0 && off_by(gap + paused_samples) <= tolerance),
                qPrintable(QStringLiteral("%1 to %2").arg(c[i - 1]).arg(c[i])));
        }
    }
}

// A device alone is the recording's clock: its samples reach the file unchanged (no
// resampling, whatever its clock's error), after the silence from the click to its first frame.
void TestTimeline::one_device_is_copied_sample_for_sample()
{
    const int mme = m_fake->add_host_api(QStringLiteral("MME"));
    const int dev = m_fake->add_device(QStringLiteral("Stereo Mix"), mme, 1, 0, double(RATE));
    m_fake->device(dev).supports_all = true;
    AudioRecorderThread worker({ dev }, RATE, 1);
    worker.start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);

    DeviceScript script;
    script.start_s = 0.2;
    script.ppm = 37.0;
    const double seconds = 30.0;
    double drained_up_to = 0.0;
    for (Block& b : script_blocks({ script }, seconds)) {
        if (b.arrival_s > seconds)
            break;
        // Something other than clicks, so that any interpolation would show.
        for (std::size_t i = 0; i < b.samples.size(); ++i)
            b.samples[i] += 0.3f * float(std::sin(0.37 * double(i) + b.capture_s * 1000.0));
        if (b.arrival_s >= drained_up_to + 2.0) {
            const auto* state = static_cast<const AudioRecorderThread::CallbackState*>(
                m_fake->stream_for_device(dev)->user_data);
            QTRY_COMPARE(state->ring->size(), std::size_t(0));
            drained_up_to = b.arrival_s;
        }
        m_clock.now_ns = ns_at(b.arrival_s);
        AudioBlockTime time;
        time.arrival_ns = ns_at(b.arrival_s);
        time.current_time = 100.0 + b.arrival_s;
        time.adc_time = 100.0 + b.capture_s;
        m_fake->deliver(m_fake->stream_for_device(dev), b.samples, time);
    }
    m_clock.now_ns = ns_at(seconds);
    worker.stop();
    QVERIFY(worker.wait(10000));

    const Recording recording = worker.finished_recording();
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(tracks.size(), std::size_t(1));
    BufferSink sink;
    QString error;
    QVERIFY2(mix_tracks(tracks, RATE, 1, sink, {}, &error), qPrintable(error));
    QFile spool(recording.tracks[0].spool_path);
    QVERIFY(spool.open(QIODevice::ReadOnly));
    const QByteArray spooled = spool.readAll();
    const QByteArray mixed(sink.data.data(), int(sink.data.size()));
    // Silence until the first frame (0.2 s by the device's own clock), then the spool file.
    const int lead = mixed.indexOf(spooled.left(64));
    QVERIFY(lead > 0);
    QVERIFY2(std::abs(lead / 2 - 0.2 * RATE) <= 1, qPrintable(QString::number(lead / 2)));
    QVERIFY(mixed.left(lead).count('\0') == lead);
    // The spool file whole, then silence for what was captured after its last block arrived.
    const QByteArray rest = mixed.mid(lead);
    QVERIFY(rest.size() >= spooled.size());
    QCOMPARE(rest.left(spooled.size()), spooled);
    QVERIFY(rest.size() - spooled.size() < int(0.05 * RATE * 2));
    QCOMPARE(rest.mid(spooled.size()).count('\0'), rest.size() - spooled.size());
}

QTEST_GUILESS_MAIN(TestTimeline)
#include "tst_timeline.moc"
