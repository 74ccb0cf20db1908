#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Reads one track's samples at the positions the caller chooses, through a band-limited filter
// (libsoxr, in its variable-rate mode): after start(position, step) the next output lies at input
// position `position`, and each one after it `step` input samples further on. A new step takes
// over from the next output, from where the last one reached, so that drift is corrected without
// a click or a step. Positions are kept to a few thousandths of a sample.
class TrackResampler {
public:
    // Reads input frames [first, first + count) of the track into out, the channels of each
    // frame interleaved; what lies outside the track reads as silence. False with *error when
    // the track cannot be read.
    using Source
        = std::function<bool(std::int64_t first, std::size_t count, float* out, QString* error)>;

    // The largest step it takes, input samples per output: a 384 kHz device in an 8 kHz file.
    static constexpr double MOST_STEP = 48.0;

    // A track of `channels` channels, interleaved in what it reads and what it gives.
    explicit TrackResampler(Source source, int channels = 1);
    ~TrackResampler();
    TrackResampler(const TrackResampler&) = delete;
    TrackResampler& operator=(const TrackResampler&) = delete;

    // Begins anew at `position`, `step` input samples per output (0 < step <= MOST_STEP).
    bool start(double position, double step, QString* error);
    // From the next output on; false with *error for a step out of range.
    bool set_step(double step, QString* error);
    // The next count output frames.
    bool produce(float* out, std::size_t count, QString* error);
    // Where the next output lies, in input samples.
    double position() const;
    double step() const;

private:
    struct State;
    std::unique_ptr<State> m;
};

// Brings a track from one fixed rate to another through libsoxr's linear-phase filter, which
// delays nothing: output k lies at input position k * from_rate / to_rate. For a rate that does
// not change, where it is several times quicker than TrackResampler.
class RateConverter {
public:
    using Source = TrackResampler::Source;

    // The track (of `channels` channels, interleaved) is read from input frame 0 on, in order.
    RateConverter(Source source, int from_rate, int to_rate, int channels = 1);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // The next count output frames.
    bool produce(float* out, std::size_t count, QString* error);

private:
    struct State;
    std::unique_ptr<State> m;
};
