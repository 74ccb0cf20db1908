#include "engine/resampler.h"

#include <QCoreApplication>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

// A stream starts at a whole input sample. So that its first output lies where it is asked to,
// this many outputs come first, at a step a little larger than the asked one (by less than one
// input sample over all of them), and are let go: a change of step that small is taken on at
// once, where a larger one would leave the positions off by a fraction of a sample.
constexpr std::size_t LEAD_OUTPUTS = 8192;
// Input read from the track at a time.
constexpr std::size_t INPUT_CHUNK = 4096;

// A variable-rate stream when from_rate is 0, else one from from_rate to to_rate.
soxr_t make_soxr(QString* error, int channels, int from_rate = 0, int to_rate = 0)
{
    soxr_error_t failure = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const bool variable = from_rate <= 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, variable ? SOXR_VR : 0);
    const auto ch = static_cast<unsigned>(channels);
    soxr_t soxr = variable
        ? soxr_create(TrackResampler::MOST_STEP, 1.0, ch, &failure, &io, &quality, nullptr)
        : soxr_create(from_rate, to_rate, ch, &failure, &io, &quality, nullptr);
    if (!soxr || failure) {
        *error = QCoreApplication::translate("Resampler", "无法创建重采样器: %1")
                     .arg(QString::fromUtf8(failure ? failure : "?"));
        if (soxr)
            soxr_delete(soxr);
        return nullptr;
    }
    return soxr;
}

bool set_ratio(soxr_t soxr, double step, QString* error)
{
    if (const soxr_error_t failure = soxr_set_io_ratio(soxr, step, 0)) {
        *error = QCoreApplication::translate("Resampler", "重采样失败: %1")
                     .arg(QString::fromUtf8(failure));
        return false;
    }
    return true;
}

// A track read in order into a resampler, INPUT_CHUNK frames at a time.
struct Feed {
    Feed(TrackResampler::Source source_, int channels_)
        : source(std::move(source_))
        , channels(std::max(channels_, 1))
        , input(INPUT_CHUNK * static_cast<std::size_t>(channels))
    {
    }

    // The next frame read is `first`; nothing read before is fed any more.
    void restart(std::int64_t first)
    {
        next_input = first;
        input_at = input_end = 0;
    }

    // Feeds input through the resampler until `count` output frames came out. False with
    // *error.
    bool run(soxr_t soxr, float* out, std::size_t count, QString* error)
    {
        const auto width = static_cast<std::size_t>(channels);
        std::size_t done = 0;
        while (done < count) {
            if (input_at == input_end) {
                if (!source(next_input, INPUT_CHUNK, input.data(), error))
                    return false;
                next_input += static_cast<std::int64_t>(INPUT_CHUNK);
                input_at = 0;
                input_end = INPUT_CHUNK;
            }
            std::size_t taken = 0;
            std::size_t made = 0;
            if (const soxr_error_t failure = soxr_process(soxr, input.data() + input_at * width,
                    input_end - input_at, &taken, out + done * width, count - done, &made)) {
                *error = QCoreApplication::translate("Resampler", "重采样失败: %1")
                             .arg(QString::fromUtf8(failure));
                return false;
            }
            input_at += taken;
            done += made;
        }
        return true;
    }

    TrackResampler::Source source;
    int channels;
    std::int64_t next_input = 0; // the next input frame to read from the track
    std::vector<float> input;    // INPUT_CHUNK frames
    std::size_t input_at = 0;    // the frame where its unread part begins
    std::size_t input_end = 0;
};

// How far behind the positions its ratios say the variable-rate filter's outputs lie, at a
// step, in input samples (about 1.6 at a step of 1, more at larger steps): measured with a tone
// through a stream of its own. The library does not say it.
bool filter_delay(double step, double* delay, QString* error)
{
    soxr_t soxr = make_soxr(error, 1);
    if (!soxr)
        return false;
    if (const soxr_error_t failure = soxr_set_io_ratio(soxr, step, 0)) {
        *error = QCoreApplication::translate("Resampler", "重采样失败: %1")
                     .arg(QString::fromUtf8(failure));
        soxr_delete(soxr);
        return false;
    }
    // A tone of 64 input samples a period, or longer where a step above 16 would leave it near
    // the edge of the band it keeps: output k holds sin(2 pi f (k step - delay)).
    const double cycles_per_sample = 1.0 / (64.0 * std::max(step / 16.0, 1.0));
    constexpr std::size_t SETTLE = 4096;
    constexpr std::size_t FITTED = 16384;
    Feed tone(
        [cycles_per_sample](std::int64_t first, std::size_t n, float* into, QString*) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto at = static_cast<double>(first + static_cast<std::int64_t>(i));
                into[i] = static_cast<float>(0.5 * std::sin(2.0 * PI * cycles_per_sample * at));
            }
            return true;
        },
        1);
    std::vector<float> out(SETTLE + FITTED);
    const bool ran = tone.run(soxr, out.data(), out.size(), error);
    soxr_delete(soxr);
    if (!ran)
        return false;
    // The least-squares fit of a sin(w k) + b cos(w k): the tone's phase at output 0.
    const double w = 2.0 * PI * cycles_per_sample * step;
    double ss = 0.0;
    double sc = 0.0;
    double cc = 0.0;
    double ys = 0.0;
    double yc = 0.0;
    for (std::size_t k = SETTLE; k < out.size(); ++k) {
        const double s = std::sin(w * static_cast<double>(k));
        const double c = std::cos(w * static_cast<double>(k));
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += out[k] * s;
        yc += out[k] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    // a sin(wk) + b cos(wk) = A sin(wk + phase), phase = -2 pi f delay.
    double d = -std::atan2(b, a) / (2.0 * PI * cycles_per_sample);
    const double period = 1.0 / cycles_per_sample;
    while (d < -period / 4.0)
        d += period;
    while (d >= 3.0 * period / 4.0)
        d -= period;
    *delay = d;
    return true;
}

} // namespace

struct TrackResampler::State {
    State(Source source, int channels)
        : feed(std::move(source), channels)
    {
    }

    Feed feed;
    soxr_t soxr = nullptr;
    double position = 0.0;
    double step = 1.0;
    double lead_step = 1.0;
    std::size_t lead = 0; // outputs still to let go before the first one asked for
    bool started = false;
};

TrackResampler::TrackResampler(Source source, int channels)
    : m(std::make_unique<State>(std::move(source), channels))
{
}

TrackResampler::~TrackResampler()
{
    if (m->soxr)
        soxr_delete(m->soxr);
}

bool TrackResampler::start(double position, double step, QString* error)
{
    if (!(step > 0.0 && step <= MOST_STEP) || !std::isfinite(position)) {
        *error = QCoreApplication::translate("Resampler", "重采样比例无效");
        return false;
    }
    // A stream of its own each time, made as the one whose delay is measured.
    if (m->soxr) {
        soxr_delete(m->soxr);
        m->soxr = nullptr;
    }
    m->started = false;
    m->soxr = make_soxr(error, m->feed.channels);
    if (!m->soxr)
        return false;
    double delay = 0.0;
    if (!filter_delay(step, &delay, error))
        return false;
    // Output LEAD_OUTPUTS of a stream fed from input frame `first` at lead_step lies at
    // first + LEAD_OUTPUTS * lead_step - delay: exactly at `position`.
    const double lead_span = static_cast<double>(LEAD_OUTPUTS) * step;
    const double first = std::floor(position + delay - lead_span);
    m->lead_step = (position + delay - first) / static_cast<double>(LEAD_OUTPUTS);
    m->lead = LEAD_OUTPUTS;
    m->feed.restart(static_cast<std::int64_t>(first));
    m->position = position;
    m->step = step;
    if (!set_ratio(m->soxr, m->lead_step, error))
        return false;
    m->started = true;
    return true;
}

bool TrackResampler::set_step(double step, QString* error)
{
    if (!(step > 0.0 && step <= MOST_STEP)) {
        *error = QCoreApplication::translate("Resampler", "重采样比例无效");
        return false;
    }
    m->step = step;
    return !(m->started && m->lead == 0) || set_ratio(m->soxr, step, error);
}

bool TrackResampler::produce(float* out, std::size_t count, QString* error)
{
    if (!m->started) {
        *error = QCoreApplication::translate("Resampler", "重采样器尚未开始");
        return false;
    }
    if (m->lead > 0) {
        std::vector<float> lead(m->lead * static_cast<std::size_t>(m->feed.channels));
        if (!m->feed.run(m->soxr, lead.data(), m->lead, error))
            return false;
        m->lead = 0;
        if (!set_ratio(m->soxr, m->step, error))
            return false;
    }
    if (!m->feed.run(m->soxr, out, count, error))
        return false;
    m->position += static_cast<double>(count) * m->step;
    return true;
}

double TrackResampler::position() const { return m->position; }

double TrackResampler::step() const { return m->step; }

struct RateConverter::State {
    State(Source source, int channels)
        : feed(std::move(source), channels)
    {
    }

    Feed feed;
    int from_rate = 0;
    int to_rate = 0;
    soxr_t soxr = nullptr;
};

RateConverter::RateConverter(Source source, int from_rate, int to_rate, int channels)
    : m(std::make_unique<State>(std::move(source), channels))
{
    m->from_rate = from_rate;
    m->to_rate = to_rate;
}

RateConverter::~RateConverter()
{
    if (m->soxr)
        soxr_delete(m->soxr);
}

bool RateConverter::produce(float* out, std::size_t count, QString* error)
{
    if (!m->soxr) {
        if (m->from_rate <= 0 || m->to_rate <= 0) {
            *error = QCoreApplication::translate("Resampler", "重采样比例无效");
            return false;
        }
        m->soxr = make_soxr(error, m->feed.channels, m->from_rate, m->to_rate);
        if (!m->soxr)
            return false;
    }
    return m->feed.run(m->soxr, out, count, error);
}
