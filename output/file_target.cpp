/*
 * Turns a stream of 16-bit samples into one file in a working folder, either as a WAV or by
 * feeding an FFmpeg child process. The factories only store settings. create() makes the file and
 * keeps its descriptor, begin() writes the header or starts the child, write() passes samples on
 * and counts them, and finish() checks the result against those counts. Both forms share m_fd,
 * which stays open after a successful finish(), and failures while finishing end in discard(),
 * which the destructor runs as well.
 */
#include "output/file_target.h"

#include "core/file_io.h"
#include "core/output_formats.h"
#include "output/working_folder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

ProcessResult probe_ffmpeg(const QString& ffmpeg, int probe_ms)
{
    return run_process(ffmpeg, { QStringLiteral("-version") }, probe_ms);
}

QStringList ffmpeg_arguments(
    const QString& format_key, int rate, int channels, int bitrate_kbps, const QString& out)
{
    // The input is headerless, so sample format, rate and channels must be given before "-i". "-y"
    // is needed because create() has already made the output file, and FFmpeg would otherwise ask
    // or refuse to overwrite it.
    QStringList args { QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("s16le"),
        QStringLiteral("-ar"), QString::number(rate), QStringLiteral("-ac"),
        QString::number(channels), QStringLiteral("-i"), QStringLiteral("pipe:0"),
        QStringLiteral("-codec:a") };
    // A key the table does not hold is refused before any encoding; MP3 stands in here.
    const OutputFormat* format = output_format_for_key(format_key);
    if (!format || format->codec.isEmpty())
        format = &output_formats().front();
    args << format->codec;
    if (format->takes_bit_rate)
        args << QStringLiteral("-b:a") << QStringLiteral("%1k").arg(bitrate_kbps);
    // Progress reports go to standard output, just before the output file.
    args << QStringLiteral("-progress") << QStringLiteral("pipe:1") << QStringLiteral("-f")
         << format->muxer << out;
    return args;
}

std::unique_ptr<FileTarget> FileTarget::wav(WorkingFolder& folder, int sample_rate, int channels,
    std::uint64_t rf64_from, const QString& name)
{
    // The constructor is private, so std::make_unique cannot reach it. Nothing touches the disk
    // until create().
    std::unique_ptr<FileTarget> t(new FileTarget);
    t->m_folder = &folder;
    t->m_name = QStringLiteral("%1.wav").arg(name);
    t->m_path = folder.file_path(t->m_name);
    t->m_extension = QStringLiteral("wav");
    t->m_rate = sample_rate;
    t->m_channels = channels;
    t->m_rf64_from = rf64_from;
    return t;
}

std::unique_ptr<FileTarget> FileTarget::encoder(WorkingFolder& folder, const QString& ffmpeg,
    const QString& format_key, int sample_rate, int channels, int bitrate_kbps, int start_ms,
    int stall_ms, const QString& name)
{
    std::unique_ptr<FileTarget> t(new FileTarget);
    t->m_folder = &folder;
    const OutputFormat* format = output_format_for_key(format_key);
    t->m_encoder = true;
    // An unknown key serves as its own extension here, while ffmpeg_arguments() falls back to the
    // first table entry for codec and container.
    t->m_extension = format ? format->extension : format_key;
    // FFmpeg writes into our own folder only; the result is moved to its name once proven.
    t->m_name = QStringLiteral("%1.%2").arg(name, t->m_extension);
    t->m_path = folder.file_path(t->m_name);
    t->m_rate = sample_rate;
    t->m_channels = channels;
    t->m_ffmpeg = ffmpeg;
    t->m_format_key = format_key;
    t->m_bitrate_kbps = bitrate_kbps;
    t->m_limits.start_ms = start_ms;
    t->m_limits.stall_ms = stall_ms;
    return t;
}

// A successful finish() leaves m_fd open, so a finished file still lying under m_name is removed
// here too. It has to be moved away before the target is destroyed.
FileTarget::~FileTarget() { discard(); }

double FileTarget::seconds(std::uint64_t bytes) const
{
    // Two bytes per sample and channel: 192000 bytes at 48000 Hz in stereo are 192000 / (2 * 2 *
    // 48000) = 1 second. The lower bound of 1 keeps a zero rate from dividing by zero.
    return static_cast<double>(bytes) / (2.0 * m_channels * std::max(m_rate, 1));
}

bool FileTarget::create(QString* error)
{
    if (m_fd >= 0)
        return true;
    m_fd = m_folder->create_file(m_name, error);
    if (m_fd < 0) {
        m_failed = true;
        return false;
    }
    if (m_encoder) {
#ifdef Q_OS_LINUX
        // FFmpeg opens the descriptor it inherits through its own /proc/self/fd: the inode we
        // made, whatever the folder's path leads to by then.
        const QString out = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
#else
        // The open working folder cannot be renamed or removed while it is held.
        const QString out = m_path;
#endif
        m_arguments = ffmpeg_arguments(m_format_key, m_rate, m_channels, m_bitrate_kbps, out);
        return true;
    }
    // The sink gets a duplicate descriptor, so m_fd remains usable for the size check in finish()
    // after the sink is done with its own.
    const int own = dup_fd(m_fd);
    m_wav = std::make_unique<WavFileSink>(m_path, m_rate, m_channels, m_rf64_from);
    if (own < 0 || !m_wav->adopt(own, error)) {
        if (own < 0)
            *error = QCoreApplication::translate("RecordingWriter", "无法创建文件 %1: %2")
                         .arg(native_path(m_path), system_error_text(errno));
        m_wav.reset();
        m_failed = true;
        return false;
    }
    return true;
}

bool FileTarget::begin(std::uint64_t total_bytes, QString* error)
{
    if (m_begun)
        return true;
    // Set before the work is done, so FFmpeg is not started and the header not written a second
    // time.
    m_begun = true;
    m_announced = total_bytes;
    if (!m_encoder) {
        m_wav_sized = total_bytes > 0;
        if (!m_wav || !m_wav->begin(total_bytes, error)) {
            m_failed = true;
            return false;
        }
        return true;
    }
    if (!create(error))
        return false;
    m_runner = std::make_unique<ProcessRunner>();
#ifdef Q_OS_LINUX
    // The child must inherit this descriptor under the same number, because the output argument
    // built by create() names it.
    m_runner->inherited_fd = m_fd;
#endif
    // Must be set before start(), so that no early progress line is lost. Capturing this is sound
    // because the target owns the runner.
    m_runner->on_line = [this](const QByteArray& line) {
        if (!line.startsWith("out_time_us=") && !line.startsWith("out_time_ms="))
            return;
        // Both are in microseconds.
        bool ok = false;
        // Both prefixes are 12 characters long. "out_time_us=2500000" gives 2.5 seconds; a value
        // that is not a number gives -1, which never passes the check below.
        const qint64 us = line.mid(12).toLongLong(&ok);
        const double at = ok ? static_cast<double>(us) / 1e6 : -1.0;
        // Progress only moves forward, so a repeated or lower time neither changes m_reached_s nor
        // calls on_encoded.
        if (at > m_reached_s) {
            m_reached_s = at;
            if (on_encoded)
                on_encoded();
        }
    };
    if (!m_runner->start(m_ffmpeg, m_arguments, ChildInput::Fed, m_limits, &m_start_result)) {
        m_failed = true;
        *error = QStringLiteral("FFmpeg: %1").arg(m_start_result.describe());
        return false;
    }
    return true;
}

bool FileTarget::write(const char* data, std::size_t bytes, QString* error)
{
    if (m_encoder) {
        if (!m_runner || !m_runner->write(data, static_cast<qint64>(bytes))) {
            m_failed = true;
            *error = QStringLiteral("FFmpeg stopped taking the samples");
            return false;
        }
        m_data_bytes += bytes;
        return true;
    }
    // Without its size announced the header is the plain one, which cannot describe more.
    if (!m_wav_sized && m_wav->data_bytes() + bytes >= m_rf64_from) {
        m_failed = true;
        *error = QStringLiteral("too long for a WAV file whose size was not known at its start");
        return false;
    }
    if (!m_wav->write(data, bytes, error)) {
        m_failed = true;
        return false;
    }
    m_data_bytes += bytes;
    return true;
}

bool FileTarget::finish(QString* error)
{
    if (!m_encoder) {
        if (!m_wav || !m_wav->finish(error)) {
            discard();
            return false;
        }
        // The size is read back through the descriptor rather than the path, so it is that of the
        // file create() made. A failed query becomes -1, which cannot match the expected size.
        FileIdentity id;
        if (!fd_identity(m_fd, &id, &m_size))
            m_size = -1;
        if (m_size != static_cast<qint64>(m_wav->header_bytes() + m_wav->data_bytes())) {
            *error = QCoreApplication::translate("RecordingWriter", "写入的WAV文件大小不符: %1")
                         .arg(native_path(m_path));
            discard();
            return false;
        }
        m_wav.reset();
        return true;
    }

    // Without a runner, m_start_result stands in for the outcome of the run. The runner's own
    // result must be taken before end_encoder() destroys it.
    const ProcessResult run = m_runner ? m_runner->finish() : m_start_result;
    end_encoder();
    FileIdentity id;
    if (m_fd < 0 || !fd_identity(m_fd, &id, &m_size))
        m_size = 0;
    const bool written = m_size > 0;
    // Taking the larger value catches a recording cut short: with 100 seconds announced and 60
    // written, FFmpeg reporting 60 is below the required 99 and fails.
    const double length = std::max(seconds_written(), seconds_announced());
    const bool complete = m_reached_s >= length * 0.99;
    if (run.succeeded() && written && complete)
        return true;

    // Whatever FFmpeg left is broken.
    if (!run.succeeded())
        *error = QCoreApplication::translate("RecordingWriter", "FFmpeg转码失败: %1")
                     .arg(run.describe());
    else if (!written)
        *error = QCoreApplication::translate("RecordingWriter", "FFmpeg未生成输出文件");
    else
        *error = QCoreApplication::translate(
            "RecordingWriter", "FFmpeg输出不完整 (只编码到 %1 秒，录音长 %2 秒)")
                     .arg(m_reached_s, 0, 'f', 1)
                     .arg(length, 0, 'f', 1);
    discard();
    return false;
}

bool FileTarget::end_encoder()
{
    // m_child_left is never cleared. finish() drops the runner here, and a later discard() finds
    // none to kill but still learns that the child may be writing.
    if (m_runner && !m_runner->kill()) {
        m_child_left = true;
        m_folder->keep_for_clean_up();
    }
    m_runner.reset();
    return !m_child_left;
}

void FileTarget::discard()
{
    // FFmpeg has ended before its file goes, or the file stays.
    if (!end_encoder())
        return;
    // The writer lets go of the file first: Windows deletes no file that is still open.
    if (m_wav)
        m_wav->discard();
    m_wav.reset();
    if (m_fd >= 0) {
        close_fd(m_fd);
        // Marks the file as gone, so a repeated discard(), such as the destructor's after a failed
        // finish(), removes nothing again.
        m_fd = -1;
        // Only what this target created, and through the folder it was made in.
        m_folder->folder().remove_file(m_name);
    }
}
