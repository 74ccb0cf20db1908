#include "app/clock.h"
#include "app/program_locations.h"
#include "output/recording_writer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pcm_bytes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

Q_DECLARE_METATYPE(SaveOutcome::Kind)

namespace {

const QString STAMP = QStringLiteral("20240307_091502");
const QString GREEN = QStringLiteral("color: #38a169; font-size: 13px;");
const QString ORANGE = QStringLiteral("color: #dd6b20; font-size: 13px;");

// What the fake FFmpeg does when probed and when asked to transcode.
const QString PROBE_OK = QStringLiteral("exit 0");
const QString PROBE_FAILS = QStringLiteral("exit 1");
const QString HANG = QStringLiteral("exec sleep 30");
const QString ENCODE = QStringLiteral("printf encoded > \"$out\"; exit 0");

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pcm_second()
{
    QByteArray b(96000, '\0');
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
    void planted_link_at_the_temporary_wav_is_not_followed();
    void fall_back_moves_across_volumes();
    void real_ffmpeg_encodes_every_format_data();
    void real_ffmpeg_encodes_every_format();

private:
    // A fake FFmpeg: `probe` runs for "-version"; otherwise the arguments are logged one per
    // line, $out is the last one and `transcode` runs.
    QString fake_ffmpeg(const QString& probe, const QString& transcode, bool executable = true);
    SaveRequest request(const QString& key, int channels = 1) const;
    QString saved(const QString& name) const { return QDir(m_save).filePath(name); }
    QString tmp_wav() const { return QDir(m_temp).filePath(QStringLiteral("tmp_record.wav")); }
    QStringList save_folder_entries() const
    {
        return QDir(m_save).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    }

    std::unique_ptr<QTemporaryDir> m_root;
    QString m_temp;
    QString m_save;
    QString m_log;
    FakeClock m_clock { QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2)) };
};

void TestRecordingWriter::initTestCase() { set_app_clock(&m_clock); }

void TestRecordingWriter::init()
{
#ifdef Q_OS_WIN
    QSKIP("the fake FFmpeg programs are shell scripts");
#endif
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_temp = m_root->filePath(QStringLiteral("tmp"));
    m_save = m_root->filePath(QStringLiteral("save"));
    m_log = m_root->filePath(QStringLiteral("ffmpeg_args.txt"));
    QVERIFY(QDir().mkpath(m_temp));
    set_temp_dir_override(m_temp);
    set_ffmpeg_override(m_root->filePath(QStringLiteral("bin/ffmpeg"))); // missing unless made
}

void TestRecordingWriter::cleanup()
{
    set_ffmpeg_timeouts_override(0, 0);
    set_ffmpeg_override({});
    set_temp_dir_override({});
    m_root.reset();
}

QString TestRecordingWriter::fake_ffmpeg(
    const QString& probe, const QString& transcode, bool executable)
{
    QDir().mkpath(m_root->filePath(QStringLiteral("bin")));
    const QString path = m_root->filePath(QStringLiteral("bin/ffmpeg"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const QString copy = m_root->filePath(QStringLiteral("input_copy.wav"));
    f.write(QStringLiteral("#!/bin/sh\n"
                           "if [ \"$1\" = -version ]; then\n%1\nfi\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%3'\n"
                           "cp \"$3\" '%4' 2>/dev/null\n"
                           "stat -c %a \"$3\" > '%4.mode' 2>/dev/null\n"
                           "for a in \"$@\"; do out=\"$a\"; done\n"
                           "%2\n")
                .arg(probe, transcode, m_log, copy)
                .toUtf8());
    f.close();
    QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        perms |= QFileDevice::ExeOwner;
    f.setPermissions(perms);
    set_ffmpeg_override(path);
    return path;
}

SaveRequest TestRecordingWriter::request(const QString& key, int channels) const
{
    SaveRequest r;
    r.pcm = to_pcm(pcm_second());
    r.sample_rate = 48000;
    r.channels = channels;
    r.format_key = key;
    r.bitrate_kbps = 192;
    r.save_folder = m_save;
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
    fake_ffmpeg(PROBE_OK, ENCODE);

    const SaveOutcome out = save_recording(request(QStringLiteral("wav"), channels));
    QCOMPARE(out.kind, SaveOutcome::Kind::Saved);
    const QString name = QStringLiteral("录音_%1.wav").arg(STAMP);
    QCOMPARE(out.file_path, saved(name));
    QCOMPARE(out.size, qint64(96044));
    QCOMPARE(out.status_text, QStringLiteral("✓ 已保存: %1 (93.8 KB)").arg(name));
    QCOMPARE(out.status_style, GREEN);
    const QByteArray f = read_all(out.file_path);
    QCOMPARE(int(static_cast<unsigned char>(f[22])), channels);
    QVERIFY(f.mid(44) == pcm_second());
    QVERIFY2(!QFile::exists(m_log), "FFmpeg ran for a WAV recording");
    QVERIFY(!QFile::exists(tmp_wav()));
}

void TestRecordingWriter::falls_back_to_wav_without_ffmpeg_data()
{
    QTest::addColumn<QString>("ffmpeg"); // empty: a fake whose probe hangs
    QTest::newRow("no program file") << QStringLiteral("bin/ffmpeg");
    QTest::newRow("no folder on its path") << QStringLiteral("no_such_folder/bin/ffmpeg");
    QTest::newRow("probe hangs past its time-out") << QString();
}

void TestRecordingWriter::falls_back_to_wav_without_ffmpeg()
{
    QFETCH(QString, ffmpeg);
    if (ffmpeg.isEmpty()) {
        fake_ffmpeg(HANG, ENCODE);
        set_ffmpeg_timeouts_override(300, 0);
    } else {
        set_ffmpeg_override(m_root->filePath(ffmpeg));
    }

    const SaveOutcome out = save_recording(request(QStringLiteral("mp3")));
    QCOMPARE(out.kind, SaveOutcome::Kind::WavFallback);
    const QString name = QStringLiteral("录音_%1.wav").arg(STAMP);
    QCOMPARE(out.file_path, saved(name));
    QCOMPARE(
        out.status_text, QStringLiteral("⚠ ffmpeg未安装，已保存为WAV格式: %1 (93.8 KB)").arg(name));
    QCOMPARE(out.status_style, ORANGE);
    QCOMPARE(save_folder_entries(), QStringList { name });
    QVERIFY(read_all(out.file_path).mid(44) == pcm_second());
    QVERIFY(!QFile::exists(tmp_wav()));
    QVERIFY2(!QFile::exists(m_log), "transcoding ran without FFmpeg");
}

void TestRecordingWriter::transcodes_with_the_format_arguments_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QStringList>("middle"); // the arguments between {tmp} and {out}

    QTest::newRow("mp3") << "mp3" << PROBE_OK
                         << QStringList { "-codec:a", "libmp3lame", "-b:a", "192k" };
    QTest::newRow("flac without a bit rate")
        << "flac" << PROBE_OK << QStringList { "-codec:a", "flac" };
    QTest::newRow("wma") << "wma" << PROBE_OK
                         << QStringList { "-codec:a", "wmav2", "-b:a", "192k" };
    QTest::newRow("ogg, probe exits with an error")
        << "ogg" << PROBE_FAILS << QStringList { "-codec:a", "libvorbis", "-b:a", "192k" };
}

void TestRecordingWriter::transcodes_with_the_format_arguments()
{
    QFETCH(QString, key);
    QFETCH(QString, probe);
    QFETCH(QStringList, middle);
    fake_ffmpeg(probe, ENCODE);

    const SaveOutcome out = save_recording(request(key, 2));
    QCOMPARE(out.kind, SaveOutcome::Kind::Saved);
    const QString name = QStringLiteral("录音_%1.%2").arg(STAMP, key);
    QCOMPARE(out.file_path, saved(name));
    QCOMPARE(out.status_text, QStringLiteral("✓ 已保存: %1 (0.0 KB)").arg(name));
    QCOMPARE(out.status_style, GREEN);
    QCOMPARE(read_all(out.file_path), QByteArray("encoded"));

    QStringList args = QString::fromUtf8(read_all(m_log)).split(QLatin1Char('\n'));
    args.removeLast();
    const QStringList expected
        = QStringList { "-y", "-i", tmp_wav() } + middle + QStringList { saved(name) };
    QCOMPARE(args, expected);

    // FFmpeg was given the recording as an owner-only stereo WAV, removed afterwards.
    const QByteArray input = read_all(m_root->filePath(QStringLiteral("input_copy.wav")));
    QCOMPARE(input.size(), 96044);
    QCOMPARE(int(input[22]), 2);
    QCOMPARE(QString::fromUtf8(read_all(m_root->filePath("input_copy.wav.mode"))).trimmed(),
        QStringLiteral("600"));
    QVERIFY(!QFile::exists(tmp_wav()));
}

void TestRecordingWriter::failed_transcoding_keeps_the_recording_data()
{
    QTest::addColumn<QString>("transcode");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("reason");

    QTest::newRow("exits with an error, writes nothing")
        << "exit 1" << true << QStringLiteral("退出代码 1");
    QTest::newRow("exits with an error after a partial file")
        << "printf half > \"$out\"; exit 2" << true << QStringLiteral("退出代码 2");
    QTest::newRow("exits 0 without an output file") << "exit 0" << true << QStringLiteral("未生成");
    QTest::newRow("hangs past the time-out") << HANG << true << QStringLiteral("超时");
    QTest::newRow("killed by a signal") << "kill -9 $$" << true << QStringLiteral("异常");
    // Present but not executable: it cannot be started, which is not "missing".
    QTest::newRow("probe cannot be started") << ENCODE << false << QStringLiteral("无法启动");
}

void TestRecordingWriter::failed_transcoding_keeps_the_recording()
{
    QFETCH(QString, transcode);
    QFETCH(bool, executable);
    QFETCH(QString, reason);
    fake_ffmpeg(PROBE_OK, transcode, executable);
    set_ffmpeg_timeouts_override(0, 300);

    const SaveOutcome out = save_recording(request(QStringLiteral("mp3")));
    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    const QString kept = saved(QStringLiteral("录音_%1.wav").arg(STAMP));
    QCOMPARE(out.file_path, kept);
    QVERIFY2(out.error.contains(QDir::toNativeSeparators(kept)), qPrintable(out.error));
    QVERIFY2(out.error.contains(reason), qPrintable(out.error));
    QVERIFY(read_all(kept).mid(44) == pcm_second());
    QCOMPARE(save_folder_entries(), QStringList { QFileInfo(kept).fileName() });
    QVERIFY(!QFile::exists(tmp_wav()));
}

void TestRecordingWriter::save_folder_is_created_with_parents()
{
    SaveRequest r = request(QStringLiteral("wav"));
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
    fake_ffmpeg(PROBE_OK, ENCODE);
    SaveRequest r = request(QStringLiteral("mp3"));
    r.save_folder = blocker + QStringLiteral("/recordings");

    const SaveOutcome out = save_recording(r);
    QCOMPARE(out.kind, SaveOutcome::Kind::Failed);
    QVERIFY2(out.error.contains(QDir::toNativeSeparators(r.save_folder)), qPrintable(out.error));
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
    QTest::newRow("WAV fall-back") << "ogg" << false << "wav";
}

void TestRecordingWriter::saves_in_one_second_get_new_names()
{
    QFETCH(QString, key);
    QFETCH(bool, with_ffmpeg);
    QFETCH(QString, ext);
    if (with_ffmpeg)
        fake_ffmpeg(PROBE_OK, ENCODE);

    const QStringList names { QStringLiteral("录音_%1.%2").arg(STAMP, ext),
        QStringLiteral("录音_%1_2.%2").arg(STAMP, ext),
        QStringLiteral("录音_%1_3.%2").arg(STAMP, ext) };
    QByteArray first;
    for (const QString& name : names) {
        const SaveOutcome out = save_recording(request(key));
        QVERIFY2(out.kind != SaveOutcome::Kind::Failed, qPrintable(out.error));
        QCOMPARE(out.file_path, saved(name));
        QVERIFY(out.status_text.contains(name));
        if (first.isEmpty())
            first = read_all(saved(names[0]));
    }
    QCOMPARE(save_folder_entries().size(), 3);
    QCOMPARE(read_all(saved(names[0])), first);
}

void TestRecordingWriter::planted_link_at_the_temporary_wav_is_not_followed()
{
    const QString victim = m_root->filePath(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    QVERIFY(QFile::link(victim, tmp_wav()));

    const SaveOutcome out = save_recording(request(QStringLiteral("mp3"))); // no FFmpeg
    QCOMPARE(out.kind, SaveOutcome::Kind::WavFallback);
    QCOMPARE(read_all(victim), QByteArray("precious"));
    QVERIFY(read_all(out.file_path).mid(44) == pcm_second());
    QVERIFY(!QFileInfo(out.file_path).isSymLink());
}

void TestRecordingWriter::fall_back_moves_across_volumes()
{
#ifdef Q_OS_WIN
    QSKIP("needs a second volume");
#else
    struct stat shm {
    }, root {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(m_root->path()), &root) != 0
        || shm.st_dev == root.st_dev)
        QSKIP("no second volume at /dev/shm");
    QTemporaryDir other(QStringLiteral("/dev/shm/vantorel_test_XXXXXX"));
    QVERIFY(other.isValid());
    m_temp = other.path();
    set_temp_dir_override(m_temp);

    const SaveOutcome out = save_recording(request(QStringLiteral("flac"))); // no FFmpeg
    QCOMPARE(out.kind, SaveOutcome::Kind::WavFallback);
    QCOMPARE(out.file_path, saved(QStringLiteral("录音_%1.wav").arg(STAMP)));
    QCOMPARE(out.size, qint64(96044));
    QVERIFY(read_all(out.file_path).mid(44) == pcm_second());
    QVERIFY(!QFile::exists(tmp_wav()));
#endif
}

void TestRecordingWriter::real_ffmpeg_encodes_every_format_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("channels");
    QTest::newRow("mp3 stereo") << "mp3" << 2;
    QTest::newRow("flac stereo") << "flac" << 2;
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
    set_ffmpeg_override(ffmpeg);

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
    QVERIFY(!QFile::exists(tmp_wav()));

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

QTEST_GUILESS_MAIN(TestRecordingWriter)
#include "tst_recording_writer.moc"
