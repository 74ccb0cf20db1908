#pragma once

#include "engine/audio_backend.h"

#include <cstdint>
#include <memory>

// The capture side of a loopback stream of the computer's sound (WASAPI's, on Windows) that
// does not need Windows: packets of the capture client turned into timed blocks for the engine's
// callback. It runs on the stream's capture thread; everything it needs is made when the stream
// opens, so reading a packet allocates nothing, takes no lock and touches no disk.

// The codes and flags of the capture client's calls, with Windows' values (the Windows backend
// checks them against its headers).
namespace loopback {
constexpr std::int32_t OK = 0;
constexpr std::int32_t BUFFER_EMPTY = 0x08890001; // AUDCLNT_S_BUFFER_EMPTY
constexpr std::int32_t DEVICE_INVALIDATED = static_cast<std::int32_t>(0x88890004); // AUDCLNT_E_...
constexpr std::uint32_t DATA_DISCONTINUITY = 0x1; // AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY
constexpr std::uint32_t SILENT = 0x2;             // AUDCLNT_BUFFERFLAGS_SILENT
constexpr std::uint32_t TIMESTAMP_ERROR = 0x4;    // AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR
} // namespace loopback

// The few calls a loopback stream makes per packet, so that a test can script them.
class LoopbackPackets {
public:
    virtual ~LoopbackPackets() = default;
    // IAudioCaptureClient::GetBuffer: the next packet, its flags and the performance counter's
    // position of its first frame in 100 ns units. BUFFER_EMPTY when none waits.
    virtual std::int32_t get_buffer(const unsigned char** data, std::uint32_t* frames,
        std::uint32_t* flags, std::uint64_t* qpc_position)
        = 0;
    virtual std::int32_t release_buffer(std::uint32_t frames) = 0;
    // The performance counter in 100 ns units (the unit of the packets' positions) and the
    // program's steady clock, read side by side.
    virtual std::uint64_t qpc_now() = 0;
    virtual std::int64_t steady_now() = 0;
};

// How the endpoint's samples are laid out (its mix format).
enum class LoopbackSampleKind { float32, int16, int32 };

class LoopbackReader {
public:
    struct Format {
        LoopbackSampleKind kind = LoopbackSampleKind::float32;
        int channels = 2;     // per frame in the packets
        int out_channels = 2; // the first this many go to the callback
        int rate = 48000;
    };

    // A packet is read this long after its first frame was captured at the latest: where
    // nothing comes for longer, nothing was captured, and the stretch up to it is silence from
    // then on. A packet that still comes later is cut where that silence ends.
    static constexpr std::int64_t LATEST_PACKET_100NS = 2'000'000; // 200 ms
    // A packet that begins further than this from where the one before it ended follows a
    // stretch with no packets (or overlaps silence already given); nearer, it only jitters.
    static constexpr std::int64_t GAP_TOLERANCE_100NS = 20'000; // 2 ms
    // The most silence one stretch without packets is given as. Longer, the counter jumped
    // (a resume from sleep, a position gone wrong) or the thread stalled: nothing tells what
    // was captured, and it is not worth hours of zeros on this thread. The line starts again
    // at the new position and the engine is told that input was lost there.
    static constexpr std::int64_t MAX_SILENCE_100NS = 30'000'000; // 3 s
    // Frames handed to the callback at a time for silence and converted samples.
    static constexpr std::uint32_t CHUNK_FRAMES = 1024;

    // Not owned: `packets` outlives the reader. Buffers are made here.
    LoopbackReader(LoopbackPackets* packets, const Format& format, AudioInputCallback callback,
        void* user_data);
    // The same for a thread that must not throw: null when the buffers cannot be had.
    static std::unique_ptr<LoopbackReader> make(LoopbackPackets* packets, const Format& format,
        AudioInputCallback callback, void* user_data) noexcept;

    // The stream has just started: its time line begins now.
    void start() noexcept;
    // Reads every packet that waits, then gives silence up to LATEST_PACKET_100NS ago. False
    // once the device was invalidated (unplugged, its format changed) or a call failed: the
    // stream has ended.
    bool read() noexcept;
    // The code of the call that ended the stream, OK while it runs.
    std::int32_t failure() const noexcept { return m_failure; }

private:
    // Hands `frames` frames of `block` (out_channels wide), the first captured at `qpc`, to
    // the callback in chunks.
    void _deliver(const float* block, std::uint32_t frames, double qpc, bool discontinuity,
        std::uint64_t qpc_now, std::int64_t steady_now) noexcept;
    void _silence(std::uint32_t frames, std::uint64_t qpc_now, std::int64_t steady_now) noexcept;
    // The line goes on from `at` without silence up to it: the stretch was too long to give.
    void _restart(double at) noexcept;
    void _convert(const unsigned char* data, std::uint32_t from, std::uint32_t frames) noexcept;
    double _frames_to_100ns(double frames) const noexcept;
    std::uint32_t _100ns_to_frames(double units) const noexcept;

    LoopbackPackets* m_packets;
    Format m_format;
    AudioInputCallback m_callback;
    void* m_user_data;
    std::unique_ptr<float[]> m_zeros;
    std::unique_ptr<float[]> m_converted;
    bool m_started = false;
    // Where the next frame begins on the performance counter (100 ns units, fractional so that
    // rounding never adds up): the end of what was given, which only ever moves forward. Every
    // frame given moves it by one frame, so the frames given equal the time they cover from the
    // start or from the last break of the line.
    double m_next_qpc = 0.0;
    // How much of the time just before m_next_qpc may have been given as silence for moments a
    // packet still describes: silence given while no packet came, or silence put before a packet
    // whose position was only late by jitter. A packet that begins before m_next_qpc is cut by
    // up to this much (and the tolerance), so its moments are not given twice.
    double m_reclaimable_100ns = 0.0;
    // The line broke (a stretch past MAX_SILENCE_100NS): the next block says input was lost.
    bool m_lost = false;
    bool m_given = false; // a block went to the callback since the start
    std::int32_t m_failure = loopback::OK;
};
