#include "engine/device_clock.h"

#include "engine/time_math.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace {

// The host's times are used when at least this share of the blocks carries a believable one,
// and only until the device first fell silent: some hosts' times are off by seconds for a while
// after a silence, while the lowest latency of their callbacks stays what it was.
constexpr double HOST_LATENCY_SHARE = 0.9;

// A device that delivered nothing for a while: its frames come this much later than its rate
// says between two blocks (a candidate) ...
constexpr double GAP_CANDIDATE_S = 0.010;
// ... and the earliest arrivals after it stay this much later than the earliest before it, over
// this many blocks on each side. A single late callback catches up and is no gap.
constexpr double GAP_CONFIRM_S = 0.004;
constexpr int ENVELOPE_BLOCKS = 16;
// Points wait this long before they are counted in their segment, so that a gap confirmed
// after them can still put them in the segment it starts.
constexpr std::size_t HELD_POINTS = 2 * ENVELOPE_BLOCKS + 2;

// A rate is measured only over at least this much audio, by the callbacks' floor or the host's
// steady times, or by all arrivals (in their first seconds some hosts' times drift by a
// millisecond or more, and arrivals come in bursts, in ways no error estimate sees), and only
// when it is known this well (its standard error, as a share of the rate); else the nominal
// rate stands.
constexpr double LEAST_FLOOR_FIT_SPAN_S = 5.0;
constexpr double LEAST_HOST_FIT_SPAN_S = 5.0;
constexpr double LEAST_ARRIVAL_FIT_SPAN_S = 10.0;
constexpr double MOST_RATE_UNCERTAINTY = 100e-6;
// The host's rate is believed over its callbacks' floor (precise times beat the earliest
// arrivals over a short span) unless the two disagree by more than the floor can be off: this
// far at its ends over its span, and never less than this share of the rate. Some hosts' times
// follow a device whose clock runs apart a hundred ppm off for tens of seconds.
constexpr double FLOOR_PRECISION_S = 0.0005;
constexpr double LEAST_FLOOR_DISAGREEMENT = 20e-6;
// No real device clock is this far off; a fit that says so has been misled.
constexpr double MOST_CLOCK_ERROR = 0.005;
// A callback later than the earliest of the last FLOOR_BLOCKS by more than this (or four times
// the usual lateness) came after a hiccup, and is left out of the fit of the rate by arrivals.
constexpr double LEAST_LATE_OUTLIER_S = 0.03;
constexpr std::size_t FLOOR_BLOCKS = 64;
// The latency the host's times add to the callbacks' floor is taken from the first this many
// seconds of the device's first segment: some hosts' times start right and then lag a device whose
// clock runs apart from the system's by milliseconds for a while, as their estimate of its rate
// catches up.
constexpr double LATENCY_WINDOW_S = 1.0;
// How far past a cutoff a timing file is read before the rest is known to be later still.
constexpr std::int64_t READ_PAST_NS = 30'000'000'000;
// The lower hull of a segment's arrivals stays this small (it rarely holds more than a few
// dozen points): past it, every other point inside it is let go.
constexpr std::size_t MOST_HULL_POINTS = 4096;

// Splits the blocks into segments where the device delivered nothing for a while: the lower
// envelope of (arrival - frames / nominal rate) steps up and stays up.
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
            // When that was a gap, what came before it is no measure for the second.
            const std::size_t since_first = static_cast<std::size_t>(m_after_seen - 1);
            bool first_was_gap = false;
            if (m_pending && !confirmed)
                first_was_gap = confirmed = resolve(gap_frame);
            else if (m_pending)
                resolve(nullptr);
            while (first_was_gap && m_window.size() > std::max<std::size_t>(since_first, 1))
                m_window.pop_front();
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

// Running sums of a straight-line fit, about the first point so that a day of frames loses no
// precision.
struct LineSums {
    double x0 = 0.0;
    double y0 = 0.0;
    double n = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    double lo = 0.0; // the frames it spans
    double hi = 0.0;

    void add(double x, double y)
    {
        if (n == 0.0) {
            x0 = lo = x;
            y0 = y;
        }
        const double dx = x - x0;
        const double dy = y - y0;
        n += 1.0;
        sx += dx;
        sy += dy;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    // Takes in the sums of points that all lie after these.
    void add(const LineSums& o)
    {
        if (o.n == 0.0)
            return;
        if (n == 0.0) {
            *this = o;
            return;
        }
        const double a = o.x0 - x0;
        const double b = o.y0 - y0;
        sxx += o.sxx + 2.0 * a * o.sx + o.n * a * a;
        sxy += o.sxy + a * o.sy + b * o.sx + o.n * a * b;
        syy += o.syy + 2.0 * b * o.sy + o.n * b * b;
        sx += o.sx + o.n * a;
        sy += o.sy + o.n * b;
        n += o.n;
        lo = std::min(lo, o.lo);
        hi = std::max(hi, o.hi);
    }
    // The centred sums.
    double cxx() const { return n > 0.0 ? sxx - sx * sx / n : 0.0; }
    double cxy() const { return n > 0.0 ? sxy - sx * sy / n : 0.0; }
    double cyy() const { return n > 0.0 ? syy - sy * sy / n : 0.0; }
    // Where the line of slope q through the points' centre crosses frame 0.
    double intercept(double q) const { return y0 + sy / n - q * (x0 + sx / n); }
};

// The lower convex hull of a segment's points (frames in increasing order): the earliest any
// line of a given slope can lie under all of them is decided by these alone.
struct LowerHull {
    std::vector<std::pair<double, double>> points;

    void add(double x, double y)
    {
        if (!points.empty() && x <= points.back().first) {
            // The same frame twice: the lower one stands.
            if (y >= points.back().second)
                return;
            points.pop_back();
        }
        while (points.size() >= 2) {
            const auto& a = points[points.size() - 2];
            const auto& b = points.back();
            // b lies on or above the line from a to the new point: no longer on the hull.
            if ((b.first - a.first) * (y - a.second) - (b.second - a.second) * (x - a.first) > 0.0)
                break;
            points.pop_back();
        }
        points.emplace_back(x, y);
        if (points.size() > MOST_HULL_POINTS) {
            std::vector<std::pair<double, double>> kept;
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i == 0 || i + 1 == points.size() || i % 2 == 0)
                    kept.push_back(points[i]);
            }
            points = std::move(kept);
        }
    }
    // The lowest y - q * x over the points.
    double lowest(double q) const
    {
        double best = std::numeric_limits<double>::max();
        for (const auto& p : points)
            best = std::min(best, p.second - q * p.first);
        return best;
    }
};

// One block's times as the fit uses them: r is a capture time less frame * nominal period.
struct Point {
    double x = 0.0;
    double r_arrival = 0.0; // taken to end as its callback begins
    double r_host = 0.0;    // by the host's capture time
    bool host = false;      // the host's time is believable
    bool steady = false;    // no hiccup: counts in the fit of the rate by arrivals
};

struct SegmentState {
    bool lost_input = false; // begun where the host said it lost input, not after a silence
    std::uint64_t first_frame = 0;
    std::uint64_t end_frame = 0;
    LineSums arrival;
    LineSums host;
    LowerHull hull;
    // The host's times of its first LATENCY_WINDOW_S (x, r), kept for the first segment only.
    std::vector<std::pair<double, double>> early_host;
    bool any = false;

    // Takes in the segment that follows it: the gap between them was only late callbacks.
    void join(const SegmentState& next)
    {
        end_frame = next.end_frame;
        arrival.add(next.arrival);
        host.add(next.host);
        for (const auto& p : next.hull.points)
            hull.add(p.first, p.second);
        any = any || next.any;
    }
};

struct RateFit {
    double q = 0.0;    // the period less the nominal one
    double span = 0.0; // seconds of audio it rests on
    bool fitted = false;
};

// A device's rate (one clock across its silences): by the host's times of the first segment,
// unless the floor of its callbacks in every segment says they drifted; else by that floor; else
// by the steady arrivals of every segment; else the nominal rate.
RateFit fit_rate(const std::vector<SegmentState>& segments, bool host_latency, double p0)
{
    const auto spread_of = [](double cxx, double cxy, double cyy, double n, double lines) {
        return n > lines + 1.0 && cxx > 0.0
            ? std::sqrt(std::max(cyy - cxy * cxy / cxx, 0.0) / (n - lines - 1.0))
            : std::numeric_limits<double>::max();
    };
    struct Rate {
        double q = 0.0;
        double error = std::numeric_limits<double>::max(); // its standard error
        double span = 0.0;
        double least_span = 0.0;
        bool usable(double nominal_period) const
        {
            return span * nominal_period >= least_span
                && error <= MOST_RATE_UNCERTAINTY * nominal_period
                && std::abs(q / nominal_period) <= MOST_CLOCK_ERROR;
        }
    };
    Rate by_host;
    by_host.least_span = LEAST_HOST_FIT_SPAN_S;
    const LineSums& host = segments.front().host;
    if (host_latency && host.cxx() > 0.0) {
        by_host.q = host.cxy() / host.cxx();
        by_host.error
            = spread_of(host.cxx(), host.cxy(), host.cyy(), host.n, 1.0) / std::sqrt(host.cxx());
        by_host.span = host.hi - host.lo;
    }
    Rate by_arrival;
    by_arrival.least_span = LEAST_ARRIVAL_FIT_SPAN_S;
    {
        double cxx = 0.0;
        double cxy = 0.0;
        double cyy = 0.0;
        double n = 0.0;
        double lines = 0.0;
        for (const SegmentState& seg : segments) {
            if (seg.arrival.n < 2.0)
                continue;
            cxx += seg.arrival.cxx();
            cxy += seg.arrival.cxy();
            cyy += seg.arrival.cyy();
            n += seg.arrival.n;
            lines += 1.0;
            by_arrival.span += seg.arrival.hi - seg.arrival.lo;
        }
        if (cxx > 0.0) {
            by_arrival.q = cxy / cxx;
            by_arrival.error = spread_of(cxx, cxy, cyy, n, lines) / std::sqrt(cxx);
        }
    }
    bool host_usable = by_host.usable(p0);
    const bool arrival_usable = by_arrival.usable(p0);
    // The floor of the arrivals (the earliest callbacks, which no burst, hiccup or host's
    // estimate moves): the line of one slope for every segment, each at its own height, that
    // lies under all of the segment's callbacks and as close to them as it can (the least sum
    // of the distances). It rests on the earliest callbacks, as the placement does.
    Rate by_floor;
    by_floor.least_span = LEAST_FLOOR_FIT_SPAN_S;
    by_floor.error = 0.0;
    std::vector<const SegmentState*> floored;
    for (const SegmentState& seg : segments) {
        if (seg.any && seg.hull.points.size() >= 2 && seg.arrival.n >= 2.0) {
            floored.push_back(&seg);
            by_floor.span += seg.arrival.hi - seg.arrival.lo;
        }
    }
    if (by_floor.span * p0 >= LEAST_FLOOR_FIT_SPAN_S) {
        // The sum of the distances falls as the slope nears the best from either side: a
        // golden-section search finds it.
        const auto closeness = [&floored](double q) {
            double sum = 0.0;
            for (const SegmentState* seg : floored) {
                const double mean_x = seg->arrival.x0 + seg->arrival.sx / seg->arrival.n;
                sum += seg->arrival.n * (seg->hull.lowest(q) + q * mean_x);
            }
            return sum;
        };
        const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
        double lo = -2.0 * MOST_CLOCK_ERROR * p0;
        double hi = 2.0 * MOST_CLOCK_ERROR * p0;
        double a = hi - golden * (hi - lo);
        double b = lo + golden * (hi - lo);
        double fa = closeness(a);
        double fb = closeness(b);
        for (int i = 0; i < 100; ++i) {
            if (fa < fb) {
                lo = a;
                a = b;
                fa = fb;
                b = lo + golden * (hi - lo);
                fb = closeness(b);
            } else {
                hi = b;
                b = a;
                fb = fa;
                a = hi - golden * (hi - lo);
                fa = closeness(a);
            }
        }
        by_floor.q = 0.5 * (lo + hi);
    }
    const bool floor_usable = by_floor.usable(p0);
    if (host_usable && floor_usable
        && std::abs(by_host.q - by_floor.q)
            > p0 * std::max(LEAST_FLOOR_DISAGREEMENT, FLOOR_PRECISION_S / (by_floor.span * p0)))
        host_usable = false;
    const Rate& rate = host_usable && (!arrival_usable || by_host.error <= by_arrival.error)
        ? by_host
        : floor_usable ? by_floor
                       : by_arrival;
    RateFit fit;
    fit.fitted = host_usable || floor_usable || arrival_usable;
    fit.span = fit.fitted ? rate.span * p0 : 0.0;
    fit.q = fit.fitted ? rate.q : 0.0;
    return fit;
}

} // namespace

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

struct ClockMeter::State {
    State(QString path, int rate, std::int64_t origin)
        : reader(path)
        , nominal_rate(rate)
        , nominal_period(rate > 0 ? 1.0 / rate : 0.0)
        , origin_ns(origin)
        , gaps(nominal_period)
    {
        segments.push_back({});
    }

    void take(const BlockStamp& s);
    void commit(const Point& p, std::vector<SegmentState>* into) const;
    void split(double frame, std::deque<Point>* held, std::vector<SegmentState>* into,
        bool lost_input = false) const;

    TimingReader reader;
    int nominal_rate;
    double nominal_period;
    std::int64_t origin_ns;
    bool open = false;
    std::int64_t cutoff_ns = std::numeric_limits<std::int64_t>::min();
    std::deque<BlockStamp> later; // read, but arrived after the cutoff
    bool at_end = false;          // the reader found nothing more at its last look
    std::int64_t most_stamps = std::numeric_limits<std::int64_t>::max();
    std::int64_t read = 0; // stamps taken from the reader
    std::function<bool()> give_up;

    std::int64_t timed = 0;
    std::int64_t believable = 0;
    std::uint64_t end_frame = 0;
    double gone = std::numeric_limits<double>::max();
    std::vector<DeviceClock::SpoolRun> runs;
    GapFinder gaps;
    std::deque<Point> held;
    std::vector<SegmentState> segments;
    std::deque<double> floor_window;
    double late_sum = 0.0;
    double late_count = 0.0;
};

void ClockMeter::State::commit(const Point& p, std::vector<SegmentState>* into) const
{
    SegmentState& seg = into->back();
    seg.any = true;
    seg.hull.add(p.x, p.r_arrival);
    if (p.steady)
        seg.arrival.add(p.x, p.r_arrival);
    if (!p.host)
        return;
    seg.host.add(p.x, p.r_host);
    if (into->size() == 1 && (p.x - seg.host.lo) * nominal_period < LATENCY_WINDOW_S)
        seg.early_host.emplace_back(p.x, p.r_host);
}

void ClockMeter::State::split(
    double frame, std::deque<Point>* points, std::vector<SegmentState>* into, bool lost_input) const
{
    // A gap confirmed late where a segment already begins after it (the host said it lost input)
    // changes nothing.
    if (frame <= static_cast<double>(into->back().first_frame))
        return;
    while (!points->empty() && points->front().x < frame) {
        commit(points->front(), into);
        points->pop_front();
    }
    const std::uint64_t first = clamped_uint64(frame);
    into->back().end_frame = first;
    SegmentState next;
    next.first_frame = first;
    next.lost_input = lost_input;
    into->push_back(std::move(next));
}

void ClockMeter::State::take(const BlockStamp& s)
{
    if (s.has(BlockStamp::GONE)) {
        gone = std::min(gone, seconds_between(origin_ns, s.arrival_ns));
        return;
    }
    end_frame = std::max<std::uint64_t>(end_frame, s.device_frame + s.frames);
    if (s.has(BlockStamp::WRITTEN) && s.frames > 0) {
        if (!runs.empty() && runs.back().end_frame == s.device_frame
            && runs.back().spool_frame + (runs.back().end_frame - runs.back().first_frame)
                == s.spool_frame) {
            runs.back().end_frame += s.frames;
        } else {
            runs.push_back({ s.device_frame, s.device_frame + s.frames, s.spool_frame });
        }
    }
    if (!s.timed())
        return;
    ++timed;
    Point p;
    p.x = static_cast<double>(s.device_frame);
    const double arrival = seconds_between(origin_ns, s.arrival_ns);
    // By arrivals alone the callback is taken to come as its block ends.
    p.r_arrival = arrival - s.frames * nominal_period - p.x * nominal_period;
    if (believable_latency(s.latency)) {
        ++believable;
        p.host = true;
        p.r_host = arrival - s.latency - p.x * nominal_period;
    }
    // Steady unless much later than the earliest of the blocks just before it.
    const double floor = floor_window.empty()
        ? p.r_arrival
        : *std::min_element(floor_window.begin(), floor_window.end());
    const double late = p.r_arrival - floor;
    const double usual = late_count > 0.0 ? late_sum / late_count : 0.0;
    p.steady = late <= std::max(LEAST_LATE_OUTLIER_S, 4.0 * usual);
    if (p.steady) {
        late_sum += std::max(late, 0.0);
        late_count += 1.0;
    }
    floor_window.push_back(p.r_arrival);
    if (floor_window.size() > FLOOR_BLOCKS)
        floor_window.pop_front();

    // The host lost input before this block: the frames that follow it came later than their
    // count says, by however much was lost. They start a segment of their own, placed as one after
    // a silence is.
    if (s.has(BlockStamp::OVERFLOW) && (segments.back().any || !held.empty()))
        split(p.x, &held, &segments, true);
    double gap_frame = 0.0;
    if (gaps.add(p.x, p.r_arrival + p.x * nominal_period, &gap_frame))
        split(gap_frame, &held, &segments);
    held.push_back(p);
    while (held.size() > HELD_POINTS) {
        commit(held.front(), &segments);
        held.pop_front();
    }
}

ClockMeter::ClockMeter(QString timing_path, int nominal_rate, std::int64_t origin_ns)
    : m(std::make_unique<State>(std::move(timing_path), nominal_rate, origin_ns))
{
}

ClockMeter::~ClockMeter() = default;

bool ClockMeter::opened() const { return m->open; }

bool ClockMeter::read_all() const { return m->open && m->at_end && m->later.empty(); }

bool ClockMeter::advance(std::int64_t cutoff_ns, QString* error)
{
    if (m->nominal_rate <= 0) {
        *error = QCoreApplication::translate("Timeline", "采样率无效");
        return false;
    }
    if (!m->open) {
        if (!m->reader.open(error))
            return false;
        m->open = true;
    }
    if (cutoff_ns <= m->cutoff_ns)
        return true;
    m->cutoff_ns = cutoff_ns;
    // Blocks come in the order they arrived; only the mark of a vanished source is written a
    // moment after its time. So once a block arrived well past the cutoff, nothing later in the
    // file can be before it.
    const std::int64_t read_until
        = cutoff_ns > std::numeric_limits<std::int64_t>::max() - READ_PAST_NS
        ? std::numeric_limits<std::int64_t>::max()
        : cutoff_ns + READ_PAST_NS;
    std::deque<BlockStamp> still_later;
    bool past = false;
    for (const BlockStamp& s : m->later) {
        // Past a block that arrived well after the cutoff nothing is read, as in one pass.
        past = past || s.arrival_ns > read_until;
        if (!past && s.arrival_ns <= cutoff_ns)
            m->take(s);
        else
            still_later.push_back(s);
    }
    m->later = std::move(still_later);
    if (past)
        return true;
    m->reader.refresh();
    m->at_end = false;
    BlockStamp s;
    bool more = false;
    while (m->read < m->most_stamps && (more = m->reader.next(&s))) {
        if ((++m->read & 0xffff) == 0 && m->give_up && m->give_up()) {
            *error = QStringLiteral("given up");
            return false;
        }
        if (s.arrival_ns <= cutoff_ns) {
            m->take(s);
            continue;
        }
        m->later.push_back(s);
        if (s.arrival_ns > read_until)
            break;
    }
    if (m->read >= m->most_stamps)
        more = false;
    m->at_end = !more && m->reader.error().isEmpty();
    if (!m->reader.error().isEmpty()) {
        *error = m->reader.error();
        return false;
    }
    return true;
}

DeviceClock ClockMeter::clock() const
{
    const State& st = *m;
    DeviceClock clock;
    clock.period = st.nominal_period;
    clock.runs = st.runs;
    clock.timed = st.timed > 0;

    // The points still held settle as if nothing more were coming.
    std::vector<SegmentState> segments = st.segments;
    std::deque<Point> held = st.held;
    GapFinder gaps = st.gaps;
    double gap_frame = 0.0;
    if (gaps.finish(&gap_frame))
        st.split(gap_frame, &held, &segments);
    for (const Point& p : held)
        st.commit(p, &segments);
    segments.back().end_frame = std::max<std::uint64_t>(st.end_frame, segments.back().first_frame);

    if (!clock.timed) {
        for (const SegmentState& seg : segments)
            clock.segments.push_back({ seg.first_frame, seg.end_frame, 0.0, false });
        return clock;
    }

    const double p0 = st.nominal_period;
    clock.host_latency
        = static_cast<double>(st.believable) >= HOST_LATENCY_SHARE * static_cast<double>(st.timed)
        && segments.front().host.n > 0.0;
    // The rate as the segments tell it; then, where a gap's far side goes on on the line before
    // it, the gap was only callbacks late for a while (a loaded machine): the two are one
    // segment, measured as one, and the rate is measured again.
    RateFit fit = fit_rate(segments, clock.host_latency, p0);
    std::vector<SegmentState> joined;
    for (SegmentState& seg : segments) {
        if (!joined.empty() && seg.any && !seg.lost_input && joined.back().any
            && std::abs(seg.hull.lowest(fit.q) - joined.back().hull.lowest(fit.q))
                < GAP_CANDIDATE_S) {
            joined.back().join(seg);
            continue;
        }
        joined.push_back(std::move(seg));
    }
    if (joined.size() < segments.size())
        fit = fit_rate(joined, clock.host_latency, p0);
    segments = std::move(joined);
    for (const SegmentState& seg : segments)
        clock.segments.push_back({ seg.first_frame, seg.end_frame, 0.0, false });
    clock.fitted = fit.fitted;
    clock.fit_span = fit.span;
    const double q = fit.q;
    clock.period = p0 + q;

    // Where each segment starts: by its earliest callbacks, less the latency those showed while
    // steady. By the host's times that latency is measured on the first second of the first
    // segment (which the host's times then place); by arrivals alone, a callback is taken to
    // come as its block ends.
    const SegmentState& steady = segments.front();
    double latency = 0.0;
    if (clock.host_latency && !steady.early_host.empty()) {
        std::vector<double> host_at_zero;
        for (const auto& p : steady.early_host)
            host_at_zero.push_back(p.second - q * p.first);
        const auto mid
            = host_at_zero.begin() + static_cast<std::ptrdiff_t>(host_at_zero.size() / 2);
        std::nth_element(host_at_zero.begin(), mid, host_at_zero.end());
        latency = steady.hull.lowest(q) - *mid;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentState& seg = segments[i];
        DeviceClock::Segment& out = clock.segments[i];
        out.placed = seg.any;
        if (seg.any)
            out.intercept = seg.hull.lowest(q) - latency;
        // A gap whose far side lies where the line before it goes on was no silence, only
        // callbacks late for a while: the device goes on on that line.
        if (i > 0 && seg.any && !seg.lost_input && clock.segments[i - 1].placed
            && std::abs(out.intercept - clock.segments[i - 1].intercept) < GAP_CANDIDATE_S)
            out.intercept = clock.segments[i - 1].intercept;
    }
    // Nothing the device delivered after its source was gone is its audio.
    clock.source_gone = st.gone != std::numeric_limits<double>::max();
    for (DeviceClock::Segment& seg : clock.segments) {
        if (st.gone == std::numeric_limits<double>::max())
            break;
        const double frame = std::floor((st.gone - seg.intercept) / clock.period);
        if (frame < static_cast<double>(seg.end_frame))
            seg.end_frame = std::max(seg.first_frame, clamped_uint64(frame));
    }
    return clock;
}

std::uint64_t cover_spool_tail(DeviceClock* clock, std::uint64_t spool_frames)
{
    if (!clock->timed || clock->runs.empty() || clock->segments.empty())
        return 0;
    const DeviceClock::SpoolRun& last = clock->runs.back();
    const std::uint64_t spooled = last.spool_frame + (last.end_frame - last.first_frame);
    DeviceClock::Segment& seg = clock->segments.back();
    // A last segment cut short of the last written block was cut where its source went.
    if (spool_frames <= spooled || clock->source_gone || !seg.placed
        || seg.end_frame < last.end_frame)
        return 0;
    const std::uint64_t extra = spool_frames - spooled;
    const std::uint64_t from = seg.end_frame;
    if (last.end_frame == from)
        clock->runs.back().end_frame += extra;
    else
        clock->runs.push_back({ from, from + extra, spooled });
    seg.end_frame = from + extra;
    return extra;
}

void ClockMeter::limit(std::int64_t most_stamps, std::function<bool()> give_up)
{
    m->most_stamps = most_stamps;
    m->give_up = std::move(give_up);
}

bool measure_device_clock(const QString& timing_path, int nominal_rate, std::int64_t origin_ns,
    DeviceClock* clock, QString* error, std::int64_t cutoff_ns, std::int64_t most_stamps,
    const std::function<bool()>& give_up)
{
    *clock = DeviceClock();
    ClockMeter meter(timing_path, nominal_rate, origin_ns);
    meter.limit(most_stamps, give_up);
    if (!meter.advance(cutoff_ns, error))
        return false;
    *clock = meter.clock();
    return true;
}
