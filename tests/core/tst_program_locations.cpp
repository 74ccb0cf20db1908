/*
 * Checks where the program puts and finds things: the default save folder, the FFmpeg executable
 * and the temporary folder, plus the table of output formats. QtTest runs init() and cleanup()
 * around every data row, so a row starts with a new home folder, a new scratch folder and a PATH
 * that leads to one empty folder. The bundled FFmpeg is the exception, since it lies beside the
 * test executable: initTestCase() moves an existing one aside, tests plant their own, cleanup()
 * removes that and cleanupTestCase() restores the first one. Methods ending in _data() supply the
 * rows for the test of the same name.
 */
#include "core/app_constants.h"
#include "core/output_formats.h"
#include "core/program_locations.h"
#include "core/recording_settings.h"
#include "output/process_runner.h"
#include "output/recording_writer.h"
#include "tests/support/scoped_seams.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// The name FFmpeg goes by beside the program and on the PATH.
#ifdef Q_OS_WIN
const QString FFMPEG_NAME = QStringLiteral("ffmpeg.exe");
#else
const QString FFMPEG_NAME = QStringLiteral("ffmpeg");
#endif

// Creates the parent folders on the way, so callers may pass a nested path such as
// "Desktop/录音文件/录音_1.wav". An existing file is overwritten. Returns false on failure instead of
// asserting, which lets the caller wrap it in QVERIFY and stop its own test.
bool write_file(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(content) != content.size())
        return false;
    // Closed before the mode changes, so the buffered content is on its way to the file before
    // anyone may execute it; Unix systems commonly refuse to run a file still open for writing.
    file.close();
    if (executable)
        return file.setPermissions(
            file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    return true;
}

// A missing or unreadable file gives the same empty array as an empty one. The tests therefore
// compare against content that is not empty, so a lost file shows up as a difference.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestProgramLocations : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Kept for the whole run, because init() replaces PATH before each row and cleanup() needs
        // the first value to put back.
        m_path = qgetenv("PATH");
        // "bin/ffmpeg" beside this executable is planted by some tests; whatever a developer
        // keeps there is set aside and put back at the end.
        const QDir app_dir(QCoreApplication::applicationDirPath());
        m_bin_dir = app_dir.filePath(QStringLiteral("bin"));
        // Must be noted before any test plants a file, since planting creates the folder and would
        // hide whether it was there before.
        m_bin_dir_existed = QFileInfo(m_bin_dir).isDir();
        m_bundled = QDir(m_bin_dir).filePath(FFMPEG_NAME);
        m_set_aside = m_bundled + QStringLiteral(".tst_program_locations");
        if (QFileInfo::exists(m_bundled)) {
            // QFile::rename() does not overwrite, so a leftover from an interrupted run would make
            // the next rename fail.
            QFile::remove(m_set_aside);
            QVERIFY(QFile::rename(m_bundled, m_set_aside));
        }
    }

    // The order matters: both folders are checked before the guard redirects the home folder to
    // one of them and PATH to the other.
    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        m_scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        QVERIFY(m_scratch->isValid());
        m_home_guard.emplace(m_home->path());
        // A PATH that holds nothing unless a test puts it there.
        m_path_dir = m_scratch->filePath(QStringLiteral("path"));
        QVERIFY(QDir().mkpath(m_path_dir));
        qputenv("PATH", QFile::encodeName(m_path_dir));
    }

    // QtTest calls this after a failed row as well, so a planted FFmpeg goes away even when an
    // assertion left the test early. Removing a file that is not there does no harm.
    void cleanup()
    {
        QFile::remove(m_bundled);
        qputenv("PATH", m_path);
        // The home redirection ends before the folder it points to is deleted.
        m_home_guard.reset();
        m_home.reset();
        m_scratch.reset();
    }

    void cleanupTestCase()
    {
        // Either the file set aside goes back, which means the folder existed, or a folder created
        // by these tests is removed. rmdir() takes away only an empty folder, so anything else
        // that appeared in it survives.
        if (QFileInfo::exists(m_set_aside))
            QFile::rename(m_set_aside, m_bundled);
        else if (!m_bin_dir_existed)
            QDir().rmdir(m_bin_dir);
    }

    // "folders" and "files" are laid out under the home folder before the call; "expected" is
    // relative to it, with forward slashes.
    void default_save_path_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("expected");

        QTest::newRow("桌面 wins over Desktop")
            << QStringList { "桌面", "Desktop" } << QStringList {} << "桌面/录音文件";
        QTest::newRow("Desktop alone")
            << QStringList { "Desktop" } << QStringList {} << "Desktop/录音文件";
        QTest::newRow("neither: Desktop and the save folder are created")
            << QStringList {} << QStringList {} << "Desktop/录音文件";
        QTest::newRow("a file named 桌面 is no desktop")
            << QStringList {} << QStringList { "桌面" } << "Desktop/录音文件";
        QTest::newRow("existing save folder keeps its recordings")
            << QStringList { "Desktop/录音文件" } << QStringList { "Desktop/录音文件/录音_1.wav" }
            << "Desktop/录音文件";
    }

    void default_save_path()
    {
        QFETCH(QStringList, folders);
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        const QDir home(m_home->path());
        for (const QString& folder : folders)
            QVERIFY(home.mkpath(folder));
        for (const QString& file : files)
            QVERIFY(write_file(home.filePath(file), file.toUtf8()));

        // Declared outside the try block because the comparisons below need it. A throw is turned
        // into QFAIL so that the report carries the exception's own text.
        QString path;
        try {
            path = get_default_save_path();
        } catch (const std::runtime_error& e) {
            QFAIL(e.what());
        }

        // The function answers with the platform's separators, while the rows use forward slashes,
        // so the expected path is converted before comparing.
        QCOMPARE(path, QDir::toNativeSeparators(home.filePath(expected)));
        QVERIFY(QFileInfo(home.filePath(expected)).isDir());
        // Only the chosen desktop receives a save folder.
        const QString other
            = expected.startsWith(QStringLiteral("桌面")) ? "Desktop/录音文件" : "桌面/录音文件";
        QVERIFY(!QFileInfo::exists(home.filePath(other)));
        for (const QString& file : files)
            QCOMPARE(read_file(home.filePath(file)), file.toUtf8());
        // A second start finds the folder there and is content with it.
        QCOMPARE(get_default_save_path(), path);
    }

    // Each row puts a regular file where a folder is needed: either in place of the desktop itself
    // or in place of the save folder on it.
    void default_save_path_cannot_be_created_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<QString>("save_folder");

        QTest::newRow("file named Desktop") << QStringList {} << "Desktop"
                                            << "Desktop/录音文件";
        QTest::newRow("file named 录音文件 on Desktop")
            << QStringList { "Desktop" } << "Desktop/录音文件"
            << "Desktop/录音文件";
        // Desktop exists and is free here, yet the call must still fail: once 桌面 is chosen, an
        // obstacle on it does not lead to the other desktop.
        QTest::newRow("file named 录音文件 on 桌面")
            << QStringList { "桌面", "Desktop" } << "桌面/录音文件"
            << "桌面/录音文件";
    }

    void default_save_path_cannot_be_created()
    {
        QFETCH(QStringList, folders);
        QFETCH(QString, blocker);
        QFETCH(QString, save_folder);
        const QDir home(m_home->path());
        for (const QString& folder : folders)
            QVERIFY(home.mkpath(folder));
        QVERIFY(write_file(home.filePath(blocker), "not a folder"));

        QString message;
        // A flag, not an assertion inside the try block, so that a call which returns normally is
        // reported after the block as a missing exception.
        bool thrown = false;
        try {
            get_default_save_path();
        } catch (const std::runtime_error& e) {
            thrown = true;
            message = QString::fromUtf8(e.what());
        }

        QVERIFY(thrown);
        // The message has to name the save folder that could not be made, even when the obstacle
        // is its parent: with a file named Desktop it still says "Desktop/录音文件".
        QVERIFY2(message.contains(QDir::toNativeSeparators(home.filePath(save_folder))),
            qPrintable(message));
        // The obstacle belongs to the user, so a failed start must not replace or empty it.
        QCOMPARE(read_file(home.filePath(blocker)), QByteArray("not a folder"));
    }

    // "expect_bundled" tells which path is answered, not whether a file exists there. When nothing
    // usable is found, the answer is still the bundled location.
    void ffmpeg_rule_data()
    {
        QTest::addColumn<bool>("bundled");
        QTest::addColumn<QString>("on_path"); // "", "executable" or "plain"
        QTest::addColumn<bool>("expect_bundled");

        QTest::newRow("bundled beats PATH") << true << "executable" << true;
        QTest::newRow("bundled alone") << true << "" << true;
#ifdef Q_OS_WIN
        // Only bin\ffmpeg.exe beside the program counts, whether it is there or not.
        QTest::newRow("PATH is never searched") << false << "executable" << true;
#else
        QTest::newRow("PATH when nothing is bundled") << false << "executable" << false;
        // A file without execute permission does not count as a find, so the search ends as if
        // PATH were empty and the bundled path comes back.
        QTest::newRow("non-executable on PATH is skipped") << false << "plain" << true;
#endif
        QTest::newRow("neither") << false << "" << true;
    }

    void ffmpeg_rule()
    {
        QFETCH(bool, bundled);
        QFETCH(QString, on_path);
        QFETCH(bool, expect_bundled);
        if (bundled)
            QVERIFY(plant_bundled());
        const QString path_ffmpeg = QDir(m_path_dir).filePath(FFMPEG_NAME);
        if (!on_path.isEmpty())
            QVERIFY(write_file(path_ffmpeg, "#!/bin/sh\nexit 0\n", on_path == "executable"));

        const QString ffmpeg = FFMPEG();
        // The answer is already taken, so the planted file goes at once instead of waiting for
        // cleanup(). The comparison below works on path text and does not need the file.
        QFile::remove(m_bundled);

        QCOMPARE(QFileInfo(ffmpeg).absoluteFilePath(),
            QFileInfo(expect_bundled ? m_bundled : path_ffmpeg).absoluteFilePath());
    }

    // Without any FFmpeg the rule still names a path, and the writer sees that it is missing
    // and keeps the recording as WAV instead of failing.
    void ffmpeg_absent_is_reported_missing()
    {
        // Nothing is planted here and init() left PATH with an empty folder, so this takes the
        // same way as the "neither" row.
        const QString ffmpeg = FFMPEG();
        QVERIFY(!ffmpeg.isEmpty());
        QVERIFY(!QFileInfo::exists(ffmpeg));
        QCOMPARE(int(run_process(ffmpeg, { QStringLiteral("-version") }, 5000).kind),
            int(ProcessResult::Kind::ProgramMissing));

        const QDir scratch(m_scratch->path());
        QVERIFY(scratch.mkpath(QStringLiteral("tmp")));
        QVERIFY(scratch.mkpath(QStringLiteral("save")));
        // Temporary files of the save go under the scratch folder, apart from the target folder,
        // and disappear with it.
        const ScopedTempDir temp_guard(scratch.filePath(QStringLiteral("tmp")));
        SaveRequest request;
        request.pcm = PcmBuffer(4800 * 2, 0);
        request.sample_rate = 48000;
        request.channels = 1;
        // A format that needs an encoder. WAV would not show the fallback, because its table entry
        // has no codec.
        request.format_key = QStringLiteral("mp3");
        request.save_folder = scratch.filePath(QStringLiteral("save"));
        request.local_time = QDateTime(QDate(2024, 3, 5), QTime(14, 30, 15));

        const SaveOutcome outcome = save_recording(request);

        QCOMPARE(int(outcome.kind), int(SaveOutcome::Kind::WavFallback));
        QVERIFY2(outcome.file_path.endsWith(QStringLiteral(".wav")), qPrintable(outcome.file_path));
        QVERIFY(QFileInfo(outcome.file_path).isFile());
    }

    // Both ordinary candidates are planted, so the override is shown to win over each of them. The
    // chosen path is never created: it is answered as given, without a look at the disk.
    void ffmpeg_override_wins()
    {
        QVERIFY(plant_bundled());
        QVERIFY(write_file(QDir(m_path_dir).filePath(FFMPEG_NAME), "#!/bin/sh\n", true));
        const QString chosen = m_scratch->filePath(QStringLiteral("elsewhere/") + FFMPEG_NAME);

        // Held in an optional so that the override can be ended in the middle of the test and the
        // ordinary rule asked again.
        std::optional<ScopedFfmpeg> ffmpeg_guard(std::in_place, chosen);
        const QString overridden = FFMPEG();
        ffmpeg_guard.reset();
        const QString restored = FFMPEG();
        QFile::remove(m_bundled);

        QCOMPARE(overridden, chosen);
        // With the override gone the bundled file wins over the one on PATH, as in the "bundled
        // beats PATH" row.
        QCOMPARE(QFileInfo(restored).absoluteFilePath(), QFileInfo(m_bundled).absoluteFilePath());
    }

    // The temporary folder is the one TMPDIR names, also when it does not exist (Qt's own
    // answer is then an empty path), so that a refusal can name it.
    void temp_dir_from_tmpdir_data()
    {
        QTest::addColumn<QString>("tmpdir"); // relative to the scratch folder
        QTest::addColumn<bool>("exists");
        QTest::newRow("an existing folder") << "tmp" << true;
        QTest::newRow("a folder that does not exist") << "no-such-tmp" << false;
        QTest::newRow("named with a trailing slash") << "no-such-tmp/" << false;
    }
    void temp_dir_from_tmpdir()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows takes the temporary folder from TMP and TEMP, as they are named");
#endif
        QFETCH(QString, tmpdir);
        QFETCH(bool, exists);
        // The expected form without a trailing slash: "no-such-tmp/" must come back as
        // ".../no-such-tmp".
        const QString folder = QDir::cleanPath(m_scratch->filePath(tmpdir));
        if (exists)
            QVERIFY(QDir().mkpath(folder));
        const QByteArray before = qgetenv("TMPDIR");
        // qgetenv() gives an empty array for an unset variable as well as for an empty one, so
        // this is asked separately to restore the right state.
        const bool was_set = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_scratch->filePath(tmpdir)));
        const QString qt_answer = QDir::tempPath();
        const QString ours = temp_dir();
        // Restored before the comparisons, since a failing QCOMPARE returns from the method and
        // would leave the changed variable to later tests.
        if (was_set)
            qputenv("TMPDIR", before);
        else
            qunsetenv("TMPDIR");

        QCOMPARE(ours, exists ? qt_answer : folder);
        if (!exists)
            QCOMPARE(qt_answer, QString());
    }

    // An index of -1 marks text that is not in the table; its key is then expected to be empty.
    // "bit_rate" tells whether the format takes a bit rate setting.
    void format_map_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<bool>("bit_rate");

        QTest::newRow("mp3") << "MP3 (.mp3)" << 0 << "mp3"
                             << "libmp3lame" << true;
        QTest::newRow("wav") << "WAV (.wav)" << 1 << "wav"
                             << "" << false;
        QTest::newRow("flac") << "FLAC (.flac)" << 2 << "flac"
                              << "flac" << false;
        QTest::newRow("wma") << "WMA (.wma)" << 3 << "wma"
                             << "wmav2" << true;
        QTest::newRow("ogg") << "OGG (.ogg)" << 4 << "ogg"
                             << "libvorbis" << true;
        QTest::newRow("a key is no display text") << "mp3" << -1 << ""
                                                  << "" << false;
        QTest::newRow("case matters") << "MP3 (.MP3)" << -1 << ""
                                      << "" << false;
        QTest::newRow("empty") << "" << -1 << ""
                               << "" << false;
    }

    // Positions are combo-box indices throughout the window, so order is part of the table.
    void format_map()
    {
        QFETCH(QString, text);
        QFETCH(int, index);
        QFETCH(QString, key);
        QFETCH(QString, codec);
        QFETCH(bool, bit_rate);

        QCOMPARE(output_formats().size(), 5);
        QCOMPARE(format_index_for_text(text), index);
        QCOMPARE(format_key_for_text(text), key);
        // Unknown text has no entry to look at, and -1 must not be used as a subscript below.
        if (index < 0)
            return;
        const OutputFormat& f = output_formats()[index];
        QCOMPARE(f.display_text, text);
        QCOMPARE(f.key, key);
        QCOMPARE(f.extension, key);
        // Compares addresses: the lookup by key has to return a pointer into the same table, not
        // to a copy.
        QCOMPARE(output_format_for_key(key), &f);
        QCOMPARE(f.codec, codec);
        QCOMPARE(f.takes_bit_rate, bit_rate);
    }

    // The combo boxes start at the record's defaults, so each default must be selectable.
    void defaults_are_table_entries()
    {
        const RecordingSettings defaults = RecordingSettings::defaults();
        // An unknown text would give -1, which a combo box takes as no selection.
        QVERIFY(format_index_for_text(defaults.format) >= 0);
        QVERIFY(SAMPLE_RATES.contains(defaults.sample_rate));
        QVERIFY(BIT_RATES_MP3.contains(defaults.bitrate));
        QVERIFY(defaults.channels == 1 || defaults.channels == 2);
    }

private:
    // A stand-in that hands any call on to the FFmpeg on the caller's PATH: other tests of this
    // build may run while it is planted.
    bool plant_bundled() { return write_file(m_bundled, "#!/bin/sh\nexec ffmpeg \"$@\"\n", true); }

    std::unique_ptr<QTemporaryDir> m_home;
    // Declared after m_home, so that members destroyed in reverse order release the redirection
    // before the folder.
    std::optional<ScopedHomeDir> m_home_guard;
    std::unique_ptr<QTemporaryDir> m_scratch;
    QString m_path_dir;
    QByteArray m_path;
    QString m_bin_dir;
    bool m_bin_dir_existed = false;
    QString m_bundled;
    QString m_set_aside;
};

// The guiless main still creates the QCoreApplication that applicationDirPath() depends on. The
// include after it brings in the meta-object code for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestProgramLocations)
#include "tst_program_locations.moc"
