#include "engine/loopback_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr double UNITS_PER_SECOND = 1e7; // the packets' positions count 100 ns

} // namespace

LoopbackReader::LoopbackReader(
    LoopbackPackets* packets, const Format& format, AudioInputCallback callback, void* user_data)
    : m_packets(packets)
    , m_format(format)
    , m_callback(callback)
    , m_user_data(user_data)
{
    m_format.channels = std::max(m_format.channels, 1);
    m_format.out_channels = std::clamp(m_format.out_channels, 1, m_format.channels);
    m_format.rate = std::max(m_format.rate, 1);
    const std::size_t samples = std::size_t(CHUNK_FRAMES) * std::size_t(m_format.out_channels);
    m_zeros.reset(new float[samples]());
    m_converted.reset(new float[samples]());
}

std::unique_ptr<LoopbackReader> LoopbackReader::make(LoopbackPackets* packets, const Format& format,
    AudioInputCallback callback, void* user_data) noexcept
{
    try {
        return std::make_unique<LoopbackReader>(packets, format, callback, user_data);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

double LoopbackReader::_frames_to_100ns(double frames) const noexcept
{
    return frames * UNITS_PER_SECOND / m_format.rate;
}

std::uint32_t LoopbackReader::_100ns_to_frames(double units) const noexcept
{
    const double frames = std::floor(units * m_format.rate / UNITS_PER_SECOND + 0.5);
    return frames <= 0.0 ? 0u : static_cast<std::uint32_t>(std::min(frames, 4'000'000'000.0));
}

void LoopbackReader::start() noexcept
{
    m_started = true;
    m_next_qpc = static_cast<double>(m_packets->qpc_now());
    m_reclaimable_100ns = 0.0;
    m_lost = false;
    m_given = false;
}

void LoopbackReader::_deliver(const float* block, std::uint32_t frames, double qpc,
    bool discontinuity, std::uint64_t qpc_now, std::int64_t steady_now) noexcept
{
    AudioBlockTime time;
    // The steady clock and the counter were read together: the block was captured as long ago
    // as the counter says, which the engine reads as the host's latency.
    time.arrival_ns = steady_now;
    time.adc_time = qpc / UNITS_PER_SECOND;
    time.current_time = static_cast<double>(qpc_now) / UNITS_PER_SECOND;
    time.input_overflow = discontinuity || m_lost;
    m_lost = false;
    m_given = true;
    m_callback(block, frames, time, m_user_data);
}

void LoopbackReader::_silence(
    std::uint32_t frames, std::uint64_t qpc_now, std::int64_t steady_now) noexcept
{
    while (frames > 0) {
        const std::uint32_t n = std::min(frames, CHUNK_FRAMES);
        _deliver(m_zeros.get(), n, m_next_qpc, false, qpc_now, steady_now);
        m_next_qpc += _frames_to_100ns(n);
        frames -= n;
    }
}

void LoopbackReader::_convert(
    const unsigned char* data, std::uint32_t from, std::uint32_t frames) noexcept
{
    const int in_ch = m_format.channels;
    const int out_ch = m_format.out_channels;
    float* out = m_converted.get();
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::size_t frame = std::size_t(from + f) * std::size_t(in_ch);
        for (int c = 0; c < out_ch; ++c) {
            const std::size_t i = frame + std::size_t(c);
            float v = 0.0f;
            switch (m_format.kind) {
            case LoopbackSampleKind::float32:
                std::memcpy(&v, data + i * 4, 4);
                break;
            case LoopbackSampleKind::int16: {
                std::int16_t s = 0;
                std::memcpy(&s, data + i * 2, 2);
                v = static_cast<float>(s) / 32768.0f;
                break;
            }
            case LoopbackSampleKind::int32: {
                std::int32_t s = 0;
                std::memcpy(&s, data + i * 4, 4);
                v = static_cast<float>(static_cast<double>(s) / 2147483648.0);
                break;
            }
            }
            out[f * std::size_t(out_ch) + std::size_t(c)] = v;
        }
    }
}

bool LoopbackReader::read() noexcept
{
    if (m_failure != loopback::OK)
        return false;
    for (;;) {
        const unsigned char* data = nullptr;
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t position = 0;
        std::int32_t code = m_packets->get_buffer(&data, &frames, &flags, &position);
        if (code < 0) {
            m_failure = code;
            return false;
        }
        if (code != loopback::OK)
            break;
        const std::uint64_t qpc_now = m_packets->qpc_now();
        const std::int64_t steady_now = m_packets->steady_now();
        if (!m_started)
            start();
        // A position the host says is wrong is taken to follow on from the packet before, and
        // so is one it got wrong without saying: no packet was captured after now.
        const bool placed = (flags & loopback::TIMESTAMP_ERROR) == 0
            && static_cast<double>(position) <= static_cast<double>(qpc_now) + GAP_TOLERANCE_100NS;
        const double at = placed ? static_cast<double>(position) : m_next_qpc;
        // Frames captured before the stream started, with nothing given yet, begin the line.
        if (!m_given && at < m_next_qpc)
            m_next_qpc = at;
        const double given = m_next_qpc;
        const double gap = at - given;
        // Where the packet's first kept frame goes, how many of its frames lie in time already
        // given, and how much silence this packet itself puts before it.
        double place = at;
        std::uint32_t skip = 0;
        double put_before = 0.0;
        if (gap > MAX_SILENCE_100NS) {
            _restart(at);
        } else if (gap > GAP_TOLERANCE_100NS) {
            // Nothing was captured in between (a loopback delivers nothing while nothing plays):
            // silence up to where this packet's position puts it. Its position may only be late
            // by jitter, so a packet after it that comes as early may take the silence back.
            const double was = m_next_qpc;
            _silence(_100ns_to_frames(gap), qpc_now, steady_now);
            put_before = m_next_qpc - was;
        } else if (gap < -GAP_TOLERANCE_100NS) {
            // The packet begins in time already given: silence given before it came, or time
            // its neighbour's jitter took. That part stays as given, so the time line keeps one
            // frame for each moment; beyond it, the position is wrong and the packet follows on.
            skip = std::min(frames,
                _100ns_to_frames(std::min(-gap, m_reclaimable_100ns + GAP_TOLERANCE_100NS)));
            place = given;
        }
        const bool silent = (flags & loopback::SILENT) != 0 || !data;
        const bool direct = m_format.kind == LoopbackSampleKind::float32
            && m_format.channels == m_format.out_channels;
        // Input lost before a packet (the client read too late) is silence where the packet's
        // position puts it, as any stretch without packets; only a packet that cannot be placed
        // tells the engine that its device's line broke there.
        bool discontinuity = (flags & loopback::DATA_DISCONTINUITY) != 0
            && (flags & loopback::TIMESTAMP_ERROR) != 0;
        for (std::uint32_t done = skip; done < frames;) {
            const std::uint32_t n = std::min(frames - done, CHUNK_FRAMES);
            const float* block = m_zeros.get();
            if (!silent && direct) {
                block = reinterpret_cast<const float*>(data)
                    + std::size_t(done) * std::size_t(m_format.channels);
            } else if (!silent) {
                _convert(data, done, n);
                block = m_converted.get();
            }
            _deliver(block, n, place, discontinuity, qpc_now, steady_now);
            discontinuity = false;
            place += _frames_to_100ns(n);
            m_next_qpc += _frames_to_100ns(n);
            done += n;
        }
        // A packet wholly inside what was given changes nothing; one that reaches past it is
        // where the line goes on, and only the silence it put before itself may still be taken.
        if (skip < frames)
            m_reclaimable_100ns = put_before;
        code = m_packets->release_buffer(frames);
        if (code < 0) {
            m_failure = code;
            return false;
        }
    }
    if (!m_started)
        return true;
    const std::uint64_t qpc_now = m_packets->qpc_now();
    const std::int64_t steady_now = m_packets->steady_now();
    const double until = static_cast<double>(qpc_now) - LATEST_PACKET_100NS;
    const double behind = until - m_next_qpc;
    if (behind > MAX_SILENCE_100NS) {
        // Whatever comes from the stretch skipped is cut by it, as by silence given.
        _restart(until);
        m_reclaimable_100ns = behind;
    } else if (behind >= _frames_to_100ns(1)) {
        const double was = m_next_qpc;
        _silence(static_cast<std::uint32_t>(std::floor(behind * m_format.rate / UNITS_PER_SECOND)),
            qpc_now, steady_now);
        m_reclaimable_100ns += m_next_qpc - was;
    }
    return true;
}

void LoopbackReader::_restart(double at) noexcept
{
    m_next_qpc = at;
    m_reclaimable_100ns = 0.0;
    m_lost = true;
}
