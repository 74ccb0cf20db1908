#include "output/wav_writer.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <cerrno>

namespace {

void put_u16(QByteArray& b, std::uint32_t v)
{
    b.append(static_cast<char>(v & 0xff));
    b.append(static_cast<char>((v >> 8) & 0xff));
}

void put_u32(QByteArray& b, std::uint32_t v)
{
    put_u16(b, v & 0xffff);
    put_u16(b, v >> 16);
}

void put_u64(QByteArray& b, std::uint64_t v)
{
    put_u32(b, static_cast<std::uint32_t>(v & 0xffffffffULL));
    put_u32(b, static_cast<std::uint32_t>(v >> 32));
}

void put_fmt_chunk(QByteArray& b, int sample_rate, int channels)
{
    const auto ch = static_cast<std::uint32_t>(channels);
    const auto sr = static_cast<std::uint32_t>(sample_rate);
    b.append("fmt ", 4);
    put_u32(b, 16);
    put_u16(b, 1); // PCM
    put_u16(b, ch);
    put_u32(b, sr);
    put_u32(b, sr * ch * 2); // byte rate
    put_u16(b, ch * 2);      // block align
    put_u16(b, 16);          // bits per sample
}

QString write_failure(const QString& path, const QString& reason)
{
    return QCoreApplication::translate("WavWriter", "无法写入文件 %1: %2")
        .arg(QDir::toNativeSeparators(path), reason);
}

// Why a write to the file failed, in words: a full disk is named as such.
QString write_failure(const QString& path, const QFile& file)
{
    const QString reason = file.errorString();
    if (file.error() == QFileDevice::ResourceError)
        return QCoreApplication::translate("WavWriter", "保存文件夹空间不足，%1")
            .arg(write_failure(path, reason));
    return write_failure(path, reason);
}

// QFile returns a short count without an error when a full disk takes part of a write; only
// another write of the rest fails and says why. True once every byte is written.
bool write_fully(QFile& file, const char* data, qint64 size)
{
    while (size > 0) {
        const qint64 n = file.write(data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool open_new(QFile& file, const QString& path, QString* error)
{
    file.setFileName(path);
    // NewOnly creates exclusively, which also refuses a symbolic link at the name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = write_failure(path, file.errorString());
        return false;
    }
    return true;
}

bool open_private(QFile& file, const QString& path, QString* error)
{
    const int fd = open_private_file(path, PrivateFile::Replace);
    if (fd < 0) {
        *error = write_failure(path, system_error_text(errno));
        return false;
    }
    file.setFileName(path);
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        close_fd(fd);
        *error = write_failure(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

namespace {

QByteArray make_header(std::uint64_t data_bytes, int sample_rate, int channels, bool rf64)
{
    QByteArray b;
    if (!rf64) {
        b.reserve(44);
        b.append("RIFF", 4);
        put_u32(b, static_cast<std::uint32_t>(36 + data_bytes));
        b.append("WAVE", 4);
        put_fmt_chunk(b, sample_rate, channels);
        b.append("data", 4);
        put_u32(b, static_cast<std::uint32_t>(data_bytes));
        return b;
    }

    // RF64: the 32-bit sizes read 0xFFFFFFFF and the real ones sit in "ds64".
    b.reserve(80);
    b.append("RF64", 4);
    put_u32(b, 0xffffffffU);
    b.append("WAVE", 4);
    b.append("ds64", 4);
    put_u32(b, 28);
    put_u64(b, 72 + data_bytes);                                         // riffSize
    put_u64(b, data_bytes);                                              // dataSize
    put_u64(b, data_bytes / (2 * static_cast<std::uint64_t>(channels))); // sampleCount
    put_u32(b, 0);                                                       // tableLength
    put_fmt_chunk(b, sample_rate, channels);
    b.append("data", 4);
    put_u32(b, 0xffffffffU);
    return b;
}

} // namespace

QByteArray wav_header(
    std::uint64_t data_bytes, int sample_rate, int channels, std::uint64_t rf64_from)
{
    return make_header(data_bytes, sample_rate, channels, data_bytes >= rf64_from);
}

bool write_wav_file(const QString& path, const PcmBuffer& pcm, int sample_rate, int channels,
    WavCreate mode, QString* error, std::uint64_t rf64_from)
{
    WavFileSink sink(path, sample_rate, channels, rf64_from);
    if (!sink.create(error, mode) || !sink.begin(pcm.size(), error))
        return false;
    // In pieces, so that no single write has to take gigabytes at once.
    constexpr std::size_t PIECE = 16 * 1024 * 1024;
    for (std::size_t done = 0; done < pcm.size();) {
        const std::size_t n = std::min(PIECE, pcm.size() - done);
        if (!sink.write(pcm.data() + done, n, error)) {
            sink.finish(error);
            return false;
        }
        done += n;
    }
    return sink.finish(error);
}

WavFileSink::WavFileSink(QString path, int sample_rate, int channels, std::uint64_t rf64_from)
    : m_path(std::move(path))
    , m_rate(sample_rate)
    , m_channels(channels)
    , m_rf64_from(rf64_from)
{
}

WavFileSink::~WavFileSink() { stop_writer(); }

bool WavFileSink::create(QString* error, WavCreate mode)
{
    const bool opened = mode == WavCreate::NewFile ? open_new(m_file, m_path, error)
                                                   : open_private(m_file, m_path, error);
    // Held while the file is being made, so that a later start can tell a file left by a
    // crash from one still being written.
    if (opened)
        try_lock_fd(m_file.handle());
    return opened;
}

bool WavFileSink::adopt(int fd, QString* error)
{
    m_adopted = true;
    m_file.setFileName(m_path);
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        close_fd(fd);
        *error = write_failure(m_path, m_file.errorString());
        return false;
    }
    return true;
}

bool WavFileSink::begin(std::uint64_t total_bytes, QString* error)
{
    const QByteArray header = wav_header(total_bytes, m_rate, m_channels, m_rf64_from);
    m_rf64 = total_bytes >= m_rf64_from;
    m_header_bytes = static_cast<std::uint64_t>(header.size());
    if (!write_fully(m_file, header.constData(), header.size())) {
        *error = write_failure(m_path, m_file);
        return false;
    }
    // From here on a thread of its own writes, so that mixing and writing overlap.
    m_writer = std::thread([this] { writer_loop(); });
    return true;
}

void WavFileSink::writer_loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        if (m_queue.empty())
            return; // closing, and everything written
        std::vector<char> piece = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        const bool ok = m_failed.load()
            || write_fully(m_file, piece.data(), static_cast<qint64>(piece.size()));
        // Nothing may escape this thread: a text that cannot be built for lack of memory still
        // fails the sink, with a text that needs none.
        QString reason;
        try {
            if (!ok)
                reason = write_failure(m_path, m_file);
        } catch (...) {
        }
        lock.lock();
        if (!ok && !m_failed.load()) {
            try {
                m_error = reason;
            } catch (...) {
                m_error = QCoreApplication::translate("WavWriter", "写入失败，内存不足");
            }
            m_failed = true;
        }
        piece.clear();
        try {
            m_spare.push_back(std::move(piece));
        } catch (...) {
            // Only a buffer kept for reuse; the next piece allocates its own.
        }
        m_wake.notify_all();
    }
}

bool WavFileSink::write(const char* data, std::size_t bytes, QString* error)
{
    // A few pieces in flight are enough to keep both sides busy, and memory flat.
    constexpr std::size_t MAX_QUEUED = 4;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_failed.load() || m_queue.size() < MAX_QUEUED; });
    if (m_failed.load()) {
        *error = m_error;
        return false;
    }
    std::vector<char> piece;
    if (!m_spare.empty()) {
        piece = std::move(m_spare.back());
        m_spare.pop_back();
    }
    piece.assign(data, data + bytes);
    m_queue.push_back(std::move(piece));
    m_written += bytes;
    m_wake.notify_all();
    return true;
}

void WavFileSink::stop_writer()
{
    if (!m_writer.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_all();
    m_writer.join();
}

bool WavFileSink::finish(QString* error)
{
    stop_writer();
    if (m_failed.load()) {
        *error = m_error;
        m_file.close();
        return false;
    }
    // The header was made for the announced size; it is rewritten from what really went out,
    // in the same form (RIFF or RF64) so that the data does not move.
    const QByteArray header = make_header(m_written, m_rate, m_channels, m_rf64);

    bool ok = static_cast<std::uint64_t>(header.size()) == m_header_bytes && m_file.seek(0)
        && write_fully(m_file, header.constData(), header.size()) && m_file.flush();
    QString reason = ok ? QString() : write_failure(m_path, m_file);
    m_file.close();
    if (ok && m_file.error() != QFileDevice::NoError) {
        ok = false;
        reason = write_failure(m_path, m_file);
    }
    if (!ok)
        *error = reason;
    return ok;
}

void WavFileSink::discard()
{
    {
        // Whatever is still queued need not reach the file.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
    }
    stop_writer();
    m_file.close();
    if (!m_adopted)
        QFile::remove(m_path);
}
