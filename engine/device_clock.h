#pragma once

#include "engine/block_timing.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// What a device's timing file says of its clock and its samples, in seconds after the time
// line's zero. A device frame x was captured at intercept of its segment + x * period.
struct DeviceClock {
    struct Segment {
        std::uint64_t first_frame = 0; // device frames [first_frame, end_frame)
        std::uint64_t end_frame = 0;
        double intercept = 0.0;
        bool placed = false; // false: no usable time for it, left silent
    };
    struct SpoolRun {
        std::uint64_t first_frame = 0; // device frames [first_frame, end_frame) ...
        std::uint64_t end_frame = 0;
        std::uint64_t spool_frame = 0; // ... lie in the spool file from here
    };

    bool timed = false;        // the blocks carried times
    bool fitted = false;       // the period was measured, not taken from the nominal rate
    bool host_latency = false; // the host's capture times were used, not the arrivals alone
    bool source_gone = false;  // its source went away: nothing after that is its audio
    double period = 0.0;       // seconds per frame
    double fit_span = 0.0;     // seconds of audio the measurement rests on
    std::vector<Segment> segments;
    std::vector<SpoolRun> runs;

    double rate() const { return period > 0.0 ? 1.0 / period : 0.0; }
    // When the last frame the device delivered was captured (0 when untimed).
    double last_capture() const;
};

// Measures a device's clock against the steady clock from its timing file, reading each stamp
// once: a recording's placer advances it stretch by stretch, and every measurement rests on
// running sums, so a long recording costs no more per stretch than a short one. What it says
// after reading up to a cutoff depends only on the stamps that arrived by then, never on how
// often it was asked before: a save made while recording and one made from the finished files
// measure alike.
//
// The measurement:
// - Where the device delivered nothing for a while, a new segment begins: found from the
//   arrivals (the host's times are the least trustworthy right after such a silence). So does
//   one where the host says it lost input. A gap whose far side goes on on the line before it
//   was only callbacks late for a while (a loaded machine): the two sides are one segment.
// - The period is a straight-line fit of capture times against frames: by the host's capture
//   times until the first silence, unless the floor of the callbacks (the earliest of them, in
//   every segment: the device's clock does not change across a silence) says those drifted;
//   else by that floor; else by the arrivals of every segment.
// - Every segment is placed by its lowest arrival latency (a callback never comes before its
//   block ends), less the latency the host's times add to it when nearly every block carries a
//   believable one: measured on the first second of the first segment, since some hosts' times
//   start right and then lag a device whose clock runs apart for seconds. Never by a segment's
//   first, late or early, blocks, nor by the host's times after a silence, which some hosts get
//   wrong by seconds just then.
class ClockMeter {
public:
    // origin_ns: the time line's zero.
    ClockMeter(QString timing_path, int nominal_rate, std::int64_t origin_ns);
    ~ClockMeter();
    ClockMeter(const ClockMeter&) = delete;
    ClockMeter& operator=(const ClockMeter&) = delete;

    // Reads the stamps that arrived by cutoff_ns and are in the file now. Cutoffs never go
    // back: an earlier one than before reads nothing. False with *error when the file cannot be
    // opened or read (it is tried again at the next call).
    bool advance(std::int64_t cutoff_ns, QString* error);
    // Reads no more than the first most_stamps stamps (the rest describes nothing of use), and
    // asks give_up() every many thousand stamps: true ends advance() with an error.
    void limit(std::int64_t most_stamps, std::function<bool()> give_up = {});
    // The clock as measured from what was read.
    DeviceClock clock() const;
    bool opened() const;
    // Every stamp the file holds has been read and taken: nothing later can change the clock.
    bool read_all() const;

private:
    struct State;
    std::unique_ptr<State> m;
};

// Samples the spool file holds past the last one its timing file describes (the program died
// between the two writes, or a timing write failed where the samples' went through): they go
// on straight after the last described frame, on the last segment's line, as one more run.
// Nothing is added to a device whose source was gone before its end, nor to one whose last
// segment has no time. Returns the frames added.
std::uint64_t cover_spool_tail(DeviceClock* clock, std::uint64_t spool_frames);

// The same for a whole timing file (or the blocks that arrived by cutoff_ns) in one pass. False
// with *error when the file cannot be read.
bool measure_device_clock(const QString& timing_path, int nominal_rate, std::int64_t origin_ns,
    DeviceClock* clock, QString* error,
    std::int64_t cutoff_ns = std::numeric_limits<std::int64_t>::max(),
    std::int64_t most_stamps = std::numeric_limits<std::int64_t>::max(),
    const std::function<bool()>& give_up = {});
