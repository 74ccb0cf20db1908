/*
 * Tests how the recording settings and the list of audio sources survive a trip through the
 * settings file, first at the level of the store functions, then through whole runs of the main
 * window. The helpers build a record without a default in it, write raw INI text and make failed
 * comparisons readable. A test that needs a store first puts a scoped settings file in place,
 * since without one this process gets no store. The window tests build a MainWindow on a fake
 * audio backend, destroy it, and build another on the same file to see what came back.
 */
#include "core/app_constants.h"
#include "core/program_locations.h"
#include "core/settings_store.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scoped_settings_file.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <functional>
#include <memory>
#include <optional>

namespace {

// A record in which every field differs from the defaults.
RecordingSettings unusual_record(const QString& folder)
{
    // bad_value_falls_back_alone spoils one line of this record and expects the default for that
    // key. A field equal to its default would hide whether the fallback happened, so a changed
    // default may call for another value here.
    RecordingSettings s;
    s.format = QStringLiteral("FLAC (.flac)");
    s.sample_rate = 22050;
    s.bitrate = 320;
    s.channels = 1;
    // Has to be an existing absolute folder: a path that is gone, relative or a plain file is
    // expected to load as the default.
    s.save_path = folder;
    s.stop_mode = QStringLiteral("scheduled");
    // 1 h 2 min 5 s in seconds: 3600 + 120 + 5.
    s.stop_duration = 3725;
    s.stop_time = QStringLiteral("07:05");
    s.separate_tracks = true;
    s.echo_cancel = false;
    s.noise_suppress = true;
    s.language = QStringLiteral("en");
    s.minimize_to_tray = true;
    s.record_shortcut = QStringLiteral("Meta+Shift+F9");
    // Cleared by the user, which is not the default either.
    s.pause_shortcut = QString();
    return s;
}

// Copies one field, named as in the store, from `from` into `to`.
void copy_field(RecordingSettings& to, const RecordingSettings& from, const QString& key)
{
    // Maps the store's key to an assignment, as the two names differ for the shortcuts: record
    // stands for record_shortcut and pause for pause_shortcut. The lambdas hold references to the
    // arguments, which is fine because the chosen one runs before the function returns.
    const QMap<QString, std::function<void()>> copy = {
        { "format", [&] { to.format = from.format; } },
        { "sample_rate", [&] { to.sample_rate = from.sample_rate; } },
        { "bitrate", [&] { to.bitrate = from.bitrate; } },
        { "channels", [&] { to.channels = from.channels; } },
        { "save_path", [&] { to.save_path = from.save_path; } },
        { "stop_mode", [&] { to.stop_mode = from.stop_mode; } },
        { "stop_duration", [&] { to.stop_duration = from.stop_duration; } },
        { "stop_time", [&] { to.stop_time = from.stop_time; } },
        { "separate_tracks", [&] { to.separate_tracks = from.separate_tracks; } },
        { "echo_cancel", [&] { to.echo_cancel = from.echo_cancel; } },
        { "noise_suppress", [&] { to.noise_suppress = from.noise_suppress; } },
        { "language", [&] { to.language = from.language; } },
        { "minimize_to_tray", [&] { to.minimize_to_tray = from.minimize_to_tray; } },
        { "record", [&] { to.record_shortcut = from.record_shortcut; } },
        { "pause", [&] { to.pause_shortcut = from.pause_shortcut; } },
    };
    // On failure this returns from the helper, not from the slot that called it. It also keeps the
    // next line from calling the empty function that a lookup of an unknown key gives.
    QVERIFY2(copy.contains(key), qPrintable(key));
    copy[key]();
}

// The file as a person or another program may have left it: raw INI text.
void write_ini(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is closed, and so flushed, when f goes out of scope, before the caller opens a
    // store on it.
    f.write(text);
}

// Spells the file out by hand instead of calling save_settings, so that a test can swap one line
// and loading is checked apart from saving. Nothing is quoted or escaped: a comma, a semicolon or
// a backslash in a value would be read by QSettings as something other than plain text. Each key
// must stand under the group it is loaded from.
QByteArray ini_of(const RecordingSettings& s)
{
    QByteArray text = "[recording]\n";
    text += "format=" + s.format.toUtf8() + "\n";
    text += "sample_rate=" + QByteArray::number(s.sample_rate) + "\n";
    text += "bitrate=" + QByteArray::number(s.bitrate) + "\n";
    text += "channels=" + QByteArray::number(s.channels) + "\n";
    text += "save_path=" + s.save_path.toUtf8() + "\n";
    text += "stop_mode=" + s.stop_mode.toUtf8() + "\n";
    text += "stop_duration=" + QByteArray::number(s.stop_duration) + "\n";
    text += "stop_time=" + s.stop_time.toUtf8() + "\n";
    text += QByteArray("separate_tracks=") + (s.separate_tracks ? "true" : "false") + "\n";
    text += QByteArray("echo_cancel=") + (s.echo_cancel ? "true" : "false") + "\n";
    text += QByteArray("noise_suppress=") + (s.noise_suppress ? "true" : "false") + "\n";
    text += "[ui]\n";
    text += "language=" + s.language.toUtf8() + "\n";
    text += QByteArray("minimize_to_tray=") + (s.minimize_to_tray ? "true" : "false") + "\n";
    text += "[shortcuts]\n";
    text += "record=" + s.record_shortcut.toUtf8() + "\n";
    text += "pause=" + s.pause_shortcut.toUtf8() + "\n";
    return text;
}

using Listed = QMap<int, SourceKey>;
using Volumes = QMap<int, int>;
using Sources = QList<StoredSource>;
using Matches = QList<SourceMatch>;

SourceKey key(const char* name, const char* host_api)
{
    return { QString::fromUtf8(name), QString::fromUtf8(host_api) };
}

// The arguments follow the order of StoredSource's fields, with the volume before the tick.
StoredSource source(const char* name, const char* host_api, int volume, bool ticked)
{
    return { QString::fromUtf8(name), QString::fromUtf8(host_api), volume, ticked };
}

} // namespace

// The macro takes a single argument, so QMap<int, int> with its comma would not fit; the aliases
// give each type one name. The declarations let these types serve as columns of the test tables.
Q_DECLARE_METATYPE(Listed)
Q_DECLARE_METATYPE(Volumes)
Q_DECLARE_METATYPE(Sources)
Q_DECLARE_METATYPE(Matches)

namespace QTest {
// Failure messages name the sources.
template <>
char* toString(const Sources& sources)
{
    // source("A", "MME", 40, true) reads as A/MME 40 ticked; an unticked source ends at its
    // volume.
    QStringList parts;
    for (const StoredSource& s : sources)
        parts << QStringLiteral("%1/%2 %3%4")
                     .arg(s.name, s.host_api)
                     .arg(s.volume)
                     .arg(s.ticked ? QStringLiteral(" ticked") : QString());
    // QTest frees the returned text with delete[], so it must be a copy from qstrdup. The buffer
    // behind qPrintable is a temporary and is gone after this statement.
    return qstrdup(qPrintable(parts.join(QStringLiteral(", "))));
}
// A match has no name, only the device's index: { 1, 70, true } reads as 1: 70 ticked.
template <>
char* toString(const Matches& matches)
{
    QStringList parts;
    for (const SourceMatch& m : matches)
        parts << QStringLiteral("%1: %2%3")
                     .arg(m.dev_idx)
                     .arg(m.volume)
                     .arg(m.ticked ? QStringLiteral(" ticked") : QString());
    return qstrdup(qPrintable(parts.join(QStringLiteral(", "))));
}
} // namespace QTest

// The slots share the two temporary folders, the home guard and the defaults, which are set up
// once. Each slot that needs a settings file makes its own, so stored values do not pass from one
// slot to the next.
class TestSettingsStore : public QObject {
    Q_OBJECT

private slots:
    // A failure here makes QTest skip the test slots, so they need not check the two folders
    // again. The defaults are taken with the home guard in place, as it is when the later slots
    // build their windows, so the two can be compared.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(m_folder.isValid());
        m_home_guard.emplace(m_home.path());
        m_defaults = RecordingSettings::defaults();
    }
    void cleanupTestCase() { m_home_guard.reset(); }

    void no_store_without_an_organisation_name()
    {
        // A test process never named itself, so nothing of the user's is read or written.
        QVERIFY(QCoreApplication::organizationName().isEmpty());
        // The same call is made twice: without a scoped file it must give no store, with one it
        // must give a store at exactly that path. The other tests lean on both halves.
        QVERIFY(!open_settings_store());
        ScopedSettingsFile file;
        const auto store = open_settings_store();
        QVERIFY(store);
        QCOMPARE(store->fileName(), file.path());
    }

    void record_round_trip()
    {
        ScopedSettingsFile file;
        const RecordingSettings written = unusual_record(m_folder.path());
        {
            // The inner scope ends the first store, and with it any write still pending, before
            // the second store is opened for reading.
            const auto store = open_settings_store();
            save_settings(*store, written);
        }
        const auto store = open_settings_store();
        // Tells only whether the records are equal; bad_value_falls_back_alone compares field by
        // field and shows which one differs.
        QVERIFY(load_settings(*store, m_defaults) == written);
    }

    void empty_store_gives_defaults()
    {
        ScopedSettingsFile file;
        const auto store = open_settings_store();
        // Nothing has been written at the path yet, so each key is absent and the record must
        // equal the fallback passed in.
        QVERIFY(load_settings(*store, m_defaults) == m_defaults);
        QVERIFY(load_sources(*store).isEmpty());
    }

    // One bad key falls back alone; every other key keeps its stored value.
    void bad_value_falls_back_alone_data()
    {
        // The key column names the field for copy_field; the line column takes the place of that
        // key's whole line in the file. An empty line takes the key out.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("format unknown") << "format" << QByteArray("format=AAC (.aac)");
        QTest::newRow("format list") << "format" << QByteArray("format=MP3 (.mp3), WAV (.wav)");
        QTest::newRow("format empty") << "format" << QByteArray("format=");
        QTest::newRow("rate not in table") << "sample_rate" << QByteArray("sample_rate=12345");
        QTest::newRow("rate text") << "sample_rate" << QByteArray("sample_rate=fast");
        QTest::newRow("rate fraction") << "sample_rate" << QByteArray("sample_rate=44100.5");
        QTest::newRow("rate list") << "sample_rate" << QByteArray("sample_rate=44100, 48000");
        QTest::newRow("bitrate not in table") << "bitrate" << QByteArray("bitrate=100");
        QTest::newRow("bitrate with unit") << "bitrate" << QByteArray("bitrate=320kbps");
        QTest::newRow("channels 3") << "channels" << QByteArray("channels=3");
        QTest::newRow("channels 0") << "channels" << QByteArray("channels=0");
        QTest::newRow("channels bool") << "channels" << QByteArray("channels=true");
        QTest::newRow("mode unknown") << "stop_mode" << QByteArray("stop_mode=auto");
        QTest::newRow("mode case") << "stop_mode" << QByteArray("stop_mode=Manual");
        QTest::newRow("duration negative") << "stop_duration" << QByteArray("stop_duration=-5");
        // Would stop every recording at its first tick.
        QTest::newRow("duration zero") << "stop_duration" << QByteArray("stop_duration=0");
        // 360000 s is 100 h sharp (100 * 3600) and must already be refused.
        QTest::newRow("duration too long") << "stop_duration" << QByteArray("stop_duration=360000");
        QTest::newRow("duration text") << "stop_duration" << QByteArray("stop_duration=5min");
        QTest::newRow("time hour 24") << "stop_time" << QByteArray("stop_time=24:00");
        QTest::newRow("time minute 60") << "stop_time" << QByteArray("stop_time=12:60");
        // 7:5 lacks the leading zeros of 07:05, the form the good record holds.
        QTest::newRow("time short") << "stop_time" << QByteArray("stop_time=7:5");
        QTest::newRow("time text") << "stop_time" << QByteArray("stop_time=noon");
        // QVariant::toBool gives true for a text like this, while the default is false, as the
        // good record holds true. A loader that relied on it alone would fail this row, and
        // likewise those for separate_tracks=2 and noise_suppress=7.
        QTest::newRow("separate tracks text")
            << "separate_tracks" << QByteArray("separate_tracks=yes please");
        QTest::newRow("separate tracks number")
            << "separate_tracks" << QByteArray("separate_tracks=2");
        QTest::newRow("echo text") << "echo_cancel" << QByteArray("echo_cancel=maybe");
        QTest::newRow("noise number") << "noise_suppress" << QByteArray("noise_suppress=7");
        QTest::newRow("folder gone") << "save_path" << QByteArray("save_path=/no/such/folder");
        QTest::newRow("folder empty") << "save_path" << QByteArray("save_path=");
        // The slot puts the path of an existing plain file in place of the mark, so the path
        // exists but is no folder.
        QTest::newRow("folder is a file") << "save_path" << QByteArray("save_path=@FILE@");
        // It would depend on the folder the program happens to be started from.
        QTest::newRow("folder relative") << "save_path" << QByteArray("save_path=.");
        QTest::newRow("language unknown") << "language" << QByteArray("language=fr");
        // The good record shows that en is accepted; neither another case nor an added region may
        // pass for it.
        QTest::newRow("language case") << "language" << QByteArray("language=EN");
        QTest::newRow("language region") << "language" << QByteArray("language=en_US");
        QTest::newRow("language empty") << "language" << QByteArray("language=");
        QTest::newRow("language list") << "language" << QByteArray("language=en, zh");
        QTest::newRow("tray text")
            << "minimize_to_tray" << QByteArray("minimize_to_tray=sometimes");
        QTest::newRow("tray empty") << "minimize_to_tray" << QByteArray("minimize_to_tray=");
        // A text with a comma comes back as a list, which names no keys.
        QTest::newRow("shortcut list") << "record" << QByteArray("record=Ctrl+R, Ctrl+P");
        // MAX_SHORTCUT_CHARS letters and the five characters of Ctrl+ make a text five over the
        // limit.
        QTest::newRow("shortcut too long")
            << "record" << QByteArray("record=Ctrl+") + QByteArray(MAX_SHORTCUT_CHARS, 'A');
        // The good record has the pause shortcut cleared, so this row shows that a bad text brings
        // the default back and is not taken for a cleared shortcut.
        QTest::newRow("cleared shortcut list") << "pause" << QByteArray("pause=a, b");
        // Each key missing, one at a time.
        for (const char* key : { "format", "sample_rate", "bitrate", "channels", "save_path",
                 "stop_mode", "stop_duration", "stop_time", "separate_tracks", "echo_cancel",
                 "noise_suppress", "language", "minimize_to_tray", "record", "pause" })
            QTest::addRow("%s missing", key) << key << QByteArray();
    }
    void bad_value_falls_back_alone()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, line);

        ScopedSettingsFile file;
        // Lies inside the good save folder, which stays a valid path for the other rows.
        const QString a_file = QDir(m_folder.path()).filePath(QStringLiteral("a file"));
        QFile touch(a_file);
        QVERIFY(touch.open(QIODevice::WriteOnly));
        touch.close();
        // Changes nothing in rows without the mark. It has to come before the line is put into the
        // file below.
        line.replace("@FILE@", a_file.toUtf8());

        const RecordingSettings good = unusual_record(m_folder.path());
        QList<QByteArray> lines = ini_of(good).split('\n');
        bool replaced = false;
        for (QByteArray& l : lines) {
            // The = is part of the match, so a key cannot hit a longer one that merely begins with
            // the same letters.
            if (l.startsWith(key.toUtf8() + '=')) {
                // For the rows with a missing key this leaves a blank line, which the INI reader
                // passes over. The loop variable is a reference, so the list itself changes.
                l = line;
                replaced = true;
            }
        }
        // Catches a key that is misspelt in the table or absent from ini_of, instead of letting it
        // show up later as a value that did not fall back.
        QVERIFY(replaced);
        write_ini(file.path(), lines.join('\n'));

        const auto store = open_settings_store();
        const RecordingSettings loaded = load_settings(*store, m_defaults);

        // Only the tested field is taken from the defaults. For channels=3, say, the sample rate
        // must still load as 22050 and the bitrate as 320, while channels is expected at its
        // default and not at the good record's 1.
        RecordingSettings expected = good;
        copy_field(expected, m_defaults, key);
        QVERIFY2(!(expected == good), "the row must name a key whose default differs");
        // Compared one by one so that a failure shows the field and both values. A new field of
        // RecordingSettings is covered only once it is added here and in unusual_record,
        // copy_field, ini_of and the rows for missing keys.
        QCOMPARE(loaded.format, expected.format);
        QCOMPARE(loaded.sample_rate, expected.sample_rate);
        QCOMPARE(loaded.bitrate, expected.bitrate);
        QCOMPARE(loaded.channels, expected.channels);
        QCOMPARE(loaded.save_path, expected.save_path);
        QCOMPARE(loaded.stop_mode, expected.stop_mode);
        QCOMPARE(loaded.stop_duration, expected.stop_duration);
        QCOMPARE(loaded.stop_time, expected.stop_time);
        QCOMPARE(loaded.separate_tracks, expected.separate_tracks);
        QCOMPARE(loaded.echo_cancel, expected.echo_cancel);
        QCOMPARE(loaded.noise_suppress, expected.noise_suppress);
        QCOMPARE(loaded.language, expected.language);
        QCOMPARE(loaded.minimize_to_tray, expected.minimize_to_tray);
        QCOMPARE(loaded.record_shortcut, expected.record_shortcut);
        QCOMPARE(loaded.pause_shortcut, expected.pause_shortcut);
    }

    void sources_round_trip_and_bad_entries()
    {
        ScopedSettingsFile file;
        // The first name holds markup characters and a comma, and must come back as one unchanged
        // text rather than a list. The volume 0 of the second must stay 0 and not be taken for a
        // missing one.
        const QList<StoredSource> written = {
            { QStringLiteral("Mic <b>B</b>, left"), QStringLiteral("ALSA"), 40, true },
            { QStringLiteral("Line In"), QStringLiteral("MME"), 0, false },
        };
        {
            const auto store = open_settings_store();
            save_sources(*store, written);
        }
        {
            const auto store = open_settings_store();
            QCOMPARE(load_sources(*store), written);
        }
        // A volume out of range reads as 100; an entry without a name is dropped.
        write_ini(file.path(),
            "[sources]\nsize=3\n1\\name=A\n1\\host_api=ALSA\n1\\volume=250\n1\\ticked=true\n"
            "2\\name=\n2\\volume=10\n3\\name=C\n3\\host_api=ALSA\n3\\volume=x\n");
        const auto store = open_settings_store();
        // Entry 3 has volume=x, which is no number and so gives 100 too, and no ticked line, which
        // reads as not ticked. The dropped entry 2 leaves no gap: C comes second though it was
        // stored third.
        const QList<StoredSource> expected = {
            { QStringLiteral("A"), QStringLiteral("ALSA"), 100, true },
            { QStringLiteral("C"), QStringLiteral("ALSA"), 100, false },
        };
        QCOMPARE(load_sources(*store), expected);
    }

    // A pipe or a folder planted at the settings' path must neither hang the start nor be
    // written through: the program runs on its defaults.
    void settings_path_that_is_no_regular_file_is_not_opened()
    {
#ifndef Q_OS_UNIX
        QSKIP("named pipes are a POSIX matter");
#else
        {
            ScopedSettingsFile file;
            // Opening a pipe to read waits until someone opens the other end, so a store that
            // tried it would hang here rather than fail. mkfifo also needs the path to be free,
            // which holds because the scoped file has not been written yet.
            QVERIFY(::mkfifo(QFile::encodeName(file.path()).constData(), 0600) == 0);
            QVERIFY(!open_settings_store());
        }
        {
            ScopedSettingsFile file;
            // Makes a folder at the very path where the settings file should be.
            QVERIFY(QDir().mkpath(file.path()));
            QVERIFY(!open_settings_store());
        }
        ScopedSettingsFile file;
        QVERIFY(open_settings_store()); // no file yet: it is made at the first write
#endif
    }

    // A count no program of ours wrote (a damaged or hostile file) is read as no sources at
    // once, without walking its billions of entries; what is written stays within what is read.
    void sources_bounded_by_what_the_program_writes()
    {
        ScopedSettingsFile file;
        // One real entry, A, follows each count, so an empty result is due to the count and not to
        // an empty file. The test can pass only while MAX_STORED_SOURCES is below 257, as that
        // many saved sources must load again further down while a count of 257 must give none. If
        // the constant grows, this number has to grow too.
        for (const char* size : { "2147483647", "257", "-1" }) {
            write_ini(file.path(),
                QByteArray("[sources]\nsize=") + size + "\n1\\name=A\n1\\host_api=ALSA\n");
            const auto store = open_settings_store();
            QVERIFY2(load_sources(*store).isEmpty(), size);
        }
        QList<StoredSource> many;
        for (int i = 0; i < MAX_STORED_SOURCES + 10; ++i)
            many.append({ QStringLiteral("Device %1").arg(i), QStringLiteral("ALSA"), 50, false });
        // Too long by 100 characters; the name is to be cut, not the source dropped.
        many.first().name = QString(MAX_STORED_NAME_CHARS + 100, QLatin1Char('n'));
        {
            const auto store = open_settings_store();
            save_sources(*store, many);
        }
        const auto store = open_settings_store();
        const QList<StoredSource> back = load_sources(*store);
        // The ten sources over the limit are cut from the end. Numbering starts at 0, so the last
        // one left is Device MAX_STORED_SOURCES - 1.
        QCOMPARE(back.size(), MAX_STORED_SOURCES);
        QCOMPARE(back.first().name, QString(MAX_STORED_NAME_CHARS, QLatin1Char('n')));
        QCOMPARE(back.last().name, QStringLiteral("Device %1").arg(MAX_STORED_SOURCES - 1));
    }

    // What the window stores of its sources, from what it lists, ticks and has volumes for now
    // and what the store held at the start.
    void merge_sources_data()
    {
        // listed and volumes go by device index, and ticked holds such indices in the order of
        // ticking. stored and expected hold no indices, since a device may have another one in the
        // next run.
        QTest::addColumn<Listed>("listed");
        QTest::addColumn<QList<int>>("ticked");
        QTest::addColumn<Volumes>("volumes");
        QTest::addColumn<Sources>("stored");
        QTest::addColumn<Sources>("expected");

        const Listed three { { 0, key("A", "MME") }, { 1, key("B", "MME") },
            { 2, key("C", "ALSA") } };
        // Two devices that share both name and host API, the pair a stored source is known by, so
        // only their indices tell them apart.
        const Listed twins { { 0, key("Mic", "MME") }, { 1, key("Mic", "MME") } };
        QTest::newRow("nothing") << Listed {} << QList<int> {} << Volumes {} << Sources {}
                                 << Sources {};
        // Ticked 2 then 0 puts C before A; B has a volume but no tick and follows them.
        QTest::newRow("ticked first, in the order of ticking, then the others by index")
            << three << QList<int> { 2, 0 } << Volumes { { 0, 40 }, { 1, 70 }, { 2, 100 } }
            << Sources {}
            << Sources { source("C", "ALSA", 100, true), source("A", "MME", 40, true),
                   source("B", "MME", 70, false) };
        QTest::newRow("a ticked device without a volume is stored at 100")
            << three << QList<int> { 1 } << Volumes {} << Sources {}
            << Sources { source("B", "MME", 100, true) };
        // Of the three unticked devices only C, index 2, has a volume, and so only C is kept.
        QTest::newRow("an unticked device without a volume is left out")
            << three << QList<int> {} << Volumes { { 2, 30 } } << Sources {}
            << Sources { source("C", "ALSA", 30, false) };
        // Index 7 has a tick and a volume, but nothing in listed gives it a name to be stored
        // under.
        QTest::newRow("a ticked device that is not listed is left out")
            << three << QList<int> { 7, 0 } << Volumes { { 7, 20 } } << Sources {}
            << Sources { source("A", "MME", 100, true) };
        // A is listed, so its stored 10, unticked, gives way to the present 50, ticked. USB and
        // Line are not listed and keep their stored volumes and ticks.
        QTest::newRow("stored sources of absent devices come last, as stored")
            << three << QList<int> { 0 } << Volumes { { 0, 50 } }
            << Sources { source("USB", "MME", 60, true), source("A", "MME", 10, false),
                   source("Line", "ALSA", 0, false) }
            << Sources { source("A", "MME", 50, true), source("USB", "MME", 60, true),
                   source("Line", "ALSA", 0, false) };
        // B is listed, so its old entry goes; having neither a tick nor a volume now, it gets no
        // new one.
        QTest::newRow("a listed device replaces its stored source, even without a volume")
            << three << QList<int> {} << Volumes {} << Sources { source("B", "MME", 10, true) }
            << Sources {};
        QTest::newRow("the same name under another host API is another source")
            << Listed { { 0, key("Mic", "ALSA") } } << QList<int> {} << Volumes { { 0, 90 } }
            << Sources { source("Mic", "MME", 30, false) }
            << Sources { source("Mic", "ALSA", 90, false), source("Mic", "MME", 30, false) };
        // Index 0 comes first, so its 20 is stored and the 80 of index 1 is not.
        QTest::newRow("unticked twins are stored once, from the first")
            << twins << QList<int> {} << Volumes { { 0, 20 }, { 1, 80 } } << Sources {}
            << Sources { source("Mic", "MME", 20, false) };
        // Only the 80 of the ticked index 1 is stored, although index 0 comes first in the list.
        QTest::newRow("a ticked twin hides the unticked one")
            << twins << QList<int> { 1 } << Volumes { { 0, 20 }, { 1, 80 } } << Sources {}
            << Sources { source("Mic", "MME", 80, true) };
        // Ticked 1 then 0, so the 80 is stored before the 20; on loading, this order decides which
        // twin gets which volume.
        QTest::newRow("ticked twins are both stored")
            << twins << QList<int> { 1, 0 } << Volumes { { 0, 20 }, { 1, 80 } } << Sources {}
            << Sources { source("Mic", "MME", 80, true), source("Mic", "MME", 20, true) };
    }
    void merge_sources()
    {
        QFETCH(Listed, listed);
        QFETCH(QList<int>, ticked);
        QFETCH(Volumes, volumes);
        QFETCH(Sources, stored);
        QFETCH(Sources, expected);
        // The :: is needed: inside the class the plain name finds this slot, which takes no
        // arguments.
        QCOMPARE(::merge_sources(listed, ticked, volumes, stored), expected);
    }

    // Where the stored sources go among the devices listed at the start.
    void match_stored_sources_data()
    {
        QTest::addColumn<Sources>("stored");
        QTest::addColumn<Listed>("listed");
        QTest::addColumn<Matches>("expected");

        QTest::newRow("nothing listed")
            << Sources { source("A", "MME", 40, true) } << Listed {} << Matches {};
        QTest::newRow("nothing stored")
            << Sources {} << Listed { { 0, key("A", "MME") } } << Matches {};
        // B and then A give the indices 1 and then 2. Index 0 is also called B but under MME, so
        // it is not taken for the ALSA one, and USB finds no listed device and gives no match.
        QTest::newRow("by name and host API, in the stored order, at new indices")
            << Sources { source("B", "ALSA", 70, true), source("A", "MME", 35, true),
                   source("USB", "MME", 100, false) }
            << Listed { { 0, key("B", "MME") }, { 1, key("B", "ALSA") }, { 2, key("A", "MME") } }
            << Matches { { 1, 70, true }, { 2, 35, true } };
        QTest::newRow("the host API must match too")
            << Sources { source("Mic", "MME", 30, false) } << Listed { { 0, key("Mic", "ALSA") } }
            << Matches {};
        // The first stored twin gets index 3 and the second index 5, although 5 is written first,
        // because QMap keeps its keys sorted. The third, with volume 50, finds no device left.
        QTest::newRow("twins are taken in index order, each once")
            << Sources { source("Mic", "MME", 20, true), source("Mic", "MME", 80, false),
                   source("Mic", "MME", 50, true) }
            << Listed { { 5, key("Mic", "MME") }, { 3, key("Mic", "MME") } }
            << Matches { { 3, 20, true }, { 5, 80, false } };
    }
    void match_stored_sources()
    {
        QFETCH(Sources, stored);
        QFETCH(Listed, listed);
        QFETCH(Matches, expected);
        QCOMPARE(::match_stored_sources(stored, listed), expected);
    }

    // The window remembers its choices, the ticked devices by name and their volumes, even when
    // the devices come back at other positions in the list.
    void window_remembers_between_runs()
    {
        // One settings file serves all three windows below, while each has a backend of its own;
        // the file is what links the runs.
        ScopedSettingsFile file;
        FakeAudioBackend first;
        const int mme = first.add_host_api(QStringLiteral("MME"));
        const int alsa = first.add_host_api(QStringLiteral("ALSA"));
        const int mic_a = first.add_device(QStringLiteral("Mic A"), mme, 2);
        first.add_device(QStringLiteral("Speakers"), mme, 0, 2);
        const int mic_b = first.add_device(QStringLiteral("Mic B"), alsa, 1);
        // Shares its name with mic_b but not its host API, so a match by name alone could tick the
        // wrong device.
        const int same_name = first.add_device(QStringLiteral("Mic B"), mme, 1);
        const int usb = first.add_device(QStringLiteral("USB Mic"), mme, 1);
        {
            ScopedAudioBackend installed(&first);
            MainWindow window;
            window.combo_format->setCurrentIndex(2);
            window.combo_sr->setCurrentIndex(SAMPLE_RATES.indexOf(96000));
            window.combo_br->setCurrentIndex(BIT_RATES_MP3.indexOf(64));
            window.combo_ch->setCurrentIndex(0);
            // Ticked in another order than the devices were added. Once the USB microphone is
            // unticked again, Mic B and then Mic A remain, the order the second run expects.
            window.device_checks[mic_b]->click();
            window.device_checks[usb]->click();
            window.device_checks[mic_a]->click();
            // Through the volume dialog, as the user sets them.
            ModalHelper modal;
            // Set up before the click below, because the dialog must have been answered by the
            // time that click returns.
            modal.handle_next([&](QWidget* w) {
                auto* a = w->findChild<QSlider*>(QStringLiteral("volumeSlider_%1").arg(mic_a));
                auto* b = w->findChild<QSlider*>(QStringLiteral("volumeSlider_%1").arg(mic_b));
                if (!a || !b)
                    return false;
                a->setValue(35);
                b->setValue(70);
                return ModalHelper::click_button(w, QStringLiteral("是"));
            });
            window.btn_volume->click();
            QVERIFY(modal.seen().value(0).answered);
            QCOMPARE(window.device_volumes.value(mic_a), 35);
            window.device_checks[usb]->click(); // unticked again; its volume stays remembered
            QVERIFY(!window.selected_devices.contains(same_name));
        }

        // Second run: the USB microphone is away and the others sit elsewhere in the list.
        FakeAudioBackend second;
        // The host APIs are added the other way round as well, so a stored host API index would be
        // of no use; only names can match.
        const int alsa2 = second.add_host_api(QStringLiteral("ALSA"));
        const int mme2 = second.add_host_api(QStringLiteral("MME"));
        const int other = second.add_device(QStringLiteral("Mic B"), mme2, 1);
        const int b2 = second.add_device(QStringLiteral("Mic B"), alsa2, 1);
        const int a2 = second.add_device(QStringLiteral("Mic A"), mme2, 2);
        {
            ScopedAudioBackend installed(&second);
            MainWindow window;
            QCOMPARE(window.combo_format->currentIndex(), 2);
            QCOMPARE(window.combo_sr->currentText(), QStringLiteral("96000 Hz"));
            QCOMPARE(window.combo_br->currentText(), QStringLiteral("64 kbps"));
            QCOMPARE(window.combo_ch->currentIndex(), 0);
            QCOMPARE(window.settings.format, QStringLiteral("FLAC (.flac)"));
            QCOMPARE(window.settings.sample_rate, 96000);
            // Ticked in the remembered order, matched by name and host API.
            QCOMPARE(window.selected_devices.keys(), (QList<int> { b2, a2 }));
            // This Mic B is under MME, where the first run neither ticked it nor set a volume for
            // it, so it must get nothing from its ALSA namesake.
            QVERIFY(!window.device_checks[other]->isChecked());
            QVERIFY(window.device_checks[b2]->isChecked());
            QCOMPARE(window.device_volumes.value(a2), 35);
            QCOMPARE(window.device_volumes.value(b2), 70);
            QVERIFY(!window.device_volumes.contains(other));
            // A change in this run stores everything again, the absent device included.
            window.combo_ch->setCurrentIndex(1);
        }

        // Third run: the USB microphone is back, unticked, with its volume.
        FakeAudioBackend third;
        const int mme3 = third.add_host_api(QStringLiteral("MME"));
        const int usb3 = third.add_device(QStringLiteral("USB Mic"), mme3, 1);
        {
            ScopedAudioBackend installed(&third);
            MainWindow window;
            // Left by the second run's last change. Mic A and the ALSA Mic B, ticked there, are
            // absent now, so no device may come up ticked.
            QCOMPARE(window.combo_ch->currentIndex(), 1);
            QVERIFY(window.selected_devices.isEmpty());
            // The first run never moved the USB slider, so 100 is expected. value() gives 0 for an
            // index without an entry, so the volume must have been carried through the second run,
            // which had no such device.
            QCOMPARE(window.device_volumes.value(usb3), 100);
            QVERIFY(window.device_volumes.contains(usb3));
        }
    }

    // The window reads a stored shortcut as keys: one that names none (edited by hand, say) is a
    // bad value like any other and gives the default; a cleared one stays cleared.
    void window_reads_stored_shortcuts_as_keys_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("keys");
        QTest::newRow("as written") << QByteArray("Ctrl+Shift+F2") << "Ctrl+Shift+F2";
        // Compared in Qt's own spelling, so the stored small letters come back as Ctrl+Alt+S.
        QTest::newRow("small letters") << QByteArray("ctrl+alt+s") << "Ctrl+Alt+S";
        // Qt parts the keys of a sequence with a comma, so F3 R is looked up as one key and names
        // none. The result is the default, Ctrl+Alt+R, as in the next two rows.
        QTest::newRow("not Qt's spelling") << QByteArray("Alt+F3 R") << "Ctrl+Alt+R";
        QTest::newRow("no key") << QByteArray("loudly") << "Ctrl+Alt+R";
        QTest::newRow("a modifier alone") << QByteArray("Ctrl+Alt") << "Ctrl+Alt+R";
        // The key is there with an empty value, which differs from a missing key: that one gives
        // the default.
        QTest::newRow("cleared") << QByteArray("") << "";
    }
    void window_reads_stored_shortcuts_as_keys()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, keys);
        ScopedSettingsFile file;
        write_ini(file.path(), "[shortcuts]\nrecord=" + stored + "\n");
        FakeAudioBackend backend;
        ScopedAudioBackend installed(&backend);
        MainWindow window;
        QCOMPARE(window.settings.record_shortcut, keys);
        // The file holds nothing for the pause shortcut, so it has its default whatever the row
        // stores for the other one.
        QCOMPARE(window.settings.pause_shortcut, QStringLiteral("Ctrl+Alt+P"));
    }

    // The dialog's choices, and a save folder that was removed since the last run.
    void window_remembers_dialog_and_drops_a_removed_folder()
    {
        ScopedSettingsFile file;
        FakeAudioBackend backend;
        ScopedAudioBackend installed(&backend);
        // Held by pointer so that the folder can be removed halfway through the test:
        // QTemporaryDir deletes it when destroyed.
        auto folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        {
            MainWindow window;
            ModalHelper modal;
            modal.handle_next([&](QWidget* w) {
                auto* d = qobject_cast<SettingsDialog*>(w);
                if (!d)
                    return false;
                // 1 h 2 min 3 s must come back as 3600 + 120 + 3 = 3723 seconds in the next
                // window.
                d->radio_duration->setChecked(true);
                d->spin_hours->setValue(1);
                d->spin_minutes->setValue(2);
                d->spin_seconds->setValue(3);
                // Set straight on the label: the dialog's folder is read from there when it is
                // accepted, as the next window's save_path shows.
                d->lbl_path->setText(folder->path());
                d->check_minimize_to_tray->setChecked(true);
                d->edit_record_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+F8")));
                d->btn_clear_pause_shortcut->click();
                return ModalHelper::click_button(d, QStringLiteral("是"));
            });
            window.btn_settings->click();
            QVERIFY(modal.seen().value(0).answered);
        }
        {
            MainWindow window;
            QCOMPARE(window.settings.stop_mode, QStringLiteral("duration"));
            QCOMPARE(window.settings.stop_duration, 3723);
            QCOMPARE(window.settings.save_path, folder->path());
            QCOMPARE(window.lbl_stop_mode->text(),
                QStringLiteral("停止模式: 录制 1时2分3秒 后自动停止"));
            QCOMPARE(window.lbl_save_path->text(), QStringLiteral("保存至: ") + folder->path());
            QVERIFY(window.settings.minimize_to_tray);
            QCOMPARE(window.settings.record_shortcut, QStringLiteral("Ctrl+F8"));
            // Cleared stays cleared, not the default again.
            QCOMPARE(window.settings.pause_shortcut, QString());
        }
        // Copied first, since the object that knows the path is destroyed on the next line.
        const QString gone = folder->path();
        folder.reset();
        QVERIFY(!QFileInfo::exists(gone));
        {
            MainWindow window;
            // Only the folder falls back; the duration stored beside it is kept, the same rule as
            // for a single bad key.
            QCOMPARE(window.settings.save_path, m_defaults.save_path);
            QCOMPARE(window.settings.stop_duration, 3723);
        }
    }

    // A settings file that cannot be written costs the memory of the choices, not the window:
    // one console line says so.
    void unwritable_store_warns_once()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A plain file stands where the path needs a folder, so the settings file cannot be made.
        // This holds for root as well, whom a folder without write permission would not stop.
        const QString blocker = QDir(dir.path()).filePath(QStringLiteral("not a folder"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const QString path = QDir(blocker).filePath(QStringLiteral("settings.ini"));
        // An optional, so that it can be ended by hand before the last check, which then shows
        // that no file was left at the path.
        std::optional<ScopedSettingsFilePath> settings_file(std::in_place, path);
        FakeAudioBackend backend;
        ScopedAudioBackend installed(&backend);
        // Static because Qt takes the message handler as a plain function pointer: the lambda
        // cannot capture, so it can reach only static data. Hence also the clear, as the list
        // keeps its content between calls.
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& m) {
                // Other messages are not handed on to the previous handler, so they do not appear
                // while this one is installed.
                if (type == QtWarningMsg && m.startsWith(QLatin1String("settings could not")))
                    warnings.append(m);
            });
        {
            MainWindow window;
            // The rate is set twice to give the store another chance to fail; the list must still
            // hold a single warning.
            window.combo_sr->setCurrentIndex(0);
            window.combo_sr->setCurrentIndex(1);
            // The choice holds in the running window although it could not be stored.
            QCOMPARE(window.settings.sample_rate, SAMPLE_RATES[1]);
        }
        // Put back only after the window is gone, so that a warning from its end is counted too,
        // and before the comparison, so that the report of a failure takes the usual way.
        qInstallMessageHandler(previous);
        QCOMPARE(warnings,
            QStringList { QStringLiteral("settings could not be saved to %1").arg(path) });
        settings_file.reset();
        QVERIFY(!QFileInfo::exists(path));
    }

private:
    // Declared before the guard that is given its path. Members are destroyed in reverse order, so
    // the folder outlives the guard.
    QTemporaryDir m_home;
    // Empty until initTestCase has checked that the folder for it is valid.
    std::optional<ScopedHomeDir> m_home_guard;
    QTemporaryDir m_folder;
    RecordingSettings m_defaults;
};

// The slots build real widgets, so this needs the form of main that makes a QApplication.
QTEST_MAIN(TestSettingsStore)
#include "tst_settings_store.moc"
