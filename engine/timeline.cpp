#include "engine/timeline.h"

#include "engine/block_timing.h"
#include "engine/file_owner.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace {

constexpr double NS = 1e-9;

// The host's times are used when at least this share of the blocks carries a believable one.
constexpr double HOST_LATENCY_SHARE = 0.9;

// A device that delivered nothing for a while: its frames come this much later than its rate
// says between two blocks (a candidate) ...
constexpr double GAP_CANDIDATE_S = 0.010;
// ... and the earliest arrivals after it stay this much later than the earliest before it, over
// this many blocks on each side. A single late callback catches up and is no gap.
constexpr double GAP_CONFIRM_S = 0.004;
constexpr int ENVELOPE_BLOCKS = 16;

// The fit of frames against time rests on at most this many points per device (evenly thinned),
// so that its memory stays the same for any length.
constexpr std::size_t MOST_FIT_POINTS = 65536;
// A rate is measured only over at least this much audio; shorter recordings keep the nominal
// rate, whose error over so short a time is far below a millisecond per 1000 ppm.
constexpr double LEAST_FIT_SPAN_S = 10.0;
// No real device clock is this far off; a fit that says so has been misled.
constexpr double MOST_CLOCK_ERROR = 0.005;
// Points further than this from the fitted line (or further than four times the spread of the
// others) are late callbacks, or a burst of audio the host had buffered, and are left out.
constexpr double LEAST_OUTLIER_S = 0.002;
// How far past a cutoff a timing file is read before the rest is known to be later still.
constexpr std::int64_t READ_PAST_NS = 30'000'000'000;
// The stretches of output placed at a time: a tenth of what is placed so far, within these.
constexpr double LEAST_STRETCH_S = 10.0;
constexpr double MOST_STRETCH_S = 60.0;

struct FitPoint {
    double x; // device frame
    double y; // capture time of that frame, seconds after the time line's zero
    std::size_t segment;
    bool inlier = true;
};

double median_of(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Splits the points into segments where the device delivered nothing for a while: the lower
// envelope of (capture time - frames / nominal rate) steps up and stays up.
class GapFinder {
public:
    explicit GapFinder(double nominal_period)
        : m_period(nominal_period)
    {
    }

    // Called for every timed block in order; returns the device frame at which a confirmed gap
    // ends (a new segment starts), or nothing.
    bool add(double x, double y, double* gap_frame)
    {
        const double r = y - x * m_period;
        bool confirmed = false;
        if (m_pending) {
            m_after_min = std::min(m_after_min, r);
            if (++m_after_seen >= ENVELOPE_BLOCKS)
                confirmed = resolve(gap_frame);
        }
        if (m_have_last && r - m_last_r > GAP_CANDIDATE_S) {
            // A second candidate before the first is settled settles the first on what it saw.
            if (m_pending && !confirmed)
                confirmed = resolve(gap_frame);
            else if (m_pending)
                resolve(nullptr);
            m_pending = true;
            m_candidate = x;
            m_before_min = *std::min_element(m_window.begin(), m_window.end());
            m_after_min = r;
            m_after_seen = 1;
        }
        m_window.push_back(r);
        if (m_window.size() > static_cast<std::size_t>(ENVELOPE_BLOCKS))
            m_window.pop_front();
        m_last_r = r;
        m_have_last = true;
        return confirmed;
    }

    // At the end of the blocks: a candidate still open is settled on what came after it.
    bool finish(double* gap_frame) { return m_pending && resolve(gap_frame); }

private:
    bool resolve(double* gap_frame)
    {
        m_pending = false;
        if (m_after_min - m_before_min <= GAP_CONFIRM_S)
            return false;
        if (gap_frame)
            *gap_frame = m_candidate;
        return gap_frame != nullptr;
    }

    double m_period;
    std::deque<double> m_window;
    bool m_have_last = false;
    double m_last_r = 0.0;
    bool m_pending = false;
    double m_candidate = 0.0;
    double m_before_min = 0.0;
    double m_after_min = 0.0;
    int m_after_seen = 0;
};

// One period for all segments (the device's clock does not change across a gap), one intercept
// per segment; late points are dropped and the fit done again until it settles.
void fit_clock(std::vector<FitPoint>& points, DeviceClock* clock, double nominal_period)
{
    const std::size_t segments = clock->segments.size();
    double period = nominal_period;
    std::vector<double> intercept(segments, 0.0);
    for (int round = 0; round < 8; ++round) {
        std::vector<double> sx(segments, 0.0), sy(segments, 0.0), n(segments, 0.0);
        for (const FitPoint& p : points) {
            if (!p.inlier)
                continue;
            sx[p.segment] += p.x;
            sy[p.segment] += p.y;
            n[p.segment] += 1.0;
        }
        double sxx = 0.0;
        double sxy = 0.0;
        std::vector<double> lo(segments, std::numeric_limits<double>::max());
        std::vector<double> hi(segments, std::numeric_limits<double>::lowest());
        for (const FitPoint& p : points) {
            if (!p.inlier)
                continue;
            const double dx = p.x - sx[p.segment] / n[p.segment];
            sxx += dx * dx;
            sxy += dx * (p.y - sy[p.segment] / n[p.segment]);
            lo[p.segment] = std::min(lo[p.segment], p.x);
            hi[p.segment] = std::max(hi[p.segment], p.x);
        }
        double span = 0.0;
        for (std::size_t s = 0; s < segments; ++s) {
            if (n[s] > 0)
                span += (hi[s] - lo[s]) * nominal_period;
        }
        clock->fit_span = span;
        period = nominal_period;
        clock->fitted = false;
        if (span >= LEAST_FIT_SPAN_S && sxx > 0.0) {
            const double measured = sxy / sxx;
            if (std::abs(measured / nominal_period - 1.0) <= MOST_CLOCK_ERROR) {
                period = measured;
                clock->fitted = true;
            }
        }
        for (std::size_t s = 0; s < segments; ++s)
            intercept[s] = n[s] > 0 ? (sy[s] - period * sx[s]) / n[s] : 0.0;

        std::vector<double> residuals;
        residuals.reserve(points.size());
        for (const FitPoint& p : points) {
            if (p.inlier)
                residuals.push_back(p.y - intercept[p.segment] - period * p.x);
        }
        const double centre = median_of(residuals);
        for (double& r : residuals)
            r = std::abs(r - centre);
        const double spread = median_of(residuals) * 1.4826;
        const double limit = std::max(LEAST_OUTLIER_S, 4.0 * spread);
        bool changed = false;
        for (FitPoint& p : points) {
            const double r = p.y - intercept[p.segment] - period * p.x - centre;
            const bool in = std::abs(r) <= limit;
            changed = changed || in != p.inlier;
            p.inlier = in;
        }
        if (!changed)
            break;
    }

    // Each segment starts where the middle of its points puts it when the host's capture times
    // place them (robust against the noise in those); by arrivals alone, where the earliest
    // puts it, as every callback comes some time after its block ends and never before.
    std::vector<std::vector<double>> offsets(segments);
    for (const FitPoint& p : points) {
        if (p.inlier)
            offsets[p.segment].push_back(p.y - period * p.x);
    }
    for (std::size_t s = 0; s < segments; ++s) {
        if (offsets[s].empty()) {
            // Every point of a short segment was an outlier: the plain mean of all of them.
            std::vector<double> all;
            for (const FitPoint& p : points) {
                if (p.segment == s)
                    all.push_back(p.y - period * p.x);
            }
            offsets[s] = std::move(all);
        }
        clock->segments[s].placed = !offsets[s].empty();
        clock->segments[s].intercept = clock->host_latency || offsets[s].empty()
            ? median_of(std::move(offsets[s]))
            : *std::min_element(offsets[s].begin(), offsets[s].end());
    }
    clock->period = period;
}

} // namespace

double Timeline::active_seconds(std::int64_t t_ns) const
{
    if (t_ns <= start_ns)
        return 0.0;
    std::int64_t paused = 0;
    for (const PauseWindow& p : pauses) {
        const std::int64_t from = std::min(p.start_ns, t_ns);
        const std::int64_t to = std::min(p.end_ns != 0 ? p.end_ns : t_ns, t_ns);
        paused += std::max<std::int64_t>(to - from, 0);
    }
    return static_cast<double>(t_ns - start_ns - paused) * NS;
}

std::int64_t Timeline::time_at_active(double active) const
{
    std::int64_t t = start_ns;
    double left = active;
    for (const PauseWindow& p : pauses) {
        const double before = static_cast<double>(p.start_ns - t) * NS;
        if (left <= before)
            break;
        left -= before;
        if (p.end_ns == 0)
            return p.start_ns;
        t = p.end_ns;
    }
    return t + static_cast<std::int64_t>(std::llround(left / NS));
}

bool Timeline::outside(std::int64_t from_ns, std::int64_t to_ns, std::int64_t margin_ns) const
{
    if (!valid())
        return false;
    if (to_ns + margin_ns <= start_ns)
        return true;
    if (end_ns != 0 && from_ns - margin_ns >= end_ns)
        return true;
    for (const PauseWindow& p : pauses) {
        if (from_ns - margin_ns >= p.start_ns && (p.end_ns == 0 || to_ns + margin_ns <= p.end_ns))
            return true;
    }
    return false;
}

double DeviceClock::last_capture() const
{
    if (!timed || segments.empty())
        return 0.0;
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
        if (s->placed)
            return s->intercept + static_cast<double>(s->end_frame) * period;
    }
    return 0.0;
}

bool measure_device_clock(const QString& timing_path, int nominal_rate, std::int64_t origin_ns,
    DeviceClock* clock, QString* error, std::int64_t cutoff_ns)
{
    // Blocks come in the order they arrived; only the mark of a vanished source is written a
    // moment after its time. So once a block arrived well past the cutoff, nothing later in the
    // file can be before it.
    const std::int64_t read_until
        = cutoff_ns > std::numeric_limits<std::int64_t>::max() - READ_PAST_NS
        ? std::numeric_limits<std::int64_t>::max()
        : cutoff_ns + READ_PAST_NS;
    *clock = DeviceClock();
    if (nominal_rate <= 0) {
        *error = QCoreApplication::translate("Timeline", "采样率无效");
        return false;
    }
    const double nominal_period = 1.0 / nominal_rate;
    TimingReader reader(timing_path);
    if (!reader.open(error))
        return false;

    // First pass: whether the blocks carry times at all, and whether the host's own times can
    // be believed.
    std::int64_t timed = 0;
    std::int64_t believable = 0;
    BlockStamp s;
    while (reader.next(&s) && s.arrival_ns <= read_until) {
        if (s.arrival_ns > cutoff_ns || !s.timed() || s.has(BlockStamp::GONE))
            continue;
        ++timed;
        believable += believable_latency(s.latency) ? 1 : 0;
    }
    if (!reader.error().isEmpty()) {
        *error = reader.error();
        return false;
    }
    clock->timed = timed > 0;
    clock->host_latency
        = timed > 0 && static_cast<double>(believable) >= HOST_LATENCY_SHARE * timed;
    clock->period = nominal_period;

    // Second pass: spool runs, gaps, and the points of the fit.
    if (!reader.rewind()) {
        *error = reader.error();
        return false;
    }
    const std::int64_t stride = std::max<std::int64_t>(1,
        (timed + static_cast<std::int64_t>(MOST_FIT_POINTS) - 1)
            / static_cast<std::int64_t>(MOST_FIT_POINTS));
    std::vector<FitPoint> points;
    GapFinder gaps(nominal_period);
    std::uint64_t end_frame = 0;
    std::int64_t seen = 0;
    clock->segments.push_back({ 0, 0, 0.0, false });
    const auto start_segment = [&](double frame) {
        const auto first = static_cast<std::uint64_t>(frame);
        clock->segments.back().end_frame = first;
        clock->segments.push_back({ first, 0, 0.0, false });
        // Points gathered while the gap waited to be confirmed belong to the new segment.
        for (auto p = points.rbegin(); p != points.rend() && p->x >= frame; ++p)
            p->segment = clock->segments.size() - 1;
    };
    double gone = std::numeric_limits<double>::max();
    while (reader.next(&s) && s.arrival_ns <= read_until) {
        if (s.arrival_ns > cutoff_ns)
            continue;
        if (s.has(BlockStamp::GONE)) {
            gone = std::min(gone, static_cast<double>(s.arrival_ns - origin_ns) * NS);
            continue;
        }
        end_frame = std::max<std::uint64_t>(end_frame, s.device_frame + s.frames);
        if (s.has(BlockStamp::WRITTEN) && s.frames > 0) {
            std::vector<DeviceClock::SpoolRun>& runs = clock->runs;
            if (!runs.empty() && runs.back().end_frame == s.device_frame
                && runs.back().spool_frame + (runs.back().end_frame - runs.back().first_frame)
                    == s.spool_frame) {
                runs.back().end_frame += s.frames;
            } else {
                runs.push_back({ s.device_frame, s.device_frame + s.frames, s.spool_frame });
            }
        }
        if (!s.timed())
            continue;
        double latency = s.latency;
        if (!clock->host_latency) {
            // Without the host's times the callback is taken to come as its block ends.
            latency = s.frames * nominal_period;
        } else if (!believable_latency(latency)) {
            continue;
        }
        const auto x = static_cast<double>(s.device_frame);
        const double y = static_cast<double>(s.arrival_ns - origin_ns) * NS - latency;
        double gap_frame = 0.0;
        if (gaps.add(x, y, &gap_frame))
            start_segment(gap_frame);
        if (seen++ % stride == 0)
            points.push_back({ x, y, clock->segments.size() - 1 });
    }
    if (!reader.error().isEmpty()) {
        *error = reader.error();
        return false;
    }
    double gap_frame = 0.0;
    if (gaps.finish(&gap_frame))
        start_segment(gap_frame);
    clock->segments.back().end_frame = end_frame;
    if (!clock->timed)
        return true;
    fit_clock(points, clock, nominal_period);
    // Nothing the device delivered after its source was gone is its audio.
    for (DeviceClock::Segment& seg : clock->segments) {
        if (gone == std::numeric_limits<double>::max())
            break;
        const double frame = std::floor((gone - seg.intercept) / clock->period);
        if (frame < static_cast<double>(seg.end_frame))
            seg.end_frame
                = std::max(seg.first_frame, static_cast<std::uint64_t>(std::max(frame, 0.0)));
    }
    return true;
}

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
        const double ps = static_cast<double>(p.start_ns - t.start_ns) * NS;
        const double pe = p.end_ns != 0 ? static_cast<double>(p.end_ns - t.start_ns) * NS : end;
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
    return static_cast<std::int64_t>(std::ceil(active / seconds_per_frame - 1e-6));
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
        std::int64_t ja = j0 + static_cast<std::int64_t>(std::ceil((lo - x0) / step));
        std::int64_t jb = j0 + static_cast<std::int64_t>(std::ceil((hi - x0) / step));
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
        placed.src_begin = static_cast<std::int64_t>(spool_at(lo));
        placed.src_end = static_cast<std::int64_t>(spool_at(hi));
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

} // namespace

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
    }
    m_carried.resize(m_timing.size());
    m_copied.assign(m_timing.size(), false);
}

double TimelinePlacer::stretch_seconds() const
{
    return std::clamp(
        0.1 * static_cast<double>(m_frames) / m_out_rate, LEAST_STRETCH_S, MOST_STRETCH_S);
}

double TimelinePlacer::finished_active_seconds(const Timeline& timeline)
{
    if (m_finished_active >= 0.0)
        return m_finished_active;
    if (timeline.end_ns != 0) {
        m_finished_active = timeline.active_seconds(timeline.end_ns);
        return m_finished_active;
    }
    // The program died before the stop: the recording lasts to the last audio.
    double last_audio = 0.0;
    for (std::size_t i = 0; i < m_timing.size(); ++i) {
        DeviceClock clock;
        QString ignored;
        if (!m_timing[i].isEmpty() && recording_file_owner(m_timing[i]) == FileOwner::own
            && measure_device_clock(m_timing[i], m_rates[i], m_origin_ns, &clock, &ignored))
            last_audio = std::max(last_audio, clock.last_capture());
    }
    m_finished_active = timeline.active_seconds(
        m_origin_ns + static_cast<std::int64_t>(std::llround(last_audio / NS)));
    return m_finished_active;
}

TimelinePlacer::Step TimelinePlacer::next(
    const Timeline& timeline, std::int64_t known_ns, PlacedStretch* out)
{
    if (m_done)
        return Step::Done;
    const bool complete = known_ns == std::numeric_limits<std::int64_t>::max();
    const std::size_t n = m_timing.size();
    const auto length = static_cast<std::int64_t>(std::llround(stretch_seconds() * m_out_rate));
    const double guess_end = m_active + static_cast<double>(length) * m_seconds_per_frame;
    const std::int64_t cutoff = timeline.time_at_active(guess_end) + PLACE_LAG_NS;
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
    std::vector<DeviceClock> clocks(n);
    std::vector<bool> measured(n, false);
    std::size_t reference = n;
    for (std::size_t i = 0; i < n; ++i) {
        // Never read what someone else put at the name in the shared folder.
        if (m_timing[i].isEmpty() || recording_file_owner(m_timing[i]) != FileOwner::own)
            continue;
        out->stamps_read[i] = stamps_in(m_timing[i]);
        QString ignored;
        if (!measure_device_clock(
                m_timing[i], m_rates[i], m_origin_ns, &clocks[i], &ignored, cutoff))
            continue;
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
        const std::int64_t total = m_frames
            + std::max<std::int64_t>(0, static_cast<std::int64_t>(std::llround(left / spf)));
        if (total <= end) {
            end = total;
            out->last = true;
        }
    }
    out->begin = m_frames;
    out->end = end;
    const auto span = static_cast<double>(end - m_frames);
    const double end_active = m_active + span * spf;
    const double end_s
        = static_cast<double>(timeline.time_at_active(end_active) - m_origin_ns) * NS + 1.0;
    const std::vector<ActiveStretch> stretches = active_stretches(timeline, end_s);

    for (std::size_t i = 0; i < n && span > 0; ++i) {
        std::vector<PlacedRun>& runs = out->runs[i];
        if (!measured[i]) {
            // No times to go by: from the zero, at the nominal rate.
            if (!m_timing[i].isEmpty())
                continue;
            const qint64 samples = QFileInfo(m_spool[i]).size() / 2;
            out->counts[i] = samples > 0;
            if (samples <= 0)
                continue;
            PlacedRun run;
            run.step = m_rates[i] > 0 ? static_cast<double>(m_rates[i]) / m_out_rate : 1.0;
            run.out_start = m_frames;
            run.src_start = static_cast<double>(m_frames) * run.step;
            run.count = std::min<std::int64_t>(end - m_frames,
                static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / run.step))
                    - m_frames);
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
                if (j1 == end)
                    carried.push_back(
                        { seg.first_frame, x0 + static_cast<double>(end - j0) * step, st.from });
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
    return Step::Decided;
}

std::vector<MixTrack> place_tracks(
    const std::vector<PlacedTrackFiles>& tracks, int sample_rate, const Timeline& timeline)
{
    TimelinePlacer placer(tracks, sample_rate, timeline.start_ns);
    std::vector<MixTrack> out;
    for (const PlacedTrackFiles& t : tracks) {
        MixTrack track;
        track.path = t.spool_path;
        track.rate = t.rate;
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
    // Blocks without times (a backend that cannot tell) leave the tracks as they were spooled.
    if (!placer.any_timed())
        return {};
    for (MixTrack& track : out)
        track.timeline_frames = placer.placed_frames();
    return out;
}
