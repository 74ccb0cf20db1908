#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Turns spool files into the one track of a recording: each brought to the target rate by a
// band-limited filter (libsoxr), averaged, 16-bit. Reads what capture wrote and knows nothing of
// it.

// The number of samples a track of n samples has at target_sr: n itself when nothing is
// resampled (equal rates, n <= 1, or fewer than one output sample), else
// floor(n * target_sr / orig_sr) with the product formed exactly.
std::int64_t resampled_length(std::int64_t n, int orig_sr, int target_sr);

// A whole buffer brought from orig_sr to target_sr by the same band-limited filter as the
// mixdown (resampled_length samples); the input as it stands when that keeps the count. Empty
// when the filter cannot be made.
std::vector<double> resample_track(const std::vector<double>& audio, int orig_sr, int target_sr);

// How many samples the mixdown reads from each spool file at a time, and mixes at a time. Tests
// make it tiny so that window boundaries fall everywhere; values below 2 are raised to 2.
constexpr std::size_t MIX_CHUNK_SAMPLES = 64 * 1024;

// A stretch of a track put in its place on the recording's timeline: output frames
// [out_start, out_start + count) read the spool file at src_start + i * step through the track's
// band-limited resampler, which hears only the spool samples [src_begin, src_end) (silence
// around them). With step 1 and a whole src_start the samples are copied as they are.
struct PlacedRun {
    std::int64_t out_start = 0;
    std::int64_t count = 0;
    double src_start = 0.0;
    double step = 1.0;
    std::int64_t src_begin = 0;
    std::int64_t src_end = 0;
};

// A spool file holds 16-bit little-endian samples, one channel or two interleaved (any other
// count read as one); a trailing part of a frame is ignored.
inline int spool_channels(int channels) { return channels == 2 ? 2 : 1; }
inline std::int64_t spool_frames(std::int64_t bytes, int channels)
{
    return bytes / (2 * spool_channels(channels));
}

// One spool file and the rate it was recorded at.
struct MixTrack {
    QString path;
    int rate = 0; // 0: already at the target rate
    // The device went away during the recording while others went on: the mix runs on past
    // the end of this track, which is silent from there, instead of stopping with it.
    bool ended_early = false;
    // Placed on a timeline: the track is silent wherever no run covers it, and the mix lasts
    // timeline_frames (the same for every placed track of one mix), whatever the files hold.
    bool placed = false;
    std::vector<PlacedRun> runs {}; // in output order, not overlapping
    std::int64_t timeline_frames = 0;
    // A placed track counts in the average from this output frame on: from the stretch in which
    // its device had first delivered something.
    std::int64_t counts_from = 0;
    int channels = 1; // in the spool file
    // Placed: its timing file fell short of its spool file or was of no use, so its samples
    // went in the order they were recorded.
    bool timing_incomplete = false;
    // Placed: its timing file said what the recording's files cannot hold, so its samples went
    // in the order they were recorded.
    bool timing_refused = false;
    // Frames of the spool file that the mix never reaches: placed, those no run reaches (beyond
    // what a stop cuts); not placed, those past the mix's end (beyond the devices' start-up
    // differences). While any track has some, its spool files hold audio the saved file does
    // not.
    std::int64_t unplaced_frames = 0;
    // Placed: the track carries the computer's sound, and is the reference a microphone's echo
    // is cancelled against.
    bool computer_sound = false;
    // Placed, a microphone: cleaned of the computer-sound tracks' echo and of its steady noise
    // before it is mixed (mic_cleaner.h). Whether there is an echo to cancel is the recording's
    // to say (a computer-sound device it had, whatever its file came to hold), not the mix's:
    // a save at the stop and one made while recording then decide alike.
    bool echo_cancel = false;
    bool noise_suppress = false;
    // Placed: how many tracks of the recording carry the computer's sound (0: those given). The
    // reference is their mean, so that two captures of the same output do not clip, counted
    // from the recording so that every save divides alike however many files hold anything.
    int computer_sounds = 0;
};

// Where the mixdown puts its 16-bit little-endian samples, chunk by chunk. begin() comes first,
// once, with the total number of bytes that write() will then deliver.
class PcmSink {
public:
    virtual ~PcmSink() = default;
    virtual bool begin(std::uint64_t total_bytes, QString* error) = 0;
    virtual bool write(const char* data, std::size_t bytes, QString* error) = 0;
};

// A sink that keeps everything in memory; for short mixes and tests.
class BufferSink : public PcmSink {
public:
    bool begin(std::uint64_t total_bytes, QString* error) override;
    bool write(const char* data, std::size_t bytes, QString* error) override;
    std::vector<char> data;
};

// Mixes the tracks into the sink at target_rate: each track brought to the target rate by the
// same filter as resample_track, all cut to the shortest, averaged when there are two or more.
// With out_channels 2 a stereo track keeps its two channels and a mono one goes equally to
// both; with 1 a stereo track is the mean of its two. A missing or empty file does not
// contribute; a trailing part of a frame is ignored. Reads the files in pieces and
// never deletes them. When no track contributes, the sink sees nothing. progress (may be empty)
// gets the fraction done from time to time; returning false stops the mix with an error. False
// with *error on any failure.
bool mix_tracks(const std::vector<MixTrack>& tracks, int target_rate, int out_channels,
    PcmSink& sink, const std::function<bool(double fraction)>& progress, QString* error,
    std::size_t chunk_samples = MIX_CHUNK_SAMPLES);

// Track `which` of the tracks alone, as the mix would sum it (not divided by the number of
// tracks), for as long as the mix lasts, in out_channels: a track whose file holds nothing is
// silence. Nothing when no track contributes (the mix has nothing either).
bool mix_track_alone(const std::vector<MixTrack>& tracks, std::size_t which, int target_rate,
    int out_channels, PcmSink& sink, const std::function<bool(double fraction)>& progress,
    QString* error, std::size_t chunk_samples = MIX_CHUNK_SAMPLES);

// Mixes placed tracks as their runs become known, a stretch at a time: a live save adds each
// stretch as it is decided, mix_tracks adds them all at once, and both give the same samples.
// Each track's file is opened when it is first read, and read where its runs say, so a file that
// is still being written is read only as far as what was written before its runs were decided.
class PlacedMix {
public:
    struct Spool {
        QString path;
        int channels = 1;
        // As in MixTrack.
        bool computer_sound = false;
        bool echo_cancel = false;
        bool noise_suppress = false;
        int computer_sounds = 0;
    };
    // rate: of the samples mixed (the time line's), at which a microphone is cleaned; asked for
    // with no stand-in, as a cleaner at the wrong rate finds delays and noise all wrong.
    PlacedMix(std::vector<Spool> spools, int out_channels, std::size_t chunk_samples, int rate);
    ~PlacedMix();
    PlacedMix(const PlacedMix&) = delete;
    PlacedMix& operator=(const PlacedMix&) = delete;

    // Runs of track i that follow every run added to it before; clipped to what its file holds.
    void add(std::size_t track, const std::vector<PlacedRun>& runs);
    // Track i counts in the average from this output frame on (the earliest one given holds).
    void count_from(std::size_t track, std::int64_t frame);
    // Mixes output frames [mixed(), frames) into the sink's write(); its begin() is the
    // caller's. progress (may be empty) gets the frames mixed so far; false stops the mix.
    // Then::MoreFollows: runs past `frames` are still to come. A microphone that is cleaned
    // needs a few frames past each sample first, so the mix then stops short of `frames`
    // (mixed() says where) and goes on from there at the next call. Then::Ends: the last call,
    // which reaches `frames`; the cleaners are given silence past it, so a later call that asks
    // for more frames fails rather than going on from a time line moved by that silence.
    enum class Then { MoreFollows, Ends };
    bool mix_to(std::int64_t frames, Then then, PcmSink& sink, QString* error,
        const std::function<bool(std::int64_t mixed)>& progress = {});
    std::int64_t mixed() const;
    // Whether a microphone of the mix is cleaned.
    bool cleans() const;

    // Each source's own track beside the mix: from the next mix_to() on, track i is also
    // written into sinks[i] (null: not), at its own level (not divided by the number of
    // sources), on the mix's time line and in its channels; their begin() is the caller's. A
    // track sink whose write fails is let go of, its error kept, and the mix goes on.
    void set_track_sinks(std::vector<PcmSink*> sinks);
    // Why track i's sink was let go of; empty while it takes everything.
    QString track_error(std::size_t track) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The length of the mix in frames: the timeline's when the tracks are placed, else the shortest
// track (at the target rate) of a device that lasted to the end of the recording; tracks of devices
// lost on the way do not shorten it, and when every device was lost it lasts as long as the
// longest. 0 when no track contributes.
std::int64_t mixed_frames(const std::vector<MixTrack>& tracks, int target_rate);

// The number of bytes mix_tracks would give: 0 when no track contributes.
std::uint64_t mixed_bytes(const std::vector<MixTrack>& tracks, int target_rate, int out_channels);
