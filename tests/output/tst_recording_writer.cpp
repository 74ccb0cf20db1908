#include "core/clock.h"
#include "core/file_io.h"
#include "core/program_locations.h"
#include "output/recording_publisher.h"
#include "output/recording_writer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/pcm_bytes.h"
#include "tests/support/private_temp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>

#include <atomic>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif
#ifndef Q_OS_WIN
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Lets the data tables hold an outcome kind: addColumn and QFETCH pass values through QVariant,
// which needs the type to be known to Qt's meta-type system.
Q_DECLARE_METATYPE(SaveOutcome::Kind)

namespace {

// Must agree with the time in m_clock, 2024-03-07 09:15:02: the expected file names are built from
// this text, the real ones from the clock. Change both together.
const QString STAMP = QStringLiteral("20240307_091502");

// What the fake FFmpeg does when probed and when asked to transcode (fake_ffmpeg.h).
const QStringList PROBE_OK { QStringLiteral("exit 0") };
// An FFmpeg that answers its probe with an error has still answered. The ogg row of the format
// test expects it to be used for encoding all the same.
const QStringList PROBE_FAILS { QStringLiteral("exit 1") };
// Serves as a probe and as a transcode step. The 30 s lie far beyond the limits the tests set for
// them, 300 ms and 1000 ms, so that a run which waits for the child to end by itself shows up as a
// time-out.
const QStringList HANG { QStringLiteral("sleep 30") };
// Reports progress up to the end of the one-second recording, as FFmpeg's "-progress" does.
const QString REPORT_ALL = QStringLiteral("print out_time_us=1000000\\nprogress=end\\n");
// Takes every sample it is fed, as FFmpeg does, and makes a file of its own.
const QStringList ENCODE { QStringLiteral("read-stdin"), QStringLiteral("write-output encoded"),
    REPORT_ALL, QStringLiteral("exit 0") };
// Writes the samples it is fed as its output, so that the data of concurrent saves can be told
// apart.
const QStringList COPY { QStringLiteral("sleep 0.3"), QStringLiteral("copy-stdin-to-output"),
    REPORT_ALL, QStringLiteral("exit 0") };

// The mode a file gets from the process umask, as any file the user saves.
QString umask_mode()
{
#ifdef Q_OS_WIN
    // Both mode helpers give an empty string here, so comparing one with the other holds on
    // Windows without a special case in the tests.
    return {};
#else
    // The umask can be read only by setting it, hence the second call that puts it back at once.
    // It belongs to the whole process: a file made by another thread between the two calls would
    // get too wide a mode, so call this while no save is running.
    const mode_t m = ::umask(0);
    ::umask(m);
    // Files start from 0666 and lose the bits in the umask: 022 leaves 0644, given as the text
    // "644" so that a failed comparison prints a mode that can be read.
    return QString::number(0666 & ~m, 8);
#endif
}

QString file_mode(const QString& path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return {};
#else
    struct stat st { };
    // stat follows links, so for a link this is the mode of its target. A failure becomes a word
    // that can't equal an octal number, and a comparison with umask_mode() then fails with a
    // telling message.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString::number(st.st_mode & 0777, 8);
#endif
}

// A file that can't be opened reads like an empty one. Compare the result with bytes known not to
// be empty, or check separately that the file exists.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pcm_second()
{
    // 96000 bytes are 48000 samples of 16 bits: one second in mono at 48000 Hz. Sent as stereo,
    // the same bytes make 24000 frames, half a second.
    QByteArray b(96000, '\0');
    // Neighbouring bytes differ, so lost, swapped or shifted data shows in a comparison, which
    // silence would hide. The cast keeps the low eight bits: byte 9 is 279, stored as 23.
    for (int i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>(i * 31);
    return b;
}

} // namespace

class TestRecordingWriter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void wav_is_written_directly_data();
    void wav_is_written_directly();
    void falls_back_to_wav_without_ffmpeg_data();
    void falls_back_to_wav_without_ffmpeg();
    void transcodes_with_the_format_arguments_data();
    void transcodes_with_the_format_arguments();
    void failed_transcoding_keeps_the_recording_data();
    void failed_transcoding_keeps_the_recording();
    void save_folder_is_created_with_parents();
    void blocked_save_folder_writes_nothing();
    void saves_in_one_second_get_new_names_data();
    void saves_in_one_second_get_new_names();
    void planted_link_at_the_hidden_wav_is_not_followed();
    void spooled_save_removes_spool_files_once_proven_data();
    void spooled_save_removes_spool_files_once_proven();
    void ffmpeg_is_killed_only_when_it_goes_silent_data();
    void ffmpeg_is_killed_only_when_it_goes_silent();
    void two_saves_at_once_keep_both_data();
    void two_saves_at_once_keep_both();
    void unwritable_save_folder_keeps_spool_files_data();
    void unwritable_save_folder_keeps_spool_files();
    void full_save_disk_is_named_as_such();
    void link_at_the_recording_name_is_not_written_through();
    void stale_working_folders_removed_and_nothing_else_data();
    void stale_working_folders_removed_and_nothing_else();
    void shared_save_folder_keeps_the_work_private_data();
    void shared_save_folder_keeps_the_work_private();
    void swapped_working_folder_leads_the_save_nowhere_data();
    void swapped_working_folder_leads_the_save_nowhere();
    void working_folder_goes_without_following_links();
    void vanished_spool_files_are_said_not_taken_for_silence();
    void exception_during_save_keeps_spool_files();
    void real_ffmpeg_encodes_every_format_data();
    void real_ffmpeg_encodes_every_format();
    void separate_tracks_beside_the_recording_data();
    void separate_tracks_beside_the_recording();
    void track_names_are_safe_data();
    void track_names_are_safe();
    void a_track_on_a_full_disk_keeps_the_spool_files();
    void a_track_whose_spool_file_is_gone_is_no_silence();

private:
    // A fake FFmpeg: `probe` runs for "-version"; otherwise the arguments are logged one per
    // line, the mode of its output's folder is written beside the log, and `transcode` runs.
    // Empty when it could not be made.
    QString fake_ffmpeg(
        const QStringList& probe, const QStringList& transcode, bool runnable = true);
    SaveRequest request(const QString& key, int channels = 1) const;
    QString saved(const QString& name) const { return QDir(m_save).filePath(name); }
    // The finished recording's name with a dot in front and .part behind. The link test plants its
    // obstacle here, and the pattern in part_files() matches it.
    QString part_wav() const { return saved(QStringLiteral(".录音_%1.wav.part").arg(STAMP)); }
    // Hidden WAV files left in the save folder.
    QStringList part_files() const
    {
        // Hidden is needed because names that start with a dot are hidden on POSIX systems. System
        // adds links whose target is gone, so a dangling link counts as a leftover too.
        return QDir(m_save).entryList(
            { QStringLiteral("*.part") }, QDir::Files | QDir::Hidden | QDir::System);
    }
    // Spool files of `seconds` at 48000 Hz for two devices, the second at 44100 Hz.
    SpoolSaveRequest spooled(const QString& key, const QString& tag = QStringLiteral("a"));
    QStringList save_folder_entries() const
    {
        // Without the Hidden flag, dot files are left out on POSIX systems, and folders are left
        // out everywhere. Tests that must rule out a leftover hidden WAV check part_files() as
        // well.
        return QDir(m_save).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    }

    std::unique_ptr<QTemporaryDir> m_root;
    QString m_temp;
    QString m_save;
    QString m_log;
    std::optional<ScopedTempDir> m_temp_guard;
    std::optional<ScopedStateDir> m_state_guard;
    std::optional<ScopedFfmpeg> m_ffmpeg_guard;
    // Declared before its guard, which was handed a pointer to it. The guard is destroyed first
    // and so doesn't outlive the clock.
    FakeClock m_clock { QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2)) };
    std::optional<ScopedClock> m_clock_guard;
};

// Once is enough, since nothing here moves the clock. The guard stays in place for the whole run,
// also while init() and cleanup() change the other two.
void TestRecordingWriter::initTestCase() { m_clock_guard.emplace(&m_clock); }

void TestRecordingWriter::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_temp = m_root->filePath(QStringLiteral("tmp"));
    m_save = m_root->filePath(QStringLiteral("save"));
    m_log = m_root->filePath(QStringLiteral("ffmpeg_args.txt"));
    QVERIFY(QDir().mkpath(m_temp));
    // Made as any save folder of the user's: open to nobody else's writes whatever the umask,
    // or the tests meant for a private folder would be taking the shared-folder path.
    QVERIFY(QDir().mkpath(m_save));
    QVERIFY(QFile::setPermissions(m_save,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther));
    m_temp_guard.emplace(m_temp);
    m_state_guard.emplace(m_root->filePath(QStringLiteral("state")));
    m_ffmpeg_guard.emplace(m_root->filePath(QStringLiteral("bin/ffmpeg"))); // missing unless made
}

void TestRecordingWriter::cleanup()
{
    m_ffmpeg_guard.reset();
    m_state_guard.reset();
    m_temp_guard.reset();
    m_root.reset();
}

// Builds one script for both ways the writer calls FFmpeg: lines that start with "probe" and lines
// that start with "run". For the probe {"exit 0"} the first line becomes "probe exit 0".
QString TestRecordingWriter::fake_ffmpeg(
    const QStringList& probe, const QStringList& transcode, bool runnable)
{
    QStringList script;
    for (const QString& command : probe)
        script << QStringLiteral("probe ") + command;
    // The log comes before the transcode commands, so that even a child that hangs, crashes or
    // exits at once leaves proof that it was started, and with what arguments.
    script << QStringLiteral("run log-args ") + m_log
           << QStringLiteral("run output-folder-mode %1.folder_mode").arg(m_log);
    for (const QString& command : transcode)
        script << QStringLiteral("run ") + command;
    const QString path
        = install_fake_ffmpeg(m_root->filePath(QStringLiteral("bin/ffmpeg")), script, runnable);
    // Uses the path that the installer returned and not the one asked for. emplace() ends the
    // guard from init() before it makes the new one. After a failure the old guard stays and the
    // empty result tells the caller.
    if (!path.isEmpty())
        m_ffmpeg_guard.emplace(path);
    return path;
}

// The common starting point for saves from memory. Time-outs keep their defaults, and tests that
// need a short one set it on the returned copy. The format key also serves as the expected file
// extension.
SaveRequest TestRecordingWriter::request(const QString& key, int channels) const
{
    SaveRequest r;
    r.pcm = to_pcm(pcm_second());
    r.sample_rate = 48000;
    r.channels = channels;
    r.format_key = key;
    r.bitrate_kbps = 192;
    r.save_folder = m_save;
    // Read through the application's clock, which initTestCase() replaced. The name of the file
    // therefore comes out as STAMP on any day and at any hour.
    r.local_time = app_clock().local_now();
    return r;
}

void TestRecordingWriter::wav_is_written_directly_data()
{
    QTest::addColumn<int>("channels");
    QTest::newRow("mono") << 1;
    QTest::newRow("stereo") << 2;
}

void TestRecordingWriter::wav_is_written_directly()
{
    QFETCH(int, channels);
    // A working encoder is put in place although WAV needs none. Only then does the missing log at
    // the end show a choice by the writer, and not merely that there was nothing to run.
    QVERIFY(!fake_ffmpeg(PROBE_OK, ENCODE).isEmpty());

    const SaveOutcome out = save_recording(request(QStringLiteral("wav"), channels));
    QCOMPARE(out.kind, SaveOutcome::Kind::Saved);
    const QString name = QStringLiteral("录音_%1.wav").arg(STAMP);
    QCOMPARE(out.file_path, saved(name));
    // The 44 bytes of a plain WAV header plus the 96000 bytes of samples. The channel count
    // changes a field of the header, not the size.
    QCOMPARE(out.size, qint64(96044));
    const QByteArray f = read_all(out.file_path);
    // Bytes 22 and 23 of a WAV header hold the channel count, low byte first, so for 1 or 2
    // channels the low byte says it all.
    QCOMPARE(int(static_cast<unsigned char>(f[22])), channels);
    QVERIFY(f.mid(44) == pcm_second());
    QVERIFY2(!QFile::exists(m_log), "FFmpeg ran for a WAV recording");
    QVERIFY(part_files().isEmpty());
    // A file first made for its owner alone would keep mode 600. The finished recording must have
    // the mode of an ordinary file, 644 under a umask of 022.
    QCOMPARE(file_mode(out.file_path), umask_mode());
}

void TestRecordingWriter::falls_back_to_wav_without_ffmpeg_data()
{
    QTest::addColumn<QString>("ffmpeg"); // empty: a fake whose probe hangs
    QTest::addColumn<SaveOutcome::Kind>("kind");
    // Two ways for the program to be absent, which both have to end in the plain fall-back: the
    // folder may exist without the file, or the folder itself may not exist.
    QTest::newRow("no program file")
        << QStringLiteral("bin/ffmpeg") << SaveOutcome::Kind::WavFallback;
    QTest::newRow("no folder on its path")
        << QStringLiteral("no_such_folder/bin/ffmpeg") << SaveOutcome::Kind::WavFallback;
    // Told apart from a missing program: the user should not go looking for an install.
    QTest::newRow("probe hangs past its time-out") << QString() << SaveOutcome::Kind::WavNoAnswer;
}

void TestRecordingWriter::falls_back_to_wav_without_ffmpeg()
{
    QFETCH(QString, ffmpeg);
    QFETCH(SaveOutcome::Kind, kind);
    SaveRequest r = request(QStringLiteral("mp3"));
    if (ffmpeg.isEmpty()) {
        QVERIFY(!fake_ffmpeg(HANG, ENCODE).isEmpty());
        // Short enough to keep the test quick, against a probe that sleeps for 30 s. The fake
        // encoder behind it would work, so the fall-back comes from the probe alone.
        r.ffmpeg_probe_ms = 300;
    } else {
        m_ffmpeg_guard.emplace(m_root->filePath(ffmpeg));
    }

    const SaveOutcome out = save_recording(r);
    QCOMPARE(out.kind, kind);
    const QString name = QStringLiteral("录音_%1.wav").arg(STAMP);
    QCOMPARE(out.file_path, saved(name));
    // The same size as a WAV that was asked for: the fall-back holds the full recording behind its
    // 44-byte header, whatever format was wanted.
    QCOMPARE(out.size, qint64(96044));
    QCOMPARE(save_folder_entries(), QStringList { name });
    QVERIFY(read_all(out.file_path).mid(44) == pcm_second());
    QVERIFY(part_files().isEmpty());
    QVERIFY2(!QFile::exists(m_log), "transcoding ran without FFmpeg");
}

void TestRecordingWriter::transcodes_with_the_format_arguments_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("probe");
    QTest::addColumn<QStringList>("middle"); // the arguments between {tmp} and {out}

    // The container is named: FFmpeg's output is a descriptor, with no extension to go by.
    QTest::newRow("mp3") << "mp3" << PROBE_OK
                         << QStringList { "-codec:a", "libmp3lame", "-b:a", "192k", "-progress",
                                "pipe:1", "-f", "mp3" };
    QTest::newRow("flac without a bit rate")
        << "flac" << PROBE_OK
        << QStringList { "-codec:a", "flac", "-progress", "pipe:1", "-f", "flac" };
    QTest::newRow("wma") << "wma" << PROBE_OK
                         << QStringList { "-codec:a", "wmav2", "-b:a", "192k", "-progress",
                                "pipe:1", "-f", "asf" };
    QTest::newRow("ogg, probe exits with an error")
        << "ogg" << PROBE_FAILS
        << QStringList { "-codec:a", "libvorbis", "-b:a", "192k", "-progress", "pipe:1", "-f",
               "ogg" };
}

void TestRecordingWriter::transcodes_with_the_format_arguments()
{
    QFETCH(QString, key);
    QFETCH(QStringList, probe);
    QFETCH(QStringList, middle);
    const QString fed = m_root->filePath(QStringLiteral("fed.pcm"));
    QVERIFY(!fake_ffmpeg(probe,
        { QStringLiteral("copy-stdin ") + fed, QStringLiteral("write-output encoded"), REPORT_ALL,
            QStringLiteral("exit 0") })
                 .isEmpty());

    const SaveOutcome out = save_recording(request(key, 2));
    QCOMPARE(out.kind, SaveOutcome::Kind::Saved);
    const QString name = QStringLiteral("录音_%1.%2").arg(STAMP, key);
    QCOMPARE(out.file_path, saved(name));
    QCOMPARE(out.size, qint64(7));
    QCOMPARE(read_all(out.file_path), QByteArray("encoded"));

    QStringList args = QString::fromUtf8(read_all(m_log)).split(QLatin1Char('\n'));
    args.removeLast();
    // The samples come raw on its standard input; FFmpeg writes only inside a hidden folder of
    // the save's own, in the save folder.
    QVERIFY(!args.isEmpty());
    const QFileInfo made(QString::fromUtf8(read_all(m_log + QStringLiteral(".output"))).trimmed());
    QCOMPARE(QFileInfo(made.absolutePath()).absolutePath(), m_save);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\.录音_%1_[A-Za-z0-9]{6}$").arg(STAMP))
                 .match(QFileInfo(made.absolutePath()).fileName())
                 .hasMatch(),
        qPrintable(made.absolutePath()));
#ifdef Q_OS_LINUX
    // A descriptor of the file the save made, never a path that could lead elsewhere.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^/proc/self/fd/[0-9]+$")).match(args.last()).hasMatch(),
        qPrintable(args.last()));
#else
    QCOMPARE(args.last(), made.filePath());
#endif
    const QStringList expected
        = QStringList { "-y", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", "pipe:0" } + middle
        + QStringList { args.last() };
    QCOMPARE(args, expected);
    QCOMPARE(made.suffix(), key);
    // Nobody else may enter it; it is gone once the result is in place.
#ifndef Q_OS_WIN
    QCOMPARE(QString::fromUtf8(read_all(m_log + QStringLiteral(".folder_mode"))).trimmed(),
        QStringLiteral("700"));
#endif
    QVERIFY(!QFileInfo::exists(made.absolutePath()));

    // FFmpeg was fed the recording's samples, every one of them.
    QVERIFY(read_all(fed) == pcm_second());
    QVERIFY(part_files().isEmpty());
    QCOMPARE(save_folder_entries(), QStringList { name });
}

void TestRecordingWriter::failed_transcoding_keeps_the_recording_data()
{
    QTest::addColumn<QStringList>("transcode");
    QTest::addColumn<bool>("runnable");
    QTest::addColumn<QString>("reason");

    // Each reason is a piece of the Chinese message the user sees: the exit code, no file made,
    // incomplete, no progress, ended abnormally, could not be started. They must follow the
    // writer's texts when those change.
    QTest::newRow("exits with an error, writes nothing")
        << QStringList { "exit 1" } << true << QStringLiteral("退出代码 1");
    QTest::newRow("exits with an error after a partial file")
        << QStringList { "write-output half", "exit 2" } << true << QStringLiteral("退出代码 2");
    QTest::newRow("exits 0 without an output file")
        << QStringList { "exit 0" } << true << QStringLiteral("未生成");
    // FFmpeg 5.1 does this on a full disk.
    QTest::newRow("exits 0 with an empty file")
        << QStringList { "write-output", REPORT_ALL, "exit 0" } << true << QStringLiteral("未生成");
    // Exit code 0 and a file with content are not enough. The last report says 500000 µs, while
    // the recording lasts 1000000 µs, so the writer must refuse the result and keep the WAV.
    const QStringList half { "write-output half", "print out_time_us=500000\\nprogress=end\\n",
        "exit 0" };
    QTest::newRow("exits 0 having encoded half the recording")
        << half << true << QStringLiteral("不完整");
    QTest::newRow("goes silent past the stall limit") << HANG << true << QStringLiteral("没有进展");
    // Killed by a signal; on Windows, ended with an access violation's code.
    QTest::newRow("crashes") << QStringList { "crash" } << true << QStringLiteral("异常");
    // Present but no program that can run: it cannot be started, which is not "missing".
    QTest::newRow("probe cannot be started") << ENCODE << false << QStringLiteral("无法启动");
}

void TestRecordingWriter::failed_transcoding_keeps_the_recording()
{
    QFETCH(QStringList, transcode);
    QFETCH(bool, runnable);
    QFETCH(QString, reason);
    QVERIFY(!fake_ffmpeg(PROBE_OK, transcode, runnable).isEmpty());
    SaveRequest r = request(QStringLiteral("mp3"));
    // HANG would sleep for 30 s. With a stall limit of 1 s the child has to be gone well before
    // the 20 s checked below, even on a slow machine.
    r.ffmpeg_stall_ms = 1000;

    QElapsedTimer clock;
    clock.start();
    const SaveOutcome out = save_recording(r);
    QVERIFY2(clock.elapsed() < 20000, "a silent FFmpeg was not killed");
    QCOMPARE(out.kind, SaveOutcome::Kind::EncodeFailed);
    const QString kept = saved(QStringLiteral("录音_%1.wav").arg(STAMP));
    QCOMPARE(out.file_path, kept);
    QCOMPARE(out.size, qint64(96044));
    // Kept like any file the user saves, not owner-only.
    QCOMPARE(file_mode(kept), umask_mode());
    // The message has to lead the user to the recording, so it must hold the path in the form the
    // platform shows, with backslashes on Windows.
    QVERIFY2(out.error.contains(QDir::toNativeSeparators(kept)), qPrintable(out.error));
    QVERIFY2(out.error.contains(reason), qPrintable(out.error));
    QVERIFY(read_all(kept).mid(44) == pcm_second());
    // One visible file and no more: the half-written output of the encoder must not lie beside the
    // kept WAV, where it could pass for a recording.
    QCOMPARE(save_folder_entries(), QStringList { QFileInfo(kept).fileName() });
    QVERIFY(part_files().isEmpty());
}

void TestRecordingWriter::save_folder_is_created_with_parents()
{
    SaveRequest r = request(QStringLiteral("wav"));
    // None of the three folders exists yet, so creating just the last one would fail.
    r.save_folder = m_root->filePath(QStringLiteral("a/b/c"));
    const SaveOutcome out = save_recording(r);
    QCOMPARE(out.kind, SaveOutcome::Kind::Saved);
    QCOMPARE(QFileInfo(out.file_path).absolutePath(), r.save_folder);
    QVERIFY(QFileInfo(out.file_path).isFile());
}

void TestRecordingWriter::blocked_save_folder_writes_nothing()
{
    const QString blocker = m_root->filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(!fake_ffmpeg(PROBE_OK, ENCODE).isEmpty());
    SaveRequest r = request(QStringLiteral("mp3"));
    // A plain file stands where a parent folder would have to be. No folder can be made below it,
    // whatever rights the user has, root included.
    r.save_folder = blocker + QStringLiteral("/recordings");

    const SaveOutcome out = save_recording(r);
    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    QVERIFY2(out.error.contains(QDir::toNativeSeparators(r.save_folder)), qPrintable(out.error));
    // The samples must not end up in the temporary folder as a substitute: the caller still holds
    // them in memory and is told of the failure.
    QVERIFY(QDir(m_temp).isEmpty());
    QVERIFY(!QFile::exists(m_log));
    QCOMPARE(QFileInfo(blocker).size(), qint64(0));
}

void TestRecordingWriter::saves_in_one_second_get_new_names_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("with_ffmpeg");
    QTest::addColumn<QString>("ext");
    QTest::newRow("wav") << "wav" << true << "wav";
    QTest::newRow("mp3") << "mp3" << true << "mp3";
    // With no fake installed, the guard from init() points at a file that isn't there. The
    // extension that counts for a free name is then that of the fall-back, wav, and not ogg.
    QTest::newRow("WAV fall-back") << "ogg" << false << "wav";
}

void TestRecordingWriter::saves_in_one_second_get_new_names()
{
    QFETCH(QString, key);
    QFETCH(bool, with_ffmpeg);
    QFETCH(QString, ext);
    if (with_ffmpeg)
        QVERIFY(!fake_ffmpeg(PROBE_OK, ENCODE).isEmpty());

    // The first save takes the bare stamp, and later ones count from 2: _2, then _3. There is no
    // _1.
    const QStringList names { QStringLiteral("录音_%1.%2").arg(STAMP, ext),
        QStringLiteral("录音_%1_2.%2").arg(STAMP, ext),
        QStringLiteral("录音_%1_3.%2").arg(STAMP, ext) };
    QByteArray first;
    for (const QString& name : names) {
        const SaveOutcome out = save_recording(request(key));
        QVERIFY2(out.kind != SaveOutcome::Kind::Failed, qPrintable(out.error));
        QCOMPARE(out.file_path, saved(name));
        if (first.isEmpty())
            first = read_all(saved(names[0]));
    }
    // Three saves must leave three files. A save that took a name already in use would leave
    // fewer.
    QCOMPARE(save_folder_entries().size(), 3);
    QCOMPARE(read_all(saved(names[0])), first);
}

void TestRecordingWriter::planted_link_at_the_hidden_wav_is_not_followed()
{
#ifdef Q_OS_WIN
    QSKIP("symbolic links need privileges on Windows");
#else
    const QString victim = m_root->filePath(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    QVERIFY(QDir().mkpath(m_save));
    // The link takes the very name that the hidden WAV of this second would have. A plain open for
    // writing would follow it and empty the file it points to.
    QVERIFY(QFile::link(victim, part_wav()));

    const SaveOutcome out = save_recording(request(QStringLiteral("mp3"))); // no FFmpeg
    QCOMPARE(out.kind, SaveOutcome::Kind::WavFallback);
    QCOMPARE(read_all(victim), QByteArray("precious"));
    QVERIFY(read_all(out.file_path).mid(44) == pcm_second());
    QVERIFY(!QFileInfo(out.file_path).isSymLink());
    // The link is still there: the save must go around an entry it did not make, neither writing
    // through it nor removing it.
    QVERIFY(QFileInfo(part_wav()).isSymLink());
    QVERIFY(QDir(m_temp).isEmpty());
#endif
}

// Writes the spool files at once and returns a request that names them. A successful save deletes
// them, so a second save needs another call. Their tag is part of the file names and of the data,
// which keeps two requests in one folder apart.
SpoolSaveRequest TestRecordingWriter::spooled(const QString& key, const QString& tag)
{
    SpoolSaveRequest r;
    const int rates[] = { 48000, 44100 };
    for (int dev = 0; dev < 2; ++dev) {
        const QString path
            = QDir(m_temp).filePath(QStringLiteral("rec_%1_%2.pcm").arg(tag).arg(dev));
        // One second of mono at 16 bits: 96000 bytes for the first device and 88200 for the
        // second. The rates differ on purpose, so the mixer has to resample one of them to 48000
        // Hz.
        QByteArray b(rates[dev] * 2, '\0');
        for (int i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(i * (7 + dev) + tag.at(0).unicode());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(b);
        // The path and the rate are what the mixer needs to read the file: spool files here are
        // bare samples without a header that could tell the rate.
        RecordedTrack t;
        t.dev_idx = dev;
        t.spool_path = path;
        t.rate = rates[dev];
        r.recording.tracks.push_back(t);
    }
    r.sample_rate = 48000;
    r.channels = 2;
    r.format_key = key;
    r.bitrate_kbps = 128;
    r.save_folder = m_save;
    r.local_time = app_clock().local_now();
    return r;
}

namespace {

// Runs the mixer directly into memory, as the yardstick for what a save must have written. It
// shows that saving changes nothing in the mix, not that the mix itself is right. Call it before
// the save, which may delete the spool files. A failed mix gives an empty array.
QByteArray expected_mix(const SpoolSaveRequest& r)
{
    BufferSink sink;
    QString error;
    if (!mix_tracks(r.recording.mix_tracks(), r.sample_rate, r.channels, sink, {}, &error))
        return {};
    return QByteArray(sink.data.data(), int(sink.data.size()));
}

// Not the opposite of none_exist(): with one of two files left, both give false. Tests that expect
// everything kept or everything gone thus catch a half-done removal.
bool all_exist(const SpoolSaveRequest& r)
{
    for (const RecordedTrack& t : r.recording.tracks)
        if (!QFile::exists(t.spool_path))
            return false;
    return true;
}

bool none_exist(const SpoolSaveRequest& r)
{
    for (const RecordedTrack& t : r.recording.tracks)
        if (QFile::exists(t.spool_path))
            return false;
    return true;
}

} // namespace

void TestRecordingWriter::spooled_save_removes_spool_files_once_proven_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("transcode");
    QTest::addColumn<SaveOutcome::Kind>("kind");
    QTest::addColumn<bool>("spool_removed");
    QTest::newRow("wav") << "wav" << COPY << SaveOutcome::Kind::Saved << true;
    QTest::newRow("mp3 encoded") << "mp3" << COPY << SaveOutcome::Kind::Saved << true;
    // A failed encoder still lets the spool files go, because the recording is then complete on
    // disk as a WAV.
    QTest::newRow("mp3, FFmpeg fails: kept as WAV")
        << "mp3" << QStringList { "exit 1" } << SaveOutcome::Kind::EncodeFailed << true;
}

void TestRecordingWriter::spooled_save_removes_spool_files_once_proven()
{
    QFETCH(QString, key);
    QFETCH(QStringList, transcode);
    QFETCH(SaveOutcome::Kind, kind);
    QFETCH(bool, spool_removed);
    QVERIFY(!fake_ffmpeg(PROBE_OK, transcode).isEmpty());
    SpoolSaveRequest r = spooled(key);
    const QString manifest = QDir(m_temp).filePath(QStringLiteral("manifest"));
    {
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    r.recording.manifest_path = manifest;
    const QByteArray mix = expected_mix(r);
    // 48000 frames of two channels with two bytes each, 192000 bytes. It also catches an empty
    // result of expected_mix(), with which the comparison below would say little.
    QCOMPARE(mix.size(), 48000 * 4); // one second at 48000 Hz, stereo

    QList<double> seen;
    const SaveOutcome out = save_spooled_recording(r, [&](double f) { seen << f; });
    QVERIFY2(out.kind == kind, qPrintable(out.error));
    // The data that reached the file (or FFmpeg, which copies it out) is the mix, bit for bit.
    const bool wav_file = key == QLatin1String("wav") || kind != SaveOutcome::Kind::Saved;
    // A WAV has its 44-byte header skipped. An encoded file is compared from its first byte, since
    // the fake copies what it is fed without adding a header.
    QVERIFY(read_all(out.file_path).mid(wav_file ? 44 : 0) == mix);
    QCOMPARE(none_exist(r), spool_removed);
    // The manifest must share the fate of the spool files. Left alone, it would name files that
    // are gone.
    QCOMPARE(QFile::exists(manifest), !spool_removed);
    QVERIFY(part_files().isEmpty());
    QVERIFY(!seen.isEmpty());
    // Progress may stand still but not go back: 0.2, 0.2, 0.5 passes, while 0.5, 0.2 does not. The
    // value 1.0 is asked for only when the save went as requested.
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    if (kind == SaveOutcome::Kind::Saved)
        QCOMPARE(seen.last(), 1.0);
}

void TestRecordingWriter::ffmpeg_is_killed_only_when_it_goes_silent_data()
{
    QTest::addColumn<QStringList>("transcode");
    QTest::addColumn<SaveOutcome::Kind>("kind");
    // Reports every 50 ms for 2.5 s, two and a half times the stall limit: a busy machine may
    // hold up a report several times over and the encoder must still count as alive.
    QTest::newRow("slow but steady")
        << QStringList { "progress 50 0.05 1000000", "copy-stdin-to-output", REPORT_ALL, "exit 0" }
        << SaveOutcome::Kind::Saved;
    QTest::newRow("silent after its first report")
        << QStringList { "print out_time_us=100000\\nprogress=continue\\n", "sleep 30" }
        << SaveOutcome::Kind::EncodeFailed;
}

void TestRecordingWriter::ffmpeg_is_killed_only_when_it_goes_silent()
{
    QFETCH(QStringList, transcode);
    QFETCH(SaveOutcome::Kind, kind);
    QVERIFY(!fake_ffmpeg(PROBE_OK, transcode).isEmpty());
    SpoolSaveRequest r = spooled(QStringLiteral("ogg"));
    r.ffmpeg_stall_ms = 1000;

    QElapsedTimer clock;
    clock.start();
    const SaveOutcome out = save_spooled_recording(r);
    QVERIFY2(out.kind == kind, qPrintable(out.error));
    // Below the 30 s of the silent child's sleep, so passing means that it was killed and not
    // waited for.
    QVERIFY(clock.elapsed() < 25000);
    if (kind == SaveOutcome::Kind::Saved) {
        // The fake reports for 50 times 50 ms before it does anything else. A save that ended
        // sooner can't have let it run to its end.
        QVERIFY(clock.elapsed() >= 2500);
        QVERIFY(out.file_path.endsWith(QStringLiteral(".ogg")));
    } else {
        QVERIFY2(out.error.contains(QStringLiteral("没有进展")), qPrintable(out.error));
        QVERIFY(out.file_path.endsWith(QStringLiteral(".wav")));
        QVERIFY(!QFile::exists(saved(QStringLiteral("录音_%1.ogg").arg(STAMP))));
    }
    // Holds for both rows: one leaves an encoded file and the other a WAV, and either is proof
    // enough to let the spool files go.
    QVERIFY(none_exist(r));
}

void TestRecordingWriter::two_saves_at_once_keep_both_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("wav") << "wav";
    QTest::newRow("mp3") << "mp3";
}

void TestRecordingWriter::two_saves_at_once_keep_both()
{
    QFETCH(QString, key);
    QVERIFY(!fake_ffmpeg(PROBE_OK, COPY).isEmpty());
    // Two copies of the program, stopped in the same second, saving into one folder.
    const SpoolSaveRequest a = spooled(key, QStringLiteral("a"));
    const SpoolSaveRequest b = spooled(key, QStringLiteral("b"));
    // Both mixes are made before either save starts, because each save removes the spool files it
    // was given.
    const QByteArray mix_a = expected_mix(a);
    const QByteArray mix_b = expected_mix(b);
    QVERIFY(mix_a != mix_b);

    SaveOutcome out_a;
    SaveOutcome out_b;
    // The thread writes out_b and this one writes out_a, and neither is read before the join. Keep
    // the checks behind it: a failed one returns from the function, and destroying a thread that
    // was not joined ends the program.
    std::thread other([&] { out_b = save_spooled_recording(b); });
    out_a = save_spooled_recording(a);
    other.join();

    QVERIFY2(out_a.kind == SaveOutcome::Kind::Saved, qPrintable(out_a.error));
    QVERIFY2(out_b.kind == SaveOutcome::Kind::Saved, qPrintable(out_b.error));
    QVERIFY(out_a.file_path != out_b.file_path);
    // The fake FFmpeg writes the samples it is fed as they came, without a header.
    const int header = key == QLatin1String("wav") ? 44 : 0;
    QCOMPARE(read_all(out_a.file_path).mid(header), mix_a);
    QCOMPARE(read_all(out_b.file_path).mid(header), mix_b);
    // Both saves want the same name in the same second. Two files mean that the loser of that race
    // moved on to another name and did not replace the winner's file.
    QCOMPARE(save_folder_entries().size(), 2);
    QVERIFY(part_files().isEmpty());
}

void TestRecordingWriter::unwritable_save_folder_keeps_spool_files_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("key");
    QTest::newRow("gone, wav") << "gone"
                               << "wav";
    QTest::newRow("full, wav") << "full"
                               << "wav";
    QTest::newRow("full, mp3") << "full"
                               << "mp3";
    QTest::newRow("read-only, flac") << "read-only"
                                     << "flac";
}

void TestRecordingWriter::unwritable_save_folder_keeps_spool_files()
{
#ifdef Q_OS_WIN
    QSKIP("uses POSIX file limits and modes");
#else
    QFETCH(QString, fault);
    QFETCH(QString, key);
    QVERIFY(!fake_ffmpeg(PROBE_OK, COPY).isEmpty());
    // The spool files must be written before the file-size limit is set below: at 96000 and 88200
    // bytes they exceed its 65536 and would be cut short themselves.
    SpoolSaveRequest r = spooled(key);
    const QByteArray mix = expected_mix(r);
    QByteArray spool0 = read_all(r.recording.tracks[0].spool_path);

    // Read for every row, also those that don't change it, so that the limit can be put back after
    // the save without asking which fault was chosen.
    rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    if (fault == QLatin1String("gone")) {
        // The same obstacle as in the blocked-folder test, a file in place of a parent folder.
        const QString blocker = m_root->filePath(QStringLiteral("blocker"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        r.save_folder = blocker + QStringLiteral("/recordings");
    } else if (fault == QLatin1String("read-only")) {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QVERIFY(QDir().mkpath(m_save));
        // The folder can still be listed and entered, but nothing can be created in it. Root is
        // not held back by such modes, hence the skip above.
        QVERIFY(QFile::setPermissions(m_save, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        // A file-size limit makes every write past 64 KiB fail as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. An ordinary process may raise it again up to the hard
        // limit, but could not restore a hard limit once lowered. The ignored signal matters as
        // well: by default SIGXFSZ would end the test program, where now the write fails with an
        // error.
        rlimit small = old_limit;
        small.rlim_cur = 64 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    }

    // Limit and modes are put back right after the save and before the first check. A failed check
    // returns from the function, and a limit still in force would then spoil the tests that
    // follow.
    const SaveOutcome out = save_spooled_recording(r);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    QFile::setPermissions(
        m_save, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    QVERIFY(out.spool_kept);
    // The message must name the folder where the samples still lie, since that is now the one
    // place to get the recording back from.
    QVERIFY2(out.error.contains(QDir::toNativeSeparators(m_temp)), qPrintable(out.error));
    QVERIFY(all_exist(r));
    QCOMPARE(read_all(r.recording.tracks[0].spool_path), spool0);
    QVERIFY(part_files().isEmpty());
    QVERIFY(save_folder_entries().isEmpty());

    // Another folder: the recording is saved from the very same spool files.
    r.save_folder = m_root->filePath(QStringLiteral("elsewhere"));
    // Proves more than that the files still exist: the same request, with nothing but its folder
    // changed, must still lead to a full recording.
    const SaveOutcome retry = save_spooled_recording(r);
    QVERIFY2(retry.kind == SaveOutcome::Kind::Saved, qPrintable(retry.error));
    QCOMPARE(QFileInfo(retry.file_path).absolutePath(), r.save_folder);
    QVERIFY(none_exist(r));
    if (key == QLatin1String("wav"))
        QCOMPARE(read_all(retry.file_path).mid(44), mix);
#endif
}

// A real full disk: the first write takes part of a piece and only the next one says why. The
// message must name the full disk, never a system "Unknown error".
void TestRecordingWriter::full_save_disk_is_named_as_such()
{
#ifndef Q_OS_LINUX
    QSKIP("needs a small tmpfs mount");
#else
    const QString where = m_root->filePath(QStringLiteral("small_disk"));
    QVERIFY(QDir().mkpath(where));
    const SmallDisk disk(where, "100k");
    if (!disk.ok())
        QSKIP("cannot mount a tmpfs here (needs root)");

    SpoolSaveRequest r = spooled(QStringLiteral("wav"));
    r.save_folder = where;
    const SaveOutcome out = save_spooled_recording(r);
    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    QVERIFY(out.spool_kept);
    QVERIFY2(out.error.contains(QStringLiteral("保存文件夹空间不足")), qPrintable(out.error));
    QVERIFY2(!out.error.contains(QStringLiteral("Unknown error")), qPrintable(out.error));
    QVERIFY(all_exist(r));
    // Nothing half-written is left on the full disk.
    QCOMPARE(QDir(where).entryList(QDir::Files | QDir::Hidden), QStringList());
#endif
}

// Someone who can write to the save folder plants a link at the name the recording is about to
// take, while FFmpeg runs. The file the link points to keeps its bytes, and the recording lands
// under a free name as a file of its own.
void TestRecordingWriter::link_at_the_recording_name_is_not_written_through()
{
#ifdef Q_OS_WIN
    QSKIP("symbolic links need privileges on Windows");
#else
    const QString victim = m_root->filePath(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    const QString name = saved(QStringLiteral("录音_%1.mp3").arg(STAMP));
    // The link appears only once the encoder runs, so a look for a free name before encoding can't
    // see it. The final move has to cope with a name that was taken in the meantime.
    const QStringList plant_then_copy { QStringLiteral("symlink %1 -> %2").arg(name, victim),
        "copy-stdin-to-output", REPORT_ALL, "exit 0" };
    QVERIFY(!fake_ffmpeg(PROBE_OK, plant_then_copy).isEmpty());

    const SaveOutcome out = save_recording(request(QStringLiteral("mp3")));
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(read_all(victim), QByteArray("precious"));
    QVERIFY(QFileInfo(name).isSymLink());
    // The planted link counts as a name in use, so the recording moves on to the next one, the
    // same step as for two saves in one second.
    QCOMPARE(out.file_path, saved(QStringLiteral("录音_%1_2.mp3").arg(STAMP)));
    QVERIFY(!QFileInfo(out.file_path).isSymLink());
    QCOMPARE(read_all(out.file_path), pcm_second());
#endif
}

// A crash during a save leaves its working folder behind, which the next start removes: only a
// folder this program recorded as made, still owner-only, holding nothing but plain files of a
// save's names with no other name. A folder of someone's renamed to the pattern (a victim's
// files, moved there by another user who can rename entries in a shared save folder) is left as
// it is, and so is anything that found its way into one of ours.
enum class Stale {
    left_by_crash,
    lookalike,
    running,
    hard_link_inside,
    foreign_name_inside,
    folder_inside,
    link_inside,
    opened_up,
    old_hidden_wav,
    in_private_temp,
    renamed_by_neighbour,
};
Q_DECLARE_METATYPE(Stale)

void TestRecordingWriter::stale_working_folders_removed_and_nothing_else_data()
{
    QTest::addColumn<Stale>("stale");
    QTest::addColumn<bool>("removed");
    QTest::newRow("ours, left by a crash") << Stale::left_by_crash << true;
    QTest::newRow("a victim's folder renamed to the pattern") << Stale::lookalike << false;
    QTest::newRow("ours, held by a save that runs") << Stale::running << false;
    QTest::newRow("ours, a hard link to a victim's file inside")
        << Stale::hard_link_inside << false;
    QTest::newRow("ours, a file no save makes inside") << Stale::foreign_name_inside << false;
    QTest::newRow("ours, a folder inside") << Stale::folder_inside << false;
    QTest::newRow("ours, a link inside") << Stale::link_inside << false;
    QTest::newRow("ours, opened up to others") << Stale::opened_up << false;
    // Saves before working folders left these; nothing tells them from a victim's renamed file.
    QTest::newRow("hidden WAV of an older save") << Stale::old_hidden_wav << false;
    // A save into a folder others can rename entries in worked in the private temporary folder.
    QTest::newRow("ours, in the private temporary folder") << Stale::in_private_temp << true;
    // Another user, as themselves, renames the victim's folder in the shared folder they own.
    QTest::newRow("a victim's folder renamed by another user")
        << Stale::renamed_by_neighbour << false;
}

void TestRecordingWriter::stale_working_folders_removed_and_nothing_else()
{
#ifndef Q_OS_UNIX
    QSKIP("locks, links and modes of POSIX systems");
#else
    QFETCH(Stale, stale);
    QFETCH(bool, removed);
    QVERIFY(QDir().mkpath(m_save));
    const auto make = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    const QString victim = m_root->filePath(QStringLiteral("victim.txt"));
    QVERIFY(make(victim, "precious"));

    QString folder;
    std::optional<WorkingFolder> running;
    const QByteArray save_name = QFile::encodeName(m_save);
    if (stale == Stale::renamed_by_neighbour) {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        const uid_t neighbour = 65534;
        // The neighbour can reach the shared folder, as on a real system.
        QVERIFY(::chmod(QFile::encodeName(m_root->path()).constData(), 0711) == 0);
        QVERIFY(::chown(save_name.constData(), neighbour, neighbour) == 0);
        QVERIFY(::chmod(save_name.constData(), 01777) == 0);
        const QString documents = saved(QStringLiteral("documents"));
        QVERIFY(::mkdir(QFile::encodeName(documents).constData(), 0700) == 0);
        QVERIFY(make(QDir(documents).filePath(QStringLiteral("录音.wav")), "the victim's"));
        folder = saved(QStringLiteral(".录音_20240101_120000_AbC123"));
        const pid_t child = ::fork();
        if (child == 0) {
            const bool as_neighbour = ::setresgid(neighbour, neighbour, neighbour) == 0
                && ::setresuid(neighbour, neighbour, neighbour) == 0;
            ::_exit(as_neighbour
                        && ::rename(QFile::encodeName(documents).constData(),
                               QFile::encodeName(folder).constData())
                            == 0
                    ? 0
                    : 1);
        }
        int status = -1;
        QVERIFY(child > 0 && ::waitpid(child, &status, 0) == child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else if (stale == Stale::lookalike || stale == Stale::old_hidden_wav) {
        folder
            = saved(stale == Stale::lookalike ? QStringLiteral(".录音_20240101_120000_AbC123")
                                              : QStringLiteral(".录音_20240101_120000.wav.part"));
        if (stale == Stale::lookalike) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(
                folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            QVERIFY(make(QDir(folder).filePath(QStringLiteral("录音.wav")), "the victim's"));
        } else {
            QVERIFY(make(folder, "the victim's"));
        }
    } else {
        if (stale == Stale::in_private_temp)
            QVERIFY(::chmod(save_name.constData(), 0770) == 0);
        running.emplace();
        QString error;
        QVERIFY2(running->create(m_save, STAMP, &error), qPrintable(error));
        folder = running->path();
        QVERIFY(make(running->file_path(QStringLiteral("录音.mp3")), "half"));
        QVERIFY(make(running->file_path(QStringLiteral("音轨_2.wav")), "half"));
        const QString inside = running->file_path(QStringLiteral("录音.wav"));
        switch (stale) {
        case Stale::hard_link_inside:
            QVERIFY(
                ::link(QFile::encodeName(victim).constData(), QFile::encodeName(inside).constData())
                == 0);
            break;
        case Stale::foreign_name_inside:
            QVERIFY(make(running->file_path(QStringLiteral("notes.txt")), "mine"));
            break;
        case Stale::folder_inside:
            QVERIFY(QDir().mkpath(running->file_path(QStringLiteral("inner"))));
            break;
        case Stale::link_inside:
            QVERIFY(QFile::link(victim, inside));
            break;
        case Stale::opened_up:
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
            break;
        default:
            break;
        }
        // As a crash leaves it: the program is gone, the folder and its record stay.
        if (stale != Stale::running) {
            running->keep_for_clean_up();
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral("^The working folder .* is left")));
            QVERIFY(!running->remove());
            running.reset();
        }
    }
    const QStringList before = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

    const QStringList gone = remove_stale_working_files(m_save);
    ::chown(save_name.constData(), ::geteuid(), ::getegid());
    ::chmod(save_name.constData(), 0700);
    if (stale == Stale::in_private_temp)
        QCOMPARE(QFileInfo(folder).absolutePath(), spool_folder_in(m_temp));
    QCOMPARE(gone, removed ? QStringList { folder } : QStringList());
    QCOMPARE(QFileInfo::exists(folder), !removed);
    if (!removed)
        QCOMPARE(QDir(folder).entryList(
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            before);
    QCOMPARE(read_all(victim), QByteArray("precious"));
    if (running) {
        // Once its save has ended, it goes with it.
        QVERIFY(running->remove());
        QVERIFY(!QFileInfo::exists(folder));
    }
#endif
}

// A save folder others can rename entries in (a group folder without the sticky bit, a shared
// folder another user owns) never holds the save's work: the working folder is made in the
// program's private temporary folder, and only the finished file goes into the save folder,
// moved there, or copied into a file made exclusively when the temporary folder is on another
// volume. A neighbour who renames what appears there meanwhile finds nothing of it.
void TestRecordingWriter::shared_save_folder_keeps_the_work_private_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("shared");
    QTest::newRow("own folder, wav") << "wav"
                                     << "own" << false;
    QTest::newRow("group-writable without sticky bit, wav") << "wav"
                                                            << "group" << true;
    QTest::newRow("group-writable without sticky bit, mp3") << "mp3"
                                                            << "group" << true;
    QTest::newRow("another user's shared folder, mp3") << "mp3"
                                                       << "neighbour" << true;
    QTest::newRow("group-writable, temporary folder on another volume, wav")
        << "wav"
        << "other volume" << true;
    QTest::newRow("group-writable, temporary folder on another volume, mp3")
        << "mp3"
        << "other volume" << true;
}

void TestRecordingWriter::shared_save_folder_keeps_the_work_private()
{
#ifndef Q_OS_LINUX
    QSKIP("POSIX modes, other users and mounts");
#else
    QFETCH(QString, key);
    QFETCH(QString, folder);
    QFETCH(bool, shared);
    QVERIFY(!fake_ffmpeg(PROBE_OK, COPY).isEmpty());
    QVERIFY(QDir().mkpath(m_save));
    const QByteArray save_name = QFile::encodeName(m_save);
    // A user of the tests' own that nobody logs in as.
    const uid_t neighbour = 65534;
    std::optional<SmallDisk> other_volume;
    if (folder == QLatin1String("own")) {
        QVERIFY(::chmod(save_name.constData(), 0755) == 0);
    } else if (folder == QLatin1String("neighbour")) {
        if (::geteuid() != 0)
            QSKIP("needs root to hand the folder to another user");
        QVERIFY(::chmod(QFile::encodeName(m_root->path()).constData(), 0711) == 0);
        QVERIFY(::chown(save_name.constData(), neighbour, neighbour) == 0);
        QVERIFY(::chmod(save_name.constData(), 01777) == 0);
    } else {
        QVERIFY(::chmod(save_name.constData(), 0770) == 0);
    }
    if (folder == QLatin1String("other volume")) {
        other_volume.emplace(m_temp, "16m");
        if (!other_volume->ok())
            QSKIP("cannot mount a tmpfs here (needs root)");
    }
    QCOMPARE(others_can_rename_in(m_save), shared);

    SpoolSaveRequest r = spooled(key);
    const QByteArray mix = expected_mix(r);
    QStringList in_save_folder;
    QString work_in;
    const QByteArray documents = QFile::encodeName(m_root->filePath(QStringLiteral("Documents")));
    QVERIFY(::mkdir(documents.constData(), 0700) == 0);
    int neighbour_moved = -1;
    const auto look = [&](double) {
        if (!work_in.isEmpty())
            return;
        if (folder == QLatin1String("neighbour")) {
            // The neighbour, as themselves, moves aside whatever hidden entry of ours they find
            // and leaves a link to the victim's folder in its place; the exit code counts them.
            const pid_t child = ::fork();
            if (child == 0) {
                if (::setresgid(neighbour, neighbour, neighbour) != 0
                    || ::setresuid(neighbour, neighbour, neighbour) != 0)
                    ::_exit(100);
                int moved = 0;
                DIR* dir = ::opendir(save_name.constData());
                if (!dir)
                    ::_exit(101);
                {
                    while (const dirent* e = ::readdir(dir)) {
                        if (std::strncmp(e->d_name, ".录音_", std::strlen(".录音_")) != 0)
                            continue;
                        const std::string from = save_name.toStdString() + "/" + e->d_name;
                        if (::rename(from.c_str(), (from + ".aside").c_str()) == 0
                            && ::symlink(documents.constData(), from.c_str()) == 0)
                            ++moved;
                    }
                    ::closedir(dir);
                }
                ::_exit(moved);
            }
            int status = 0;
            if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
                neighbour_moved = WEXITSTATUS(status);
        }
        in_save_folder
            = QDir(m_save).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& place : QStringList { m_save } + private_temp_dirs(m_temp)) {
            if (!QDir(place)
                     .entryList({ QStringLiteral(".录音_*") }, QDir::Dirs | QDir::Hidden)
                     .isEmpty())
                work_in = place;
        }
    };
    const SaveOutcome out = save_spooled_recording(r, look);
    ::chmod(save_name.constData(), 0700);
    ::chown(save_name.constData(), ::geteuid(), ::getegid());
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QVERIFY(out.proven);
    QCOMPARE(work_in, shared ? spool_folder_in(m_temp) : m_save);
    if (folder == QLatin1String("neighbour"))
        QCOMPARE(neighbour_moved, 0);
    QVERIFY(QDir(QFile::decodeName(documents)).isEmpty());
    if (shared)
        QCOMPARE(in_save_folder, QStringList());
    QCOMPARE(QFileInfo(out.file_path).absolutePath(), m_save);
    QVERIFY(read_all(out.file_path).mid(key == QLatin1String("wav") ? 44 : 0) == mix);
    QCOMPARE(file_mode(out.file_path), umask_mode());
    // Nothing of the work is left anywhere.
    QCOMPARE(save_folder_entries(), QStringList { QFileInfo(out.file_path).fileName() });
    QCOMPARE(QDir(spool_folder_in(m_temp))
                 .entryList({ QStringLiteral(".录音_*") }, QDir::Dirs | QDir::Hidden),
        QStringList());
#endif
}

// Someone who can rename entries in the save folder moves the save's working folder aside while
// it runs and puts a link in its place, to a folder of the victim's (holding a link at the
// recording's name to a file of theirs) or to a file. The save goes on in the folder it made,
// through its descriptors: the victim's files are untouched, and the recording is the saved
// file, whole, in the save folder.
void TestRecordingWriter::swapped_working_folder_leads_the_save_nowhere_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("to_folder");
    QTest::newRow("wav, a link to a folder") << "wav" << true;
    QTest::newRow("wav, a link to a file") << "wav" << false;
    QTest::newRow("mp3, a link to a folder") << "mp3" << true;
    QTest::newRow("mp3, a link to a file") << "mp3" << false;
}

void TestRecordingWriter::swapped_working_folder_leads_the_save_nowhere()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links need privileges on Windows");
#else
    QFETCH(QString, key);
    QFETCH(bool, to_folder);
    // The swap happens while FFmpeg waits to start, before it opens its output.
    QVERIFY(!fake_ffmpeg(PROBE_OK, COPY).isEmpty());
    const auto make = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    const QString documents = m_root->filePath(QStringLiteral("Documents"));
    QVERIFY(QDir().mkpath(QDir(documents).filePath(QStringLiteral("sub"))));
    const QString victim = m_root->filePath(QStringLiteral("victim.txt"));
    QVERIFY(make(victim, "precious"));
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0600) == 0);
    QVERIFY(make(QDir(documents).filePath(QStringLiteral("sub/letter.txt")), "letter"));
    QVERIFY(QFile::link(victim, QDir(documents).filePath(QStringLiteral("录音.%1").arg(key))));
    const QStringList documents_before
        = QDir(documents).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    SpoolSaveRequest r = spooled(key);
    const QByteArray mix = expected_mix(r);
    const QString aside = m_root->filePath(QStringLiteral("aside"));
    bool swapped = false;
    const auto swap = [&](double) {
        if (swapped)
            return;
        const QStringList work = QDir(m_save).entryList(
            { QStringLiteral(".录音_*") }, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        if (work.size() != 1)
            return;
        swapped = QFile::rename(saved(work.first()), aside)
            && QFile::link(to_folder ? documents : victim, saved(work.first()));
    };
    // The working folder is moved away: it cannot be removed at its name afterwards.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^The working folder .* could not")));
    const SaveOutcome out = save_spooled_recording(r, swap);
    QVERIFY(swapped);
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(QFileInfo(out.file_path).absolutePath(), m_save);
    QVERIFY(!QFileInfo(out.file_path).isSymLink());
    QVERIFY(read_all(out.file_path).mid(key == QLatin1String("wav") ? 44 : 0) == mix);
    QVERIFY(out.proven);
    // Nothing of the victim's changed, and the folder moved aside lost only the save's files.
    QCOMPARE(read_all(victim), QByteArray("precious"));
    QCOMPARE(QDir(documents).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        documents_before);
    QCOMPARE(
        read_all(QDir(documents).filePath(QStringLiteral("sub/letter.txt"))), QByteArray("letter"));
    QVERIFY(QDir(aside).isEmpty());
#endif
}

// A save's working folder goes with what the save put in it and nothing else, as the save
// folder may be shared: a link in it goes as a link, a link put in its place leads the removal
// nowhere (the folder moved away loses only its own files), and a folder inside is not emptied.
void TestRecordingWriter::working_folder_goes_without_following_links()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links need privileges on Windows");
#else
    QVERIFY(QDir().mkpath(m_save));
    const auto make = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    const auto left = [this] {
        return QDir(m_save).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const QString victims = m_root->filePath(QStringLiteral("victims"));
    QVERIFY(QDir().mkpath(victims));
    const QString victim = QDir(victims).filePath(QStringLiteral("precious.txt"));
    QVERIFY(make(victim, "precious"));
    QString error;

    // Links in it, to a file and to a folder.
    {
        WorkingFolder work;
        QVERIFY2(work.create(m_save, STAMP, &error), qPrintable(error));
        QVERIFY(make(work.file_path(QStringLiteral("录音.mp3")), "half"));
        QVERIFY(QFile::link(victim, work.file_path(QStringLiteral("录音.wav"))));
        QVERIFY(QFile::link(victims, work.file_path(QStringLiteral("音轨_1.wav"))));
        QVERIFY(work.remove());
        QVERIFY(!work.exists());
        QCOMPARE(left(), QStringList());
        QCOMPARE(read_all(victim), QByteArray("precious"));
    }
    // Moved away while it is made, a link to another folder put at its name.
    {
        WorkingFolder work;
        QVERIFY2(work.create(m_save, STAMP, &error), qPrintable(error));
        QVERIFY(make(work.file_path(QStringLiteral("录音.wav")), "half"));
        const QString name = QFileInfo(work.path()).fileName();
        const QString moved = m_root->filePath(QStringLiteral("moved"));
        QVERIFY(QFile::rename(work.path(), moved));
        QVERIFY(QFile::link(victims, saved(name)));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^The working folder .* could not")));
        QVERIFY(!work.remove());
        QCOMPARE(read_all(victim), QByteArray("precious"));
        QCOMPARE(QFileInfo(saved(name)).symLinkTarget(), victims);
        QVERIFY(QDir(moved).isEmpty());
        QVERIFY(QFile::remove(saved(name)));
    }
    // A folder inside, which no save makes.
    {
        WorkingFolder work;
        QVERIFY2(work.create(m_save, STAMP, &error), qPrintable(error));
        const QString inner = work.file_path(QStringLiteral("inner"));
        QVERIFY(QDir().mkpath(inner));
        QVERIFY(make(QDir(inner).filePath(QStringLiteral("kept.txt")), "kept"));
        const QString made = work.file_path(QStringLiteral("录音.wav"));
        QVERIFY(make(made, "half"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^The working folder .* could not")));
        QVERIFY(!work.remove());
        QCOMPARE(read_all(QDir(inner).filePath(QStringLiteral("kept.txt"))), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(made));
    }
#endif
}

// Two manifests named the same spool files and the first recovery took them; or a cleaner
// deleted them. The second save must say so, and keep its manifest, instead of taking the
// recording for one without a sample and deleting its record without a word.
void TestRecordingWriter::vanished_spool_files_are_said_not_taken_for_silence()
{
    SpoolSaveRequest r = spooled(QStringLiteral("wav"));
    const QString manifest = QDir(m_temp).filePath(QStringLiteral("manifest"));
    {
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    r.recording.manifest_path = manifest;
    for (const RecordedTrack& t : r.recording.tracks)
        QVERIFY(QFile::remove(t.spool_path));

    const SaveOutcome out = save_spooled_recording(r);
    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    QVERIFY2(out.error.contains(QStringLiteral("录音临时文件缺失")), qPrintable(out.error));
    // The path of a lost file is named, so that the user can look for it or restore it.
    QVERIFY2(out.error.contains(QDir::toNativeSeparators(r.recording.tracks[0].spool_path)),
        qPrintable(out.error));
    QVERIFY(QFile::exists(manifest));
    QVERIFY(save_folder_entries().isEmpty());

    // Empty spool files (devices that never delivered) are a recording without sound, as before:
    // nothing is saved and nothing of it is kept.
    for (const RecordedTrack& t : r.recording.tracks) {
        // Opening for writing creates the file, and it is closed empty at the end of each round.
        // The paths and the manifest are the same as before; the one difference is a file of 0
        // bytes in place of none.
        QFile f(t.spool_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // This time the manifest goes too. Were it kept, it would go on naming a recording that holds
    // no sound.
    QCOMPARE(save_spooled_recording(r).kind, SaveOutcome::Kind::NothingRecorded);
    QVERIFY(!QFile::exists(manifest));
    QVERIFY(none_exist(r));
}

void TestRecordingWriter::exception_during_save_keeps_spool_files()
{
    const SpoolSaveRequest r = spooled(QStringLiteral("wav"));
    const SaveOutcome out = save_spooled_recording(r, [](double f) {
        // Waits until a tenth of the work is reported, so that the exception strikes in the middle
        // of the save, with output already begun that has to be cleared away.
        if (f > 0.1)
            throw std::bad_alloc();
    });
    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    QVERIFY(out.spool_kept);
    // The exception must not escape to the caller. It comes back as a failed outcome whose text
    // says that memory ran out.
    QVERIFY2(out.error.contains(QStringLiteral("内存不足")), qPrintable(out.error));
    QVERIFY(all_exist(r));
    QVERIFY(part_files().isEmpty());
    QVERIFY(save_folder_entries().isEmpty());
}

void TestRecordingWriter::real_ffmpeg_encodes_every_format_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("channels");
    QTest::newRow("mp3 stereo") << "mp3" << 2;
    QTest::newRow("flac stereo") << "flac" << 2;
    // One mono row among the stereo ones, so that the channel count found by ffprobe has to follow
    // the request and can't be a fixed 2.
    QTest::newRow("wma mono") << "wma" << 1;
    QTest::newRow("ogg stereo") << "ogg" << 2;
}

void TestRecordingWriter::real_ffmpeg_encodes_every_format()
{
    QFETCH(QString, key);
    QFETCH(int, channels);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffmpeg.isEmpty() || ffprobe.isEmpty())
        QSKIP("ffmpeg is not installed");
    m_ffmpeg_guard.emplace(ffmpeg);

    // 2 s of a 440 Hz tone at 44100 Hz.
    const int rate = 44100;
    const int frames = 2 * rate;
    QByteArray pcm;
    for (int i = 0; i < frames; ++i) {
        const auto v
            = static_cast<qint16>(12000 * std::sin(2 * 3.141592653589793 * 440 * i / rate));
        for (int c = 0; c < channels; ++c) {
            pcm.append(static_cast<char>(v & 0xff));
            pcm.append(static_cast<char>((v >> 8) & 0xff));
        }
    }
    SaveRequest r = request(key, channels);
    r.pcm = to_pcm(pcm);
    r.sample_rate = rate;
    r.bitrate_kbps = 128;

    const SaveOutcome out = save_recording(r);
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QVERIFY(out.file_path.endsWith(QLatin1Char('.') + key));
    QVERIFY(part_files().isEmpty());
    // FFmpeg writes into a descriptor it was handed: still a file it seeks back in at the end,
    // where a FLAC file's stream header gets its count of samples (a pipe would leave it 0).
    if (key == QLatin1String("flac")) {
        const QByteArray flac = read_all(out.file_path);
        QVERIFY(flac.startsWith("fLaC") && flac.size() > 42);
        const auto byte
            = [&flac](int i) { return static_cast<quint64>(static_cast<unsigned char>(flac[i])); };
        // STREAMINFO follows the 4-byte marker and its 4-byte block header; the count is the
        // low 36 bits of its bytes 13 to 17.
        const quint64 samples = ((byte(8 + 13) & 0x0f) << 32) | (byte(8 + 14) << 24)
            | (byte(8 + 15) << 16) | (byte(8 + 16) << 8) | byte(8 + 17);
        QCOMPARE(samples, quint64(frames));
    }

    QProcess probe;
    probe.start(ffprobe,
        { "-v", "error", "-show_entries", "stream=channels:format=duration", "-of", "default=nw=1",
            out.file_path });
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QString info = QString::fromUtf8(probe.readAllStandardOutput());
    QVERIFY2(info.contains(QStringLiteral("channels=%1").arg(channels)), qPrintable(info));
    const QRegularExpressionMatch m
        = QRegularExpression(QStringLiteral("duration=([0-9.]+)")).match(info);
    QVERIFY2(m.hasMatch(), qPrintable(info));
    // Encoders pad a frame or so at either end.
    QVERIFY2(std::abs(m.captured(1).toDouble() - 2.0) < 0.1, qPrintable(info));
}

// Each source's own file beside the recording, from the spool files: named after the recording,
// its place and its name, holding the source alone at its own level as long as the mix, and the
// spool files gone only once the recording and every track are proven. A track whose FFmpeg
// fails is kept as WAV alone; the recording and the other track are encoded.
void TestRecordingWriter::separate_tracks_beside_the_recording_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("transcode");
    QTest::addColumn<QStringList>("extensions"); // of the recording, then of each track
    QTest::newRow("wav") << "wav" << COPY << QStringList { "wav", "wav", "wav" };
    QTest::newRow("mp3") << "mp3" << COPY << QStringList { "mp3", "mp3", "mp3" };
    QTest::newRow("mp3, FFmpeg fails for the second track")
        << "mp3" << (QStringList { QStringLiteral("fail-if-output-has 音轨_2") } + COPY)
        << QStringList { "mp3", "mp3", "wav" };
}

void TestRecordingWriter::separate_tracks_beside_the_recording()
{
    QFETCH(QString, key);
    QFETCH(QStringList, transcode);
    QFETCH(QStringList, extensions);
    QVERIFY(!fake_ffmpeg(PROBE_OK, transcode).isEmpty());
    SpoolSaveRequest r = spooled(key);
    r.separate_tracks = true;
    r.recording.tracks[0].name = QStringLiteral("麦克风 (USB)");
    r.recording.tracks[1].name = QStringLiteral("Monitor of Speakers");
    const QString manifest = QDir(m_temp).filePath(QStringLiteral("manifest"));
    {
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    r.recording.manifest_path = manifest;
    // A recording of the same second already there: the new one and its tracks take "_2".
    {
        QVERIFY(QDir().mkpath(m_save));
        QFile f(saved(QStringLiteral("录音_%1.%2").arg(STAMP, key)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    // The source alone, at its own level, as long as the recording.
    std::vector<QByteArray> alone;
    for (std::size_t i = 0; i < 2; ++i) {
        BufferSink sink;
        QString error;
        QVERIFY(mix_track_alone(
            r.recording.mix_tracks(), i, r.sample_rate, r.channels, sink, {}, &error));
        QCOMPARE(sink.data.size(), std::size_t(48000 * 4));
        alone.emplace_back(sink.data.data(), int(sink.data.size()));
    }
    const QByteArray mix = expected_mix(r);

    QList<double> seen;
    const SaveOutcome out = save_spooled_recording(r, [&](double f) { seen << f; });
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(QFileInfo(out.file_path).fileName(),
        QStringLiteral("录音_%1_2.%2").arg(STAMP, extensions[0]));
    QCOMPARE(out.tracks.size(), std::size_t(2));
    QCOMPARE(out.tracks_saved(), 2);
    const QString names[]
        = { QStringLiteral("麦克风 (USB)"), QStringLiteral("Monitor of Speakers") };
    for (int i = 0; i < 2; ++i) {
        const TrackSave& t = out.tracks[std::size_t(i)];
        QCOMPARE(t.source, names[i]);
        QCOMPARE(QFileInfo(t.file_path).fileName(),
            QStringLiteral("录音_%1_2_%2_%3.%4")
                .arg(STAMP)
                .arg(i + 1)
                .arg(names[i], extensions[i + 1]));
        QCOMPARE(t.kept_as_wav, extensions[i + 1] != key);
        const bool wav_file = extensions[i + 1] == QLatin1String("wav");
        QVERIFY(read_all(t.file_path).mid(wav_file ? 44 : 0) == alone[std::size_t(i)]);
    }
    QVERIFY(read_all(out.file_path).mid(key == QLatin1String("wav") ? 44 : 0) == mix);
    // Every file proven: nothing of the recording is left, nor of the saves.
    QVERIFY(none_exist(r));
    QVERIFY(!QFile::exists(manifest));
    QCOMPARE(
        QDir(m_save).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 4);
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    QVERIFY(seen.last() > 0.99);
}

void TestRecordingWriter::track_names_are_safe_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("part");
    QTest::newRow("what Windows forbids")
        << QStringLiteral("a/b\\c:d*e?f\"g<h>i|j") << QStringLiteral("a_b_c_d_e_f_g_h_i_j");
    QTest::newRow("control characters")
        << QStringLiteral("mic\tone\n\x7f") << QStringLiteral("mic_one__");
    QTest::newRow("dots only") << QStringLiteral("..") << QStringLiteral("__");
    QTest::newRow("dots and spaces around")
        << QStringLiteral(" .mic. ") << QStringLiteral("__mic__");
    QTest::newRow("300 characters")
        << QString(300, QLatin1Char('x')) << QString(40, QLatin1Char('x'));
    QTest::newRow("Chinese") << QStringLiteral("麦克风阵列 (英特尔® 智音技术)")
                             << QStringLiteral("麦克风阵列 (英特尔® 智音技术)");
    // A character outside the first plane counts once and is never cut in two.
    QTest::newRow("a pictograph at the cut") << QString(39, QLatin1Char('a')) + QStringLiteral("🎤b")
                                             << QString(39, QLatin1Char('a')) + QStringLiteral("🎤");
    QTest::newRow("nothing") << QString() << QStringLiteral("_");
}

// Whatever a device calls itself, its track is a file of the save folder under the recording's
// name, never a path elsewhere, and the same name on Windows and Linux.
void TestRecordingWriter::track_names_are_safe()
{
    QFETCH(QString, name);
    QFETCH(QString, part);
    QCOMPARE(safe_name_part(name), part);

    SpoolSaveRequest r = spooled(QStringLiteral("wav"));
    r.separate_tracks = true;
    r.recording.tracks[0].name = QStringLiteral("mic");
    // A device that never opened has no name, and no track.
    r.recording.tracks[1].name = name.isEmpty() ? QStringLiteral("_") : name;
    const SaveOutcome out = save_spooled_recording(r);
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(out.tracks_saved(), 2);
    const QFileInfo track(out.tracks[1].file_path);
    QCOMPARE(track.fileName(), QStringLiteral("录音_%1_2_%2.wav").arg(STAMP, part));
    QCOMPARE(track.absolutePath(), QFileInfo(m_save).absoluteFilePath());
    QVERIFY(track.isFile());
}

// A spool file deleted before the save: the mix is made of what is left, but the track of that
// source is not a file of silence under its name. It is said to be missing, and the manifest
// stays.
void TestRecordingWriter::a_track_whose_spool_file_is_gone_is_no_silence()
{
    SpoolSaveRequest r = spooled(QStringLiteral("wav"));
    r.separate_tracks = true;
    r.recording.tracks[0].name = QStringLiteral("mic");
    r.recording.tracks[1].name = QStringLiteral("speakers");
    const QString manifest = QDir(m_temp).filePath(QStringLiteral("manifest"));
    {
        QFile f(manifest);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    r.recording.manifest_path = manifest;
    QVERIFY(QFile::remove(r.recording.tracks[1].spool_path));

    const SaveOutcome out = save_spooled_recording(r);
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(out.tracks.size(), std::size_t(2));
    QVERIFY(QFileInfo(out.tracks[0].file_path).isFile());
    QVERIFY(out.tracks[1].file_path.isEmpty());
    QVERIFY2(out.tracks[1].error.contains(QStringLiteral("录音临时文件缺失")),
        qPrintable(out.tracks[1].error));
    QCOMPARE(save_folder_entries().size(), 2);
    QVERIFY(QFile::exists(manifest));
    QVERIFY(QFile::exists(r.recording.tracks[0].spool_path));
}

// The disk holds the recording and the first track but not the second: both stay saved, the
// second is said to have failed, and the spool files stay for it.
void TestRecordingWriter::a_track_on_a_full_disk_keeps_the_spool_files()
{
#ifndef Q_OS_LINUX
    QSKIP("needs a small tmpfs mount");
#else
    // Each file is 192 kB (and its header).
    const QString where = m_root->filePath(QStringLiteral("small_disk"));
    QVERIFY(QDir().mkpath(where));
    const SmallDisk disk(where, "500k");
    if (!disk.ok())
        QSKIP("cannot mount a tmpfs here (needs root)");

    SpoolSaveRequest r = spooled(QStringLiteral("wav"));
    r.save_folder = where;
    r.separate_tracks = true;
    r.recording.tracks[0].name = QStringLiteral("mic");
    r.recording.tracks[1].name = QStringLiteral("speakers");
    const SaveOutcome out = save_spooled_recording(r);
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QVERIFY(QFileInfo(out.file_path).isFile());
    QCOMPARE(out.tracks.size(), std::size_t(2));
    QVERIFY(QFileInfo(out.tracks[0].file_path).isFile());
    QVERIFY(out.tracks[1].file_path.isEmpty());
    QCOMPARE(out.tracks[1].source, QStringLiteral("speakers"));
    QVERIFY2(out.tracks[1].error.contains(QStringLiteral("保存文件夹空间不足")),
        qPrintable(out.tracks[1].error));
    // And where the track still is.
    QVERIFY2(
        out.tracks[1].error.contains(QDir::toNativeSeparators(r.recording.tracks[1].spool_path)),
        qPrintable(out.tracks[1].error));
    QVERIFY(all_exist(r));
    // Nothing half-written is left on the full disk.
    QCOMPARE(
        QDir(where).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
#endif
}

// Runs the tests with a QCoreApplication and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestRecordingWriter)
#include "tst_recording_writer.moc"
