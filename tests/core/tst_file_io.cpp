/*
 * Checks the folder helpers of core/file_io: which owner and mode count as writable by the owner
 * alone, that a private folder gets mode 0700 whatever the umask, and that a taken name in the
 * temporary folder is passed over for one other, lasting folder. The first two are table driven, a
 * _data slot filling the rows for the slot it is named after. The folder tests work on real
 * folders inside a QTemporaryDir.
 */
#include "core/file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

class TestFileIo : public QObject {
    Q_OBJECT

private slots:
    void owner_only_writable_data();
    void owner_only_writable();
    void private_folder_is_owner_only_under_any_umask_data();
    void private_folder_is_owner_only_under_any_umask();
    void squatted_temp_name_gives_one_folder_of_ours();
};

void TestFileIo::owner_only_writable_data()
{
    QTest::addColumn<bool>("ours");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("fit");
    QTest::newRow("ours, 0700") << true << 0700 << true;
    // What FAT, exFAT and most CIFS mounts show for every folder.
    QTest::newRow("ours, 0755 (no modes kept)") << true << 0755 << true;
    // 0775 differs from the accepted 0755 only in the group's write bit, 020.
    QTest::newRow("ours, group-writable") << true << 0775 << false;
    QTest::newRow("ours, writable by all") << true << 0707 << false;
    QTest::newRow("ours, writable by all with sticky bit") << true << 01777 << false;
    QTest::newRow("another user's, 0700") << false << 0700 << false;
}

void TestFileIo::owner_only_writable()
{
#ifdef Q_OS_WIN
    QSKIP("Windows folders carry no POSIX modes");
#else
    QFETCH(bool, ours);
    QFETCH(int, mode);
    QFETCH(bool, fit);
    // One above the effective user id stands for another user, so the row needs neither a second
    // account nor a folder.
    const unsigned owner = ours ? ::geteuid() : ::geteuid() + 1;
    QCOMPARE(is_owner_only_writable(owner, S_IFDIR | static_cast<unsigned>(mode)), fit);
#endif
}

void TestFileIo::private_folder_is_owner_only_under_any_umask_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 002") << 002;
    // Mask 0 takes no bits away, so 0700 must come from make_private itself.
    QTest::newRow("umask 000") << 0;
}

void TestFileIo::private_folder_is_owner_only_under_any_umask()
{
#ifdef Q_OS_WIN
    QSKIP("Windows folders carry no POSIX modes");
#else
    QFETCH(int, mask);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    OpenFolder parent;
    QVERIFY(parent.open(root.path()));
    // The umask belongs to the whole process. It is put back before the next QVERIFY, which
    // returns on failure and would leave it changed for later slots.
    const mode_t old = ::umask(static_cast<mode_t>(mask));
    OpenFolder made;
    const bool ok = parent.make_private(QStringLiteral("work"), &made);
    ::umask(old);
    QVERIFY(ok);
    struct stat st { };
    QVERIFY(::fstat(made.fd(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, static_cast<mode_t>(0700));
#endif
}

void TestFileIo::squatted_temp_name_gives_one_folder_of_ours()
{
#ifdef Q_OS_WIN
    QSKIP("The temporary folder on Windows is the user's own");
#else
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString temp = root.filePath(QStringLiteral("tmp"));
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(temp));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString fixed = QDir(temp).filePath(QStringLiteral("vantorel-%1").arg(::geteuid()));
    // The link takes the expected name before the first call.
    QVERIFY(QFile::link(elsewhere, fixed));

    QString error;
    const QString first = private_temp_dir(temp, &error);
    QVERIFY2(!first.isEmpty(), qPrintable(error));
    QVERIFY(first != fixed);
    // Every later recording takes the same one instead of leaving a new folder each time.
    QCOMPARE(private_temp_dir(temp, &error), first);
    QCOMPARE(private_temp_dir(temp, &error), first);
    QCOMPARE(private_temp_dirs(temp), QStringList { first });
    // Nothing may have been made through the link.
    QVERIFY(QDir(elsewhere).isEmpty());
#endif
}

// Needs no widgets, so a QCoreApplication will do.
QTEST_GUILESS_MAIN(TestFileIo)
#include "tst_file_io.moc"
