#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Cleans one channel of a microphone's track on the recording's time line: SpeexDSP's echo
// canceller takes out what the microphone heard of the computer's sound (the reference), its
// preprocessor the echo the filter left and, when asked, the microphone's steady noise. It is
// fed from the time line's first frame on, in order, and its output is the input's time line
// again (the preprocessor's frame of delay taken back), so the cleaned track lines up with the
// others. Every frame it processes lies at a fixed place of the time line: whoever feeds the
// same samples gets the same output, however the feeding is cut into pieces.
//
// The canceller's filter is short, which it learns several times quicker than one as long as the
// whole echo path; the reference is delayed instead to where the echo begins, found by
// correlating the loudness of both, so that echoes up to MOST_DELAY_S late are met as well.
class MicCleaner {
public:
    // How much of the echo the canceller's filter holds, from where it begins, in seconds.
    static constexpr double FILTER_S = 0.12;
    // The latest an echo may begin and still be found, in seconds.
    static constexpr double MOST_DELAY_S = 0.32;

    MicCleaner(int rate, bool echo_cancel, bool noise_suppress);
    ~MicCleaner();
    MicCleaner(const MicCleaner&) = delete;
    MicCleaner& operator=(const MicCleaner&) = delete;

    // Samples as the mixdown holds them (16-bit full scale at 1.0). reference may be null when
    // the echo is not cancelled.
    void push(const double* mic, const double* reference, std::size_t count);
    // How many cleaned samples are ready to be taken.
    std::size_t ready() const;
    // Takes the next count (<= ready()) cleaned samples.
    void take(double* out, std::size_t count);

private:
    struct Speex;
    struct DelayFinder;
    void run_frames();
    // Puts n samples of a finished stage out, silence for each of them whose input frame held
    // nothing but zeros.
    void emit_clean(const std::int16_t* from, std::size_t n, std::size_t* drop);
    // Moves the reference's delay to where the echo now begins, once that is sure.
    void follow_delay();

    std::size_t m_frame = 0;
    bool m_echo = false;
    bool m_noise = false;
    std::unique_ptr<Speex> m_speex;
    // Input waiting for a whole frame, the cancelled stage waiting for a whole denoiser frame,
    // and the cleaned output; each with how many of its first samples stand for the stage's
    // delay and are dropped.
    std::vector<std::int16_t> m_mic;
    std::vector<std::int16_t> m_ref;
    std::vector<std::int16_t> m_mid;
    std::vector<double> m_out;
    std::size_t m_out_read = 0;
    std::size_t m_drop_echo = 0;
    std::size_t m_drop_noise = 0;
    // Where the echo begins, and every reference sample of the last MOST_DELAY_S and a frame
    // (a ring, written at m_ref_at).
    std::unique_ptr<DelayFinder> m_finder;
    std::size_t m_delay = 0;
    std::vector<std::int16_t> m_history;
    std::size_t m_ref_at = 0;
    std::size_t m_lead = 0;
    std::size_t m_keep_within = 0;
    // The canceller's output and its delayed reference, for one frame.
    std::vector<std::int16_t> m_cancelled;
    std::vector<std::int16_t> m_late;
    // The frame the canceller gives back next (it gives each one frame late): as it came in,
    // whether it held only zeros, and whether nothing of the computer's sound can be in it.
    std::vector<std::int16_t> m_held;
    bool m_held_zero = false;
    bool m_held_quiet = false;
    // Reference samples in a row that were exactly zero (the time line's start counts as a
    // long silence), and the canceller's filter length.
    std::size_t m_ref_zeros = 0;
    std::size_t m_tail = 0;
    // Per input frame from m_zero_first on, whether it held only zeros; and how many samples
    // were put out.
    std::deque<bool> m_zero_frames;
    std::size_t m_zero_first = 0;
    std::size_t m_emitted = 0;
};
