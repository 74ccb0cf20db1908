#include "engine/timeline_placer.h"

#include "engine/block_timing.h"
#include "engine/file_owner.h"
#include "engine/time_math.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double NS = 1e-9;

// Seconds of a track's spool file past its last placed sample that the stop may cut: the rest
// of the block it fell in, kept whole, and the margin around it.
constexpr double UNPLACED_SLACK_S = 2.0;

// How far a timing file's times may lie outside the recording's span, and the longest block a
// callback delivers, in seconds.
constexpr double TIMING_SLACK_S = 10.0;
constexpr std::uint64_t MOST_BLOCK_S = 5;
// A device's clock against the steady clock, at most (as the clock's own measurement allows).
constexpr double MOST_TIMING_CLOCK_ERROR = 0.005;

// The stretches of output placed at a time: a tenth of what is placed so far, within these.
constexpr double LEAST_STRETCH_S = 10.0;
constexpr double MOST_STRETCH_S = 60.0;

} // namespace

namespace {

// A stretch of recorded time: steady seconds [from, to) after the zero, which begins `active`
// recorded seconds into the recording.
struct ActiveStretch {
    double from;
    double to;
    double active;
};

std::vector<ActiveStretch> active_stretches(const Timeline& t, double end)
{
    std::vector<PauseWindow> pauses = t.pauses;
    std::sort(pauses.begin(), pauses.end(),
        [](const PauseWindow& a, const PauseWindow& b) { return a.start_ns < b.start_ns; });
    std::vector<ActiveStretch> out;
    double from = 0.0;
    double active = 0.0;
    for (const PauseWindow& p : pauses) {
        const double ps = seconds_between(t.start_ns, p.start_ns);
        const double pe = p.end_ns != 0 ? seconds_between(t.start_ns, p.end_ns) : end;
        if (ps >= end)
            break;
        if (ps > from) {
            out.push_back({ from, ps, active });
            active += ps - from;
        }
        from = std::max(from, pe);
        if (from >= end)
            break;
    }
    if (from < end)
        out.push_back({ from, end, active });
    return out;
}

std::int64_t frames_before(double active, double seconds_per_frame)
{
    return clamped_ceil(active / seconds_per_frame - 1e-6);
}

// The runs of one segment of a timed track for output frames [j0, j1), which read device frame
// x0 + (j - j0) * step, from the spool file where that lies.
void add_segment_runs(const DeviceClock& clock, const DeviceClock::Segment& seg, std::int64_t j0,
    std::int64_t j1, double x0, double step, std::vector<PlacedRun>* out)
{
    for (const DeviceClock::SpoolRun& run : clock.runs) {
        const std::uint64_t lo_frame = std::max(run.first_frame, seg.first_frame);
        const std::uint64_t hi_frame = std::min(run.end_frame, seg.end_frame);
        if (lo_frame >= hi_frame)
            continue;
        const auto lo = static_cast<double>(lo_frame);
        const auto hi = static_cast<double>(hi_frame);
        std::int64_t ja = saturating_add(j0, clamped_ceil((lo - x0) / step));
        std::int64_t jb = saturating_add(j0, clamped_ceil((hi - x0) / step));
        ja = std::clamp(ja, j0, j1);
        jb = std::clamp(jb, j0, j1);
        if (ja >= jb)
            continue;
        const auto spool_at = [&run](double frame) {
            return static_cast<double>(run.spool_frame)
                + (frame - static_cast<double>(run.first_frame));
        };
        PlacedRun placed;
        placed.out_start = ja;
        placed.count = jb - ja;
        placed.step = step;
        placed.src_start = spool_at(x0 + static_cast<double>(ja - j0) * step);
        placed.src_begin = clamped_int64(std::trunc(spool_at(lo)));
        placed.src_end = clamped_int64(std::trunc(spool_at(hi)));
        out->push_back(placed);
    }
}

// Segments fitted independently may meet with a sample of overlap: the later one gives way.
void drop_overlaps(std::vector<PlacedRun>* runs)
{
    std::sort(runs->begin(), runs->end(),
        [](const PlacedRun& a, const PlacedRun& b) { return a.out_start < b.out_start; });
    std::vector<PlacedRun> kept;
    for (PlacedRun r : *runs) {
        if (!kept.empty()) {
            const std::int64_t end = kept.back().out_start + kept.back().count;
            if (r.out_start < end) {
                const std::int64_t cut = end - r.out_start;
                if (cut >= r.count)
                    continue;
                r.out_start += cut;
                r.count -= cut;
                r.src_start += static_cast<double>(cut) * r.step;
            }
        }
        kept.push_back(r);
    }
    *runs = std::move(kept);
}

std::int64_t stamps_in(const QString& timing_path)
{
    const qint64 size = QFileInfo(timing_path).size();
    return size > static_cast<qint64>(TIMING_HEADER_BYTES)
        ? (size - static_cast<qint64>(TIMING_HEADER_BYTES)) / static_cast<qint64>(STAMP_BYTES)
        : 0;
}

std::uint64_t spooled_frames_of(const QString& spool_path, int channels)
{
    return static_cast<std::uint64_t>(
        std::max<qint64>(0, spool_frames(QFileInfo(spool_path).size(), channels)));
}

} // namespace

std::vector<TimingLimits> timing_limits(
    const std::vector<PlacedTrackFiles>& tracks, const Timeline& timeline)
{
    std::vector<TimingLimits> limits(tracks.size());
    double audio_s = 0.0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        limits[i].spool_frames = spooled_frames_of(tracks[i].spool_path, tracks[i].channels);
        limits[i].rate = tracks[i].rate;
        if (tracks[i].rate > 0)
            audio_s += static_cast<double>(limits[i].spool_frames) / tracks[i].rate;
    }
    const std::int64_t slack_ns = ns_from_seconds(TIMING_SLACK_S);
    std::int64_t last_ns = 0;
    double most_active_s = 0.0;
    if (timeline.end_ns != 0 || timeline.known_until_ns != 0) {
        // Its span: to its stop, or to a little past the manifest's last writing.
        last_ns = timeline.end_ns != 0
            ? timeline.end_ns
            : saturating_add(timeline.known_until_ns, MANIFEST_REFRESH_NS);
        most_active_s = timeline.active_seconds(saturating_add(last_ns, slack_ns));
    } else {
        // A manifest that does not say: at every recorded moment some device delivered (the
        // recording stops once none is left), so the recorded time is at most the devices'
        // audio laid end to end.
        last_ns = timeline.time_at_active(audio_s + TIMING_SLACK_S);
        // Paused when the program died: blocks kept coming, uncounted, until it did.
        if (!timeline.pauses.empty() && timeline.pauses.back().end_ns == 0)
            last_ns = std::numeric_limits<std::int64_t>::max();
        most_active_s = audio_s + 2.0 * TIMING_SLACK_S;
    }
    for (TimingLimits& l : limits) {
        l.ended = timeline.end_ns != 0;
        l.earliest_ns = saturating_sub(timeline.start_ns, slack_ns);
        l.latest_ns = saturating_add(last_ns, slack_ns);
        l.most_active_s = most_active_s;
    }
    return limits;
}

TimingUse check_timing_file(const QString& timing_path, const TimingLimits& limits,
    const std::function<bool()>& give_up, std::int64_t* sound_stamps)
{
    if (sound_stamps)
        *sound_stamps = 0;
    if (recording_file_owner(timing_path) != FileOwner::own)
        return TimingUse::damaged;
    TimingReader reader(timing_path);
    QString ignored;
    if (!reader.open(&ignored) || reader.count() == 0)
        return TimingUse::damaged;
    const int rate = std::max(limits.rate, 1);
    const auto most_block = static_cast<std::uint64_t>(rate) * MOST_BLOCK_S;
    // No device delivers more frames than the recorded span holds at a clock this far off.
    const double span_s = std::max(0.0, seconds_between(limits.earliest_ns, limits.latest_ns));
    const double most_frames_d = span_s * (1.0 + 2.0 * MOST_TIMING_CLOCK_ERROR) * rate;
    const std::uint64_t most_frames = clamped_uint64(most_frames_d);
    constexpr std::uint32_t known_flags = (BlockStamp::GONE << 1) - 1;
    std::uint64_t device_end = 0;
    std::uint64_t spool_end = 0;
    bool timed = false;
    // Records past the end of the spool file, or records that read back as zeros, are where the
    // file stops describing the recording: the timing file reached the disk further than the
    // spool file did (a power loss, a full disk), or a file system gave back the tail of a file
    // it had not written out as zeros. What lies before them is kept; a sound block after them
    // would be no such tail.
    bool in_tail = false;
    std::int64_t sound = 0;
    BlockStamp s;
    std::int64_t read = 0;
    while (reader.next(&s)) {
        if ((++read & 0xffff) == 0 && give_up && give_up())
            return TimingUse::refused;
        if (s.device_frame == 0 && s.spool_frame == 0 && s.arrival_ns == 0 && s.latency == 0.0
            && s.frames == 0 && s.flags == 0) {
            in_tail = true;
            continue;
        }
        if ((s.flags & ~known_flags) != 0)
            return TimingUse::refused;
        // A stopped recording's devices go on delivering through the stop, however late that
        // comes after its end (a stalled window): the end cuts those blocks anyway.
        if (s.timed() && limits.ended && s.arrival_ns > limits.latest_ns) {
            if (!in_tail)
                ++sound;
            continue;
        }
        if (s.timed() && (s.arrival_ns < limits.earliest_ns || s.arrival_ns > limits.latest_ns))
            return TimingUse::refused;
        // The mark of a source gone carries a time only.
        if (s.has(BlockStamp::GONE)) {
            if (!in_tail)
                ++sound;
            continue;
        }
        if (s.frames > most_block || s.device_frame < device_end || s.device_frame > most_frames
            || most_frames - s.device_frame < s.frames)
            return TimingUse::refused;
        device_end = s.device_frame + s.frames;
        if (s.has(BlockStamp::WRITTEN)) {
            if (s.spool_frame < spool_end
                || s.spool_frame > std::numeric_limits<std::uint64_t>::max() - s.frames)
                return TimingUse::refused;
            if (s.spool_frame + s.frames > limits.spool_frames) {
                in_tail = true;
                continue;
            }
            if (in_tail)
                return TimingUse::refused;
            spool_end = s.spool_frame + s.frames;
        }
        if (in_tail)
            continue;
        ++sound;
        timed = timed || s.places_samples();
    }
    if (!reader.error().isEmpty())
        return TimingUse::damaged;
    if (sound_stamps)
        *sound_stamps = sound;
    // Blocks of which none is said to be in a spool file that holds audio describe nothing of it.
    if (spool_end == 0 && limits.spool_frames > 0)
        return TimingUse::damaged;
    return timed ? TimingUse::timed : TimingUse::untimed;
}

TimelinePlacer::TimelinePlacer(
    std::vector<PlacedTrackFiles> tracks, int sample_rate, std::int64_t origin_ns)
    : m_out_rate(sample_rate > 0 ? sample_rate : 1)
    , m_origin_ns(origin_ns)
    , m_seconds_per_frame(1.0 / m_out_rate)
{
    for (const PlacedTrackFiles& t : tracks) {
        m_timing.push_back(t.timing_path);
        m_spool.push_back(t.spool_path);
        m_rates.push_back(t.rate);
        m_channels.push_back(t.channels);
    }
    m_carried.resize(m_timing.size());
    m_copied.assign(m_timing.size(), false);
    m_meters.resize(m_timing.size());
    m_timing_use.assign(m_timing.size(), Timing::unknown);
    m_incomplete.assign(m_timing.size(), false);
    m_refused.assign(m_timing.size(), false);
    m_described.assign(m_timing.size(), 0);
    m_sound.assign(m_timing.size(), std::numeric_limits<std::int64_t>::max());
}

TimelinePlacer::~TimelinePlacer() = default;

double TimelinePlacer::stretch_seconds() const
{
    return std::clamp(
        0.1 * static_cast<double>(m_frames) / m_out_rate, LEAST_STRETCH_S, MOST_STRETCH_S);
}

double TimelinePlacer::finished_active_seconds(const Timeline& timeline)
{
    if (m_finished_active >= 0.0)
        return m_finished_active;
    // An end later than the files allow is no end the recording had (a damaged manifest): it
    // then lasts to its last audio, as after a crash.
    const std::int64_t latest
        = m_limits.empty() ? std::numeric_limits<std::int64_t>::max() : m_limits.front().latest_ns;
    if (timeline.end_ns != 0 && timeline.end_ns <= latest) {
        m_finished_active = timeline.active_seconds(timeline.end_ns);
        return m_finished_active;
    }
    // The program died before the stop: the recording lasts to the last audio.
    double last_audio = 0.0;
    for (std::size_t i = 0; i < m_timing.size(); ++i) {
        if (m_timing[i].isEmpty() || m_timing_use[i] == Timing::unusable) {
            // Placed from the zero at its nominal rate: it lasts as long as its spool file.
            if (m_rates[i] > 0)
                last_audio = std::max(last_audio,
                    static_cast<double>(spooled_frames_of(m_spool[i], m_channels[i])) / m_rates[i]);
            continue;
        }
        DeviceClock clock;
        QString ignored;
        if (!m_timing[i].isEmpty() && recording_file_owner(m_timing[i]) == FileOwner::own
            && measure_device_clock(m_timing[i], m_rates[i], m_origin_ns, &clock, &ignored,
                std::numeric_limits<std::int64_t>::max(), m_sound[i], m_give_up)) {
            // Samples spooled past the last block described count as well.
            cover_spool_tail(&clock, spooled_frames_of(m_spool[i], m_channels[i]));
            last_audio = std::max(last_audio, clock.last_capture());
        }
    }
    m_finished_active
        = timeline.active_seconds(saturating_add(m_origin_ns, ns_from_seconds(last_audio)));
    // Never longer than its audio can fill (a device's clock measured wildly wrong, a pause left
    // open in a damaged manifest): what lies beyond stays in the spool files, and is said.
    if (!m_limits.empty())
        m_finished_active = std::min(m_finished_active, m_limits.front().most_active_s);
    return m_finished_active;
}

TimelinePlacer::Step TimelinePlacer::next(
    const Timeline& timeline, std::int64_t known_ns, PlacedStretch* out)
{
    if (m_done)
        return Step::Done;
    if (m_give_up && m_give_up()) {
        m_gave_up = m_done = true;
        m_meters.clear();
        return Step::Done;
    }
    const bool complete = known_ns == std::numeric_limits<std::int64_t>::max();
    const std::size_t n = m_timing.size();
    const std::int64_t length = clamped_int64(stretch_seconds() * m_out_rate);
    const double guess_end = m_active + static_cast<double>(length) * m_seconds_per_frame;
    const std::int64_t cutoff = saturating_add(timeline.time_at_active(guess_end), PLACE_LAG_NS);
    if (!complete) {
        // A recording still going on: its end must lie well in the past, with no pause still
        // open before it, and every block that arrived by the cutoff must be in its file.
        if (timeline.end_ns != 0 || known_ns < cutoff
            || timeline.active_seconds(known_ns) < guess_end + PLACE_LAG_NS * NS)
            return Step::Waiting;
    }

    *out = PlacedStretch();
    out->cutoff_ns = cutoff;
    out->runs.resize(n);
    out->counts.assign(n, false);
    out->stamps_read.assign(n, 0);
    if (complete && m_limits.empty()) {
        std::vector<PlacedTrackFiles> files;
        for (std::size_t i = 0; i < n; ++i)
            files.push_back({ m_spool[i], m_timing[i], m_rates[i], false, m_channels[i] });
        m_limits = timing_limits(files, timeline);
    }
    std::vector<DeviceClock> clocks(n);
    std::vector<bool> measured(n, false);
    std::size_t reference = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (m_timing[i].isEmpty())
            continue;
        if (complete && m_timing_use[i] == Timing::unknown) {
            // Decided once for the whole save, so that every stretch places the track alike.
            const TimingUse use
                = check_timing_file(m_timing[i], m_limits[i], m_give_up, &m_sound[i]);
            if (m_give_up && m_give_up()) {
                m_gave_up = m_done = true;
                m_meters.clear();
                return Step::Done;
            }
            m_timing_use[i] = use == TimingUse::timed ? Timing::usable : Timing::unusable;
            const bool audio = spooled_frames_of(m_spool[i], m_channels[i]) > 0;
            // A tail that describes nothing is left unread: the spool file's samples go on after
            // the sound part, as after a timing file cut short.
            const bool tail = use == TimingUse::timed && m_sound[i] < stamps_in(m_timing[i]);
            m_incomplete[i] = (use == TimingUse::damaged || tail) && audio;
            m_refused[i] = use == TimingUse::refused && audio;
        }
        if (m_timing_use[i] == Timing::unusable)
            continue;
        if (!m_meters[i]) {
            // Never read what someone else put at the name in the shared folder.
            if (recording_file_owner(m_timing[i]) != FileOwner::own)
                continue;
            m_meters[i] = std::make_unique<ClockMeter>(m_timing[i], m_rates[i], m_origin_ns);
            if (complete)
                m_meters[i]->limit(m_sound[i], m_give_up);
        }
        out->stamps_read[i] = stamps_in(m_timing[i]);
        QString ignored;
        if (!m_meters[i]->advance(cutoff, &ignored))
            continue;
        clocks[i] = m_meters[i]->clock();
        if (complete && !clocks[i].runs.empty()) {
            const DeviceClock::SpoolRun& last = clocks[i].runs.back();
            m_described[i]
                = static_cast<std::int64_t>(last.spool_frame + (last.end_frame - last.first_frame));
        }
        // Once the whole timing file is read, what the spool file holds past it goes on after it.
        if (complete && m_meters[i]->read_all()
            && cover_spool_tail(&clocks[i], spooled_frames_of(m_spool[i], m_channels[i])) > 0)
            m_incomplete[i] = true;
        out->counts[i] = !clocks[i].runs.empty();
        if (!clocks[i].timed)
            continue;
        measured[i] = true;
        if (clocks[i].fitted && (reference == n || clocks[i].fit_span > clocks[reference].fit_span))
            reference = i;
    }
    out->timed = std::any_of(measured.begin(), measured.end(), [](bool m) { return m; });
    m_any_timed = m_any_timed || out->timed;

    // The reference device's clock is the mix's: its seconds are the file's seconds, so that it
    // is never resampled when its rate is the mix's, and every other device is measured against
    // it. The steady clock serves when no device's rate could be measured.
    const double spf = reference < n ? clocks[reference].period * m_rates[reference] / m_out_rate
                                     : 1.0 / m_out_rate;
    std::int64_t end = m_frames + length;
    if (complete) {
        const double left = finished_active_seconds(timeline) - m_active;
        if (m_give_up && m_give_up()) {
            m_gave_up = m_done = true;
            m_meters.clear();
            return Step::Done;
        }
        const std::int64_t total
            = saturating_add(m_frames, std::max<std::int64_t>(0, clamped_int64(left / spf)));
        if (total <= end) {
            end = total;
            out->last = true;
        }
    }
    out->begin = m_frames;
    out->end = end;
    const auto span = static_cast<double>(end - m_frames);
    const double end_active = m_active + span * spf;
    const double end_s = seconds_between(m_origin_ns, timeline.time_at_active(end_active)) + 1.0;
    const std::vector<ActiveStretch> stretches = active_stretches(timeline, end_s);

    for (std::size_t i = 0; i < n && span > 0; ++i) {
        std::vector<PlacedRun>& runs = out->runs[i];
        if (!measured[i]) {
            // No times to go by: from the zero, at the nominal rate. A timing file that simply has
            // no block by this stretch's cutoff yet leaves the track silent here.
            if (!m_timing[i].isEmpty() && m_timing_use[i] != Timing::unusable)
                continue;
            const qint64 samples = spool_frames(QFileInfo(m_spool[i]).size(), m_channels[i]);
            out->counts[i] = samples > 0;
            if (samples <= 0)
                continue;
            PlacedRun run;
            run.step = m_rates[i] > 0 ? static_cast<double>(m_rates[i]) / m_out_rate : 1.0;
            run.out_start = m_frames;
            run.src_start = static_cast<double>(m_frames) * run.step;
            run.count = std::min<std::int64_t>(
                end - m_frames, clamped_ceil(static_cast<double>(samples) / run.step) - m_frames);
            run.src_end = samples;
            if (run.count > 0)
                runs.push_back(run);
            continue;
        }
        const DeviceClock& clock = clocks[i];
        const bool copies = i == reference && m_rates[i] == m_out_rate;
        std::vector<Carried> carried;
        for (const DeviceClock::Segment& seg : clock.segments) {
            if (!seg.placed || seg.end_frame <= seg.first_frame)
                continue;
            const auto prev = std::find_if(m_carried[i].begin(), m_carried[i].end(),
                [&seg](const Carried& c) { return c.first_frame == seg.first_frame; });
            for (const ActiveStretch& st : stretches) {
                const std::int64_t j0
                    = std::max(m_frames, m_frames + frames_before(st.active - m_active, spf));
                const std::int64_t j1 = std::min(
                    end, m_frames + frames_before(st.active + (st.to - st.from) - m_active, spf));
                if (j1 <= j0)
                    continue;
                const auto target = [&](std::int64_t j) {
                    return (st.from + (m_active - st.active)
                               + static_cast<double>(j - m_frames) * spf - seg.intercept)
                        / clock.period;
                };
                const bool continues
                    = prev != m_carried[i].end() && prev->from_s == st.from && j0 == m_frames;
                double x0 = 0.0;
                double step = 1.0;
                if (copies) {
                    x0 = continues && m_copied[i] ? prev->x : std::round(target(j0));
                } else {
                    // Where the previous stretch left this device, eased into where the newer
                    // measurement puts it by the end of this one.
                    const double delta = continues ? prev->x - target(m_frames) : 0.0;
                    step = spf / clock.period - delta / span;
                    x0 = target(j0) + delta * (1.0 - static_cast<double>(j0 - m_frames) / span);
                }
                add_segment_runs(clock, seg, j0, j1, x0, step, &runs);
                // Only a segment that was sounding by the stretch's end goes on from where it
                // was; one that had not begun yet is placed afresh where it belongs.
                const double reached = x0 + static_cast<double>(end - j0) * step;
                if (j1 == end && reached >= static_cast<double>(seg.first_frame))
                    carried.push_back({ seg.first_frame, reached, st.from });
            }
        }
        drop_overlaps(&runs);
        m_carried[i] = std::move(carried);
        m_copied[i] = copies;
    }
    m_frames = end;
    m_active = end_active;
    m_seconds_per_frame = spf;
    m_done = out->last;
    // Nothing more is read: the timing files are let go, which Windows would not delete while
    // they are open.
    if (m_done)
        m_meters.clear();
    return Step::Decided;
}

std::vector<MixTrack> place_tracks(const std::vector<PlacedTrackFiles>& tracks, int sample_rate,
    const Timeline& timeline, const std::function<bool()>& give_up, bool* gave_up)
{
    TimelinePlacer placer(tracks, sample_rate, timeline.start_ns);
    placer.set_give_up(give_up);
    std::vector<MixTrack> out;
    for (const PlacedTrackFiles& t : tracks) {
        MixTrack track;
        track.path = t.spool_path;
        track.rate = t.rate;
        track.channels = t.channels;
        track.ended_early = t.lost;
        track.placed = true;
        track.counts_from = std::numeric_limits<std::int64_t>::max();
        out.push_back(std::move(track));
    }
    PlacedStretch stretch;
    while (placer.next(timeline, std::numeric_limits<std::int64_t>::max(), &stretch)
        == TimelinePlacer::Step::Decided) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            MixTrack& track = out[i];
            track.runs.insert(track.runs.end(), stretch.runs[i].begin(), stretch.runs[i].end());
            if (stretch.counts[i])
                track.counts_from = std::min(track.counts_from, stretch.begin);
        }
        if (stretch.last)
            break;
    }
    if (gave_up)
        *gave_up = placer.gave_up();
    if (placer.gave_up())
        return {};
    // Blocks without times (a backend that cannot tell) leave the tracks as they were spooled,
    // ending together. Not so where timing files were lost: each track is then placed from the
    // start, as long as its own audio.
    bool damaged = false;
    for (std::size_t i = 0; i < out.size(); ++i)
        damaged = damaged || placer.timing_incomplete(i) || placer.timing_refused(i);
    if (!placer.any_timed() && !damaged)
        return {};
    for (std::size_t i = 0; i < out.size(); ++i) {
        MixTrack& track = out[i];
        track.timeline_frames = placer.placed_frames();
        track.timing_incomplete = placer.timing_incomplete(i);
        track.timing_refused = placer.timing_refused(i);
        // What the spool file holds past the last sample placed and past what its timing file
        // describes, less what the stop cuts of the blocks it fell in: audio that did not reach
        // the file. Described blocks the time line cuts (after the stop, in a pause) were cut by
        // their times, on purpose.
        double reach = static_cast<double>(placer.described_frames(i));
        for (const PlacedRun& r : track.runs)
            reach = std::max(reach, r.src_start + static_cast<double>(r.count) * r.step);
        const auto spooled = static_cast<std::int64_t>(
            spooled_frames_of(tracks[i].spool_path, tracks[i].channels));
        const auto slack
            = static_cast<std::int64_t>(UNPLACED_SLACK_S * std::max(tracks[i].rate, 1));
        const std::int64_t past
            = saturating_sub(saturating_sub(spooled, clamped_ceil(reach)), slack);
        if (!tracks[i].lost && past > 0)
            track.unplaced_frames = past;
    }
    return out;
}
