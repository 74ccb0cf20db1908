#include "engine/mixdown.h"

#include "core/file_io.h"
#include "engine/mic_cleaner.h"
#include "engine/resampler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace {

QString read_failure(const QString& path, const QString& reason)
{
    return QCoreApplication::translate("Mixdown", "无法读取录音临时文件 %1: %2（临时文件已保留）")
        .arg(native_path(path), reason);
}

// v / 32767.0 for every 16-bit pattern (indexed by the unsigned little-endian word): the very
// same division, done once instead of once per sample.
const double* decoded_values()
{
    static const std::vector<double> table = [] {
        std::vector<double> t(65536);
        for (int u = 0; u < 65536; ++u)
            t[static_cast<std::size_t>(u)]
                = static_cast<std::int16_t>(static_cast<std::uint16_t>(u)) / 32767.0;
        return t;
    }();
    return table.data();
}

// Reads one spool file front to back through a window of decoded samples (v / 32767.0), so
// that a track never lies in memory as a whole. Positions asked for never decrease. Positions
// and counts are in frames: a sample of each of the file's channels, interleaved.
class SpoolReader {
public:
    SpoolReader(QString path, std::int64_t samples, std::size_t window, int channels)
        : m_path(std::move(path))
        , m_samples(samples)
        , m_window_samples(window)
        , m_channels(channels)
    {
    }

    bool open(QString* error)
    {
        // Never through a link planted at a spool file's name in the shared folder.
        QString reason;
        if (!open_file_nofollow(m_file, m_path, &reason)) {
            *error = read_failure(m_path, reason);
            return false;
        }
        m_window.resize(m_window_samples * frame_width());
        m_bytes.resize(m_window_samples * frame_width() * 2);

        return true;
    }

    // Makes frame j available through frame(), with as many after it as the window holds;
    // j < n.
    bool ensure(std::int64_t j, QString* error)
    {
        const std::int64_t end = m_base + static_cast<std::int64_t>(m_count);
        if (j >= m_base && j < end)
            return true;

        if (m_next != j) {
            if (!m_file.seek(j * 2 * m_channels)) {
                *error = read_failure(m_path, m_file.errorString());
                return false;
            }
            m_next = j;
        }
        m_base = j;

        const std::int64_t want
            = std::min(static_cast<std::int64_t>(m_window_samples), m_samples - m_next);
        if (want > 0 && !read_fully(want * 2 * m_channels))
            return fail_read(error);
        double* w = m_window.data();
        const double* table = decoded_values();
        const unsigned char* b = m_bytes.data();
        for (std::int64_t i = 0; i < want * m_channels; ++i)
            w[i] = table[b[2 * i] | (b[2 * i + 1] << 8)];
        m_count = static_cast<std::size_t>(std::max<std::int64_t>(want, 0));
        m_next += std::max<std::int64_t>(want, 0);
        if (j >= m_base + static_cast<std::int64_t>(m_count))
            return fail_read(error);
        return true;
    }

    // The file has grown to n frames.
    void set_samples(std::int64_t n) { m_samples = std::max(m_samples, n); }
    // The frames now in the window: [base(), end()).
    std::int64_t base() const { return m_base; }
    std::int64_t end() const { return m_base + static_cast<std::int64_t>(m_count); }
    // Frame j of the window, interleaved; base() <= j < end().
    const double* frame(std::int64_t j) const
    {
        return m_window.data() + static_cast<std::size_t>(j - m_base) * frame_width();
    }
    int channels() const { return m_channels; }

private:
    std::size_t frame_width() const { return static_cast<std::size_t>(m_channels); }

    bool read_fully(std::int64_t bytes)
    {
        char* dst = reinterpret_cast<char*>(m_bytes.data());
        std::int64_t got = 0;
        while (got < bytes) {
            const qint64 r = m_file.read(dst + got, bytes - got);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    }

    bool fail_read(QString* error)
    {
        // A short read means the file shrank after its size was taken.
        const QString reason = m_file.error() != QFileDevice::NoError
            ? m_file.errorString()
            : QCoreApplication::translate("Mixdown", "文件在读取时变短");
        *error = read_failure(m_path, reason);
        return false;
    }

public:
    const QString& path() const { return m_path; }

private:
    QString m_path;
    std::int64_t m_samples;
    std::size_t m_window_samples;
    int m_channels;
    QFile m_file;
    std::vector<double> m_window;
    std::vector<unsigned char> m_bytes;
    std::int64_t m_base = 0; // sample index of m_window[0]
    std::size_t m_count = 0; // valid frames in m_window
    std::int64_t m_next = 0; // sample index at the file position
};

// Adds n frames of a track with from_channels channels to sums of mix_channels: a mono track
// goes equally to both channels of a stereo mix, and a stereo track into a mono mix as the mean
// of its two.
template <typename T>
void add_frames(const T* from, int from_channels, std::int64_t n, double* sums, int mix_channels)
{
    if (from_channels == mix_channels) {
        for (std::int64_t i = 0; i < n * mix_channels; ++i)
            sums[i] += from[i];
    } else if (mix_channels == 2) {
        for (std::int64_t i = 0; i < n; ++i) {
            sums[2 * i] += from[i];
            sums[2 * i + 1] += from[i];
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            sums[i]
                += 0.5 * (static_cast<double>(from[2 * i]) + static_cast<double>(from[2 * i + 1]));
    }
}

// Adds spool frames [first, first + n) to sums, straight from the file.
bool add_copied(SpoolReader& reader, std::int64_t first, std::int64_t n, double* sums,
    int mix_channels, QString* error)
{
    for (std::int64_t i = 0; i < n;) {
        if (!reader.ensure(first + i, error))
            return false;
        const std::int64_t avail = std::min(n - i, reader.end() - (first + i));
        add_frames(reader.frame(first + i), reader.channels(), avail, sums + i * mix_channels,
            mix_channels);
        i += avail;
    }
    return true;
}

// Reads spool frames [first, first + count) into `into`, as silence outside [begin, end).
bool read_span(SpoolReader& reader, std::int64_t begin, std::int64_t end, std::int64_t first,
    std::size_t count, float* into, QString* error)
{
    const int ch = reader.channels();
    std::fill(into, into + count * static_cast<std::size_t>(ch), 0.0f);
    const std::int64_t last = first + static_cast<std::int64_t>(count);
    for (std::int64_t j = std::max(first, begin); j < std::min(last, end);) {
        if (!reader.ensure(j, error))
            return false;
        const std::int64_t avail = std::min(std::min(last, end), reader.end()) - j;
        const double* w = reader.frame(j);
        float* to = into + (j - first) * ch;
        for (std::int64_t t = 0; t < avail * ch; ++t)
            to[t] = static_cast<float>(w[t]);
        j += avail;
    }
    return true;
}

// Whether a track of n samples is brought from orig_sr to target_sr, or taken as it stands.
bool resamples(std::int64_t n, int orig_sr, int target_sr)
{
    return orig_sr != target_sr && resampled_length(n, orig_sr, target_sr) != n;
}

// One contributing device at the target rate, produced a window at a time.
struct Track {
    Track(const QString& path, std::int64_t n, int orig_sr, int target_sr, std::size_t window,
        int channels)
        : reader(path, n, window, channels)
        , samples(n)
        , frames(resampled_length(n, orig_sr, target_sr))
    {
        if (resamples(n, orig_sr, target_sr)) {
            converter = std::make_unique<RateConverter>(
                [this](std::int64_t first, std::size_t count, float* into, QString* error) {
                    return read_span(reader, 0, samples, first, count, into, error);
                },
                orig_sr, target_sr, channels);
        }
    }

    std::int64_t length() const { return placed ? timeline_frames : frames; }

    // Adds frames k0 .. k0 + count - 1 of the track to the frames of sums (mix_channels
    // each), in that order; blocks come in order.
    bool add_block(
        std::int64_t k0, std::int64_t count, double* sums, int mix_channels, QString* error)
    {
        if (!converter)
            return add_copied(reader, k0, count, sums, mix_channels, error);
        converted.resize(static_cast<std::size_t>(count * reader.channels()));
        if (!converter->produce(converted.data(), static_cast<std::size_t>(count), error))
            return false;
        add_frames(converted.data(), reader.channels(), count, sums, mix_channels);
        return true;
    }

    SpoolReader reader;
    std::int64_t samples;
    std::int64_t frames;                      // at the target rate
    std::unique_ptr<RateConverter> converter; // when the rates differ
    std::vector<float> converted;
    bool ended_early = false;
    bool placed = false;
    std::vector<PlacedRun> runs;
    std::int64_t timeline_frames = 0;
    std::int64_t counts_from = 0;
    bool computer_sound = false;
    bool echo_cancel = false;
    bool noise_suppress = false;
    int computer_sounds = 0;
};

// A placed track's runs that are not copies go through a band-limited resampler of its own,
// which goes on from one run to the next where the next begins where the last one reached (the
// same segment in the next stretch), and starts anew where it does not.
struct Resampling {
    std::unique_ptr<TrackResampler> resampler;
    std::int64_t next_out = -1; // the output frame it gives next
    // The spool samples of the run it reads; outside them, and outside the file, silence.
    std::int64_t src_begin = 0;
    std::int64_t src_end = 0;
    SpoolReader* reader = nullptr;
    std::vector<float> out;

    bool read(std::int64_t first, std::size_t count, float* into, QString* error) const
    {
        return read_span(*reader, src_begin, src_end, first, count, into, error);
    }
};

// Where a resampler that went on from where it was would be off by more than this many input
// samples, it starts anew.
constexpr double MOST_CARRIED_OFF = 1e-3;

// Output frames k0 .. k0 + count - 1 of a placed track read through its runs, added to sums;
// between runs the track is silent. Blocks come in order, so the runs are walked once from
// *next_run.
bool add_placed(SpoolReader& reader, Resampling& resampling, const std::vector<PlacedRun>& runs,
    std::size_t* next_run, std::int64_t k0, std::int64_t count, double* sums, int mix_channels,
    QString* error)
{
    const std::int64_t k1 = k0 + count;
    while (*next_run < runs.size() && runs[*next_run].out_start + runs[*next_run].count <= k0)
        ++*next_run;
    for (std::size_t r = *next_run; r < runs.size() && runs[r].out_start < k1; ++r) {
        const PlacedRun& run = runs[r];
        const std::int64_t lo = std::max(k0, run.out_start);
        const std::int64_t hi = std::min(k1, run.out_start + run.count);
        if (lo >= hi)
            continue;
        const bool copies = run.step == 1.0 && run.src_start == std::floor(run.src_start);
        if (copies) {
            const auto src0 = static_cast<std::int64_t>(run.src_start) + (lo - run.out_start);
            if (!add_copied(
                    reader, src0, hi - lo, sums + (lo - k0) * mix_channels, mix_channels, error))
                return false;
            continue;
        }
        resampling.reader = &reader;
        resampling.src_begin = run.src_begin;
        resampling.src_end = run.src_end;
        const double from = run.src_start + static_cast<double>(lo - run.out_start) * run.step;
        if (!resampling.resampler) {
            // The track's Resampling stays where it is: the mix's sources are all made before
            // the first block, and never move.
            const Resampling* source = &resampling;
            resampling.resampler = std::make_unique<TrackResampler>(
                [source](std::int64_t first, std::size_t n, float* into, QString* e) {
                    return source->read(first, n, into, e);
                },
                reader.channels());
        }
        TrackResampler& resampler = *resampling.resampler;
        if (resampling.next_out == lo
            && std::abs(resampler.position() - from) <= MOST_CARRIED_OFF) {
            if (resampler.step() != run.step && !resampler.set_step(run.step, error))
                return false;
        } else if (!resampler.start(from, run.step, error)) {
            return false;
        }
        const auto n = static_cast<std::size_t>(hi - lo);
        resampling.out.resize(n * static_cast<std::size_t>(reader.channels()));
        if (!resampler.produce(resampling.out.data(), n, error))
            return false;
        add_frames(resampling.out.data(), reader.channels(), hi - lo,
            sums + (lo - k0) * mix_channels, mix_channels);
        resampling.next_out = hi;
    }
    return true;
}

// A run never reads past what a file of n samples holds, whatever the timing said: silence
// past its end.
void clip_runs(const std::vector<PlacedRun>& runs, std::int64_t n, std::vector<PlacedRun>* out)
{
    for (PlacedRun run : runs) {
        run.src_begin = std::max<std::int64_t>(run.src_begin, 0);
        if (run.src_end > n && run.step > 0.0) {
            run.src_end = n;
            const double last = std::floor((static_cast<double>(n - 1) - run.src_start) / run.step);
            run.count = std::min<std::int64_t>(run.count, static_cast<std::int64_t>(last) + 1);
        }
        if (run.count > 0 && run.src_begin < run.src_end)
            out->push_back(run);
    }
}

// The channels a mix sums in: a stereo file of mono tracks only is summed once and written to
// both channels.
int mix_channels_for(int out_channels, bool any_stereo)
{
    return out_channels == 2 && any_stereo ? 2 : 1;
}

// Averages the sums of n frames (of mix_channels each) over `count` tracks (when there are two
// or more), makes 16-bit samples of them in out_channels and hands them to the sink.
bool write_block(double* sums, std::int64_t n, std::size_t count, int mix_channels,
    int out_channels, std::vector<std::int16_t>& out, PcmSink& sink, QString* error)
{
    const std::int64_t values = n * mix_channels;
    if (count >= 2) {
        const auto divisor = static_cast<double>(count);
        for (std::int64_t i = 0; i < values; ++i)
            sums[i] /= divisor;
    }
    // Truncates toward zero, so -32768 reads back as -32767.
    const auto to16 = [](double v) {
        return qToLittleEndian(static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767.0));
    };
    std::int16_t* o = out.data();
    if (out_channels == 2 && mix_channels == 1) {
        for (std::int64_t i = 0; i < n; ++i)
            o[2 * i] = o[2 * i + 1] = to16(sums[i]);
    } else {
        for (std::int64_t i = 0; i < values; ++i)
            o[i] = to16(sums[i]);
    }
    const auto bytes = static_cast<std::size_t>(n) * 2u * static_cast<std::size_t>(out_channels);
    return sink.write(reinterpret_cast<const char*>(out.data()), bytes, error);
}

} // namespace

std::int64_t resampled_length(std::int64_t n, int orig_sr, int target_sr)
{
    if (orig_sr == target_sr || n <= 1 || orig_sr <= 0 || target_sr <= 0)
        return n;
    const std::int64_t m = n * static_cast<std::int64_t>(target_sr) / orig_sr;
    return m <= 0 ? n : m;
}

std::vector<double> resample_track(const std::vector<double>& audio, int orig_sr, int target_sr)
{
    const auto n = static_cast<std::int64_t>(audio.size());
    if (!resamples(n, orig_sr, target_sr))
        return audio;
    RateConverter converter(
        [&audio, n](std::int64_t first, std::size_t count, float* into, QString*) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::int64_t j = first + static_cast<std::int64_t>(i);
                into[i] = j >= 0 && j < n ? static_cast<float>(audio[static_cast<std::size_t>(j)])
                                          : 0.0f;
            }
            return true;
        },
        orig_sr, target_sr);
    std::vector<float> out(static_cast<std::size_t>(resampled_length(n, orig_sr, target_sr)));
    QString error;
    if (!converter.produce(out.data(), out.size(), &error))
        return {};
    return std::vector<double>(out.begin(), out.end());
}

namespace {

bool open_tracks(const std::vector<MixTrack>& tracks, int target_rate, std::size_t window,
    std::vector<std::unique_ptr<Track>>* open, QString* error)
{
    for (const MixTrack& t : tracks) {
        const QFileInfo info(t.path);
        if (!info.exists())
            continue;
        if (!info.isFile()) {
            *error = read_failure(t.path, QCoreApplication::translate("Mixdown", "不是普通文件"));
            return false;
        }
        const int channels = spool_channels(t.channels);
        const std::int64_t n = spool_frames(info.size(), channels);
        if (n == 0)
            continue;
        const int rate = t.rate > 0 ? t.rate : target_rate;
        open->push_back(std::make_unique<Track>(t.path, n, rate, target_rate, window, channels));
        Track& track = *open->back();
        track.ended_early = t.ended_early;
        track.placed = t.placed;
        track.timeline_frames = std::max<std::int64_t>(t.timeline_frames, 0);
        track.counts_from = t.counts_from;
        track.computer_sound = t.computer_sound;
        track.echo_cancel = t.echo_cancel;
        track.noise_suppress = t.noise_suppress;
        track.computer_sounds = t.computer_sounds;
        clip_runs(t.runs, n, &track.runs);
    }
    return true;
}

// The mix-length rule of mixed_frames() over tracks already opened.
std::int64_t mix_length(const std::vector<std::unique_ptr<Track>>& tracks)
{
    std::int64_t shortest_full = -1;
    std::int64_t longest_cut = 0;
    std::int64_t timeline = -1;
    for (const auto& t : tracks) {
        if (t->placed)
            timeline = std::max(timeline, t->timeline_frames);
    }
    if (timeline >= 0)
        return timeline;
    for (const auto& t : tracks) {
        if (t->ended_early)
            longest_cut = std::max(longest_cut, t->length());
        else
            shortest_full = shortest_full < 0 ? t->length() : std::min(shortest_full, t->length());
    }
    return shortest_full >= 0 ? shortest_full : longest_cut;
}

} // namespace

bool BufferSink::begin(std::uint64_t total_bytes, QString* error)
{
    if (total_bytes > std::numeric_limits<std::size_t>::max()) {
        *error = QCoreApplication::translate("Mixdown", "录音过长，无法在内存中混音（%1 字节）")
                     .arg(total_bytes);
        return false;
    }
    try {
        data.clear();
        data.reserve(static_cast<std::size_t>(total_bytes));
    } catch (const std::bad_alloc&) {
        *error = QCoreApplication::translate("Mixdown", "内存不足，无法混音（%1 字节）")
                     .arg(total_bytes);
        return false;
    }
    return true;
}

bool BufferSink::write(const char* bytes, std::size_t count, QString*)
{
    data.insert(data.end(), bytes, bytes + count);
    return true;
}

std::int64_t mixed_frames(const std::vector<MixTrack>& tracks, int target_rate)
{
    std::vector<std::unique_ptr<Track>> open;
    QString ignored;
    if (!open_tracks(tracks, target_rate, MIX_CHUNK_SAMPLES, &open, &ignored) || open.empty())
        return 0;
    return mix_length(open);
}

std::uint64_t mixed_bytes(const std::vector<MixTrack>& tracks, int target_rate, int out_channels)
{
    return static_cast<std::uint64_t>(mixed_frames(tracks, target_rate)) * 2u
        * (out_channels == 2 ? 2u : 1u);
}

namespace {

// What a mix made only for one track's own file becomes.
class DiscardSink : public PcmSink {
public:
    bool begin(std::uint64_t, QString*) override { return true; }
    bool write(const char*, std::size_t, QString*) override { return true; }
};

// Mixes the opened tracks into frames of the sink, or, with `only` set, writes that one track
// alone, at its own level and as long as the mix.
bool mix_opened(std::vector<std::unique_ptr<Track>>& open, std::int64_t frames, int target_rate,
    std::optional<std::size_t> only, int out_channels, PcmSink& sink,
    const std::function<bool(double fraction)>& progress, QString* error, std::size_t chunk_samples)
{
    // Every file read is opened before anything is written, so a missing permission shows at
    // once.
    for (std::size_t i = 0; i < open.size(); ++i) {
        if ((!only || i == *only) && !open[i]->reader.open(error))
            return false;
    }
    const int channels = out_channels == 2 ? 2 : 1;
    const auto total
        = static_cast<std::uint64_t>(frames) * 2u * static_cast<std::uint64_t>(channels);
    if (!sink.begin(total, error))
        return false;
    const auto report = [&](std::int64_t done) {
        if (progress && !progress(static_cast<double>(done) / static_cast<double>(frames))) {
            *error = QCoreApplication::translate("Mixdown", "混音已中止");
            return false;
        }
        return true;
    };

    if (std::any_of(open.begin(), open.end(), [](const auto& t) { return t->placed; })) {
        // Through the same steps as a mix made while recording, so both give the same samples.
        // A track alone is mixed as the only source: its runs are read and resampled as in the
        // whole mix, and a single source is never divided.
        // A microphone cleaned of the computer's sound is cleaned alone too: the computer-sound
        // tracks come along as its reference, and only its own track is kept.
        const bool cleaned_alone = only && open[*only]->echo_cancel;
        std::vector<PlacedMix::Spool> spools;
        std::vector<const Track*> sources;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (only && i != *only && !(cleaned_alone && open[i]->computer_sound))
                continue;
            spools.push_back(
                { open[i]->reader.path(), open[i]->reader.channels(), open[i]->computer_sound,
                    open[i]->echo_cancel, open[i]->noise_suppress, open[i]->computer_sounds });
            sources.push_back(open[i].get());
        }
        PlacedMix placed(spools, channels, chunk_samples, target_rate);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            placed.add(i, sources[i]->runs);
            placed.count_from(i, sources[i]->counts_from);
        }
        if (!only || sources.size() == 1)
            return placed.mix_to(frames, PlacedMix::Then::Ends, sink, error, report);
        std::vector<PcmSink*> track_sinks;
        for (const Track* source : sources)
            track_sinks.push_back(source == open[*only].get() ? &sink : nullptr);
        placed.set_track_sinks(track_sinks);
        DiscardSink mix;
        if (!placed.mix_to(frames, PlacedMix::Then::Ends, mix, error, report))
            return false;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (!placed.track_error(i).isEmpty()) {
                *error = placed.track_error(i);
                return false;
            }
        }
        return true;
    }

    const int summed = mix_channels_for(channels,
        std::any_of(
            open.begin(), open.end(), [](const auto& t) { return t->reader.channels() == 2; }));
    const auto block = static_cast<std::int64_t>(chunk_samples);
    std::vector<double> mix(static_cast<std::size_t>(block * summed));
    std::vector<std::int16_t> out(
        static_cast<std::size_t>(block) * static_cast<std::size_t>(channels));
    for (std::int64_t k0 = 0; k0 < frames; k0 += block) {
        const std::int64_t n = std::min(block, frames - k0);
        std::fill(mix.begin(), mix.begin() + n * summed, 0.0);
        // Track by track over a block adds in the same order as sample by sample over all
        // tracks, so the sums are the same to the last bit.
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (only && i != *only)
                continue;
            Track& t = *open[i];
            // A track that ended early adds nothing past its end: silence, as the count still
            // divides the sum, so the others keep the level they had.
            const std::int64_t m = std::min(n, t.length() - k0);
            if (m > 0 && !t.add_block(k0, m, mix.data(), summed, error))
                return false;
        }
        const std::size_t count = only ? 1 : open.size();
        if (!write_block(mix.data(), n, count, summed, channels, out, sink, error)
            || !report(k0 + n))
            return false;
    }
    return true;
}

} // namespace

bool mix_tracks(const std::vector<MixTrack>& tracks, int target_rate, int out_channels,
    PcmSink& sink, const std::function<bool(double fraction)>& progress, QString* error,
    std::size_t chunk_samples)
{
    chunk_samples = std::max<std::size_t>(chunk_samples, 2);
    std::vector<std::unique_ptr<Track>> open;
    if (!open_tracks(tracks, target_rate, chunk_samples, &open, error))
        return false;
    if (open.empty())
        return true;
    return mix_opened(open, mix_length(open), target_rate, std::nullopt, out_channels, sink,
        progress, error, chunk_samples);
}

bool mix_track_alone(const std::vector<MixTrack>& tracks, std::size_t which, int target_rate,
    int out_channels, PcmSink& sink, const std::function<bool(double fraction)>& progress,
    QString* error, std::size_t chunk_samples)
{
    chunk_samples = std::max<std::size_t>(chunk_samples, 2);
    if (which >= tracks.size())
        return true;
    // The other tracks only give the mix its length: one of them that cannot be read fails
    // the mix, not this track.
    std::vector<std::unique_ptr<Track>> open;
    std::optional<std::size_t> only;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        QString ignored;
        const std::size_t before = open.size();
        if (!open_tracks(
                { tracks[i] }, target_rate, chunk_samples, &open, i == which ? error : &ignored)) {
            if (i == which)
                return false;
            continue;
        }
        // A track whose file holds nothing is not opened: silence throughout.
        if (i == which && open.size() > before)
            only = before;
    }
    if (open.empty())
        return true;
    const std::int64_t frames = mix_length(open);
    if (!only) {
        const int channels = out_channels == 2 ? 2 : 1;
        const auto total
            = static_cast<std::uint64_t>(frames) * 2u * static_cast<std::uint64_t>(channels);
        if (!sink.begin(total, error))
            return false;
        const std::vector<char> zeros(chunk_samples * 2u * static_cast<std::size_t>(channels), 0);
        for (std::int64_t k0 = 0; k0 < frames;) {
            const std::int64_t n
                = std::min<std::int64_t>(static_cast<std::int64_t>(chunk_samples), frames - k0);
            if (!sink.write(zeros.data(), static_cast<std::size_t>(n) * 2u * channels, error))
                return false;
            k0 += n;
            if (progress && !progress(static_cast<double>(k0) / static_cast<double>(frames))) {
                *error = QCoreApplication::translate("Mixdown", "混音已中止");
                return false;
            }
        }
        return true;
    }
    return mix_opened(
        open, frames, target_rate, only, out_channels, sink, progress, error, chunk_samples);
}

struct PlacedMix::Impl {
    struct Source {
        QString path;
        int channels = 1;
        std::unique_ptr<SpoolReader> reader; // once the file is first read
        bool missing = false;                // not there when first read: adds nothing
        std::vector<PlacedRun> runs;
        std::size_t next_run = 0;
        std::int64_t counts_from = std::numeric_limits<std::int64_t>::max();
        std::int64_t samples = 0; // what the file held when runs were last added
        Resampling resampling;
        bool computer_sound = false;
        // A cleaned microphone: one cleaner per channel of its file. Any other source's frames
        // wait in `held` (its channels interleaved) until the microphones' are cleaned as far.
        std::vector<std::unique_ptr<MicCleaner>> cleaners;
        std::vector<double> held;
        std::size_t held_read = 0;
    };
    std::vector<Source> sources;
    // With a cleaned microphone: output frames placed so far (mixed() lags behind by what the
    // cleaners still need), and the buffers of one block.
    bool cleaning = false;
    std::int64_t placed = 0;
    // The last call was made: the cleaners went on past it with silence.
    bool ended = false;
    std::vector<double> native;
    std::vector<double> reference;
    // What the computer-sound sources' sum is scaled by to be their mean.
    double reference_share = 1.0;
    std::vector<double> channel;
    int channels = 1; // of the file
    int summed = 1;   // of the sums
    std::size_t chunk = MIX_CHUNK_SAMPLES;
    std::int64_t mixed = 0;
    std::vector<double> sums;
    std::vector<std::int16_t> out;
    // Each source's own track, where one is asked for (null where not); a sink that failed is
    // let go of and its error kept.
    std::vector<PcmSink*> track_sinks;
    std::vector<QString> track_errors;
    std::vector<double> own;

    // Adds output frames [k0, k0 + n) of the source, in into_channels, to `into`.
    bool read(Source& source, std::int64_t k0, std::int64_t n, double* into, int into_channels,
        QString* error);
    bool mix_cleaned(std::int64_t frames, PcmSink& sink, QString* error,
        const std::function<bool(std::int64_t mixed)>& progress, bool more_follows);
    bool write_cleaned(
        PcmSink& sink, QString* error, const std::function<bool(std::int64_t mixed)>& progress);
};

PlacedMix::PlacedMix(
    std::vector<Spool> spools, int out_channels, std::size_t chunk_samples, int rate)
    : m(std::make_unique<Impl>())
{
    for (const Spool& spool : spools) {
        Impl::Source source;
        source.path = spool.path;
        source.channels = spool_channels(spool.channels);
        m->sources.push_back(std::move(source));
    }
    m->channels = out_channels == 2 ? 2 : 1;
    m->summed = mix_channels_for(m->channels,
        std::any_of(m->sources.begin(), m->sources.end(),
            [](const Impl::Source& source) { return source.channels == 2; }));
    m->chunk = std::max<std::size_t>(chunk_samples, 2);
    int references = 0;
    for (const Spool& spool : spools)
        references = std::max(references, spool.computer_sounds);
    if (references == 0) {
        references = static_cast<int>(std::count_if(
            spools.begin(), spools.end(), [](const Spool& spool) { return spool.computer_sound; }));
    }
    m->reference_share = 1.0 / std::max(references, 1);
    for (std::size_t s = 0; s < spools.size(); ++s) {
        Impl::Source& source = m->sources[s];
        source.computer_sound = spools[s].computer_sound;
        // Taken as the recording decided it: which files hold anything must not matter, as a
        // save from the spool files sees fewer of them than a save made while recording.
        const bool echo = spools[s].echo_cancel && !source.computer_sound;
        const bool noise = spools[s].noise_suppress && !source.computer_sound;
        if (!echo && !noise)
            continue;
        for (int c = 0; c < source.channels; ++c)
            source.cleaners.push_back(std::make_unique<MicCleaner>(rate, echo, noise));
        m->cleaning = true;
    }
}

PlacedMix::~PlacedMix() = default;

bool PlacedMix::cleans() const { return m->cleaning; }

void PlacedMix::add(std::size_t track, const std::vector<PlacedRun>& runs)
{
    Impl::Source& source = m->sources.at(track);
    source.samples = std::max<std::int64_t>(
        source.samples, spool_frames(QFileInfo(source.path).size(), source.channels));
    // Runs already mixed are not needed any more.
    source.runs.erase(
        source.runs.begin(), source.runs.begin() + static_cast<std::ptrdiff_t>(source.next_run));
    source.next_run = 0;
    clip_runs(runs, source.samples, &source.runs);
    if (source.reader)
        source.reader->set_samples(source.samples);
}

void PlacedMix::count_from(std::size_t track, std::int64_t frame)
{
    Impl::Source& source = m->sources.at(track);
    source.counts_from = std::min(source.counts_from, frame);
}

std::int64_t PlacedMix::mixed() const { return m->mixed; }

void PlacedMix::set_track_sinks(std::vector<PcmSink*> sinks)
{
    sinks.resize(m->sources.size(), nullptr);
    m->track_sinks = std::move(sinks);
    m->track_errors.assign(m->sources.size(), QString());
}

QString PlacedMix::track_error(std::size_t track) const
{
    return track < m->track_errors.size() ? m->track_errors[track] : QString();
}

bool PlacedMix::Impl::read(Source& source, std::int64_t k0, std::int64_t n, double* into,
    int into_channels, QString* error)
{
    if (!source.missing && source.next_run < source.runs.size() && !source.reader) {
        if (!QFileInfo::exists(source.path)) {
            source.missing = true;
        } else {
            source.reader = std::make_unique<SpoolReader>(
                source.path, source.samples, chunk, source.channels);
            if (!source.reader->open(error))
                return false;
        }
    }
    return source.missing || source.next_run >= source.runs.size()
        || add_placed(*source.reader, source.resampling, source.runs, &source.next_run, k0, n, into,
            into_channels, error);
}

bool PlacedMix::mix_to(std::int64_t frames, Then then, PcmSink& sink, QString* error,
    const std::function<bool(std::int64_t mixed)>& progress)
{
    if (m->ended && frames > m->mixed) {
        *error = QCoreApplication::translate("Mixdown", "混音已经结束，不能再接着混");
        return false;
    }
    m->ended = then == Then::Ends;
    if (m->cleaning)
        return m->mix_cleaned(frames, sink, error, progress, then == Then::MoreFollows);
    const auto block = static_cast<std::int64_t>(m->chunk);
    m->sums.resize(m->chunk * static_cast<std::size_t>(m->summed));
    if (std::any_of(m->track_sinks.begin(), m->track_sinks.end(),
            [](const PcmSink* s) { return s != nullptr; }))
        m->own.resize(m->sums.size());
    m->out.resize(m->chunk * static_cast<std::size_t>(m->channels));
    while (m->mixed < frames) {
        const std::int64_t k0 = m->mixed;
        std::int64_t n = std::min(block, frames - k0);
        // The number of tracks in the average is the same throughout one block.
        std::size_t counted = 0;
        for (const Impl::Source& source : m->sources) {
            if (source.counts_from <= k0)
                ++counted;
            else if (source.counts_from < k0 + n)
                n = source.counts_from - k0;
        }
        double* sums = m->sums.data();
        const std::size_t values = static_cast<std::size_t>(n * m->summed);
        std::fill(sums, sums + values, 0.0);
        for (std::size_t s = 0; s < m->sources.size(); ++s) {
            Impl::Source& source = m->sources[s];
            PcmSink* const own_sink = s < m->track_sinks.size() ? m->track_sinks[s] : nullptr;
            // A source with a track of its own is added up apart first: each sum then gets the
            // very value it would have got directly, so the mix does not change by a bit.
            double* const into = own_sink ? m->own.data() : sums;
            if (own_sink)
                std::fill(into, into + values, 0.0);
            if (!m->read(source, k0, n, into, m->summed, error))
                return false;
            if (!own_sink)
                continue;
            for (std::size_t i = 0; i < values; ++i)
                sums[i] += into[i];
            // Undivided: the source at its own level.
            QString failed;
            if (!write_block(into, n, 1, m->summed, m->channels, m->out, *own_sink, &failed)) {
                m->track_errors[s] = failed;
                m->track_sinks[s] = nullptr;
            }
        }
        if (!write_block(sums, n, counted, m->summed, m->channels, m->out, sink, error))
            return false;
        m->mixed = k0 + n;
        if (progress && !progress(m->mixed))
            return false;
    }
    return true;
}

// Each block is placed first, source by source in the file's own channels: a cleaned
// microphone's frames go through its cleaners with the computer-sound sources' sum (in mono) as
// the reference, every other source's wait. Then every frame that all microphones have cleaned
// is mixed as mix_to mixes, in the same order of sources.
bool PlacedMix::Impl::mix_cleaned(std::int64_t frames, PcmSink& sink, QString* error,
    const std::function<bool(std::int64_t mixed)>& progress, bool more_follows)
{
    const auto block = static_cast<std::int64_t>(chunk);
    while (placed < frames) {
        const std::int64_t k0 = placed;
        const std::int64_t n = std::min(block, frames - k0);
        const auto count = static_cast<std::size_t>(n);
        reference.assign(count, 0.0);
        // First the references, then whoever needs them.
        for (int pass = 0; pass < 2; ++pass) {
            for (Source& source : sources) {
                if (source.computer_sound != (pass == 0))
                    continue;
                const auto values = count * static_cast<std::size_t>(source.channels);
                native.assign(values, 0.0);
                if (!read(source, k0, n, native.data(), source.channels, error))
                    return false;
                if (source.computer_sound) {
                    for (std::size_t i = 0; i < count; ++i)
                        reference[i] += reference_share
                            * (source.channels == 2 ? 0.5 * (native[2 * i] + native[2 * i + 1])
                                                    : native[i]);
                }
                if (source.cleaners.empty()) {
                    source.held.insert(source.held.end(), native.begin(), native.end());
                    continue;
                }
                channel.resize(count);
                for (int c = 0; c < source.channels; ++c) {
                    for (std::size_t i = 0; i < count; ++i)
                        channel[i] = native[i * static_cast<std::size_t>(source.channels)
                            + static_cast<std::size_t>(c)];
                    source.cleaners[static_cast<std::size_t>(c)]->push(
                        channel.data(), reference.data(), count);
                }
            }
        }
        placed = k0 + n;
        if (!write_cleaned(sink, error, progress))
            return false;
    }
    if (more_follows)
        return true;
    // The end: silence past it lets the cleaners give out their last frames.
    const std::vector<double> silence(chunk, 0.0);
    for (Source& source : sources) {
        for (const auto& cleaner : source.cleaners) {
            while (static_cast<std::int64_t>(cleaner->ready()) < placed - mixed)
                cleaner->push(silence.data(), silence.data(), silence.size());
        }
    }
    return write_cleaned(sink, error, progress);
}

bool PlacedMix::Impl::write_cleaned(
    PcmSink& sink, QString* error, const std::function<bool(std::int64_t mixed)>& progress)
{
    std::int64_t upto = placed;
    for (const Source& source : sources) {
        for (const auto& cleaner : source.cleaners)
            upto = std::min(upto, mixed + static_cast<std::int64_t>(cleaner->ready()));
    }
    const auto block = static_cast<std::int64_t>(chunk);
    sums.resize(chunk * static_cast<std::size_t>(summed));
    own.resize(sums.size());
    out.resize(chunk * static_cast<std::size_t>(channels));
    while (mixed < upto) {
        const std::int64_t k0 = mixed;
        std::int64_t n = std::min(block, upto - k0);
        std::size_t counted = 0;
        for (const Source& source : sources) {
            if (source.counts_from <= k0)
                ++counted;
            else if (source.counts_from < k0 + n)
                n = source.counts_from - k0;
        }
        const auto count = static_cast<std::size_t>(n);
        const std::size_t values = count * static_cast<std::size_t>(summed);
        std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(values), 0.0);
        for (std::size_t s = 0; s < sources.size(); ++s) {
            Source& source = sources[s];
            const auto width = static_cast<std::size_t>(source.channels);
            const double* from = nullptr;
            if (source.cleaners.empty()) {
                from = source.held.data() + source.held_read;
                source.held_read += count * width;
            } else {
                native.resize(count * width);
                channel.resize(count);
                for (std::size_t c = 0; c < width; ++c) {
                    source.cleaners[c]->take(channel.data(), count);
                    for (std::size_t i = 0; i < count; ++i)
                        native[i * width + c] = channel[i];
                }
                from = native.data();
            }
            PcmSink* const own_sink = s < track_sinks.size() ? track_sinks[s] : nullptr;
            if (own_sink) {
                std::fill(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(values), 0.0);
                add_frames(from, source.channels, n, own.data(), summed);
                for (std::size_t i = 0; i < values; ++i)
                    sums[i] += own[i];
                QString failed;
                if (!write_block(own.data(), n, 1, summed, channels, out, *own_sink, &failed)) {
                    track_errors[s] = failed;
                    track_sinks[s] = nullptr;
                }
            } else {
                add_frames(from, source.channels, n, sums.data(), summed);
            }
            if (source.cleaners.empty() && source.held_read * 2 >= source.held.size()) {
                source.held.erase(source.held.begin(),
                    source.held.begin() + static_cast<std::ptrdiff_t>(source.held_read));
                source.held_read = 0;
            }
        }
        if (!write_block(sums.data(), n, counted, summed, channels, out, sink, error))
            return false;
        mixed = k0 + n;
        if (progress && !progress(mixed))
            return false;
    }
    return true;
}
