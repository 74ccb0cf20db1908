// The loopback capture's packets on the time line, through a scripted capture client: where each
// block was captured, silent packets, stretches with no packets, late packets, the device
// invalidated, and the endpoint's sample layouts.

#include "engine/block_timing.h"
#include "engine/loopback_reader.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr int RATE = 48000;
// The steady clock runs this far ahead of the performance counter (in ns): any offset will do,
// the reader only ever reads both together.
constexpr std::int64_t STEADY_OFFSET_NS = 7'123'456'789;
// The counter at the stream's start, in 100 ns units (a machine up for about three hours).
constexpr std::uint64_t START_QPC = 100'000'000'000ULL;

std::uint64_t qpc_of_ms(double ms) { return START_QPC + std::uint64_t(std::llround(ms * 1e4)); }
std::int64_t steady_of_qpc(double qpc)
{
    return std::int64_t(std::llround(qpc * 100.0)) + STEADY_OFFSET_NS;
}

// A capture client that hands out the packets a test queued, with a counter the test moves.
class ScriptedPackets final : public LoopbackPackets {
public:
    struct Packet {
        std::vector<unsigned char> bytes;
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t position = 0;
        std::int32_t code = loopback::OK; // what get_buffer answers instead of a packet
    };

    std::int32_t get_buffer(const unsigned char** data, std::uint32_t* frames, std::uint32_t* flags,
        std::uint64_t* qpc_position) override
    {
        if (queue.empty())
            return loopback::BUFFER_EMPTY;
        const Packet& p = queue.front();
        if (p.code != loopback::OK)
            return p.code;
        *data = p.bytes.empty() ? nullptr : p.bytes.data();
        *frames = p.frames;
        *flags = p.flags;
        *qpc_position = p.position;
        held = true;
        return loopback::OK;
    }
    std::int32_t release_buffer(std::uint32_t frames) override
    {
        if (!held || frames != queue.front().frames)
            ++bad_releases;
        held = false;
        queue.pop_front();
        return release_code;
    }
    std::uint64_t qpc_now() override { return now; }
    std::int64_t steady_now() override { return steady_of_qpc(double(now)); }

    // A float packet of `frames` frames of `channels`, every sample `value`.
    void add_float(std::uint64_t position, std::uint32_t frames, float value, int channels = 2,
        std::uint32_t flags = 0)
    {
        Packet p;
        p.frames = frames;
        p.flags = flags;
        p.position = position;
        p.bytes.resize(std::size_t(frames) * std::size_t(channels) * 4);
        for (std::size_t i = 0; i < p.bytes.size(); i += 4)
            std::memcpy(p.bytes.data() + i, &value, 4);
        queue.push_back(std::move(p));
    }

    std::deque<Packet> queue;
    std::uint64_t now = START_QPC;
    std::int32_t release_code = loopback::OK;
    bool held = false;
    int bad_releases = 0;
};

std::int64_t frames_ns(std::uint64_t frames)
{
    return std::int64_t(frames) * 1'000'000'000LL / RATE;
}

// What the engine's callback was handed.
struct Received {
    struct Block {
        std::uint32_t frames = 0;
        AudioBlockTime time;
        std::vector<float> samples;
    };
    std::vector<Block> blocks;
    int channels = 2;

    // Past this many blocks only their frames are counted, so a reader that gives hours of
    // silence fails a test rather than the machine's memory.
    static constexpr std::size_t KEPT_BLOCKS = 20000;
    std::uint64_t uncounted_frames = 0;

    static void callback(
        const float* input, unsigned long frames, const AudioBlockTime& time, void* user)
    {
        auto* self = static_cast<Received*>(user);
        if (self->blocks.size() >= KEPT_BLOCKS) {
            self->uncounted_frames += frames;
            return;
        }
        Block b;
        b.frames = static_cast<std::uint32_t>(frames);
        b.time = time;
        b.samples.assign(input, input + frames * static_cast<unsigned long>(self->channels));
        self->blocks.push_back(std::move(b));
    }

    // When the engine places the block's first frame, by the same rule it uses for a stamp.
    static std::int64_t capture_ns(const Block& b)
    {
        BlockStamp stamp;
        stamp.arrival_ns = b.time.arrival_ns;
        stamp.latency = b.time.current_time - b.time.adc_time;
        stamp.frames = b.frames;
        return capture_start_ns(stamp, RATE);
    }
    std::uint64_t frames() const
    {
        std::uint64_t n = uncounted_frames;
        for (const Block& b : blocks)
            n += b.frames;
        return n;
    }
    // The first block whose capture is at or after at_ns (within a microsecond).
    const Block* block_at(std::int64_t at_ns) const
    {
        for (const Block& b : blocks) {
            if (capture_ns(b) >= at_ns - 1000)
                return &b;
        }
        return nullptr;
    }
    // Every sample of the blocks from `first` on equals value.
    bool all_equal(std::size_t first, std::size_t end, float value) const
    {
        for (std::size_t i = first; i < end && i < blocks.size(); ++i) {
            for (float s : blocks[i].samples) {
                if (s != value)
                    return false;
            }
        }
        return true;
    }
    // The blocks from `first` on lie one after the other from `from_ns`: each begins where the
    // frames before it end, within `slack_ns`. Empty when they do, else the first that does not.
    QString on_the_line(std::size_t first, std::int64_t from_ns, std::int64_t slack_ns) const
    {
        std::int64_t line = from_ns;
        std::uint64_t given = 0;
        for (std::size_t i = first; i < blocks.size(); ++i) {
            const std::int64_t at = capture_ns(blocks[i]);
            const std::int64_t expected = line + frames_ns(given);
            if (std::abs(at - expected) > slack_ns)
                return QStringLiteral("block %1 at %2 ns from the line").arg(i).arg(at - expected);
            given += blocks[i].frames;
        }
        return QString();
    }
};

LoopbackReader::Format stereo_float()
{
    LoopbackReader::Format f;
    f.kind = LoopbackSampleKind::float32;
    f.channels = 2;
    f.out_channels = 2;
    f.rate = RATE;
    return f;
}

} // namespace

class TestLoopbackReader : public QObject {
    Q_OBJECT

private slots:
    void packets_are_placed_by_their_position_data();
    void packets_are_placed_by_their_position();
    void silent_packets_are_silence();
    void a_stretch_without_packets_is_silence_up_to_the_next_data();
    void a_stretch_without_packets_is_silence_up_to_the_next();
    void silence_follows_real_time_and_a_late_packet_keeps_the_line();
    void late_packets_after_a_gap_are_given_once_data();
    void late_packets_after_a_gap_are_given_once();
    void jittering_positions_add_no_time_data();
    void jittering_positions_add_no_time();
    void a_jump_of_the_counter_is_lost_input_not_hours_of_silence_data();
    void a_jump_of_the_counter_is_lost_input_not_hours_of_silence();
    void a_reader_without_memory_for_its_buffers_is_none();
    void a_discontinuity_is_placed_by_its_position_data();
    void a_discontinuity_is_placed_by_its_position();
    void an_invalidated_device_ends_the_stream_data();
    void an_invalidated_device_ends_the_stream();
    void sample_layouts_are_converted_data();
    void sample_layouts_are_converted();
};

void TestLoopbackReader::packets_are_placed_by_their_position_data()
{
    // How long after its capture each packet is read: the time line must not care.
    QTest::addColumn<double>("read_after_ms");
    QTest::addColumn<std::uint32_t>("frames");
    QTest::newRow("read at once, 10 ms packets") << 0.0 << 480u;
    QTest::newRow("read 35 ms late") << 35.0 << 480u;
    QTest::newRow("a packet larger than a chunk, 150 ms late") << 150.0 << 3000u;
}

void TestLoopbackReader::packets_are_placed_by_their_position()
{
    QFETCH(double, read_after_ms);
    QFETCH(std::uint32_t, frames);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    const double packet_ms = frames * 1000.0 / RATE;
    // Three packets one after the other from 5 ms after the start, each read read_after_ms
    // after it ended.
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t position = qpc_of_ms(5.0 + i * packet_ms);
        packets.add_float(position, frames, 0.25f * (i + 1));
        packets.now = qpc_of_ms(5.0 + (i + 1) * packet_ms + read_after_ms);
        QVERIFY(reader.read());
        const Received::Block* first = got.block_at(steady_of_qpc(double(position)));
        QVERIFY(first);
        QVERIFY(std::abs(Received::capture_ns(*first) - steady_of_qpc(double(position))) <= 1000);
        QCOMPARE(first->samples.front(), 0.25f * (i + 1));
    }
    QCOMPARE(packets.bad_releases, 0);
    QVERIFY(packets.queue.empty());
    // The 5 ms before the first packet is silence ahead of it, and nothing else was added:
    // one frame for each moment from the start to the last packet's end.
    QCOMPARE(got.frames(), std::uint64_t(std::llround(5.0 * RATE / 1000.0)) + 3 * frames);
    QVERIFY(got.all_equal(0, 1, 0.0f));
}

void TestLoopbackReader::silent_packets_are_silence()
{
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    // The host flags the packet silent and leaves whatever its buffer held.
    packets.add_float(qpc_of_ms(10), 480, 0.9f, 2, loopback::SILENT);
    packets.add_float(qpc_of_ms(20), 480, 0.5f);
    packets.now = qpc_of_ms(30);
    QVERIFY(reader.read());
    QCOMPARE(got.frames(), 3u * 480u);
    QCOMPARE(got.blocks.size(), std::size_t(3));
    QVERIFY(got.all_equal(0, 1, 0.5f));
    QVERIFY(got.all_equal(1, 2, 0.0f));
    QVERIFY(got.all_equal(2, 3, 0.5f));
    QCOMPARE(Received::capture_ns(got.blocks[1]), steady_of_qpc(double(qpc_of_ms(10))));
}

void TestLoopbackReader::a_stretch_without_packets_is_silence_up_to_the_next_data()
{
    QTest::addColumn<double>("gap_ms");
    QTest::addColumn<bool>("filled");
    // Under the tolerance the positions only jitter; past it nothing was captured between.
    QTest::newRow("1 ms jitter") << 1.0 << false;
    QTest::newRow("50 ms") << 50.0 << true;
    QTest::newRow("190 ms, read before the stretch is given up") << 190.0 << true;
}

void TestLoopbackReader::a_stretch_without_packets_is_silence_up_to_the_next()
{
    QFETCH(double, gap_ms);
    QFETCH(bool, filled);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    packets.now = qpc_of_ms(10);
    QVERIFY(reader.read());
    QCOMPARE(got.frames(), 480u);
    const std::uint64_t next = qpc_of_ms(10.0 + gap_ms);
    packets.add_float(next, 480, 0.5f);
    packets.now = qpc_of_ms(10.0 + gap_ms + 10.0);
    QVERIFY(reader.read());
    const std::uint64_t gap_frames = std::uint64_t(std::llround(gap_ms * RATE / 1000.0));
    QCOMPARE(got.frames(), 2u * 480u + (filled ? gap_frames : 0u));
    // The packet after the stretch is where its position says, its samples unchanged.
    const Received::Block& last = got.blocks.back();
    QCOMPARE(last.samples.front(), 0.5f);
    QVERIFY(std::abs(Received::capture_ns(last) - steady_of_qpc(double(next))) <= 1000);
    if (filled) {
        QVERIFY(got.all_equal(1, got.blocks.size() - 1, 0.0f));
        // The silence begins where the first packet ended.
        QVERIFY(std::abs(Received::capture_ns(got.blocks[1]) - steady_of_qpc(double(START_QPC))
                    - frames_ns(480))
            <= 1000);
    }
}

void TestLoopbackReader::silence_follows_real_time_and_a_late_packet_keeps_the_line()
{
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    packets.now = qpc_of_ms(10);
    QVERIFY(reader.read());
    // 3 s with no packet: the wake-ups give silence up to 200 ms ago, never beyond.
    for (int ms = 100; ms <= 3000; ms += 100) {
        packets.now = qpc_of_ms(10.0 + ms);
        QVERIFY(reader.read());
        const std::int64_t given_until = steady_of_qpc(double(START_QPC)) + frames_ns(got.frames());
        const std::int64_t limit
            = std::max(steady_of_qpc(double(packets.now) - LoopbackReader::LATEST_PACKET_100NS),
                steady_of_qpc(double(START_QPC)) + frames_ns(480));
        QVERIFY2(given_until <= limit, qPrintable(QString::number(limit - given_until)));
        QVERIFY(limit - given_until < frames_ns(2));
    }
    QVERIFY(got.all_equal(1, got.blocks.size(), 0.0f));
    const std::uint64_t before_late = got.frames();
    // A packet whose first 100 ms lie in the silence already given: the rest is kept in its
    // place, so every moment still has exactly one frame.
    const std::uint64_t late = packets.now - LoopbackReader::LATEST_PACKET_100NS - 1'000'000;
    packets.add_float(late, 9600, 0.5f); // 200 ms
    packets.now += 100'000;
    QVERIFY(reader.read());
    const std::uint64_t kept = got.frames() - before_late;
    QVERIFY2(kept >= 4799 && kept <= 4801, qPrintable(QString::number(kept)));
    const std::int64_t end_ns = steady_of_qpc(double(late)) + frames_ns(9600);
    QVERIFY(std::abs(steady_of_qpc(double(START_QPC)) + frames_ns(got.frames()) - end_ns)
        <= frames_ns(1));
    // A packet after the late one follows it without a gap.
    packets.add_float(late + 2'000'000, 480, 0.25f);
    packets.now += 100'000;
    QVERIFY(reader.read());
    QCOMPARE(got.blocks.back().samples.front(), 0.25f);
    QVERIFY(std::abs(Received::capture_ns(got.blocks.back()) - end_ns) <= 1000);
}

void TestLoopbackReader::late_packets_after_a_gap_are_given_once_data()
{
    // How long after the first packet of the burst was captured the host hands the burst over.
    QTest::addColumn<double>("late_ms");
    QTest::newRow("within the wait: nothing is cut") << 150.0;
    QTest::newRow("300 ms late") << 300.0;
    QTest::newRow("a second late") << 1000.0;
}

void TestLoopbackReader::late_packets_after_a_gap_are_given_once()
{
    QFETCH(double, late_ms);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    packets.now = qpc_of_ms(10);
    QVERIFY(reader.read());
    // Nothing plays for a second; the thread wakes every 10 ms and gives silence as time goes.
    const double resume_ms = 1010.0;
    for (double ms = 20.0; ms < resume_ms + late_ms; ms += 10.0) {
        packets.now = qpc_of_ms(ms);
        QVERIFY(reader.read());
    }
    const std::uint64_t before_burst = got.frames();
    // The sound came back at resume_ms; every 10 ms packet since comes at once, late_ms after
    // the first was captured, and from then on each as soon as it is captured.
    const int burst = int(late_ms / 10.0);
    for (int k = 0; k < burst; ++k)
        packets.add_float(qpc_of_ms(resume_ms + 10.0 * k), 480, 0.5f);
    packets.now = qpc_of_ms(resume_ms + late_ms);
    QVERIFY(reader.read());
    for (int k = burst; k < burst + 10; ++k) {
        packets.add_float(qpc_of_ms(resume_ms + 10.0 * k), 480, 0.5f);
        packets.now = qpc_of_ms(resume_ms + 10.0 * (k + 1) + 1.0);
        QVERIFY(reader.read());
    }
    QVERIFY(packets.queue.empty());
    const double end_ms = resume_ms + 10.0 * (burst + 10);
    // One frame for every moment from the start to the last packet's end, each block where
    // the frames before it end.
    const std::uint64_t due = std::uint64_t(std::llround(end_ms * RATE / 1000.0));
    QVERIFY2(got.frames() + 2 >= due && got.frames() <= due + 2,
        qPrintable(QStringLiteral("%1 frames, %2 due").arg(got.frames()).arg(due)));
    const QString off = got.on_the_line(0, steady_of_qpc(double(START_QPC)), frames_ns(1) + 1000);
    QVERIFY2(off.isEmpty(), qPrintable(off));
    // What of the burst was not given as silence yet is kept, and the sound after it.
    std::uint64_t sound = 0;
    for (const Received::Block& b : got.blocks) {
        if (b.samples.front() == 0.5f)
            sound += b.frames;
    }
    const std::uint64_t resumed = std::uint64_t(std::llround(resume_ms * RATE / 1000.0));
    const std::uint64_t kept = 480 + due - std::max(before_burst, resumed);
    QVERIFY2(sound + 2 >= kept && sound <= kept + 2,
        qPrintable(QStringLiteral("%1 frames of sound, %2 due").arg(sound).arg(kept)));
}

void TestLoopbackReader::jittering_positions_add_no_time_data()
{
    // 10 ms packets, captured one after the other, whose positions are alternately early and
    // late by this much.
    QTest::addColumn<double>("jitter_ms");
    QTest::newRow("1 ms, within the tolerance") << 1.0;
    QTest::newRow("2.5 ms") << 2.5;
    QTest::newRow("5 ms") << 5.0;
}

void TestLoopbackReader::jittering_positions_add_no_time()
{
    QFETCH(double, jitter_ms);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    // Three seconds, ending on an early one, each read as soon as it was captured.
    const int count = 301;
    double last_end_ms = 0.0;
    for (int i = 0; i < count; ++i) {
        const double captured_ms = 5.0 + 10.0 * i;
        const double position_ms = captured_ms + (i % 2 ? jitter_ms : -jitter_ms);
        packets.add_float(qpc_of_ms(position_ms), 480, 0.5f);
        packets.now = qpc_of_ms(captured_ms + 11.0);
        QVERIFY(reader.read());
        last_end_ms = position_ms + 10.0;
    }
    const std::uint64_t due = std::uint64_t(std::llround(last_end_ms * RATE / 1000.0));
    QVERIFY2(got.frames() + 2 >= due && got.frames() <= due + 2,
        qPrintable(QStringLiteral("%1 frames, %2 due").arg(got.frames()).arg(due)));
    // The blocks' times never wander from the frames given further than the tolerance.
    const QString off = got.on_the_line(0, steady_of_qpc(double(START_QPC)),
        LoopbackReader::GAP_TOLERANCE_100NS * 100 + frames_ns(1));
    QVERIFY2(off.isEmpty(), qPrintable(off));
}

void TestLoopbackReader::a_jump_of_the_counter_is_lost_input_not_hours_of_silence_data()
{
    QTest::addColumn<bool>("counter_jumps");
    QTest::addColumn<bool>("woken_before_the_packet");
    // A resume from sleep: the counter is ten hours on.
    QTest::newRow("woken ten hours on, then a packet") << true << true;
    QTest::newRow("a packet ten hours after the one before") << true << false;
    // A position no packet can have: captured ten hours from now.
    QTest::newRow("a position ten hours ahead of the counter") << false << false;
}

void TestLoopbackReader::a_jump_of_the_counter_is_lost_input_not_hours_of_silence()
{
    QFETCH(bool, counter_jumps);
    QFETCH(bool, woken_before_the_packet);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    packets.now = qpc_of_ms(10);
    QVERIFY(reader.read());
    const double hours_ms = 10 * 3600 * 1000.0;
    const double jump_ms = counter_jumps ? hours_ms : 0.0;
    if (woken_before_the_packet) {
        packets.now = qpc_of_ms(jump_ms + 10.0);
        QVERIFY(reader.read());
    }
    const double packet_ms = hours_ms + 20.0;
    packets.add_float(qpc_of_ms(packet_ms), 480, 0.25f);
    packets.now = qpc_of_ms(jump_ms + 30.0);
    QVERIFY(reader.read());
    // And the next one, 10 ms on, where the counter says.
    packets.add_float(qpc_of_ms(counter_jumps ? packet_ms + 10.0 : 20.0), 480, 0.25f);
    packets.now = qpc_of_ms(jump_ms + 40.0);
    QVERIFY(reader.read());
    QVERIFY2(got.frames() < std::uint64_t(RATE) * 10,
        qPrintable(QStringLiteral("%1 frames").arg(got.frames())));
    QVERIFY(got.blocks.size() < Received::KEPT_BLOCKS);
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < got.blocks.size(); ++i) {
        if (got.blocks[i].time.input_overflow)
            lost.push_back(i);
    }
    if (!counter_jumps) {
        // Nothing tells where it goes: it follows on, as a packet without a position.
        QCOMPARE(got.frames(), 3u * 480u);
        QVERIFY(lost.empty());
        const QString off = got.on_the_line(0, steady_of_qpc(double(START_QPC)), 1000);
        QVERIFY2(off.isEmpty(), qPrintable(off));
        return;
    }
    // The line breaks once, straight after the first packet, and the engine is told so; from
    // there it goes on by the new positions, one frame for each moment.
    QCOMPARE(lost, std::vector<std::size_t>({ 1 }));
    const double restart_ms = woken_before_the_packet
        ? jump_ms + 10.0 - LoopbackReader::LATEST_PACKET_100NS / 1e4
        : packet_ms;
    const QString off = got.on_the_line(1, steady_of_qpc(double(qpc_of_ms(restart_ms))), 1000);
    QVERIFY2(off.isEmpty(), qPrintable(off));
    const std::uint64_t after
        = std::uint64_t(std::llround((packet_ms + 20.0 - restart_ms) * RATE / 1000.0));
    QCOMPARE(got.frames(), 480u + after);
    const Received::Block* packet = got.block_at(steady_of_qpc(double(qpc_of_ms(packet_ms))));
    QVERIFY(packet);
    QCOMPARE(packet->samples.front(), 0.25f);
}

void TestLoopbackReader::a_reader_without_memory_for_its_buffers_is_none()
{
    ScriptedPackets packets;
    Received got;
    // A layout no memory holds a chunk of: the reader is refused, nothing is thrown.
    LoopbackReader::Format huge = stereo_float();
    huge.channels = 1 << 30;
    huge.out_channels = 1 << 30;
    std::unique_ptr<LoopbackReader> none;
    try {
        none = LoopbackReader::make(&packets, huge, &Received::callback, &got);
    } catch (...) {
        QFAIL("an exception left make()");
    }
    QVERIFY(!none);
    const std::unique_ptr<LoopbackReader> reader
        = LoopbackReader::make(&packets, stereo_float(), &Received::callback, &got);
    QVERIFY(reader);
    reader->start();
    packets.add_float(START_QPC, 480, 0.5f);
    packets.now = qpc_of_ms(10);
    QVERIFY(reader->read());
    QCOMPARE(got.frames(), 480u);
}

void TestLoopbackReader::a_discontinuity_is_placed_by_its_position_data()
{
    QTest::addColumn<bool>("timestamp_error");
    QTest::newRow("with its position: silence up to it") << false;
    QTest::newRow("without a position: a lost input, straight after") << true;
}

void TestLoopbackReader::a_discontinuity_is_placed_by_its_position()
{
    QFETCH(bool, timestamp_error);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    // The client read too late and 40 ms were lost before this packet.
    packets.add_float(qpc_of_ms(50), 2048, 0.5f, 2,
        loopback::DATA_DISCONTINUITY | (timestamp_error ? loopback::TIMESTAMP_ERROR : 0u));
    packets.now = qpc_of_ms(100);
    QVERIFY(reader.read());
    std::vector<bool> lost;
    for (const Received::Block& b : got.blocks)
        lost.push_back(b.time.input_overflow);
    const Received::Block* packet = nullptr;
    for (const Received::Block& b : got.blocks) {
        if (b.samples.front() == 0.5f && &b != &got.blocks.front()) {
            packet = &b;
            break;
        }
    }
    QVERIFY(packet);
    if (timestamp_error) {
        // Nothing tells where it goes: it follows on, and the engine is told of the break.
        QCOMPARE(got.frames(), 480u + 2048u);
        QCOMPARE(lost, std::vector<bool>({ false, true, false }));
        QVERIFY(std::abs(Received::capture_ns(*packet) - steady_of_qpc(double(START_QPC))
                    - frames_ns(480))
            <= 1000);
    } else {
        QCOMPARE(got.frames(), 480u + 1920u + 2048u);
        QVERIFY(std::none_of(lost.begin(), lost.end(), [](bool b) { return b; }));
        QVERIFY(
            std::abs(Received::capture_ns(*packet) - steady_of_qpc(double(qpc_of_ms(50)))) <= 1000);
    }
}

void TestLoopbackReader::an_invalidated_device_ends_the_stream_data()
{
    QTest::addColumn<bool>("on_release");
    QTest::addColumn<std::int32_t>("code");
    QTest::newRow("unplugged, at the next packet") << false << loopback::DEVICE_INVALIDATED;
    QTest::newRow("format changed, at a release") << true << loopback::DEVICE_INVALIDATED;
    QTest::newRow("another failure") << false << std::int32_t(0x80004005); // E_FAIL
}

void TestLoopbackReader::an_invalidated_device_ends_the_stream()
{
    QFETCH(bool, on_release);
    QFETCH(std::int32_t, code);
    ScriptedPackets packets;
    Received got;
    LoopbackReader reader(&packets, stereo_float(), &Received::callback, &got);
    reader.start();
    packets.add_float(START_QPC, 480, 0.5f);
    packets.now = qpc_of_ms(10);
    QVERIFY(reader.read());
    if (on_release) {
        packets.release_code = code;
        packets.add_float(qpc_of_ms(10), 480, 0.5f);
    } else {
        ScriptedPackets::Packet failing;
        failing.code = code;
        packets.queue.push_back(failing);
    }
    packets.now = qpc_of_ms(1000);
    QVERIFY(!reader.read());
    QCOMPARE(reader.failure(), code);
    // Once lost, nothing more: no silence as time goes on, no packet read.
    const std::size_t blocks = got.blocks.size();
    packets.queue.clear();
    packets.add_float(qpc_of_ms(1000), 480, 0.5f);
    packets.now = qpc_of_ms(5000);
    QVERIFY(!reader.read());
    QCOMPARE(got.blocks.size(), blocks);
    QCOMPARE(packets.queue.size(), std::size_t(1));
}

void TestLoopbackReader::sample_layouts_are_converted_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("out_channels");
    QTest::newRow("float, 6 channels, the first two") << int(LoopbackSampleKind::float32) << 6 << 2;
    QTest::newRow("16-bit stereo") << int(LoopbackSampleKind::int16) << 2 << 2;
    QTest::newRow("32-bit, 8 channels, all") << int(LoopbackSampleKind::int32) << 8 << 8;
    QTest::newRow("16-bit mono") << int(LoopbackSampleKind::int16) << 1 << 1;
}

void TestLoopbackReader::sample_layouts_are_converted()
{
    QFETCH(int, kind);
    QFETCH(int, channels);
    QFETCH(int, out_channels);
    LoopbackReader::Format format;
    format.kind = LoopbackSampleKind(kind);
    format.channels = channels;
    format.out_channels = out_channels;
    format.rate = RATE;
    ScriptedPackets packets;
    Received got;
    got.channels = out_channels;
    LoopbackReader reader(&packets, format, &Received::callback, &got);
    reader.start();
    // Sample (frame f, channel c) holds (c + 1) / 16 - f / 4096, in the endpoint's layout; more
    // frames than a chunk, so the conversion goes on across chunks.
    const std::uint32_t frames = 1500;
    auto value = [](std::uint32_t f, int c) { return (c + 1) / 16.0 - f / 4096.0; };
    ScriptedPackets::Packet p;
    p.frames = frames;
    p.position = START_QPC;
    const int width = format.kind == LoopbackSampleKind::int16 ? 2 : 4;
    p.bytes.resize(std::size_t(frames) * std::size_t(channels) * std::size_t(width));
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            unsigned char* at = p.bytes.data() + (std::size_t(f) * channels + c) * width;
            if (format.kind == LoopbackSampleKind::float32) {
                const float v = float(value(f, c));
                std::memcpy(at, &v, 4);
            } else if (format.kind == LoopbackSampleKind::int16) {
                const auto v = std::int16_t(std::lround(value(f, c) * 32768.0));
                std::memcpy(at, &v, 2);
            } else {
                const auto v = std::int32_t(std::llround(value(f, c) * 2147483648.0));
                std::memcpy(at, &v, 4);
            }
        }
    }
    packets.queue.push_back(std::move(p));
    packets.now = qpc_of_ms(40);
    QVERIFY(reader.read());
    QCOMPARE(got.frames(), std::uint64_t(frames));
    std::uint32_t f = 0;
    for (const Received::Block& b : got.blocks) {
        for (std::uint32_t i = 0; i < b.frames; ++i, ++f) {
            for (int c = 0; c < out_channels; ++c) {
                const double expected = value(f, c);
                const double actual = b.samples[std::size_t(i) * out_channels + c];
                if (std::abs(actual - expected) > 1.0 / 32768.0)
                    QFAIL(qPrintable(QStringLiteral("frame %1 channel %2: %3, not %4")
                                         .arg(f)
                                         .arg(c)
                                         .arg(actual)
                                         .arg(expected)));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestLoopbackReader)
#include "tst_loopback_reader.moc"
