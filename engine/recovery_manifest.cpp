#include "engine/recovery_manifest.h"

#include "core/file_io.h"
#include "engine/block_timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

#if defined(Q_OS_UNIX)
#include <QTemporaryFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#else
#include <QSaveFile>
#endif

#if defined(Q_OS_WIN)
// Defines NOMINMAX first, so that std::max and numeric_limits<>::max() stay usable.
#include <qt_windows.h>
#endif

const QString MANIFEST_PREFIX = QStringLiteral("rec_manifest_");

namespace {

const int MANIFEST_VERSION = 1;
// Far beyond any device's name; 256 devices at this length stay far below the reader's limit.
const int MAX_MANIFEST_NAME_CHARS = 256;
const int MIN_RATE = 8000;
const int MAX_RATE = 384000;

// Only the names the recorder itself gives its spool files: nothing outside the manifest's
// folder, nothing of anyone else's in it.
bool is_spool_file_name(const QString& name)
{
    // Earlier versions named them without the random part.
    static const QRegularExpression pattern(
        QStringLiteral("^rec_dev_[0-9]+_[0-9]+(_[A-Za-z0-9]{8})?\\.pcm$"));
    return pattern.match(name).hasMatch();
}

bool is_rate(int rate) { return rate >= MIN_RATE && rate <= MAX_RATE; }

QString write_failure(const QString& path, const QString& why)
{
    return QCoreApplication::translate("RecoveryManifest", "无法写入恢复信息 %1: %2")
        .arg(native_path(path), why);
}

} // namespace

QString manifest_file_name(qint64 start_ms, qint64 pid)
{
    // The random part keeps anyone else from planting something at the name beforehand (a
    // folder there would make every write of the manifest fail).
    const quint64 random = QRandomGenerator::system()->generate64() & 0xffffffffffffULL;
    return MANIFEST_PREFIX + QString::number(start_ms) + QLatin1Char('_') + QString::number(pid)
        + QLatin1Char('_') + QStringLiteral("%1").arg(random, 12, 16, QLatin1Char('0'))
        + QStringLiteral(".json");
}

bool write_recovery_manifest(const RecoveryManifest& m, QString* error)
{
    const QDir folder = QFileInfo(m.manifest_path).dir();
    QJsonArray devices;
    for (const RecordedTrack& t : m.tracks) {
        // The reader only looks beside the manifest, so a spool file elsewhere could never be
        // recovered.
        const QFileInfo spool(t.spool_path);
        if (spool.dir() != folder || !is_spool_file_name(spool.fileName())) {
            if (error)
                *error = write_failure(m.manifest_path,
                    QCoreApplication::translate(
                        "RecoveryManifest", "录音临时文件不在同一文件夹: %1")
                        .arg(native_path(t.spool_path)));
            return false;
        }
        // Bounded, so that the reader never refuses what the writer wrote: recovery needs the
        // spool file and its rate, the name only labels it.
        QJsonObject device { { QStringLiteral("index"), t.dev_idx },
            { QStringLiteral("name"), t.name.left(MAX_MANIFEST_NAME_CHARS) },
            { QStringLiteral("spool_file"), spool.fileName() }, { QStringLiteral("rate"), t.rate },
            { QStringLiteral("channels"), t.channels }, { QStringLiteral("volume"), t.volume },
            { QStringLiteral("lost"), t.lost },
            { QStringLiteral("computer_sound"), t.computer_sound } };
        // Always the spool file's own name with another ending, beside it.
        if (!t.timing_path.isEmpty())
            device.insert(QStringLiteral("timing_file"), QFileInfo(t.timing_path).fileName());
        devices.append(device);
    }
    QJsonArray pauses;
    for (const PauseWindow& p : m.timeline.pauses)
        pauses.append(QJsonArray { QString::number(p.start_ns), QString::number(p.end_ns) });
    QJsonObject root { { QStringLiteral("manifest_version"), MANIFEST_VERSION },
        { QStringLiteral("program_version"), m.program_version },
        { QStringLiteral("start_time"), m.start_time.toString(Qt::ISODateWithMs) },
        { QStringLiteral("format"), m.format }, { QStringLiteral("channels"), m.channels },
        { QStringLiteral("bit_rate"), m.bit_rate },
        { QStringLiteral("sample_rate"), m.sample_rate },
        { QStringLiteral("pid"), static_cast<double>(m.pid) },
        { QStringLiteral("boot_id"), m.boot_id },
        { QStringLiteral("process_start"), m.process_start },
        { QStringLiteral("separate_tracks"), m.separate_tracks },
        { QStringLiteral("echo_cancel"), m.echo_cancel },
        { QStringLiteral("noise_suppress"), m.noise_suppress },
        { QStringLiteral("devices"), devices } };
    // Steady-clock times in nanoseconds, as text: JSON numbers lose their last digits. They
    // mean something only beside the timing files of the same system start.
    if (m.timeline.valid())
        root.insert(QStringLiteral("timeline"),
            QJsonObject { { QStringLiteral("start_ns"), QString::number(m.timeline.start_ns) },
                { QStringLiteral("end_ns"), QString::number(m.timeline.end_ns) },
                { QStringLiteral("known_until_ns"), QString::number(m.timeline.known_until_ns) },
                { QStringLiteral("pauses"), pauses } });

    const QByteArray data = QJsonDocument(root).toJson(QJsonDocument::Indented);

#if defined(Q_OS_UNIX)
    // QSaveFile would write through a symbolic link planted at this predictable name in the
    // shared folder. A file created exclusively (mode 0600) beside it and renamed over the name
    // replaces whatever entry lies there instead.
    QTemporaryFile file(
        QFileInfo(m.manifest_path).dir().filePath(MANIFEST_PREFIX + QStringLiteral("XXXXXX.tmp")));
    if (!file.open()) {
        if (error)
            *error = write_failure(m.manifest_path, file.errorString());
        return false;
    }
    if (file.write(data) != data.size() || !file.flush()) {
        if (error)
            *error = write_failure(m.manifest_path, file.errorString());
        return false;
    }
    // The name must not point at a new file whose content is still on its way to the disk.
    if (::fsync(file.handle()) != 0
        || ::rename(QFile::encodeName(file.fileName()).constData(),
               QFile::encodeName(m.manifest_path).constData())
            != 0) {
        const int err = errno;
        if (error)
            *error = write_failure(m.manifest_path, system_error_text(err));
        return false;
    }
    file.setAutoRemove(false);
    return true;
#else
    // The temporary folder is the user's own here; QSaveFile renames a temporary file over the
    // target.
    QSaveFile file(m.manifest_path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = write_failure(m.manifest_path, file.errorString());
        return false;
    }
    file.write(data);
    if (!file.commit()) {
        if (error)
            *error = write_failure(m.manifest_path, file.errorString());
        return false;
    }
    return true;
#endif
}

std::optional<RecoveryManifest> read_recovery_manifest(const QString& path, QString* error)
{
    auto fail = [&](const QString& why) -> std::optional<RecoveryManifest> {
        if (error)
            *error = QCoreApplication::translate("RecoveryManifest", "无法读取恢复信息 %1: %2")
                         .arg(native_path(path), why);
        return std::nullopt;
    };
    QFile file(path);
#if defined(Q_OS_UNIX)
    // Never through a link, never blocking on a planted pipe; only this user's regular file.
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(system_error_text(errno));
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(QCoreApplication::translate("RecoveryManifest", "不是本用户的普通文件"));
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
#else
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
#endif
    // A manifest is a few hundred bytes; anything far larger is not one of ours.
    if (file.size() > 1024 * 1024)
        return fail(QCoreApplication::translate("RecoveryManifest", "文件过大"));
    QJsonParseError parse {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return fail(parse.error != QJsonParseError::NoError
                ? parse.errorString()
                : QCoreApplication::translate("RecoveryManifest", "格式错误"));
    const QJsonObject root = doc.object();

    RecoveryManifest m;
    m.manifest_path = path;
    const QDir folder = QFileInfo(path).dir();
    m.program_version = root.value(QStringLiteral("program_version")).toString();
    m.start_time = QDateTime::fromString(
        root.value(QStringLiteral("start_time")).toString(), Qt::ISODateWithMs);
    m.format = root.value(QStringLiteral("format")).toString();
    m.channels = root.value(QStringLiteral("channels")).toInt(0);
    m.bit_rate = root.value(QStringLiteral("bit_rate")).toInt(0);
    m.sample_rate = root.value(QStringLiteral("sample_rate")).toInt(0);
    const double pid = root.value(QStringLiteral("pid")).toDouble(-1);
    m.pid = pid >= 1 && pid <= double(std::numeric_limits<qint64>::max()) ? qint64(pid) : 0;
    m.boot_id = root.value(QStringLiteral("boot_id")).toString().left(64);
    m.process_start = root.value(QStringLiteral("process_start")).toString().left(32);
    // Written before the setting existed: the mix alone.
    m.separate_tracks = root.value(QStringLiteral("separate_tracks")).toBool(false);
    // Written before microphones were cleaned: saved as they were recorded.
    m.echo_cancel = root.value(QStringLiteral("echo_cancel")).toBool(false);
    m.noise_suppress = root.value(QStringLiteral("noise_suppress")).toBool(false);
    if (!m.start_time.isValid() || m.format.isEmpty() || (m.channels != 1 && m.channels != 2)
        || !is_rate(m.sample_rate) || m.pid <= 0)
        return fail(QCoreApplication::translate("RecoveryManifest", "缺少或无效的字段"));

    const QJsonObject timeline = root.value(QStringLiteral("timeline")).toObject();
    if (!timeline.isEmpty()) {
        bool ok_start = false;
        bool ok_end = false;
        m.timeline.start_ns
            = timeline.value(QStringLiteral("start_ns")).toString().toLongLong(&ok_start);
        m.timeline.end_ns = timeline.value(QStringLiteral("end_ns")).toString().toLongLong(&ok_end);
        if (!ok_start || !ok_end || m.timeline.start_ns == 0)
            return fail(QCoreApplication::translate("RecoveryManifest", "时间信息无效"));
        // Written since the recording's span is kept; without it (or unreadable) not known.
        bool ok_known = false;
        m.timeline.known_until_ns
            = timeline.value(QStringLiteral("known_until_ns")).toString().toLongLong(&ok_known);
        if (!ok_known || m.timeline.known_until_ns < m.timeline.start_ns)
            m.timeline.known_until_ns = 0;
        for (const QJsonValue& v : timeline.value(QStringLiteral("pauses")).toArray()) {
            const QJsonArray pair = v.toArray();
            PauseWindow p;
            bool ok_from = false;
            bool ok_to = false;
            p.start_ns = pair.at(0).toString().toLongLong(&ok_from);
            p.end_ns = pair.at(1).toString().toLongLong(&ok_to);
            if (!ok_from || !ok_to || pair.size() != 2)
                return fail(QCoreApplication::translate("RecoveryManifest", "时间信息无效"));
            m.timeline.pauses.push_back(p);
        }
        // A time line the capture cannot have made keeps what of it is sound: its start places
        // the timing files, and nothing else may stretch the recording.
        m.timeline = m.timeline.well_formed_part();
    }
    const QJsonArray devices = root.value(QStringLiteral("devices")).toArray();
    for (const QJsonValue& v : devices) {
        const QJsonObject d = v.toObject();
        RecordedTrack t;
        t.dev_idx = d.value(QStringLiteral("index")).toInt(-1);
        t.name = d.value(QStringLiteral("name")).toString();
        const QString spool_file = d.value(QStringLiteral("spool_file")).toString();
        t.rate = d.value(QStringLiteral("rate")).toInt(0);
        // A manifest written before spool files could hold two channels names none: mono.
        const QJsonValue channels = d.value(QStringLiteral("channels"));
        t.channels = channels.isUndefined() ? 1 : channels.toInt(0);
        t.volume = d.value(QStringLiteral("volume")).toInt(100);
        t.lost = d.value(QStringLiteral("lost")).toBool(false);
        t.computer_sound = d.value(QStringLiteral("computer_sound")).toBool(false);
        if (!is_spool_file_name(spool_file) || !is_rate(t.rate)
            || (t.channels != 1 && t.channels != 2))
            return fail(QCoreApplication::translate("RecoveryManifest", "设备信息无效"));
        t.spool_path = folder.filePath(spool_file);
        // Only ever the spool file's partner: no other name is read or deleted for it.
        const QString timing_file = d.value(QStringLiteral("timing_file")).toString();
        if (!timing_file.isEmpty()) {
            if (timing_file != QFileInfo(timing_path_for(t.spool_path)).fileName())
                return fail(QCoreApplication::translate("RecoveryManifest", "设备信息无效"));
            t.timing_path = timing_path_for(t.spool_path);
        }
        m.tracks.push_back(t);
    }
    if (m.tracks.empty())
        return fail(QCoreApplication::translate("RecoveryManifest", "没有设备"));
    return m;
}

QString current_boot_id()
{
#if defined(Q_OS_LINUX)
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (file.open(QIODevice::ReadOnly))
        return QString::fromLatin1(file.read(64)).trimmed();
#endif
    return QString();
}

QString process_start_time(qint64 pid)
{
#if defined(Q_OS_LINUX)
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray line = file.read(4096);
    // The name in parentheses may hold spaces and parentheses itself; the fields after the
    // last ")" start with the third.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return QString();
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 19 ? QString::fromLatin1(fields[19]) : QString();
#else
    Q_UNUSED(pid);
    return QString();
#endif
}

bool recording_process_alive(const RecoveryManifest& m)
{
    const qint64 pid = m.pid;
    if (pid <= 0)
        return false;
    // Process ids start over with the system: one from an earlier start names someone else.
    const QString boot_id = current_boot_id();
    if (!m.boot_id.isEmpty() && !boot_id.isEmpty() && m.boot_id != boot_id)
        return false;
#if defined(Q_OS_WIN)
    HANDLE process = OpenProcess(
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER;
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    // A process created after the recording started got the id after the recorder ended. The
    // second of slack covers the millisecond rounding of the stored start time.
    FILETIME created {}, exited {}, kernel {}, user {};
    if (alive && m.start_time.isValid()
        && GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        ULARGE_INTEGER t {};
        t.LowPart = created.dwLowDateTime;
        t.HighPart = created.dwHighDateTime;
        // FILETIME counts 100 ns steps since 1601-01-01 UTC.
        const ULONGLONG unix_epoch = 116444736000000000ULL;
        if (t.QuadPart > unix_epoch) {
            const qint64 created_ms = static_cast<qint64>((t.QuadPart - unix_epoch) / 10000);
            if (created_ms > m.start_time.toMSecsSinceEpoch() + 1000)
                alive = false;
        }
    }
    CloseHandle(process);
    return alive;
#elif defined(Q_OS_UNIX)
    if (pid > std::numeric_limits<pid_t>::max())
        return false;
    // EPERM means it exists but belongs to someone else.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    // The id may have been given to another process since the recorder ended.
    const QString started = process_start_time(pid);
    return m.process_start.isEmpty() || started.isEmpty() || started == m.process_start;
#else
    return true;
#endif
}

std::vector<FoundRecording> find_abandoned_recordings(const QString& folder, qint64 own_pid)
{
    std::vector<FoundRecording> found;
    // The program's own private folders in it, and the folder itself, where earlier versions
    // kept their files.
    QFileInfoList files;
    for (const QString& place : QStringList { folder } + private_temp_dirs(folder))
        files += QDir(place).entryInfoList(
            { MANIFEST_PREFIX + QStringLiteral("*.json") }, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& info : files) {
        FoundRecording rec;
        rec.path = info.absoluteFilePath();
        // Not ours, not even to report: anyone may put a file in the shared folder.
        if (recording_file_owner(rec.path) != FileOwner::own)
            continue;
        QString error;
        rec.manifest = read_recovery_manifest(rec.path, &error);
        if (!rec.manifest) {
            rec.problem = error;
            found.push_back(rec);
            continue;
        }
        // This process has recorded nothing yet, so the manifest is an earlier process's.
        if (rec.manifest->pid != own_pid && recording_process_alive(*rec.manifest))
            continue;
        QStringList missing;
        QStringList foreign;
        for (const RecordedTrack& t : rec.manifest->tracks) {
            const FileOwner owner = recording_file_owner(t.spool_path);
            if (owner == FileOwner::missing)
                missing.append(native_path(t.spool_path));
            else if (owner == FileOwner::foreign)
                foreign.append(native_path(t.spool_path));
        }
        QStringList problems;
        if (!missing.isEmpty()) {
            problems.append(QCoreApplication::translate(
                "RecoveryManifest", "录音临时文件缺失: %1（恢复信息 %2）")
                                .arg(missing.join(QStringLiteral(", ")), native_path(rec.path)));
        }
        if (!foreign.isEmpty()) {
            problems.append(QCoreApplication::translate(
                "RecoveryManifest", "录音临时文件不是本用户的普通文件: %1（恢复信息 %2）")
                                .arg(foreign.join(QStringLiteral(", ")), native_path(rec.path)));
        }
        rec.problem = problems.join(QLatin1Char('\n'));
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
    return delete_recording_files(m, error);
}
