#include "engine/capture_unit.h"

#include "core/clock.h"
#include "core/file_io.h"
#include "engine/recording.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>

#include <algorithm>
#include <cmath>

namespace {

QString spool_name(int dev_idx, qint64 wall_ms, const QString& part)
{
    return QStringLiteral("rec_dev_%1_%2_%3.pcm").arg(dev_idx).arg(wall_ms).arg(part);
}

// Eight letters and digits nobody can foresee.
QString random_part()
{
    static const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString part;
    for (int i = 0; i < 8; ++i)
        part += QLatin1Char(ALNUM[QRandomGenerator::system()->bounded(62)]);
    return part;
}

// Names are tried until one pair can be made; a folder whose every name is taken is full of
// someone's entries, and far fewer tries than this find a free pair otherwise.
constexpr int MOST_NAME_TRIES = 64;

} // namespace

std::mutex& CaptureUnit::stream_openings()
{
    static std::mutex openings;
    return openings;
}

CaptureUnit::CaptureUnit(int dev_idx_, int volume_percent)
    : dev_idx(dev_idx_)
    , start_volume(volume_percent)
{
    set_volume(volume_percent);
}

CaptureUnit::~CaptureUnit()
{
    // A stream that never stopped may still call back into its state.
    if (_abandoned)
        (void)_state.release();
}

void CaptureUnit::set_volume(int percent)
{
    _volume_percent.store(percent);
    _volume_factor.store(percent / 100.0, std::memory_order_relaxed);
}

double CaptureUnit::fixed_gain(const DeviceClass& cls)
{
    return cls.computer_sound ? LOOPBACK_GAIN : INPUT_GAIN;
}

MicLevelControl CaptureUnit::level_control(const DeviceClass& cls, int rate)
{
    return MicLevelControl(fixed_gain(cls), fixed_gain(cls) > 1.0, rate);
}

bool CaptureUnit::keeps_block(const BlockStamp& stamp, int rate, const Timeline& timeline)
{
    if (!stamp.timed() || !timeline.valid())
        return !stamp.has(BlockStamp::PAUSED) && !stamp.has(BlockStamp::STOPPED);
    const std::int64_t from = capture_start_ns(stamp, rate);
    return !timeline.outside(from, from + block_length_ns(stamp, rate), CUT_MARGIN_NS);
}

void CaptureUnit::CallbackState::publish_peaks(const float* input, unsigned long frames) noexcept
{
    double loudest = 0.0;
    const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(spool_ch);
    for (std::size_t i = 0; i < n; ++i) {
        const double magnitude = std::fabs(static_cast<double>(input[i]));
        if (std::isfinite(magnitude) && magnitude > loudest)
            loudest = magnitude;
    }
    const std::atomic<double>& volume_source = volume ? *volume : vol;
    const double level
        = level_control.settled_peak(loudest, volume_source.load(std::memory_order_relaxed));
    if (meter)
        meter->publish_loudest(static_cast<int>(level * 32767.0));
}

void CaptureUnit::CallbackState::process(
    const float* input, unsigned long frames, const AudioBlockTime& time) noexcept
{
    callbacks.fetch_add(1, std::memory_order_relaxed);
    if (!input || samples.empty() || ch < 1)
        return;
    if (peaks) {
        publish_peaks(input, frames);
        return;
    }
    // Only a recording's stream has a ring; a listening one measures and keeps nothing.
    const bool queued = ring && stamps;
    std::uint32_t block_flags = 0;
    if (paused && paused->load())
        block_flags |= BlockStamp::PAUSED;
    if (running && !running->load())
        block_flags |= BlockStamp::STOPPED;
    // A block without a time can only be judged as it arrives: dropped whole while paused or
    // stopping. One with a time goes on to the worker, which cuts at the exact moments.
    if (time.arrival_ns == 0 && block_flags != 0)
        return;
    if (time.input_overflow)
        block_flags |= BlockStamp::OVERFLOW;
    const bool host_time = time.adc_time != 0.0 || time.current_time != 0.0;
    const double block_latency = host_time ? time.current_time - time.adc_time : -1.0;
    const double frame_seconds = rate > 0 ? 1.0 / rate : 0.0;
    bool dropped_any = false;

    // Worked on copies, so the loop touches no memory but the block and the buffer. The volume
    // is read once, so a change never splits a block.
    const double alpha = hp_alpha;
    const std::atomic<double>& volume_source = volume ? *volume : vol;
    const double vol_factor = volume_source.load(std::memory_order_relaxed);
    MicLevelControl gain = level_control;
    double prev_in = hp_prev_in;
    double prev_out = hp_prev_out;
    int16_t* const out = samples.data();
    const std::size_t frame_width = static_cast<std::size_t>(ch);
    const bool stereo = spool_ch == 2 && ch >= 2;
    const std::size_t out_width = stereo ? 2 : 1;
    const std::size_t capacity = samples.size() / out_width;
    HighPass filters[2] = { stereo_filters[0], stereo_filters[1] };

    std::size_t remaining = frames;
    while (remaining > 0) {
        const std::size_t n = remaining < capacity ? remaining : capacity;
        int loudest = 0;
        // Truncates toward zero, so the most negative value written is -32767. The peak beside
        // the filter's chain of dependent steps comes for free.
        if (stereo) {
            for (std::size_t i = 0; i < n; ++i) {
                double l = 0.0;
                double r = 0.0;
                filtered_stereo(
                    input + i * frame_width, frame_width, weights, alpha, filters, l, r);
                gain.apply_pair(l, r, vol_factor);
                out[2 * i] = static_cast<int16_t>(static_cast<int>(l * 32767.0));
                out[2 * i + 1] = static_cast<int16_t>(static_cast<int>(r * 32767.0));
                loudest
                    = LevelMeter::louder(LevelMeter::louder(loudest, out[2 * i]), out[2 * i + 1]);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const double y
                    = filtered_mono(input + i * frame_width, frame_width, alpha, prev_in, prev_out);
                out[i]
                    = static_cast<int16_t>(static_cast<int>(gain.apply(y, vol_factor) * 32767.0));
                loudest = LevelMeter::louder(loudest, out[i]);
            }
        }
        hp_prev_in = prev_in;
        hp_prev_out = prev_out;
        stereo_filters[0] = filters[0];
        stereo_filters[1] = filters[1];
        level_control = gain;
        if (meter)
            meter->publish_loudest(loudest);

        if (queued) {
            BlockStamp stamp;
            stamp.device_frame = device_frames;
            stamp.arrival_ns = time.arrival_ns;
            // A later piece of a large block began that much later than the block.
            const double offset = static_cast<double>(frames - remaining) * frame_seconds;
            stamp.latency = host_time ? block_latency - offset : -1.0;
            stamp.frames = static_cast<std::uint32_t>(n);
            stamp.flags = block_flags;
            block_flags &= ~static_cast<std::uint32_t>(BlockStamp::OVERFLOW);
            // A full ring means the worker has fallen RING_SECONDS behind: the piece is lost and
            // counted, its stamp keeps its place in time, and the stream carries on. Without
            // room for the stamp the samples could not be paired with it, so they are dropped
            // too.
            const bool room = stamps->has_room();
            if (room && ring->push(out, n * out_width)) {
                stamp.flags |= BlockStamp::PUSHED;
            } else {
                stamp.flags |= BlockStamp::DROPPED;
                dropped_any = true;
                dropped_frames.fetch_add(n, std::memory_order_relaxed);
            }
            if (room)
                stamps->push(stamp);
            device_frames += n;
        }
        input += n * frame_width;
        remaining -= n;
    }
    if (dropped_any)
        dropped_blocks.fetch_add(1, std::memory_order_relaxed);
}

namespace {

void trampoline(
    const float* input, unsigned long frames, const AudioBlockTime& time, void* user_data)
{
    static_cast<CaptureUnit::CallbackState*>(user_data)->process(input, frames, time);
}

} // namespace

void CaptureUnit::classify(const QString& fallback_name)
{
    _cls = classify_device(dev_idx);
    _name = _cls.info ? _cls.info->name : fallback_name;
}

CaptureUnit::CallbackState* CaptureUnit::_make_state(int ch, int rate)
{
    // The state of a stream that would not stop stays where its callback may still find it.
    if (_abandoned)
        (void)_state.release();
    _abandoned = false;
    auto state = std::make_unique<CallbackState>();
    state->running = _request.running;
    state->paused = _request.paused;
    state->ch = ch;
    state->spool_ch = ch >= 2 ? 2 : 1;
    state->weights = stereo_weights(static_cast<std::size_t>(ch));
    state->volume = &_volume_factor;
    state->vol = _volume_factor.load();
    state->level_control = level_control(_cls, rate);
    // The audio thread must not allocate, so the conversion buffer and the ring are made here.
    const auto block = static_cast<std::size_t>(frames_per_buffer());
    const auto width = static_cast<std::size_t>(state->spool_ch);
    state->samples.resize(block * width);
    if (_request.running) {
        state->ring = std::make_unique<SampleRing>(
            std::max(static_cast<std::size_t>(std::max(rate, 1)) * RING_SECONDS, 4 * block)
            * width);
        // Room for the stamps of a full ring of blocks an eighth of the callback's size.
        state->stamps
            = std::make_unique<StampRing>(state->ring->capacity() / width * 8 / block + 64);
    }
    state->rate = rate;
    state->meter = &_meter;
    _state = std::move(state);
    return _state.get();
}

bool CaptureUnit::open(const OpenRequest& request)
{
    _request = request;
    _opened = nullptr;
    _rate = 0;
    _other_rates.clear();
    _open_error.clear();
    const std::optional<AudioDeviceInfo>& info = _cls.info;
    if (!info) {
        _open_error = request.gone_text;
        return false;
    }
    if (info->maxInputChannels <= 0) {
        _open_error = request.not_input_text;
        return false;
    }
    _ch = std::min(
        request.channels, info->maxInputChannels > MOST_CHANNELS ? 2 : info->maxInputChannels);
    // A device that will not open with all its channels is opened as a pair.
    const bool fewer = _ch > 2;
    if (!_cls.computer_sound) {
        // One rate only: a device that fails to open or start is left out.
        if (_open_stream(_ch, supported_sample_rate(dev_idx, _ch, request.sample_rate)) || !fewer)
            return _opened != nullptr;
        _ch = 2;
        return _open_stream(_ch, supported_sample_rate(dev_idx, _ch, request.sample_rate));
    }
    // A capture of the computer's sound runs at the rate of what it captures. The first
    // candidate that opens (and later starts) wins; one that fails leaves the next to try.
    _other_rates = { output_device_samplerate(dev_idx), 48000, 44100 };
    _open_next_rate();
    if (!_opened && fewer) {
        _ch = 2;
        _other_rates = { output_device_samplerate(dev_idx), 48000, 44100 };
        _open_next_rate();
    }
    if (!_opened && _open_error.isEmpty())
        _open_error = request.no_rate_text;
    return _opened != nullptr;
}

void CaptureUnit::_open_next_rate()
{
    AudioBackend& backend = audio_backend();
    while (!_other_rates.empty() && !_opened) {
        const int rate = _other_rates.front();
        _other_rates.erase(_other_rates.begin());
        if (backend.is_input_format_supported(dev_idx, _ch, rate))
            _open_stream(_ch, rate);
    }
}

bool CaptureUnit::_open_stream(int ch, int rate)
{
    CallbackState* state = _make_state(ch, rate);
    QString error;
    AudioBackend& backend = audio_backend();
    // A meter alone is fed the peaks where the backend can give them; a recording, and a device
    // without them, the samples.
    AudioStreamHandle stream = _request.running
        ? nullptr
        : backend.open_peak_stream(dev_idx, state->spool_ch, &trampoline, state, nullptr);
    state->peaks = stream != nullptr;
    if (!stream)
        stream = backend.open_input_stream(dev_idx, ch, rate,
            static_cast<unsigned long>(frames_per_buffer()), &trampoline, state, &error);
    if (!stream) {
        // Never called back: nothing can still reach it.
        _state.reset();
        _open_error = error;
        return false;
    }
    _open_error.clear();
    _opened = stream;
    _ch = ch;
    _rate = rate;
    return true;
}

bool CaptureUnit::start()
{
    AudioBackend& backend = audio_backend();
    while (_opened) {
        QString error;
        AudioStreamHandle stream = _opened;
        _opened = nullptr;
        if (backend.start_stream(stream, &error)) {
            _stream = stream;
            return true;
        }
        backend.close_stream(stream);
        _state.reset();
        _rate = 0;
        _open_error = error;
        // Late, and alone: any others already run, so this one joins them as soon as it can.
        _open_next_rate();
    }
    return false;
}

void CaptureUnit::close_unstarted()
{
    if (!_opened)
        return;
    audio_backend().close_stream(_opened);
    _opened = nullptr;
}

void CaptureUnit::finish_stream(bool stopped)
{
    if (!_stream)
        return;
    if (stopped)
        audio_backend().close_stream(_stream);
    else
        _abandoned = true;
    _stream = nullptr;
}

bool CaptureUnit::create_files(const QString& folder, qint64 wall_ms, QString* error,
    const std::function<QString()>& name_part)
{
    _spool_frames = 0;
    _captured_until_ns = 0;
    _gone_ns = 0;
    _files_closed = false;
    _timing.reset();
    _timing_refused = false;
    QString timing_error;
    for (int attempt = 0; attempt < MOST_NAME_TRIES; ++attempt) {
        const QString path = QDir(folder).filePath(
            spool_name(dev_idx, wall_ms, name_part ? name_part() : random_part()));
        std::unique_ptr<SpoolFile> file = SpoolFile::create(path, error);
        if (!file) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        std::unique_ptr<SpoolFile> timing = SpoolFile::create(timing_path_for(path), &timing_error);
        if (!timing && errno == EEXIST && attempt + 1 < MOST_NAME_TRIES) {
            // The timing file lies at the spool file's name alone: both go to another name.
            file.reset();
            remove_recording_file(path, nullptr);
            continue;
        }
        // Named only now: whatever lies at a name we failed to create is not ours to mix.
        _spool = std::move(file);
        _spool_path = path;
        unsigned char header[TIMING_HEADER_BYTES];
        encode_timing_header(header);
        if (!timing || !timing->append_bytes(header, sizeof header)) {
            // The recording goes on; its blocks are then placed by their order alone.
            qWarning("%s", qUtf8Printable(timing_error));
            _timing_refused = true;
            if (timing) {
                timing.reset();
                remove_recording_file(timing_path_for(path), nullptr);
            }
            return true;
        }
        _timing = std::move(timing);
        return true;
    }
    if (error)
        *error = QCoreApplication::translate(
            "CaptureUnit", "无法创建录音临时文件: %1 中的名称均已被占用")
                     .arg(native_path(folder));
    return false;
}

bool CaptureUnit::files_removed() const
{
    return _spool && !_files_closed && (_spool->unlinked() || (_timing && _timing->unlinked()));
}

bool CaptureUnit::replace_files(QString* error)
{
    QString path = _spool_path;
    const bool spool_gone = _spool->unlinked();
    if (spool_gone) {
        const QDir folder = QFileInfo(_spool_path).dir();
        auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
        do {
            path = folder.filePath(spool_name(dev_idx, ms++, random_part()));
        } while (path == _spool_path);
    }
    bool moved = !spool_gone || _spool->move_to(path, error);
    // The timing file always lies at the spool file's name: made again there when it was
    // deleted, and moved along with a spool file that was.
    if (moved && _timing && (spool_gone || _timing->unlinked())) {
        const QString old_timing = timing_path_for(_spool_path);
        moved = _timing->move_to(timing_path_for(path), error);
        if (moved && spool_gone && !_timing->unlinked())
            remove_recording_file(old_timing, nullptr);
    }
    if (!moved)
        return false;
    _spool_path = path;
    return true;
}

const SpoolFile* CaptureUnit::drain(const Timeline& timeline, bool cut)
{
    CallbackState* state = _state.get();
    SpoolFile* file = _spool.get();
    if (!state || !state->ring || !file || _files_closed)
        return nullptr;
    BlockStamp stamp;
    while (state->stamps->pop(&stamp)) {
        if (stamp.timed())
            _captured_until_ns = std::max(_captured_until_ns,
                capture_start_ns(stamp, state->rate) + block_length_ns(stamp, state->rate));
        if (stamp.has(BlockStamp::PUSHED)) {
            // Nothing more can be kept once one file is cut: the mix ends at the shortest
            // track anyway. The samples still leave the ring, which keeps the pairing and the
            // drop counts honest.
            const bool keep = !cut && keeps_block(stamp, state->rate, timeline)
                && !(_gone_ns != 0
                    && (!stamp.timed() || capture_start_ns(stamp, state->rate) >= _gone_ns));
            // A failed append leaves its error on the file; the samples still leave the ring.
            state->ring->drain(
                [file, keep](const int16_t* p, std::size_t n) {
                    if (keep)
                        file->append(p, n);
                    return true;
                },
                static_cast<std::size_t>(stamp.frames) * static_cast<std::size_t>(state->spool_ch));
            if (keep && file->error_number() == 0) {
                stamp.spool_frame = _spool_frames;
                stamp.flags |= BlockStamp::WRITTEN;
                _spool_frames += stamp.frames;
            }
        }
        if (_timing && !cut) {
            unsigned char bytes[STAMP_BYTES];
            encode_stamp(stamp, bytes);
            _timing->append_bytes(bytes, sizeof bytes);
        }
    }
    if (cut)
        return nullptr;
    if (file->error_number() == 0)
        file->flush();
    // A failed write cuts its samples off the spool file again, though their records were
    // marked written: those must not reach the timing file, which would then say more than the
    // spool file holds.
    if (_timing && file->error_number() != 0 && _timing->error_number() == 0)
        _timing->discard();
    if (_timing && _timing->error_number() == 0)
        _timing->flush();
    if (file->error_number() != 0)
        return file;
    if (_timing && _timing->error_number() != 0)
        return _timing.get();
    return nullptr;
}

void CaptureUnit::mark_gone(std::int64_t at_ns)
{
    _gone_ns = at_ns;
    BlockStamp cut;
    cut.arrival_ns = at_ns;
    cut.flags = BlockStamp::GONE;
    if (_timing) {
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(cut, bytes);
        _timing->append_bytes(bytes, sizeof bytes);
    }
}

CaptureUnit::CloseOutcome CaptureUnit::close_files()
{
    CloseOutcome outcome;
    if (!_spool || _files_closed)
        return outcome;
    _files_closed = true;
    const bool failed_before = _spool->error_number() != 0;
    outcome.flushed = failed_before || _spool->flush();
    const bool closed = _spool->close();
    // Its times only place the samples; a timing file that could not be completed costs their
    // exact place, not the recording.
    if (_timing)
        _timing->close();
    outcome.closed = failed_before || closed;
    if (!outcome.closed)
        outcome.error = _spool->error_string();
    return outcome;
}
