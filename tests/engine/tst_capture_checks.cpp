/*
 * Exercises two checks, spool_folder_problem and free_space_problem, which answer with an empty
 * text when all is well and with a message for the user otherwise. The first gets paths in and
 * around a temporary folder, the second a real tmpfs mounted at a chosen size. Both tests look for
 * fragments of the message, so its wording may change around them.
 */
#include "engine/capture_checks.h"

#include <QtTest>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

class TestCaptureChecks : public QObject {
    Q_OBJECT

private slots:
    void spool_folder_data();
    void spool_folder();
    void free_space_data();
    void free_space();
};

void TestCaptureChecks::spool_folder_data()
{
    QTest::addColumn<QString>("folder"); // "@" stands for the test folder
    QTest::addColumn<QString>("why");    // empty: usable
    QTest::newRow("usable") << "@"
                            << "";
    QTest::newRow("missing") << "@/missing"
                             << "不存在";
    QTest::newRow("a file") << "@/file"
                            << "不是文件夹";
    QTest::newRow("relative") << "tmp"
                              << "不是绝对路径";
    QTest::newRow("empty") << ""
                           << "未设置";
}

void TestCaptureChecks::spool_folder()
{
    QFETCH(QString, folder);
    QFETCH(QString, why);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QFile f(tmp.filePath(QStringLiteral("file")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // Turns a row such as "@/file" into a path inside this run's folder; "tmp" and the empty row
    // hold no "@" and pass through as they are.
    folder.replace(QLatin1Char('@'), tmp.path());

    const QString problem = spool_folder_problem(folder);
    if (why.isEmpty()) {
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    } else {
        QVERIFY2(problem.contains(why), qPrintable(problem));
        QVERIFY2(folder.isEmpty() || problem.contains(QDir::toNativeSeparators(folder)),
            qPrintable(problem));
    }
}

void TestCaptureChecks::free_space_data()
{
    QTest::addColumn<QString>("size"); // of a tmpfs mounted for the test
    QTest::addColumn<bool>("enough");
    // The rows bracket the limit: 199 MB must be refused and 260 MB accepted, so MIN_FREE_BYTES
    // cannot leave that range without a failure here.
    QTest::newRow("1 MB") << "1m" << false;
    QTest::newRow("199 MB") << "199m" << false;
    QTest::newRow("260 MB") << "260m" << true;
}

// Real file systems of chosen sizes: the threshold is checked, the folder and both figures named.
void TestCaptureChecks::free_space()
{
#ifndef Q_OS_LINUX
    QSKIP("mounts a tmpfs");
#else
    QFETCH(QString, size);
    QFETCH(bool, enough);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray mnt = QFile::encodeName(tmp.path());
    if (::mount("tmpfs", mnt.constData(), "tmpfs", 0, ("size=" + size.toLatin1()).constData()) != 0)
        QSKIP("cannot mount a tmpfs here (needs root)");
    // Asked while the tmpfs is mounted but judged after it is detached, because a failing QVERIFY2
    // returns at once and would leave the mount behind.
    const QString problem = free_space_problem(tmp.path(), QStringLiteral("临时文件夹"));
    ::umount2(mnt.constData(), MNT_DETACH);
    if (enough) {
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    } else {
        QVERIFY2(problem.startsWith(QStringLiteral("临时文件夹 ")), qPrintable(problem));
        QVERIFY2(problem.contains(QDir::toNativeSeparators(tmp.path())), qPrintable(problem));
        // Shifting right by 20 divides by 1048576, giving the whole megabytes that the message
        // must quote.
        QVERIFY2(problem.contains(QStringLiteral("至少需要 %1 MB").arg(MIN_FREE_BYTES >> 20)),
            qPrintable(problem));
    }
#endif
}

QTEST_GUILESS_MAIN(TestCaptureChecks)
#include "tst_capture_checks.moc"
