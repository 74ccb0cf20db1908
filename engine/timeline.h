#pragma once

#include "engine/mixdown.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <vector>

// The time line knows a recording's tracks only by their files: a recording holds a time line,
// and its mixdown goes through the placer, so it is the recording that includes this.
struct Recording;

// One time line for every device of a recording, on the steady clock that stamps the blocks.
// Its zero is the moment record was pressed; a pause cuts the same stretch of time out of every
// track; its end is the moment stop was pressed (or the automatic stop's due moment).

struct PauseWindow {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0; // 0: never resumed
};

struct Timeline {
    std::int64_t start_ns = 0; // 0: no time line (the blocks carried no time)
    std::int64_t end_ns = 0;   // 0: not stopped (the program died): ends with the last audio
    std::vector<PauseWindow> pauses;

    bool valid() const { return start_ns != 0; }
    // Recorded (not paused) time from the start up to t_ns.
    double active_seconds(std::int64_t t_ns) const;
    // The steady time at which `active` seconds had been recorded; at or before t_ns when
    // that many were recorded by then.
    std::int64_t time_at_active(double active) const;
    // Whether the capture interval [from_ns, to_ns) lies wholly outside the recorded time
    // (before the start, inside one pause, after the end), with `margin_ns` to spare.
    bool outside(std::int64_t from_ns, std::int64_t to_ns, std::int64_t margin_ns) const;
};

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
    double period = 0.0;       // seconds per frame
    double fit_span = 0.0;     // seconds of audio the measurement rests on
    std::vector<Segment> segments;
    std::vector<SpoolRun> runs;

    double rate() const { return period > 0.0 ? 1.0 / period : 0.0; }
    // When the last frame the device delivered was captured (0 when untimed).
    double last_capture() const;
};

// Reads a timing file and measures the device's clock against the steady clock: its true
// rate (one fit over the whole recording, piecewise across the stretches where it delivered
// nothing), where each stretch begins, and which device frames are in the spool file. origin_ns
// is the time line's zero. Only the blocks that arrived by cutoff_ns are read, so that what was
// measured while recording can be measured again from the finished file. False with *error when
// the file cannot be read.
bool measure_device_clock(const QString& timing_path, int nominal_rate, std::int64_t origin_ns,
    DeviceClock* clock, QString* error,
    std::int64_t cutoff_ns = std::numeric_limits<std::int64_t>::max());

// The output of a recording is placed one stretch after another. Each stretch is decided from
// what every device had delivered by a moment PLACE_LAG_NS past the stretch's end, and only from
// that, so that a save made while recording decides the very same stretches as a save made from
// the finished files. Where a newer measurement moves a device by a fraction of a sample, the
// move is spread over the next stretch, so no track ever jumps.
constexpr std::int64_t PLACE_LAG_NS = 5'000'000'000;

struct PlacedStretch {
    std::int64_t begin = 0; // output frames [begin, end)
    std::int64_t end = 0;
    bool last = false;
    bool timed = false; // some device's blocks carried times by the stretch's cutoff
    // Per track, in the recording's order: its runs within the stretch, and whether it counts in
    // the average (it had delivered something by the cutoff).
    std::vector<std::vector<PlacedRun>> runs;
    std::vector<bool> counts;
    // The cutoff the stretch was decided at, and how many stamps each timing file held then.
    std::int64_t cutoff_ns = 0;
    std::vector<std::int64_t> stamps_read;
};

// What the placer reads of one track.
struct PlacedTrackFiles {
    QString spool_path;
    QString timing_path; // empty when the capture kept no times
    int rate = 0;        // samples per second in the spool file
    bool lost = false;   // its device went away during the recording
};

class TimelinePlacer {
public:
    // The tracks in the recording's order, the rate they are mixed to and the time line's zero.
    TimelinePlacer(std::vector<PlacedTrackFiles> tracks, int sample_rate, std::int64_t origin_ns);
    // The same for a recording's tracks (defined with Recording, in recording.cpp).
    explicit TimelinePlacer(const Recording& recording);

    enum class Step {
        Decided, // *out holds the next stretch
        Waiting, // not yet known well enough
        Done,    // the last stretch was decided before
    };
    // Decides the next stretch from the time line as it stands and the timing files. known_ns:
    // every block that arrived by then is in its timing file; the maximum once the recording is
    // over and its files are complete. Before that, a stretch is decided only once its end lies
    // PLACE_LAG_NS in the past, and the last one never.
    Step next(const Timeline& timeline, std::int64_t known_ns, PlacedStretch* out);

    std::int64_t placed_frames() const { return m_frames; }
    // Whether any decided stretch rested on timed blocks.
    bool any_timed() const { return m_any_timed; }

private:
    struct Carried {
        std::uint64_t first_frame;
        double x;      // where the previous stretch's line reaches at its end
        double from_s; // in the active stretch that started at this steady second
    };

    double stretch_seconds() const;
    double finished_active_seconds(const Timeline& timeline);

    std::vector<QString> m_timing;
    std::vector<QString> m_spool;
    std::vector<int> m_rates;
    int m_out_rate = 1;
    std::int64_t m_origin_ns = 0;
    std::int64_t m_frames = 0; // output frames decided
    double m_active = 0.0;     // recorded seconds at m_frames
    double m_seconds_per_frame = 0.0;
    bool m_done = false;
    bool m_any_timed = false;
    double m_finished_active = -1.0;
    std::vector<std::vector<Carried>> m_carried; // per track, per segment
    std::vector<bool> m_copied;                  // per track: copied in the previous stretch
};

// Places every track of the recording on its time line for the mixdown at the recording's
// sample rate: each device from its first sample, at its measured rate, silent where it
// delivered nothing, with the paused stretches cut from all at once. The device whose clock the
// others are measured against (the longest measured) is copied sample for sample when its rate
// is the mix's. A track whose timing cannot be read is placed at the time line's zero at its
// nominal rate. Nothing when no track's blocks carry times: the tracks then start together at
// their first samples. Only for a time line that is valid. (recording.h has the same for a
// Recording.)
std::vector<MixTrack> place_tracks(
    const std::vector<PlacedTrackFiles>& tracks, int sample_rate, const Timeline& timeline);
