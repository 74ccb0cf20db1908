/*
 * Turns block stamps into capture times, passes them between two threads through a lock-free ring,
 * and defines the byte layout that stores them in a timing file. The ring takes one pushing and
 * one popping thread, since each side alone advances its own counter. encode_stamp and
 * decode_stamp must agree on every offset. A TimingReader must open successfully before next()
 * hands out stamps in file order; refresh() lets it follow a file that is still growing.
 */
#include "engine/block_timing.h"

#include "core/file_io.h"
#include "engine/sample_ring.h"
#include "engine/time_math.h"

#include <QCoreApplication>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Eight characters with no terminating null, so it is copied and compared by sizeof, never as a C
// string.
const char TIMING_MAGIC[8] = { 'V', 'T', 'I', 'M', 'I', 'N', 'G', '1' };

// Stamps read per refill of the reader's buffer.
constexpr std::size_t READ_STAMPS = 4096;

} // namespace

bool believable_latency(double latency)
{
    return std::isfinite(latency) && latency >= 0.0 && latency <= MOST_HOST_LATENCY_S;
}

std::int64_t block_length_ns(const BlockStamp& stamp, int rate)
{
    // Widened to 64 bits before multiplying: 480 frames at 48000 Hz give 10,000,000 ns. A rate of
    // zero or less counts as 1, which avoids a division by zero.
    return static_cast<std::int64_t>(stamp.frames) * 1'000'000'000LL / std::max(rate, 1);
}

std::int64_t capture_start_ns(const BlockStamp& stamp, int rate)
{
    if (believable_latency(stamp.latency))
        return saturating_sub(stamp.arrival_ns, clamped_int64(stamp.latency * 1e9));
    // Without a believable latency, the block is taken to have arrived just as its last frame was
    // captured, so its start lies one block length earlier.
    return saturating_sub(stamp.arrival_ns, block_length_ns(stamp, rate));
}

StampRing::StampRing(std::size_t min_capacity)
{
    const std::size_t cap = ring_capacity_for(min_capacity);
    m_data.reset(new BlockStamp[cap]());
    // Masking stands in for a modulo only while the capacity is a power of two: with 8 slots the
    // mask is 7, and counter 9 lands in slot 1.
    m_mask = cap - 1;
}

// For the pushing thread: a true answer holds until its own next push, because the other side only
// frees slots.
bool StampRing::has_room() const noexcept
{
    return m_head.load(std::memory_order_relaxed) - m_tail.load(std::memory_order_acquire)
        < capacity();
}

bool StampRing::push(const BlockStamp& stamp) noexcept
{
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    if (head - m_tail.load(std::memory_order_acquire) >= capacity())
        return false;
    m_data[head & m_mask] = stamp;
    // Released after the slot is written, so a pop that sees the new head also sees the whole
    // stamp.
    m_head.store(head + 1, std::memory_order_release);
    return true;
}

bool StampRing::pop(BlockStamp* stamp) noexcept
{
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    if (m_head.load(std::memory_order_acquire) == tail)
        return false;
    *stamp = m_data[tail & m_mask];
    // The slot is given back only after the copy; earlier, a push could overwrite it while it is
    // being read.
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
}

// "a.pcm" becomes "a.tim"; a name without that exact ending keeps all of it, so "a.raw" becomes
// "a.raw.tim".
QString timing_path_for(const QString& spool_path)
{
    QString path = spool_path;
    if (path.endsWith(QLatin1String(".pcm")))
        path.chop(4);
    return path + QStringLiteral(".tim");
}

void encode_timing_header(unsigned char* out)
{
    std::memcpy(out, TIMING_MAGIC, sizeof TIMING_MAGIC);
    qToLittleEndian<quint32>(static_cast<quint32>(STAMP_BYTES), out + 8);
    qToLittleEndian<quint32>(0, out + 12);
}

void encode_stamp(const BlockStamp& s, unsigned char* out)
{
    qToLittleEndian<quint64>(s.device_frame, out);
    qToLittleEndian<quint64>(s.spool_frame, out + 8);
    qToLittleEndian<qint64>(s.arrival_ns, out + 16);
    quint64 latency_bits = 0;
    static_assert(sizeof latency_bits == sizeof s.latency, "a double is 64 bits");
    // Copying the bits keeps the double exact, NaN included, while it takes the integer byte-order
    // path.
    std::memcpy(&latency_bits, &s.latency, sizeof latency_bits);
    qToLittleEndian<quint64>(latency_bits, out + 24);
    qToLittleEndian<quint32>(s.frames, out + 32);
    qToLittleEndian<quint32>(s.flags, out + 36);
}

namespace {

BlockStamp decode_stamp(const unsigned char* in)
{
    BlockStamp s;
    s.device_frame = qFromLittleEndian<quint64>(in);
    s.spool_frame = qFromLittleEndian<quint64>(in + 8);
    s.arrival_ns = qFromLittleEndian<qint64>(in + 16);
    const quint64 latency_bits = qFromLittleEndian<quint64>(in + 24);
    std::memcpy(&s.latency, &latency_bits, sizeof latency_bits);
    s.frames = qFromLittleEndian<quint32>(in + 32);
    s.flags = qFromLittleEndian<quint32>(in + 36);
    return s;
}

} // namespace

TimingReader::TimingReader(QString path)
    : m_path(std::move(path))
{
}

bool TimingReader::open(QString* error)
{
    if (!open_file_nofollow(m_file, m_path, error))
        return false;
    unsigned char header[TIMING_HEADER_BYTES] = {};
    if (m_file.read(reinterpret_cast<char*>(header), sizeof header)
            != static_cast<qint64>(sizeof header)
        || std::memcmp(header, TIMING_MAGIC, sizeof TIMING_MAGIC) != 0
        || qFromLittleEndian<quint32>(header + 8) != STAMP_BYTES) {
        *error = QCoreApplication::translate("BlockTiming", "不是录音时间文件");
        return false;
    }
    const qint64 size = m_file.size();
    // The division drops an incomplete stamp at the end: 100 bytes after the header hold two
    // 40-byte stamps, and the other 20 are not counted.
    m_count = (size - static_cast<qint64>(TIMING_HEADER_BYTES)) / static_cast<qint64>(STAMP_BYTES);
    m_buffer.resize(READ_STAMPS * STAMP_BYTES);
    return true;
}

// False means either the end of the counted stamps or a failed read; only the failure sets
// m_error.
bool TimingReader::next(BlockStamp* stamp)
{
    if (m_read >= m_count)
        return false;
    if (m_at + STAMP_BYTES > m_have) {
        // Unread bytes move to the front and the refill goes behind them, so a stamp split across
        // two reads is joined.
        const std::size_t keep = m_have - m_at;
        std::memmove(m_buffer.data(), m_buffer.data() + m_at, keep);
        const qint64 got
            = m_file.read(reinterpret_cast<char*>(m_buffer.data()) + keep, m_buffer.size() - keep);
        if (got < 0 || keep + static_cast<std::size_t>(got) < STAMP_BYTES) {
            m_error = got < 0 ? m_file.errorString()
                              : QCoreApplication::translate("BlockTiming", "文件在读取时变短");
            return false;
        }
        m_have = keep + static_cast<std::size_t>(got);
        m_at = 0;
    }
    *stamp = decode_stamp(m_buffer.data() + m_at);
    m_at += STAMP_BYTES;
    ++m_read;
    return true;
}

void TimingReader::refresh()
{
    const qint64 size = m_file.size();
    const std::int64_t count
        = (size - static_cast<qint64>(TIMING_HEADER_BYTES)) / static_cast<qint64>(STAMP_BYTES);
    // The count never shrinks here; a file that got shorter shows up as a failed read in next().
    if (count <= m_count)
        return;
    m_count = count;
    // A C run-time that once read to the end of a file keeps saying so (Windows' does) until
    // the file is sought: seek to where reading stands.
    m_file.seek(m_file.pos());
}

bool TimingReader::rewind()
{
    // Emptying the buffer forces the next call to read from the file again. m_count stays, so
    // stamps found by refresh() remain within reach.
    m_at = m_have = 0;
    m_read = 0;
    if (!m_file.seek(static_cast<qint64>(TIMING_HEADER_BYTES))) {
        m_error = m_file.errorString();
        return false;
    }
    return true;
}
