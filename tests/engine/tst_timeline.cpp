// Devices with their own start, their own clock, stalls, pauses and dropped blocks, driven
// through the real capture worker and mixdown with scripted block times: a click made at one
// instant lands on one output sample in every track.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/device_clock.h"
#include "engine/mixdown.h"
#include "tests/support/block_script.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/script_player.h"
#include "tests/support/short_timing.h"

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

// Where a track has its clicks, in output samples: each click's middle (the centroid of its
// positive part about where it first rises past 40 % of full scale). A click goes through the
// resampler in some tracks and is copied in others; the filter rounds its edges and adds ringing
// of a fraction of its height, so its first sample over a threshold may fall a sample away
// while its middle stays where it was.
std::vector<double> clicks_in(const MixTrack& track)
{
    BufferSink sink;
    QString error;
    if (!mix_tracks({ track }, RATE, 1, sink, {}, &error))
        qWarning("%s", qPrintable(error));
    std::vector<double> at;
    const auto* s = reinterpret_cast<const std::int16_t*>(sink.data.data());
    const auto n = static_cast<std::int64_t>(sink.data.size() / 2);
    for (std::int64_t i = 0; i < n; ++i) {
        if (s[i] > 0.4 * 32767 && (i == 0 || s[i - 1] <= 0.4 * 32767)) {
            double weight = 0.0;
            double moment = 0.0;
            for (std::int64_t j = std::max<std::int64_t>(i - 3, 0); j < std::min(i + 6, n); ++j) {
                const double v = std::max(0, int(s[j]));
                weight += v;
                moment += v * double(j);
            }
            at.push_back(moment / weight);
        }
    }
    return at;
}

// One device's stamps as its capture would write them, in the order written: every block of
// the script, and (when gone_s >= 0) the mark of its source gone at gone_s, written half a
// second after that.
std::vector<BlockStamp> stamps_of(const DeviceScript& device, double seconds, double gone_s)
{
    std::vector<BlockStamp> stamps;
    std::uint64_t frame = 0;
    bool marked = gone_s < 0.0;
    for (const Block& b : script_blocks({ device }, seconds)) {
        if (!marked && b.arrival_s >= gone_s + 0.5) {
            BlockStamp gone;
            gone.arrival_ns = ns_at(gone_s);
            gone.flags = BlockStamp::GONE;
            stamps.push_back(gone);
            marked = true;
        }
        BlockStamp s;
        s.device_frame = frame;
        s.spool_frame = frame;
        s.arrival_ns = ns_at(b.arrival_s);
        s.latency = device.host_times ? b.arrival_s - b.host_capture_s : -1.0;
        s.frames = BLOCK;
        s.flags = BlockStamp::PUSHED | BlockStamp::WRITTEN;
        stamps.push_back(s);
        frame += BLOCK;
    }
    return stamps;
}

bool append_stamps(
    QFile& file, const std::vector<BlockStamp>& stamps, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(stamps[i], bytes);
        if (file.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES) != STAMP_BYTES)
            return false;
    }
    return file.flush();
}

bool same_clock(const DeviceClock& a, const DeviceClock& b)
{
    if (a.timed != b.timed || a.fitted != b.fitted || a.host_latency != b.host_latency
        || a.period != b.period || a.fit_span != b.fit_span
        || a.segments.size() != b.segments.size() || a.runs.size() != b.runs.size())
        return false;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        const DeviceClock::Segment& x = a.segments[i];
        const DeviceClock::Segment& y = b.segments[i];
        if (x.first_frame != y.first_frame || x.end_frame != y.end_frame
            || x.intercept != y.intercept || x.placed != y.placed)
            return false;
    }
    for (std::size_t i = 0; i < a.runs.size(); ++i) {
        if (a.runs[i].first_frame != b.runs[i].first_frame
            || a.runs[i].end_frame != b.runs[i].end_frame
            || a.runs[i].spool_frame != b.runs[i].spool_frame)
            return false;
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<DeviceScript>)
Q_DECLARE_METATYPE(DeviceScript)

class TestTimeline : public ScriptedCaptureTest {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void clicks_meet_on_one_sample_data();
    void clicks_meet_on_one_sample();
    void one_device_is_copied_sample_for_sample();
    void clock_measured_as_the_file_grows_is_the_one_pass_clock_data();
    void clock_measured_as_the_file_grows_is_the_one_pass_clock();
    void spooled_samples_past_the_timing_file_reach_the_file_data();
    void spooled_samples_past_the_timing_file_reach_the_file();
    void a_crashed_recording_is_timed_within_its_known_span_data();
    void a_crashed_recording_is_timed_within_its_known_span();
    void time_line_arithmetic_holds_at_the_ends_of_the_range_data();
    void time_line_arithmetic_holds_at_the_ends_of_the_range();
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
    // Until then a click may be up to 3 ms off: a device that started less than 10 s before a
    // stretch was decided has its nominal rate there, and the next stretch eases it into place.
    QTest::addColumn<double>("settled_from");
    // How far a click may be off after that, in milliseconds: 0 for a sample.
    QTest::addColumn<double>("off_ms");

    DeviceScript first;
    first.start_s = 0.120;
    DeviceScript late = first;
    late.start_s = 0.157;
    QTest::newRow("starts 37 ms apart")
        << std::vector<DeviceScript> { first, late } << 6.0 << -1.0 << -1.0 << -1.0 << -1.0 << 0.0;

    DeviceScript fast = first;
    fast.ppm = 100.0;
    DeviceScript slow = late;
    slow.ppm = -1000.0;
    QTest::newRow("clocks +100 and -1000 ppm")
        << std::vector<DeviceScript> { fast, slow } << 60.0 << -1.0 << -1.0 << -1.0 << -1.0 << 0.0;

    DeviceScript stalls = slow;
    stalls.stall_from_s = 20.0;
    stalls.stall_to_s = 23.0;
    QTest::newRow("a 3 s stall") << std::vector<DeviceScript> { fast, stalls } << 40.0 << -1.0
                                 << -1.0 << -1.0 << -1.0 << 0.0;

    DeviceScript long_silence = slow;
    long_silence.stall_from_s = 20.0;
    long_silence.stall_to_s = 50.0;
    QTest::newRow("a 30 s silence") << std::vector<DeviceScript> { fast, long_silence } << 70.0
                                    << -1.0 << -1.0 << -1.0 << -1.0 << 0.0;

    // Right after the silence the host's times are off by up to a second.
    DeviceScript catching_up = stalls;
    catching_up.host_wrong_after_stall_s = 3.0;
    QTest::newRow("a 3 s silence, the host's times off after it")
        << std::vector<DeviceScript> { fast, catching_up } << 40.0 << -1.0 << -1.0 << -1.0 << -1.0
        << 0.0;

    DeviceScript untimed_stalls = stalls;
    untimed_stalls.host_times = false;
    // A device placed by its arrivals alone, beside one whose host gives capture times, lies a
    // sample or so (25 us) late throughout: the latency that arrivals cannot show.
    QTest::newRow("a 3 s silence on a host without capture times")
        << std::vector<DeviceScript> { fast, untimed_stalls } << 40.0 << -1.0 << -1.0 << -1.0
        << -1.0 << 0.04;

    // 6 ms of input lost, too little to show in the arrivals; the host says so.
    DeviceScript loses = slow;
    loses.stall_from_s = 20.0;
    loses.stall_to_s = 20.006;
    loses.overflow_after_stall = true;
    QTest::newRow("input lost, as the host says")
        << std::vector<DeviceScript> { fast, loses } << 40.0 << -1.0 << -1.0 << -1.0 << -1.0 << 0.0;

    DeviceScript starts_late = slow;
    starts_late.start_s = 4.0;
    QTest::newRow("a device that starts 4 s late")
        << std::vector<DeviceScript> { fast, starts_late } << 30.0 << -1.0 << -1.0 << -1.0 << -1.0
        << 0.0;

    // The first stretch (10 s) is decided from what came by 15 s: a second of this device.
    DeviceScript few_blocks = slow;
    few_blocks.start_s = 14.0;
    QTest::newRow("a first stretch with few blocks")
        << std::vector<DeviceScript> { fast, few_blocks } << 40.0 << -1.0 << -1.0 << -1.0 << -1.0
        << 0.0;
    few_blocks.start_s = 9.5;
    QTest::newRow("a device that starts as the first stretch ends")
        << std::vector<DeviceScript> { fast, few_blocks } << 40.0 << -1.0 << -1.0 << -1.0 << 20.0
        << 0.0;

    QTest::newRow("a pause") << std::vector<DeviceScript> { fast, slow } << 30.0 << 12.345 << 15.0
                             << -1.0 << -1.0 << 0.0;

    // The host's times run at the nominal rate for the first 4 s and catch up over the next 4:
    // the latency they add is what they say at first, not their average over the segment. They
    // are off from the start by up to half a millisecond, which is what is asked.
    DeviceScript learns = slow;
    learns.host_learns_clock_s = 4.0;
    QTest::newRow("host times that learn the clock") << std::vector<DeviceScript> { fast, learns }
                                                     << 30.0 << -1.0 << -1.0 << -1.0 << -1.0 << 0.6;

    // Late callbacks for a second (a loaded machine) look like a gap that splits the device's
    // first seconds in two, each too short to measure the rate by, before a long silence; they
    // are one segment, measured as one.
    DeviceScript loaded = long_silence;
    loaded.stall_from_s = 8.0;
    loaded.stall_to_s = 38.0;
    loaded.late_from_s = 4.0;
    loaded.late_to_s = 5.0;
    loaded.late_by_s = 0.040;
    QTest::newRow("late callbacks before a long silence") << std::vector<DeviceScript> { fast,
        loaded } << 50.0 << -1.0 << -1.0 << -1.0 << -1.0 << 0.0;

    DeviceScript untimed = late;
    untimed.host_times = false;
    QTest::newRow("a host without capture times") << std::vector<DeviceScript> { first, untimed }
                                                  << 20.0 << -1.0 << -1.0 << -1.0 << -1.0 << 0.0;

    QTest::newRow("dropped blocks")
        << std::vector<DeviceScript> { fast, slow } << 60.0 << -1.0 << -1.0 << 10.0 << -1.0 << 0.0;
}

void TestTimeline::clicks_meet_on_one_sample()
{
    QFETCH(std::vector<DeviceScript>, devices);
    QFETCH(double, seconds);
    QFETCH(double, pause_from);
    QFETCH(double, pause_to);
    QFETCH(double, worker_held_from);
    QFETCH(double, settled_from);
    QFETCH(double, off_ms);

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
    request_stop_at(worker, m_clock, seconds);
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

    std::vector<std::vector<double>> clicks;
    for (const MixTrack& t : tracks)
        clicks.push_back(clicks_in(t));
    // Every click of the first track is on the same sample in the second, where the second
    // was recording then.
    int matched = 0;
    for (double at : clicks[0]) {
        const auto& other = clicks[1];
        const auto near = std::min_element(other.begin(), other.end(),
            [at](double a, double b) { return std::abs(a - at) < std::abs(b - at); });
        if (near == other.end() || std::abs(*near - at) > RATE * CLICK_EVERY_S / 2)
            continue;
        const std::int64_t allowed = at < settled_from * RATE ? std::llround(0.003 * RATE)
            : off_ms > 0.0                                    ? std::llround(off_ms * 0.001 * RATE)
                                                              : 1;
        QVERIFY2(std::abs(*near - at) <= allowed,
            qPrintable(
                QStringLiteral("click at %1 and %2").arg(at, 0, 'f', 2).arg(*near, 0, 'f', 2)));
        ++matched;
    }
    // Both tracks heard most clicks of the time both recorded (less those lost to dropped
    // blocks).
    double both_s = seconds - paused_s - std::max(devices[0].start_s, devices[1].start_s);
    for (const DeviceScript& d : devices)
        both_s -= d.stall_from_s >= 0.0 ? d.stall_to_s - d.stall_from_s : 0.0;
    const double heard = both_s / CLICK_EVERY_S;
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
    request_stop_at(worker, m_clock, seconds);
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

void TestTimeline::clock_measured_as_the_file_grows_is_the_one_pass_clock_data()
{
    QTest::addColumn<DeviceScript>("device");
    QTest::addColumn<double>("gone_s");

    DeviceScript silent;
    silent.start_s = 0.3;
    silent.ppm = -1000.0;
    silent.stall_from_s = 20.0;
    silent.stall_to_s = 23.0;
    silent.host_wrong_after_stall_s = 3.0;
    QTest::newRow("a silence, the host's times off after it") << silent << -1.0;
    DeviceScript untimed = silent;
    untimed.host_times = false;
    QTest::newRow("a silence on a host without capture times") << untimed << -1.0;
    // Late callbacks look like a gap, until the arrivals after them show the device went on.
    DeviceScript loaded = silent;
    loaded.late_from_s = 4.0;
    loaded.late_to_s = 5.0;
    loaded.late_by_s = 0.040;
    QTest::newRow("late callbacks, then a silence") << loaded << -1.0;
    DeviceScript gone;
    gone.ppm = 100.0;
    QTest::newRow("a source gone") << gone << 61.3;
}

// The placer reads each timing file a stretch further at a time while the capture still writes
// it; the save from the spool files reads the finished file once per stretch. Both must measure
// the very same clock at every cutoff, or the file saved while recording would differ from the
// one saved at the stop.
void TestTimeline::clock_measured_as_the_file_grows_is_the_one_pass_clock()
{
    QFETCH(DeviceScript, device);
    QFETCH(double, gone_s);
    const double seconds = 90.0;
    const std::vector<BlockStamp> stamps = stamps_of(device, seconds, gone_s);
    QVERIFY(stamps.size() > 1000);
    unsigned char header[TIMING_HEADER_BYTES];
    encode_timing_header(header);
    const auto start_file = [&header](QFile& f) {
        return f.open(QIODevice::WriteOnly)
            && f.write(reinterpret_cast<const char*>(header), sizeof header)
            == static_cast<qint64>(sizeof header);
    };
    QFile whole(m_tmp->filePath(QStringLiteral("whole.tim")));
    QVERIFY(start_file(whole));
    QVERIFY(append_stamps(whole, stamps, 0, stamps.size()));
    whole.close();

    QFile growing(m_tmp->filePath(QStringLiteral("growing.tim")));
    QVERIFY(start_file(growing));
    ClockMeter meter(growing.fileName(), RATE, ORIGIN_NS);
    std::size_t written = 0;
    int compared = 0;
    // Cutoffs at uneven steps, some shorter than what the file holds past them: each is read
    // once every block that arrived by 5 s after it is in the file, and some later ones too.
    const double steps[] = { 1.0, 9.0, 2.5, 6.0 };
    int step = 0;
    for (double cutoff = 7.0; cutoff < seconds + 10.0; cutoff += steps[step++ % 4]) {
        const std::int64_t known_ns = ns_at(cutoff + 5.0);
        std::size_t upto = written;
        while (upto < stamps.size() && stamps[upto].arrival_ns <= known_ns)
            ++upto;
        upto = std::min(stamps.size(), upto + std::size_t(cutoff) % 7);
        QVERIFY(append_stamps(growing, stamps, written, upto));
        written = upto;

        QString error;
        QVERIFY2(meter.advance(ns_at(cutoff), &error), qPrintable(error));
        DeviceClock one_pass;
        QVERIFY2(measure_device_clock(
                     whole.fileName(), RATE, ORIGIN_NS, &one_pass, &error, ns_at(cutoff)),
            qPrintable(error));
        QVERIFY2(same_clock(meter.clock(), one_pass),
            qPrintable(QStringLiteral("at the cutoff %1 s").arg(cutoff)));
        ++compared;
    }
    QVERIFY(compared >= 8);
    // What the last cutoff saw is the whole recording: the silence split it in two, the rate is
    // the device's and a source gone ends its track.
    DeviceClock last = meter.clock();
    QCOMPARE(int(last.segments.size()), device.stall_from_s >= 0.0 ? 2 : 1);
    QVERIFY(last.fitted);
    QVERIFY2(std::abs(last.rate() / RATE - 1.0 - device.ppm * 1e-6) < 5e-6,
        qPrintable(QString::number(last.rate(), 'f', 3)));
    if (gone_s >= 0.0)
        QVERIFY(std::abs(last.last_capture() - gone_s) < 0.05);
}

void TestTimeline::spooled_samples_past_the_timing_file_reach_the_file_data()
{
    using short_timing::Damage;
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<double>("start_s"); // the second device's first block
    QTest::addColumn<bool>("timed");     // it is placed by its times, not from the zero
    QTest::newRow("intact") << Damage::none << 0.2 << true;
    QTest::newRow("the timing file describes half the spool file")
        << Damage::short_file << 0.2 << true;
    QTest::newRow("the timing file ends in a part of a record")
        << Damage::cut_record << 0.2 << true;
    QTest::newRow("the timing file holds no record") << Damage::header_only << 0.2 << false;
    QTest::newRow("the timing file is gone") << Damage::missing << 0.2 << false;
    QTest::newRow("something else is at the timing file's name")
        << Damage::not_a_timing << 0.2 << false;
    QTest::newRow("the timing file is empty") << Damage::empty << 0.2 << false;
    QTest::newRow("the timing file says no block reached the spool file")
        << Damage::unwritten << 0.2 << false;
    QTest::newRow("one record more, an hour later") << Damage::hour_later << 0.2 << false;
    QTest::newRow("one record more, days of frames further on")
        << Damage::far_frame << 0.2 << false;
    QTest::newRow("one record more, at the ends of every range")
        << Damage::extremes << 0.2 << false;
    QTest::newRow("a record of zeros with blocks after it") << Damage::zeros_inside << 0.2 << false;
    // The timing file reached the disk further than the spool file: what it says of the blocks
    // the spool file holds still places them.
    QTest::newRow("one record more, past the spool file") << Damage::beyond_spool << 0.2 << true;
    QTest::newRow("records of zeros at its end") << Damage::zero_tail << 0.2 << true;
    QTest::newRow("joined at 25 s, the spool file lost its last blocks")
        << Damage::lost_spool_tail << 25.0 << true;
}

// The spool file is the audio; its timing file only says where it lies. Whatever the timing file
// lost, or said that the recording's files cannot hold, every spooled sample is placed, in the
// order it was recorded, and the crashed recording lasts as long as that audio (the length the
// recovery box offers), no longer.
void TestTimeline::spooled_samples_past_the_timing_file_reach_the_file()
{
    using short_timing::Damage;
    QFETCH(Damage, damage);
    QFETCH(double, start_s);
    QFETCH(bool, timed);
    Recording recording;
    QVERIFY(short_timing::make_recording(m_tmp->path(), damage, &recording, false, start_s));
    QFile spool(recording.tracks[1].spool_path);
    QVERIFY(spool.open(QIODevice::ReadOnly));
    const QByteArray spooled = spool.readAll();
    const double spooled_s = double(spooled.size() / 2) / RATE;
    QVERIFY(spooled_s > short_timing::SPOOLED_S - start_s - 0.5);
    const double lead_s = timed ? start_s : 0.0;

    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(tracks.size(), std::size_t(2));
    QVERIFY(tracks[0].placed && tracks[1].placed);
    QVERIFY(!tracks[0].timing_incomplete);
    QCOMPARE(tracks[1].timing_incomplete, damage != Damage::none && !short_timing::refused(damage));
    QCOMPARE(tracks[1].timing_refused, short_timing::refused(damage));
    QCOMPARE(tracks[0].unplaced_frames, std::int64_t(0));
    QCOMPARE(tracks[1].unplaced_frames, std::int64_t(0));
    // Within a block of the device's last sample, on the steady clock.
    QVERIFY2(recording.duration_seconds() > lead_s + spooled_s - 0.1
            && recording.duration_seconds() < lead_s + spooled_s + 1.0,
        qPrintable(QString::number(recording.duration_seconds())));

    // The second device alone: silence until its first sample, where its times put it.
    BufferSink sink;
    QString error;
    QVERIFY2(mix_tracks({ tracks[1] }, RATE, 1, sink, {}, &error), qPrintable(error));
    const QByteArray mixed(sink.data.data(), int(sink.data.size()));
    int first = 0;
    while (first + 1 < mixed.size() && mixed[first] == 0 && mixed[first + 1] == 0)
        first += 2;
    QVERIFY2(std::abs(first / 2 - lead_s * RATE) < 0.05 * RATE, qPrintable(QString::number(first)));
    if (start_s > 1.0)
        return;
    // Then its spool file whole, as it was recorded: it is the device the others are measured
    // by from the start, or has no times (copied either way).
    const int lead = mixed.indexOf(spooled.left(64));
    QVERIFY(lead >= 0);
    QCOMPARE(mixed.left(lead).count('\0'), lead);
    QCOMPARE(mixed.mid(lead, spooled.size()), spooled);
}

void TestTimeline::a_crashed_recording_is_timed_within_its_known_span_data()
{
    QTest::addColumn<double>("known_until_s"); // the manifest's last writing; 0: not said
    QTest::addColumn<double>("extra_at_s");    // one more record arriving then; 0: none
    QTest::addColumn<bool>("refused");
    QTest::addColumn<double>("duration_s");
    QTest::addColumn<double>("end_s"); // where it was stopped; 0: the program died
    // The only device hears nothing from 5 s to 45 s (a loopback while nothing plays): the
    // manifest written while recording says how long the recording ran.
    QTest::newRow("span known, silent for 40 s") << 58.0 << 0.0 << false << 60.0 << 0.0;
    QTest::newRow("span known, a record past it") << 58.0 << 200.0 << true << 20.0 << 0.0;
    QTest::newRow("span known, a record an hour later") << 58.0 << 3600.0 << true << 20.0 << 0.0;
    // Without it the recording is at most as long as its devices' audio laid end to end:
    // the times past that are refused, and the audio follows on without its silence.
    QTest::newRow("span not said, silent for 40 s") << 0.0 << 0.0 << true << 20.0 << 0.0;
    // Stopped at 48 s while the window stalled: its device went on delivering for 12 s past the
    // end, which the end cuts; the device keeps its times.
    QTest::newRow("stopped, blocks long past the end") << 0.0 << 0.0 << false << 48.0 << 48.0;
}

// A crashed recording's timing files are read within its span: the silence of a device that
// delivered nothing for a while is kept where it was, a record past the span has the device
// placed without times, and either way every spooled sample is in the file, and no more.
void TestTimeline::a_crashed_recording_is_timed_within_its_known_span()
{
    QFETCH(double, known_until_s);
    QFETCH(double, extra_at_s);
    QFETCH(bool, refused);
    QFETCH(double, duration_s);
    QFETCH(double, end_s);
    DeviceScript device;
    device.start_s = 0.2;
    device.stall_from_s = 5.0;
    device.stall_to_s = 45.0;
    const QString spool = m_tmp->filePath(QStringLiteral("rec_dev_2_1.pcm"));
    QVERIFY(short_timing::write_device(
        spool, device, end_s > 0.0 ? end_s : 60.0, true, short_timing::Damage::none));
    if (end_s > 0.0) {
        // The blocks that came through the stop, to 60 s: timed, but not spooled.
        QFile timing(timing_path_for(spool));
        QVERIFY(timing.open(QIODevice::Append));
        BlockStamp s;
        s.device_frame = std::uint64_t(QFileInfo(spool).size() / 2);
        s.frames = BLOCK;
        s.latency = 0.01;
        s.flags = BlockStamp::PUSHED | BlockStamp::STOPPED;
        for (double at = end_s + double(BLOCK) / RATE; at < 60.0; at += double(BLOCK) / RATE) {
            s.arrival_ns = ns_at(at);
            unsigned char bytes[STAMP_BYTES];
            encode_stamp(s, bytes);
            QCOMPARE(timing.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES),
                qint64(STAMP_BYTES));
            s.device_frame += BLOCK;
        }
    }
    if (extra_at_s > 0.0) {
        QFile timing(timing_path_for(spool));
        QVERIFY(timing.open(QIODevice::Append));
        BlockStamp s;
        s.device_frame = std::uint64_t(RATE) * 30;
        s.arrival_ns = ns_at(extra_at_s);
        s.frames = BLOCK;
        s.flags = BlockStamp::PUSHED | BlockStamp::DROPPED;
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(s, bytes);
        QCOMPARE(
            timing.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES), qint64(STAMP_BYTES));
    }
    Recording r;
    r.format = QStringLiteral("wav");
    r.sample_rate = RATE;
    r.channels = 1;
    r.timeline.start_ns = ORIGIN_NS;
    if (known_until_s > 0.0)
        r.timeline.known_until_ns = ns_at(known_until_s);
    if (end_s > 0.0)
        r.timeline.end_ns = ns_at(end_s);
    r.tracks = { { 1, QStringLiteral("Loop"), spool, RATE, 100, false, timing_path_for(spool) } };

    const std::vector<MixTrack> tracks = r.mix_tracks();
    QCOMPARE(tracks.size(), std::size_t(1));
    QCOMPARE(tracks[0].timing_refused, refused);
    QCOMPARE(tracks[0].unplaced_frames, std::int64_t(0));
    QVERIFY2(std::abs(r.duration_seconds() - duration_s) < 0.5,
        qPrintable(QString::number(r.duration_seconds())));

    // The samples after its silence: at 45 s when timed, straight after its first five seconds
    // when refused (ten seconds in, it is silent only when timed).
    BufferSink sink;
    QString error;
    QVERIFY2(mix_tracks(tracks, RATE, 1, sink, {}, &error), qPrintable(error));
    const auto* mixed = reinterpret_cast<const std::int16_t*>(sink.data.data());
    const std::size_t frames = sink.data.size() / 2;
    const std::size_t probe = std::size_t(((refused ? 5.0 : 45.0) + 2.0) * RATE);
    QVERIFY(probe + 1 < frames);
    QVERIFY(mixed[probe] != 0 || mixed[probe + 1] != 0);
    const std::size_t quiet = std::size_t(10.0 * RATE);
    QCOMPARE(mixed[quiet] == 0 && mixed[quiet + 1] == 0, !refused);
}

void TestTimeline::time_line_arithmetic_holds_at_the_ends_of_the_range_data()
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    QTest::addColumn<qint64>("start_ns");
    QTest::addColumn<qint64>("pause_from");
    QTest::addColumn<qint64>("pause_to"); // with pause_from 0: no pause
    QTest::addColumn<qint64>("at_ns");
    QTest::addColumn<double>("active_s");   // at at_ns
    QTest::addColumn<double>("asked_s");    // time_at_active of this ...
    QTest::addColumn<qint64>("reached_ns"); // ... gives this
    QTest::newRow("an ordinary recording")
        << qint64(1000) << qint64(0) << qint64(0) << qint64(3'000'001'000) << 3.0 << 2.0
        << qint64(2'000'001'000);
    // The span is wider than a signed 64-bit difference holds.
    QTest::newRow("from the least to the most")
        << qint64(least + 1) << qint64(0) << qint64(0) << qint64(most) << 18446744073.709551 << 1e30
        << qint64(most);
    QTest::newRow("a pause as wide as the range")
        << qint64(least + 1) << qint64(least + 2) << qint64(most) << qint64(most) << 1e-9 << 1e30
        << qint64(most);
    QTest::newRow("asked for a negative time")
        << qint64(1000) << qint64(0) << qint64(0) << qint64(least) << 0.0 << -1e30 << qint64(least);
    QTest::newRow("asked for no number") << qint64(1000) << qint64(0) << qint64(0) << qint64(500)
                                         << 0.0 << std::nan("") << qint64(1000);
}

// Times read back from a manifest or a timing file may be anything: the time line's sums never
// wrap around, and a time beyond the range stops at its end.
void TestTimeline::time_line_arithmetic_holds_at_the_ends_of_the_range()
{
    QFETCH(qint64, start_ns);
    QFETCH(qint64, pause_from);
    QFETCH(qint64, pause_to);
    QFETCH(qint64, at_ns);
    QFETCH(double, active_s);
    QFETCH(double, asked_s);
    QFETCH(qint64, reached_ns);
    Timeline t;
    t.start_ns = start_ns;
    if (pause_from != 0)
        t.pauses.push_back({ pause_from, pause_to });
    QVERIFY2(std::abs(t.active_seconds(at_ns) - active_s) <= 1e-6 * std::max(1.0, active_s),
        qPrintable(QString::number(t.active_seconds(at_ns), 'g', 17)));
    QCOMPARE(qint64(t.time_at_active(asked_s)), reached_ns);
}

QTEST_GUILESS_MAIN(TestTimeline)
#include "tst_timeline.moc"
