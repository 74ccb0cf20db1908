#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// When each block of a device was captured, kept beside its spool file so that the mixdown can
// put every device on one timeline: the spool file holds the samples, its timing file says which
// device frames they are and when those frames arrived.

// One block (or one piece of a block larger than the callback's buffer) as a callback saw it.
struct BlockStamp {
    enum Flag : std::uint32_t {
        PUSHED = 1u << 0,   // its samples went into the ring (the worker's side of the pairing)
        WRITTEN = 1u << 1,  // its samples are in the spool file at spool_frame
        DROPPED = 1u << 2,  // the ring was full: its samples are lost
        OVERFLOW = 1u << 3, // the host lost input before it
        PAUSED = 1u << 4,   // the recording was paused when it arrived
        STOPPED = 1u << 5,  // the recording was stopping when it arrived
        // No block: the device's source was gone from arrival_ns on (the server moved the
        // stream to another one); nothing the device delivered from then on is its audio.
        GONE = 1u << 6,
    };

    // Frames the device delivered before this block, every block counted (paused, dropped).
    std::uint64_t device_frame = 0;
    // Where its samples begin in the spool file (meaningful with WRITTEN).
    std::uint64_t spool_frame = 0;
    // steady_clock_ns() as its callback began; 0: the backend could not tell.
    std::int64_t arrival_ns = 0;
    // Seconds from the capture of its first frame to the callback by the host's own clock;
    // negative when the host gave no time.
    double latency = -1.0;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;

    bool timed() const { return arrival_ns != 0; }
    // A block with a time that places its device's samples (a mark of a source gone has a time
    // but no samples).
    bool places_samples() const { return timed() && !has(GONE); }
    bool has(Flag f) const { return (flags & f) != 0; }
};

// A host's capture time is believed when it puts the block's first frame at most this long
// before its callback, and not after it: one WASAPI release of the audio library adds its
// buffer's padding where it should subtract it, which shows as a block captured after its own
// callback.
constexpr double MOST_HOST_LATENCY_S = 2.0;
bool believable_latency(double latency);

// How long the block lasts at the stream's rate.
std::int64_t block_length_ns(const BlockStamp& stamp, int rate);
// When a timed block's first frame was captured, on the steady clock: by the host's time when it
// is believable, else taken to end as its callback begins.
std::int64_t capture_start_ns(const BlockStamp& stamp, int rate);

// A fixed-size single-producer / single-consumer queue of stamps, beside a stream's sample ring.
// The audio thread pushes, the worker pops; neither allocates, locks or makes a system call.
class StampRing {
public:
    explicit StampRing(std::size_t min_capacity);
    StampRing(const StampRing&) = delete;
    StampRing& operator=(const StampRing&) = delete;

    std::size_t capacity() const noexcept { return m_mask + 1; }
    // Producer side: room for one more, which stays true until the producer pushes.
    bool has_room() const noexcept;
    bool push(const BlockStamp& stamp) noexcept;
    // Consumer side: the oldest stamp, if there is one.
    bool pop(BlockStamp* stamp) noexcept;

private:
    std::unique_ptr<BlockStamp[]> m_data;
    std::size_t m_mask = 0;
    alignas(64) std::atomic<std::size_t> m_head { 0 };
    alignas(64) std::atomic<std::size_t> m_tail { 0 };
};

// The timing file that belongs to a spool file: the same name ending in ".tim".
QString timing_path_for(const QString& spool_path);

// Bytes of one stamp in a timing file, and of the file's header.
constexpr std::size_t STAMP_BYTES = 40;
constexpr std::size_t TIMING_HEADER_BYTES = 16;

// The header and a stamp as a timing file holds them (little-endian).
void encode_timing_header(unsigned char* out);
void encode_stamp(const BlockStamp& stamp, unsigned char* out);

// Reads a timing file front to back, a buffer at a time, so that a long recording's stamps never
// lie in memory as a whole. Never through a symbolic link.
class TimingReader {
public:
    explicit TimingReader(QString path);
    // False with *error when the file cannot be opened or is no timing file.
    bool open(QString* error);
    // The stamps the file holds (a trailing partial stamp is not counted).
    std::int64_t count() const { return m_count; }
    // The next stamp; false at the end or on a read error (then error() says so).
    bool next(BlockStamp* stamp);
    // Back to the first stamp.
    bool rewind();
    // Counts the stamps written since the file was opened (or last refreshed), for a file that
    // is still being written.
    void refresh();
    const QString& error() const { return m_error; }

private:
    QString m_path;
    QFile m_file;
    std::vector<unsigned char> m_buffer;
    std::size_t m_at = 0;
    std::size_t m_have = 0;
    std::int64_t m_count = 0;
    std::int64_t m_read = 0;
    QString m_error;
};
