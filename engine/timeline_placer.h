#pragma once

#include "engine/device_clock.h"
#include "engine/mixdown.h"
#include "engine/timeline.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// The placer knows a recording's tracks only by their files: a recording holds a time line,
// and its mixdown goes through the placer, so it is the recording that includes this.
struct Recording;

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
    int channels = 1;    // in the spool file
};

// What a track's timing file may say, bounded by what the recording's files hold: which spool
// frames its blocks may name, and the steady times between which they may have arrived (the
// recording's span, or for a recording whose program died the devices' audio laid end to end,
// with some slack).
struct TimingLimits {
    std::uint64_t spool_frames = 0;
    int rate = 0;
    std::int64_t earliest_ns = 0;
    std::int64_t latest_ns = 0;
    // The most recorded seconds the recording can hold.
    double most_active_s = 0.0;
    // The recording was stopped: blocks that arrived after latest_ns came through the stop.
    bool ended = false;
};
std::vector<TimingLimits> timing_limits(
    const std::vector<PlacedTrackFiles>& tracks, const Timeline& timeline);

// What a timing file is good for: its blocks carry times; it holds blocks, none with a time (a
// capture that could not tell); it is gone, empty, not one, or not ours (damaged); or one of its
// records lies outside its limits (refused: a time far outside the recording, a block longer
// than any callback's, frames that go back, a block in the spool file after one past its end),
// or give_up() said to stop reading.
// *sound_stamps: how many of its first records are of use. The rest is a tail that describes
// nothing the files hold: blocks past the end of the spool file, or records read back as zeros.
// Blocks of a stopped recording that arrived well after its end are not looked into (the end
// cuts them).
enum class TimingUse { timed, untimed, damaged, refused };
TimingUse check_timing_file(const QString& timing_path, const TimingLimits& limits,
    const std::function<bool()>& give_up = {}, std::int64_t* sound_stamps = nullptr);

class TimelinePlacer {
public:
    // The tracks in the recording's order, the rate they are mixed to and the time line's zero.
    TimelinePlacer(std::vector<PlacedTrackFiles> tracks, int sample_rate, std::int64_t origin_ns);
    ~TimelinePlacer();
    TimelinePlacer(const TimelinePlacer&) = delete;
    TimelinePlacer& operator=(const TimelinePlacer&) = delete;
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
    // Track i's timing file fell short of its spool file, or could not be used at all: its
    // samples were placed in the order they were recorded (after its last timed block, or from
    // the time line's zero at its nominal rate). Known once the recording is complete.
    bool timing_incomplete(std::size_t i) const
    {
        return i < m_incomplete.size() && m_incomplete[i];
    }
    // Track i's timing file said what its recording's files cannot hold (check_timing_file), so
    // it was placed as a track without times, from the time line's zero. Known as above.
    bool timing_refused(std::size_t i) const { return i < m_refused.size() && m_refused[i]; }
    // Asked between stretches and while a timing file is checked: true stops the work, and the
    // next stretch is never decided (gave_up() says so).
    void set_give_up(std::function<bool()> give_up) { m_give_up = std::move(give_up); }
    bool gave_up() const { return m_gave_up; }
    // Where in track i's spool file its timing file's last block ends, as last read once the
    // recording was complete: past it lie only samples the timing file does not describe.
    std::int64_t described_frames(std::size_t i) const
    {
        return i < m_described.size() ? m_described[i] : 0;
    }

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
    std::vector<int> m_channels;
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
    // Per track, once the recording is complete: whether its timing file is of no use, so that
    // it is placed as a track without times (decided once, at the first complete stretch).
    enum class Timing { unknown, usable, unusable };
    std::vector<Timing> m_timing_use;
    std::vector<bool> m_incomplete;
    std::vector<bool> m_refused;
    std::vector<TimingLimits> m_limits; // set at the first complete stretch
    std::function<bool()> m_give_up;
    bool m_gave_up = false;
    std::vector<std::int64_t> m_described;
    // Per track: the records of its timing file that are read (check_timing_file's sound part).
    std::vector<std::int64_t> m_sound;
    // Per track: its clock, measured a stretch further each time; none without a timing file,
    // or when the name holds someone else's file.
    std::vector<std::unique_ptr<ClockMeter>> m_meters;
};

// Places every track of the recording on its time line for the mixdown at the recording's
// sample rate: each device from its first sample, at its measured rate, silent where it
// delivered nothing, with the paused stretches cut from all at once. The device whose clock the
// others are measured against (the longest measured) is copied sample for sample when its rate
// is the mix's. A track whose timing cannot be read is placed at the time line's zero at its
// nominal rate. Nothing when no track's blocks carry times: the tracks then start together at
// their first samples. Only for a time line that is valid. (recording.h has the same for a
// Recording.)
// give_up as for TimelinePlacer: when it stops the work, nothing is returned and *gave_up is set.
std::vector<MixTrack> place_tracks(const std::vector<PlacedTrackFiles>& tracks, int sample_rate,
    const Timeline& timeline, const std::function<bool()>& give_up = {}, bool* gave_up = nullptr);
