#include "engine/mic_cleaner.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// About 20 ms, a power of two so that the library's transforms stay quick.
std::size_t frame_for(int rate)
{
    std::size_t n = 64;
    while (n * 2 <= static_cast<std::size_t>(std::max(rate, 0) / 40))
        n *= 2;
    return n;
}

std::int16_t to16(double v)
{
    return static_cast<std::int16_t>(std::lrint(std::clamp(v * 32767.0, -32768.0, 32767.0)));
}

// How deep the noise is pressed down, in dB; the library's own default (-15) leaves a fan
// plainly audible.
constexpr int NOISE_SUPPRESS_DB = -40;

// The loudness is compared in blocks of a quarter frame (about 5 ms), and remembered with a
// time constant of four seconds.
constexpr std::size_t BLOCKS_PER_FRAME = 4;
constexpr double REMEMBER_S = 4.0;
// How alike the two loudness curves must be at the best delay before the delay is believed.
constexpr double LEAST_LIKENESS = 0.6;
// The filter begins this much before the loudest part of the echo, where it may already start.
constexpr double LEAD_S = 0.02;
// A delay within this of the one in use leaves the filter alone; a new one must be found in this
// many frames in a row before the filter starts anew on it.
constexpr double KEEP_WITHIN_S = 0.03;
constexpr int FRAMES_TO_MOVE = 5;

} // namespace

// Where the microphone hears the reference again: the changes of their loudness, correlated at
// every delay up to MOST_DELAY_S. Loudness rather than samples, so that it costs next to nothing
// and a room's colouring does not matter.
struct MicCleaner::DelayFinder {
    std::size_t block = 0;
    std::size_t lags = 0;
    double forget = 0.0;
    std::vector<double> ref_changes; // a ring, newest at `newest`
    std::size_t newest = 0;
    double mic_before = 0.0;
    double ref_before = 0.0;
    std::vector<double> cross;
    std::vector<double> ref_power;
    double mic_power = 0.0;
    std::size_t candidate = 0;
    int seen = 0;

    DelayFinder(int rate, std::size_t frame)
        : block(frame / BLOCKS_PER_FRAME)
        , lags(static_cast<std::size_t>(std::ceil(rate * MicCleaner::MOST_DELAY_S / block)) + 1)
        , forget(std::exp(-static_cast<double>(block) / (rate * REMEMBER_S)))
        , ref_changes(lags, 0.0)
        , cross(lags, 0.0)
        , ref_power(lags, 0.0)
    {
    }

    static double loudness(const std::int16_t* x, std::size_t n)
    {
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            e += static_cast<double>(x[i]) * x[i];
        return std::sqrt(e / static_cast<double>(n));
    }

    void add_block(const std::int16_t* mic, const std::int16_t* ref)
    {
        const double m = loudness(mic, block);
        const double r = loudness(ref, block);
        const double dm = m - mic_before;
        const double dr = r - ref_before;
        mic_before = m;
        ref_before = r;
        newest = (newest + 1) % lags;
        ref_changes[newest] = dr;
        mic_power = forget * mic_power + dm * dm;
        for (std::size_t lag = 0; lag < lags; ++lag) {
            const double past = ref_changes[(newest + lags - lag) % lags];
            cross[lag] = forget * cross[lag] + dm * past;
            ref_power[lag] = forget * ref_power[lag] + past * past;
        }
    }

    // The delay in blocks at which the loudness curves are most alike, when they are alike
    // enough to tell.
    std::optional<std::size_t> best() const
    {
        std::optional<std::size_t> found;
        double likest = LEAST_LIKENESS;
        for (std::size_t lag = 0; lag < lags; ++lag) {
            const double power = mic_power * ref_power[lag];
            if (power <= 1.0)
                continue;
            const double likeness = cross[lag] / std::sqrt(power);
            if (likeness > likest) {
                likest = likeness;
                found = lag;
            }
        }
        return found;
    }
};

struct MicCleaner::Speex {
    SpeexEchoState* echo = nullptr;
    // Takes out what the echo filter left, where the echo state says there is some; its own
    // noise estimate is kept from lowering anything (0 dB).
    SpeexPreprocessState* residual = nullptr;
    // Twice the canceller's frame: its noise estimate is finer and presses a fan further down.
    SpeexPreprocessState* denoise = nullptr;

    ~Speex()
    {
        if (denoise)
            speex_preprocess_state_destroy(denoise);
        if (residual)
            speex_preprocess_state_destroy(residual);
        if (echo)
            speex_echo_state_destroy(echo);
    }
};

MicCleaner::MicCleaner(int rate, bool echo_cancel, bool noise_suppress)
    : m_frame(frame_for(rate))
    , m_echo(echo_cancel)
    , m_noise(noise_suppress)
    , m_speex(std::make_unique<Speex>())
{
    int on = 1;
    if (m_echo) {
        const auto frame = static_cast<int>(m_frame);
        const int tail = static_cast<int>(std::ceil(rate * FILTER_S / frame)) * frame;
        m_tail = static_cast<std::size_t>(tail);
        m_ref_zeros = std::numeric_limits<std::size_t>::max() / 2;
        m_cancelled.assign(m_frame, 0);
        m_late.assign(m_frame, 0);
        m_held.assign(m_frame, 0);
        m_speex->echo = speex_echo_state_init(frame, tail);
        speex_echo_ctl(m_speex->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        m_speex->residual = speex_preprocess_state_init(frame, rate);
        int none = 0;
        speex_preprocess_ctl(m_speex->residual, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(m_speex->residual, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &none);
        speex_preprocess_ctl(m_speex->residual, SPEEX_PREPROCESS_SET_ECHO_STATE, m_speex->echo);
        m_drop_echo = m_frame;
        m_finder = std::make_unique<DelayFinder>(rate, m_frame);
        std::size_t ring = 1;
        while (ring < m_finder->lags * m_finder->block + 2 * m_frame)
            ring *= 2;
        m_history.assign(ring, 0);
        m_lead = static_cast<std::size_t>(rate * LEAD_S);
        m_keep_within = static_cast<std::size_t>(rate * KEEP_WITHIN_S);
    }
    if (m_noise) {
        m_speex->denoise = speex_preprocess_state_init(static_cast<int>(2 * m_frame), rate);
        int depth = NOISE_SUPPRESS_DB;
        speex_preprocess_ctl(m_speex->denoise, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(m_speex->denoise, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &depth);
        m_drop_noise = 2 * m_frame;
    }
}

MicCleaner::~MicCleaner() = default;

void MicCleaner::push(const double* mic, const double* reference, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        m_mic.push_back(to16(mic[i]));
        if (m_echo)
            m_ref.push_back(reference ? to16(reference[i]) : std::int16_t(0));
    }
    run_frames();
}

namespace {

std::int64_t energy(const std::vector<std::int16_t>& frame)
{
    std::int64_t sum = 0;
    for (const std::int16_t v : frame)
        sum += std::int64_t(v) * v;
    return sum;
}

} // namespace

void MicCleaner::emit_clean(const std::int16_t* from, std::size_t n, std::size_t* drop)
{
    // The preprocessors give each frame back one frame late: those first samples are dropped,
    // which puts the output on the input's time line.
    const std::size_t skip = std::min(n, *drop);
    *drop -= skip;
    for (std::size_t i = skip; i < n; ++i) {
        const std::size_t frame = m_emitted++ / m_frame;
        while (m_zero_first < frame) {
            m_zero_frames.pop_front();
            ++m_zero_first;
        }
        // A microphone that gave nothing (lost, muted, or blocks that never came) stays
        // silent: the canceller would put its estimate of the echo there, turned over.
        m_out.push_back(m_zero_frames.front() ? 0.0 : from[i] / 32767.0);
    }
}

void MicCleaner::run_frames()
{
    std::size_t used = 0;
    while (m_mic.size() - used >= m_frame) {
        std::int16_t* mic = m_mic.data() + used;
        const bool zero = std::all_of(mic, mic + m_frame, [](std::int16_t v) { return v == 0; });
        m_zero_frames.push_back(zero);
        const std::int16_t* stage = mic;
        std::size_t skip = 0;
        if (m_echo) {
            const std::int16_t* ref = m_ref.data() + used;
            for (std::size_t i = 0; i < m_frame; ++i) {
                m_history[(m_ref_at + i) & (m_history.size() - 1)] = ref[i];
                if (ref[i] != 0)
                    m_ref_zeros = 0;
                else if (m_ref_zeros < std::numeric_limits<std::size_t>::max() / 2)
                    ++m_ref_zeros;
            }
            for (std::size_t b = 0; b < BLOCKS_PER_FRAME; ++b)
                m_finder->add_block(mic + b * m_finder->block, ref + b * m_finder->block);
            follow_delay();
            for (std::size_t i = 0; i < m_frame; ++i) {
                const std::size_t at = m_ref_at + i;
                m_late[i] = at >= m_delay ? m_history[(at - m_delay) & (m_history.size() - 1)] : 0;
            }
            m_ref_at += m_frame;
            // Where every reference sample the filter and the delay reach back to was exactly
            // zero, the microphone cannot hold the computer's sound: it is left as it came in
            // rather than changed by the canceller's notch and the residual's filter.
            const bool quiet = m_ref_zeros >= m_delay + m_tail + 2 * m_frame;
            // The library is run on every frame all the same, so that what it learns does not
            // depend on which frames were passed by.
            speex_echo_cancellation(m_speex->echo, mic, m_late.data(), m_cancelled.data());
            speex_preprocess_run(m_speex->residual, m_cancelled.data());
            skip = std::min(m_frame, m_drop_echo);
            m_drop_echo -= skip;
            // What came back is the held frame (the first one, standing for the delay, is
            // dropped whole).
            if (skip == 0) {
                // The canceller may only take away: a frame it made louder than it came in
                // (its estimate of an echo that is not there, while it learns) is kept as it
                // came, so a microphone that never hears the speakers gains nothing of them.
                if (m_held_zero)
                    std::fill(m_cancelled.begin(), m_cancelled.end(), std::int16_t(0));
                else if (m_held_quiet || energy(m_cancelled) > energy(m_held))
                    std::copy(m_held.begin(), m_held.end(), m_cancelled.begin());
            }
            std::copy(mic, mic + m_frame, m_held.begin());
            m_held_zero = zero;
            m_held_quiet = quiet;
            stage = m_cancelled.data();
        }
        if (m_noise) {
            m_mid.insert(m_mid.end(), stage + skip, stage + m_frame);
            std::size_t done = 0;
            while (m_mid.size() - done >= 2 * m_frame) {
                speex_preprocess_run(m_speex->denoise, m_mid.data() + done);
                emit_clean(m_mid.data() + done, 2 * m_frame, &m_drop_noise);
                done += 2 * m_frame;
            }
            m_mid.erase(m_mid.begin(), m_mid.begin() + static_cast<std::ptrdiff_t>(done));
        } else {
            std::size_t none = 0;
            emit_clean(stage + skip, m_frame - skip, &none);
        }
        used += m_frame;
    }
    m_mic.erase(m_mic.begin(), m_mic.begin() + static_cast<std::ptrdiff_t>(used));
    if (m_echo)
        m_ref.erase(m_ref.begin(), m_ref.begin() + static_cast<std::ptrdiff_t>(used));
}

void MicCleaner::follow_delay()
{
    const std::optional<std::size_t> lag = m_finder->best();
    if (!lag) {
        m_finder->seen = 0;
        return;
    }
    const std::size_t loudest = *lag * m_finder->block;
    const std::size_t target = loudest > m_lead ? loudest - m_lead : 0;
    const std::size_t off = target > m_delay ? target - m_delay : m_delay - target;
    if (off <= m_keep_within) {
        m_finder->seen = 0;
        return;
    }
    const std::size_t from_candidate = target > m_finder->candidate ? target - m_finder->candidate
                                                                    : m_finder->candidate - target;
    if (m_finder->seen > 0 && from_candidate <= 2 * m_finder->block) {
        ++m_finder->seen;
    } else {
        m_finder->candidate = target;
        m_finder->seen = 1;
    }
    if (m_finder->seen >= FRAMES_TO_MOVE) {
        // What the filter learnt belongs to the old delay.
        m_delay = m_finder->candidate;
        speex_echo_state_reset(m_speex->echo);
        m_finder->seen = 0;
    }
}

std::size_t MicCleaner::ready() const { return m_out.size() - m_out_read; }

void MicCleaner::take(double* out, std::size_t count)
{
    count = std::min(count, ready());
    std::copy(m_out.begin() + static_cast<std::ptrdiff_t>(m_out_read),
        m_out.begin() + static_cast<std::ptrdiff_t>(m_out_read + count), out);
    m_out_read += count;
    if (m_out_read * 2 >= m_out.size()) {
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_out_read));
        m_out_read = 0;
    }
}
