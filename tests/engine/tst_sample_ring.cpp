/*
 * Checks a ring of 16-bit samples through its push, drain, size and capacity calls. Known
 * sequences go in through push and come back through a sink callback that receives each contiguous
 * run, so values, order and the number of runs can all be compared. The single-threaded cases
 * cover rounding, wrapping and refusal; the last one runs a producer against a consumer and
 * accounts for every piece as either received or dropped.
 */
#include "engine/sample_ring.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

class TestSampleRing : public QObject {
    Q_OBJECT

private slots:
    void capacity_rounds_up_data();
    void capacity_rounds_up();
    void push_is_all_or_nothing_and_wraps();
    void refused_run_stays_queued();
    void concurrent_producer_and_consumer_keep_order();
};

namespace {

std::vector<int16_t> drain_all(SampleRing& ring)
{
    std::vector<int16_t> out;
    // Appends because one drain may call the sink twice when the queued samples wrap; returning
    // true lets the ring free the run.
    ring.drain([&out](const int16_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    return out;
}

std::vector<int16_t> counting(int16_t from, std::size_t n)
{
    std::vector<int16_t> v(n);
    // Values repeat every 65536 samples, so the 131072-sample row goes through the int16_t range
    // twice.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(from + static_cast<int16_t>(i));
    return v;
}

} // namespace

void TestSampleRing::capacity_rounds_up_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("capacity");
    QTest::newRow("power of two") << 1024 << 1024;
    QTest::newRow("2 s at 48000 Hz") << 96000 << 131072;
    QTest::newRow("one more than a power") << 1025 << 2048;
    QTest::newRow("nothing") << 0 << 2;
}

void TestSampleRing::capacity_rounds_up()
{
    QFETCH(int, asked);
    QFETCH(int, capacity);
    SampleRing ring(static_cast<std::size_t>(asked));
    QCOMPARE(int(ring.capacity()), capacity);
    // It really holds that many.
    const auto all = counting(0, ring.capacity());
    QVERIFY(ring.push(all.data(), all.size()));
    QVERIFY(!ring.push(all.data(), 1));
    QCOMPARE(drain_all(ring), all);
}

// Pieces that straddle the end of the storage come out whole and in order; a piece that does
// not fit leaves the ring as it was.
void TestSampleRing::push_is_all_or_nothing_and_wraps()
{
    SampleRing ring(8);
    const auto a = counting(1, 5);
    const auto b = counting(100, 5);
    QVERIFY(ring.push(a.data(), a.size()));
    // 5 queued plus 5 more exceeds 8, so nothing of b may enter.
    QVERIFY(!ring.push(b.data(), b.size()));
    QCOMPARE(ring.size(), std::size_t(5));
    QCOMPARE(drain_all(ring), a);
    QVERIFY(ring.push(b.data(), b.size())); // wraps: 3 at the end, 2 at the front
    int runs = 0;
    std::vector<int16_t> out;
    ring.drain([&](const int16_t* p, std::size_t n) {
        ++runs;
        out.insert(out.end(), p, p + n);
        return true;
    });
    QCOMPARE(runs, 2);
    QCOMPARE(out, b);
    QCOMPARE(ring.size(), std::size_t(0));
}

// A sink that cannot take a run (a failed write) leaves it in the ring for the next try.
void TestSampleRing::refused_run_stays_queued()
{
    SampleRing ring(8);
    const auto a = counting(1, 6);
    QVERIFY(ring.push(a.data(), a.size()));
    // Moves the start to position 6, so the next 6 samples split into 2 at the end and 4 at the
    // front.
    drain_all(ring);
    const auto b = counting(50, 6); // wraps
    QVERIFY(ring.push(b.data(), b.size()));
    std::size_t taken = 0;
    const std::size_t freed = ring.drain([&](const int16_t*, std::size_t n) {
        // Accepts the first run (50, 51) and refuses the second, so 2 are freed and 52 to 55 must
        // remain.
        if (taken > 0)
            return false;
        taken = n;
        return true;
    });
    QCOMPARE(freed, taken);
    QVERIFY(taken > 0 && taken < b.size());
    const auto rest = drain_all(ring);
    QCOMPARE(rest, std::vector<int16_t>(b.begin() + long(taken), b.end()));
}

// One thread pushes, another drains, as the audio thread and the worker do.
void TestSampleRing::concurrent_producer_and_consumer_keep_order()
{
    SampleRing ring(4096);
    const int pieces = 20000;
    const std::size_t piece = 300;
    std::atomic<int> dropped { 0 };
    std::atomic<bool> finished { false };
    std::thread producer([&] {
        std::vector<int16_t> buf(piece);
        for (int i = 0; i < pieces; ++i) {
            // Numbers samples across pieces modulo 32768: piece 110 starts at 33000, stored as
            // 232.
            for (std::size_t k = 0; k < piece; ++k)
                buf[k] = static_cast<int16_t>((i * int(piece) + int(k)) & 0x7fff);
            // A full ring costs the whole piece, with no retry, so drops are counted in pieces.
            if (!ring.push(buf.data(), piece))
                ++dropped;
        }
        finished = true;
    });
    std::vector<int16_t> got;
    while (!finished.load()) {
        const auto more = drain_all(ring);
        got.insert(got.end(), more.begin(), more.end());
        std::this_thread::yield();
    }
    // Joined before any check, since a failing QVERIFY returns and destroying a joinable thread
    // ends the program.
    producer.join();
    // Picks up pieces pushed between the loop's last drain and the flag being seen.
    const auto tail = drain_all(ring);
    got.insert(got.end(), tail.begin(), tail.end());

    QVERIFY(!got.empty());
    QCOMPARE(got.size() % piece, std::size_t(0));
    QCOMPARE(int(got.size() / piece) + dropped.load(), pieces);
    // Every piece is whole and pieces appear in increasing order.
    int last_index = -1;
    for (std::size_t at = 0; at < got.size(); at += piece) {
        const int first = got[at];
        for (std::size_t k = 0; k < piece; ++k)
            QCOMPARE(int(got[at + k]), (first + int(k)) & 0x7fff);
        int index = -1;
        // First values recur every 8192 pieces, so the search starts after the last match; finding
        // none leaves -1 and fails the check.
        for (int i = last_index + 1; i < pieces; ++i) {
            if (((i * int(piece)) & 0x7fff) == first) {
                index = i;
                break;
            }
        }
        QVERIFY2(index > last_index, "pieces out of order");
        last_index = index;
    }
}

QTEST_GUILESS_MAIN(TestSampleRing)
#include "tst_sample_ring.moc"
