#include "output/recording_writer.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_seams.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

const char CHILD_FLAG[] = "--save-child";

// The child: saves one spool file as MP3 through the FFmpeg it is given, until it is killed.
// Its arguments: the flag, the spool file, the save folder, the FFmpeg.
int save_child(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Qt's own list: on Windows it comes from the wide command line, so any folder name survives.
    const QStringList args = QCoreApplication::arguments();
    const ScopedFfmpeg ffmpeg(args.value(4));
    SpoolSaveRequest r;
    RecordedTrack t;
    t.dev_idx = 0;
    t.spool_path = args.value(2);
    t.rate = 48000;
    r.recording.tracks.push_back(t);
    r.sample_rate = 48000;
    r.format_key = QStringLiteral("mp3");
    r.save_folder = args.value(3);
    r.local_time = QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2));
    save_spooled_recording(r);
    return 0;
}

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
#if !defined(Q_OS_LINUX) && !defined(Q_OS_WIN)
    QSKIP("watches a process by its id");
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
    const QString slow = install_fake_ffmpeg(root.filePath(QStringLiteral("slow_ffmpeg")),
        { QStringLiteral("probe exit 0"), QStringLiteral("run write-pid ") + pid_file,
            QStringLiteral("run write-output"), QStringLiteral("run progress -1 0.2 0") });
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

    // SIGKILL, or TerminateProcess on Windows: no chance to clean up. Only what the system does
    // when a program ends can stop the encoder now: the parent's death signal on Linux, the
    // closing of the program's job on Windows.
    child.kill();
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
    const QString copying = install_fake_ffmpeg(root.filePath(QStringLiteral("ffmpeg")),
        { QStringLiteral("probe exit 0"), QStringLiteral("run copy-stdin-to-output"),
            QStringLiteral("run print out_time_us=99000000\\nprogress=end\\n") });
    QVERIFY(!copying.isEmpty());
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
