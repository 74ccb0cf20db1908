#include "output/recording_publisher.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QVector>

#include <cerrno>

namespace {

bool entry_exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

RecordingPublisher::RecordingPublisher(
    QString save_folder, QString stem, std::function<void()> on_proven)
    : m_folder(std::move(save_folder))
    , m_stem(std::move(stem))
    , m_on_proven(std::move(on_proven))
{
}

bool RecordingPublisher::publish(
    const QString& from, const QString& ext, qint64 size, QString* dest, QString* error) const
{
    // A free name can be taken between the look and the rename (another save in the same
    // second), so the next one is tried then. The rename never replaces what is at the name, nor
    // follows a link planted there: QFile::rename falls back to copying over a name taken after
    // its own look, which would lose the other recording.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *dest = free_recording_path(m_folder, m_stem, ext);
        if (rename_no_replace(from, *dest)) {
            const QFileInfo there(*dest);
            if (!there.isFile() || there.size() != size) {
                *error = QCoreApplication::translate("RecordingWriter", "文件大小不符: %1")
                             .arg(native_path(*dest));
                return false;
            }
            // The saved file has the size it must have; once it is on the disk itself, not only
            // in the system's cache, its sources may go. A file that cannot be flushed keeps them.
            if (m_on_proven && flush_to_disk(*dest))
                m_on_proven();
            return true;
        }
        const int err = errno;
        if (err != EEXIST && !entry_exists(*dest)) {
            *error = system_error_text(err);
            return false;
        }
    }
    *error = QCoreApplication::translate("RecordingWriter", "没有可用的文件名");
    return false;
}

QString free_recording_path(const QString& folder, const QString& stem, const QString& ext)
{
    const QDir dir(folder);
    QString path = dir.filePath(QStringLiteral("%1.%2").arg(stem, ext));
    for (int i = 2; entry_exists(path); ++i)
        path = dir.filePath(QStringLiteral("%1_%2.%3").arg(stem).arg(i).arg(ext));
    return path;
}

QString recording_stem(const QString& stamp) { return QStringLiteral("录音_%1").arg(stamp); }

QString track_stem(const QString& recording_stem, int n, const QString& source)
{
    return QStringLiteral("%1_%2_%3").arg(recording_stem).arg(n).arg(safe_name_part(source));
}

QString safe_name_part(const QString& name)
{
    constexpr int MOST = 40;
    // Counted in characters, not in UTF-16 units: a character outside the first plane is never
    // cut in two.
    QVector<uint> chars = name.toUcs4();
    if (chars.size() > MOST)
        chars.resize(MOST);
    const auto unsafe = [](uint c) {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)
            || (c < 0x80 && QStringLiteral("/\\:*?\"<>|").contains(QChar(c)));
    };
    for (uint& c : chars) {
        if (unsafe(c))
            c = '_';
    }
    // Windows drops trailing dots and spaces from a name, and leading ones hide a file here.
    for (int i = 0; i < chars.size() && (chars[i] == '.' || chars[i] == ' '); ++i)
        chars[i] = '_';
    for (int i = chars.size() - 1; i >= 0 && (chars[i] == '.' || chars[i] == ' '); --i)
        chars[i] = '_';
    const QString safe = QString::fromUcs4(chars.constData(), chars.size());
    return safe.isEmpty() ? QStringLiteral("_") : safe;
}
