#include "output/recording_writer.h"
#include "tests/support/scoped_seams.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

#ifdef Q_OS_LINUX
#include <csignal>
#endif

namespace {

const char CHILD_FLAG[] = "--save-child";

// The child: saves one spool file as MP3 through the FFmpeg it is given, until it is killed.
int save_child(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const ScopedFfmpeg ffmpeg(QString::fromLocal8Bit(argv[4]));
    SpoolSaveRequest r;
    RecordedTrack t;
    t.dev_idx = 0;
    t.spool_path = QString::fromLocal8Bit(argv[2]);
    t.rate = 48000;
    r.recording.tracks.push_back(t);
    r.sample_rate = 48000;
    r.format_key = QStringLiteral("mp3");
    r.save_folder = QString::fromLocal8Bit(argv[3]);
    r.local_time = QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2));
    save_spooled_recording(r);
    return 0;
}

QString write_script(const QString& path, const QString& body)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(("#!/bin/sh\nif [ \"$1\" = -version ]; then exit 0; fi\n"
             "for a in \"$@\"; do out=\"$a\"; done\n"
        + body + "\n")
                .toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

#ifdef Q_OS_LINUX
// Gone, or a zombie that nobody reaps: it runs no more either way.
bool process_ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}
#endif

} // namespace

// An encoder must not outlive the program that started it: one left running after a crash
// would finish a file that nobody checks, under a name that looks like a recording, or a
// second copy of a recording that the next start recovers.
class TestEncoderLifetime : public QObject {
    Q_OBJECT

private slots:
    void encoder_ends_with_the_program_and_leaves_no_recording_name();
};

void TestEncoderLifetime::encoder_ends_with_the_program_and_leaves_no_recording_name()
{
#ifndef Q_OS_LINUX
    QSKIP("kills a child process by its id");
#else
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString spool = root.filePath(QStringLiteral("rec_dev_0_1.pcm"));
    {
        QFile f(spool);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(96000, '\x11'));
    }
    const QString save = root.filePath(QStringLiteral("save"));
    QVERIFY(QDir().mkpath(save));
    const QString pid_file = root.filePath(QStringLiteral("encoder.pid"));
    // Reports progress for ever and, like an encoder busy with a long file, does not die of
    // the broken pipe once the program is gone: only the program's end can stop it.
    const QString slow = write_script(root.filePath(QStringLiteral("slow_ffmpeg")),
        QStringLiteral("trap '' PIPE\necho $$ > '%1'\n: > \"$out\"\n"
                       "while :; do printf 'progress=continue\\n' 2>/dev/null; sleep 0.2; done")
            .arg(pid_file));
    QVERIFY(!slow.isEmpty());

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { QString::fromLatin1(CHILD_FLAG), spool, save, slow });
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pid_file).size() > 0, 20000);
    QFile pid_in(pid_file);
    QVERIFY(pid_in.open(QIODevice::ReadOnly));
    const qint64 encoder = pid_in.readAll().trimmed().toLongLong();
    QVERIFY(encoder > 0);
    QVERIFY(!process_ended(encoder));

    child.kill(); // SIGKILL: no chance to clean up
    QVERIFY(child.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(process_ended(encoder), 10000);

    // Nothing under a recording's name; only the hidden working folder, which the next start
    // removes. The recording is whole in its spool file.
    QCOMPARE(QDir(save).entryList({ QStringLiteral("录音_*") }, QDir::Files), QStringList());
    QCOMPARE(remove_stale_working_files(save).size(), 1);
    QCOMPARE(QDir(save).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
    QCOMPARE(QFileInfo(spool).size(), qint64(96000));

    // The recovery then saves exactly one copy.
    const QString copying = write_script(root.filePath(QStringLiteral("ffmpeg")),
        QStringLiteral("cp \"$3\" \"$out\"; printf 'out_time_us=99000000\\nprogress=end\\n'"));
    const ScopedFfmpeg ffmpeg(copying);
    SpoolSaveRequest r;
    RecordedTrack t;
    t.spool_path = spool;
    t.rate = 48000;
    r.recording.tracks.push_back(t);
    r.sample_rate = 48000;
    r.format_key = QStringLiteral("mp3");
    r.save_folder = save;
    r.local_time = QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2));
    const SaveOutcome out = save_spooled_recording(r);
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(QDir(save).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("录音_20240307_091502.mp3") });
    QVERIFY(!QFileInfo::exists(spool));
#endif
}

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], CHILD_FLAG) == 0)
        return save_child(argc, argv);
    QCoreApplication app(argc, argv);
    TestEncoderLifetime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_encoder_lifetime.moc"
