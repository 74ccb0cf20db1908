#include "engine/recovery_manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <limits>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#endif

const QString MANIFEST_PREFIX = QStringLiteral("rec_manifest_");

namespace {

const int MANIFEST_VERSION = 1;

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// A spool name from the file must stay inside the manifest's folder.
bool is_plain_file_name(const QString& name)
{
    // A colon would name a drive on Windows.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QLatin1Char(':')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

} // namespace

QString RecoveryManifest::spool_path(const RecoveryTrack& track) const
{
    return QFileInfo(path).dir().filePath(track.spool_file);
}

double RecoveryManifest::duration_seconds() const
{
    double shortest = -1.0;
    for (const RecoveryTrack& t : tracks) {
        const qint64 samples = QFileInfo(spool_path(t)).size() / 2;
        if (samples <= 0 || t.rate <= 0)
            continue;
        const double seconds = static_cast<double>(samples) / t.rate;
        if (shortest < 0 || seconds < shortest)
            shortest = seconds;
    }
    return std::max(shortest, 0.0);
}

QString manifest_file_name(qint64 start_ms, qint64 pid)
{
    return MANIFEST_PREFIX + QString::number(start_ms) + QLatin1Char('_') + QString::number(pid)
        + QStringLiteral(".json");
}

bool write_recovery_manifest(const RecoveryManifest& m, QString* error)
{
    QJsonArray devices;
    for (const RecoveryTrack& t : m.tracks) {
        devices.append(QJsonObject { { QStringLiteral("index"), t.dev_idx },
            { QStringLiteral("name"), t.name }, { QStringLiteral("spool_file"), t.spool_file },
            { QStringLiteral("rate"), t.rate }, { QStringLiteral("volume"), t.volume } });
    }
    const QJsonObject root { { QStringLiteral("manifest_version"), MANIFEST_VERSION },
        { QStringLiteral("program_version"), m.program_version },
        { QStringLiteral("start_time"), m.start_time.toString(Qt::ISODateWithMs) },
        { QStringLiteral("format"), m.format }, { QStringLiteral("channels"), m.channels },
        { QStringLiteral("bit_rate"), m.bit_rate },
        { QStringLiteral("sample_rate"), m.sample_rate },
        { QStringLiteral("pid"), static_cast<double>(m.pid) },
        { QStringLiteral("devices"), devices } };

    // QSaveFile writes a temporary file in the same folder and renames it over the target.
    QSaveFile file(m.path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error
                = QStringLiteral("无法写入恢复信息 %1: %2").arg(native(m.path), file.errorString());
        return false;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        if (error)
            *error
                = QStringLiteral("无法写入恢复信息 %1: %2").arg(native(m.path), file.errorString());
        return false;
    }
    return true;
}

std::optional<RecoveryManifest> read_recovery_manifest(const QString& path, QString* error)
{
    auto fail = [&](const QString& why) -> std::optional<RecoveryManifest> {
        if (error)
            *error = QStringLiteral("无法读取恢复信息 %1: %2").arg(native(path), why);
        return std::nullopt;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // A manifest is a few hundred bytes; anything far larger is not one of ours.
    if (file.size() > 1024 * 1024)
        return fail(QStringLiteral("文件过大"));
    QJsonParseError parse {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return fail(parse.error != QJsonParseError::NoError ? parse.errorString()
                                                            : QStringLiteral("格式错误"));
    const QJsonObject root = doc.object();

    RecoveryManifest m;
    m.path = path;
    m.program_version = root.value(QStringLiteral("program_version")).toString();
    m.start_time = QDateTime::fromString(
        root.value(QStringLiteral("start_time")).toString(), Qt::ISODateWithMs);
    m.format = root.value(QStringLiteral("format")).toString();
    m.channels = root.value(QStringLiteral("channels")).toInt(0);
    m.bit_rate = root.value(QStringLiteral("bit_rate")).toInt(0);
    m.sample_rate = root.value(QStringLiteral("sample_rate")).toInt(0);
    const double pid = root.value(QStringLiteral("pid")).toDouble(-1);
    m.pid = pid >= 1 && pid <= double(std::numeric_limits<qint64>::max()) ? qint64(pid) : 0;
    if (!m.start_time.isValid() || m.format.isEmpty() || (m.channels != 1 && m.channels != 2)
        || m.sample_rate <= 0 || m.pid <= 0)
        return fail(QStringLiteral("缺少或无效的字段"));

    const QJsonArray devices = root.value(QStringLiteral("devices")).toArray();
    for (const QJsonValue& v : devices) {
        const QJsonObject d = v.toObject();
        RecoveryTrack t;
        t.dev_idx = d.value(QStringLiteral("index")).toInt(-1);
        t.name = d.value(QStringLiteral("name")).toString();
        t.spool_file = d.value(QStringLiteral("spool_file")).toString();
        t.rate = d.value(QStringLiteral("rate")).toInt(0);
        t.volume = d.value(QStringLiteral("volume")).toInt(100);
        if (!is_plain_file_name(t.spool_file) || t.rate <= 0)
            return fail(QStringLiteral("设备信息无效"));
        m.tracks.push_back(t);
    }
    if (m.tracks.empty())
        return fail(QStringLiteral("没有设备"));
    return m;
}

bool recording_process_alive(qint64 pid)
{
    if (pid <= 0)
        return false;
#if defined(Q_OS_WIN)
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER;
    const DWORD state = WaitForSingleObject(process, 0);
    CloseHandle(process);
    return state == WAIT_TIMEOUT;
#elif defined(Q_OS_UNIX)
    if (pid > std::numeric_limits<pid_t>::max())
        return false;
    // EPERM means it exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#else
    return true;
#endif
}

std::vector<FoundRecording> find_abandoned_recordings(const QString& folder)
{
    std::vector<FoundRecording> found;
    const QDir dir(folder);
    const QFileInfoList files = dir.entryInfoList(
        { MANIFEST_PREFIX + QStringLiteral("*.json") }, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& info : files) {
        FoundRecording rec;
        rec.path = info.absoluteFilePath();
        QString error;
        rec.manifest = read_recovery_manifest(rec.path, &error);
        if (!rec.manifest) {
            rec.problem = error;
            found.push_back(rec);
            continue;
        }
        if (recording_process_alive(rec.manifest->pid))
            continue;
        QStringList missing;
        for (const RecoveryTrack& t : rec.manifest->tracks) {
            if (!QFileInfo(rec.manifest->spool_path(t)).isFile())
                missing.append(native(rec.manifest->spool_path(t)));
        }
        if (!missing.isEmpty()) {
            rec.problem = QStringLiteral("录音临时文件缺失: %1（恢复信息 %2）")
                              .arg(missing.join(QStringLiteral(", ")), native(rec.path));
        }
        found.push_back(rec);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        const QDateTime ta = a.manifest ? a.manifest->start_time : QDateTime();
        const QDateTime tb = b.manifest ? b.manifest->start_time : QDateTime();
        return ta.isValid() && tb.isValid() ? ta < tb : false;
    });
    return found;
}

bool delete_recording(const RecoveryManifest& m, QString* error)
{
    QStringList kept;
    for (const RecoveryTrack& t : m.tracks) {
        const QString p = m.spool_path(t);
        if (QFileInfo::exists(p) && !QFile::remove(p))
            kept.append(native(p));
    }
    // The manifest goes last: while a spool file stays, it still describes it.
    if (kept.isEmpty() && QFileInfo::exists(m.path) && !QFile::remove(m.path))
        kept.append(native(m.path));
    if (!kept.isEmpty() && error)
        *error = QStringLiteral("无法删除: %1").arg(kept.join(QStringLiteral(", ")));
    return kept.isEmpty();
}
