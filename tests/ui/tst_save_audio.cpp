/*
 * Checks saving of recorded audio from the main window: which file lands on disk, what the status
 * line says, which boxes appear and what becomes of the spool file. Some tests call _save_audio
 * with a buffer and look at the result as soon as it returns; others call _start_save with a
 * request built on a spool file and spin the event loop until is_saving() turns false. A fresh
 * temporary root, a fake audio backend and a scripted FFmpeg surround each test, while one fake
 * clock serves the whole run and makes the file names predictable. Two data-driven tests need no
 * window and check the text functions directly.
 */
#include "core/app_constants.h"
#include "core/output_formats.h"
#include "core/program_locations.h"
#include "output/recording_writer.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/modal_helper.h"
#include "tests/support/scoped_seams.h"
#include "ui/main_window.h"
#include "ui/save_status.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

// QTest::addColumn and QFETCH carry values through QVariant, so types Qt does not know must be
// declared here, before their first use as a column.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(SaveOutcome::Kind)

namespace {

// The plain style that failure_is_shown_in_a_box sets beforehand and expects to find again after
// the failed save.
const QString GREY = QStringLiteral("color: #718096; font-size: 13px;");

// A file that cannot be opened gives an empty array, so a caller sees a missing file as size 0 and
// should check the size before indexing.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads the four bytes at offset, least significant first, as WAV headers store numbers. The
// caller must make sure that offset + 3 lies within b.
quint32 le32(const QByteArray& b, int offset)
{
    quint32 v = 0;
    // Starts at the highest byte and shifts it up. For 22050 the bytes are 22 56 00 00 in hex, and
    // v goes 0, 0, 0x56, 0x5622. The cast to unsigned char matters: a byte such as 0xAC in 44100
    // would otherwise be sign-extended and set the upper bits.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[offset + i]);
    return v;
}

} // namespace

// Qt Test runs the private slots as tests, apart from the four set-up and clean-up slots and those
// ending in _data, which supply the rows for the slot of the same name. Helpers therefore belong
// in the plain private section, where they are not taken for tests.
class TestSaveAudio : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void status_line_after_a_save_data();
    void status_line_after_a_save();
    void size_in_kilobytes_data();
    void size_in_kilobytes();
    void cleanupTestCase();

    void reads_the_controls_data();
    void reads_the_controls();
    void format_text_outside_the_table_saves_mp3();
    void failure_is_shown_in_a_box();
    void save_runs_while_the_window_stays_live();
    void saves_asked_for_during_a_save_run_in_turn();
    void encode_failure_keeps_a_wav_and_says_so();
    void failed_save_offers_another_folder_data();
    void failed_save_offers_another_folder();
    void close_during_a_save_data();
    void close_during_a_save();

private:
    // Puts in FFmpeg's place a fake whose transcoding runs the commands of `transcode`
    // (fake_ffmpeg.h); false when it could not be made.
    bool fake_ffmpeg(const QStringList& transcode);
    // One second of a device at 48000 Hz in a spool file, and a request for it.
    SpoolSaveRequest spool_request(const QString& key);
    QStringList saved_files(const QString& folder) const
    {
        // Hidden files are listed too, so a leftover with a dot name makes an exact comparison
        // fail. QDir sorts by name by default, which lets callers rely on the order of the result.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Members are destroyed in reverse order, so the window goes before the backend and the
    // guards, and the temporary root goes last. Keep this order when adding a member, since it
    // also covers a test object destroyed without cleanup().
    std::unique_ptr<QTemporaryDir> m_root;
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedTempDir> m_temp_guard;
    // Set by init() to a path with no program and replaced by fake_ffmpeg() in tests that need an
    // encoder.
    std::optional<ScopedFfmpeg> m_ffmpeg_guard;
    std::unique_ptr<FakeAudioBackend> m_backend;
    // Holds a raw pointer to m_backend, so it must be reset before the backend is.
    std::unique_ptr<ScopedAudioBackend> m_backend_guard;
    std::unique_ptr<MainWindow> m_window;
    // A fixed time of 2024-03-07 09:15:02, which the saved names show as 20240307_091502.
    FakeClock m_clock { QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2)) };
    std::optional<ScopedClock> m_clock_guard;
};

// The clock is put in place once for the whole class, unlike the other guards, which init() renews
// for each test.
void TestSaveAudio::initTestCase() { m_clock_guard.emplace(&m_clock); }

void TestSaveAudio::cleanupTestCase() { m_clock_guard.reset(); }

// Builds the surroundings from the outside in: folders, FFmpeg and audio devices must all be in
// place before the window is constructed, so that it never meets the real ones.
void TestSaveAudio::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_home_guard.emplace(m_root->filePath(QStringLiteral("home")));
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("tmp"))));
    m_temp_guard.emplace(m_root->filePath(QStringLiteral("tmp")));
    // Nothing creates the no_ffmpeg folder, so a test that installs no fake runs as on a machine
    // without FFmpeg.
    m_ffmpeg_guard.emplace(m_root->filePath(QStringLiteral("no_ffmpeg/ffmpeg")));
    m_backend = std::make_unique<FakeAudioBackend>();
    m_backend_guard = std::make_unique<ScopedAudioBackend>(m_backend.get());
    m_backend->add_device(QStringLiteral("Microphone"), m_backend->add_host_api("MME"), 2);
    m_window = std::make_unique<MainWindow>();
    // The folder is only named, not created, so a successful save also shows that the missing
    // folder gets made.
    m_window->settings.save_path = m_root->filePath(QStringLiteral("save"));
}

// Undoes init() in reverse. The window goes first because it was built on top of the rest, and the
// root goes last because its destructor deletes the folders the others point to.
void TestSaveAudio::cleanup()
{
    m_window.reset();
    m_backend_guard.reset();
    m_backend.reset();
    m_ffmpeg_guard.reset();
    m_temp_guard.reset();
    m_home_guard.reset();
    m_root.reset();
}

void TestSaveAudio::reads_the_controls_data()
{
    QTest::addColumn<int>("ch_index");
    QTest::addColumn<std::optional<int>>("actual_sr");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");

    // Index 0 of the channel box means mono and 1 stereo. The rate passed with the buffer wins
    // when it is there and not 0; otherwise the expected 22050 is the value the test puts in
    // actual_sample_rate.
    QTest::newRow("mono at the buffer's rate") << 0 << std::optional<int>(44100) << 1 << 44100;
    QTest::newRow("stereo, rate 0 takes the last start's rate")
        << 1 << std::optional<int>(0) << 2 << 22050;
    QTest::newRow("stereo, no rate takes the last start's rate")
        << 1 << std::optional<int>() << 2 << 22050;
}

void TestSaveAudio::reads_the_controls()
{
    QFETCH(int, ch_index);
    QFETCH(std::optional<int>, actual_sr);
    QFETCH(int, channels);
    QFETCH(int, rate);

    MainWindow& w = *m_window;
    w.actual_sample_rate = 22050;
    w.combo_format->setCurrentText(QStringLiteral("WAV (.wav)"));
    w.combo_ch->setCurrentIndex(ch_index);
    // The save has finished when this call returns, so the checks below need no waiting.
    w._save_audio(PcmBuffer(96000, '\x11'), actual_sr);

    const QString name = QStringLiteral("录音_20240307_091502.wav");
    // 96000 bytes of samples plus the 44-byte header make 96044, and 96044 / 1024 is 93.79, shown
    // as 93.8.
    QCOMPARE(w.status_label->text(), QStringLiteral("✓ 已保存: %1 (93.8 KB)").arg(name));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: #38a169; font-size: 13px;"));
    const QByteArray f = read_all(QDir(w.settings.save_path).filePath(name));
    // The size is the same in each row because channels and rate only change the header, not the
    // samples. A wrong size ends the test here, before the header bytes are indexed.
    QCOMPARE(f.size(), 96044);
    // In a WAV header the channel count is at offset 22 and the sample rate at offset 24. The low
    // byte is enough for 1 or 2 channels.
    QCOMPARE(int(f[22]), channels);
    QCOMPARE(int(le32(f, 24)), rate);
}

void TestSaveAudio::format_text_outside_the_table_saves_mp3()
{
    // Guards the premise: if this text ever gained an entry in the format table, the test would no
    // longer exercise the MP3 default and another text would be needed.
    QVERIFY(format_key_for_text(QStringLiteral("AAC (.aac)")).isEmpty());
    const QString log = m_root->filePath(QStringLiteral("args.txt"));
    QVERIFY(fake_ffmpeg({ QStringLiteral("log-args ") + log, QStringLiteral("write-output x"),
        QStringLiteral("print out_time_us=100000\\nprogress=end\\n") }));

    MainWindow& w = *m_window;
    // setCurrentText on a box that is not editable selects an existing item only, so the text has
    // to be added first.
    w.combo_format->addItem(QStringLiteral("AAC (.aac)"));
    w.combo_format->setCurrentText(QStringLiteral("AAC (.aac)"));
    // The index in BIT_RATES_MP3 is used as the index in the box, so the two must keep the same
    // order.
    w.combo_br->setCurrentIndex(BIT_RATES_MP3.indexOf(320));
    w._save_audio(PcmBuffer(4800, '\0'), 48000);

    QCOMPARE(w.status_label->text(), QStringLiteral("✓ 已保存: 录音_20240307_091502.mp3 (0.0 KB)"));
    // The log holds one argument per line, so contains() compares whole arguments and not parts of
    // them.
    const QStringList args = QString::fromUtf8(read_all(log)).split(QLatin1Char('\n'));
    QVERIFY2(args.contains(QStringLiteral("libmp3lame")), qPrintable(args.join(' ')));
    QVERIFY2(args.contains(QStringLiteral("320k")), qPrintable(args.join(' ')));
}

void TestSaveAudio::failure_is_shown_in_a_box()
{
    MainWindow& w = *m_window;
    // A regular file stands where a folder is needed, so the path below it cannot be created and
    // the save must fail. The inner block closes the file before the save starts.
    const QString blocker = m_root->filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    w.settings.save_path = blocker + QStringLiteral("/save");
    w.combo_format->setCurrentText(QStringLiteral("WAV (.wav)"));
    w.status_label->setText(QStringLiteral("就绪"));
    w.status_label->setStyleSheet(GREY);

    QString status_while_open;
    ModalHelper answerer;
    // The handler has to be in place before the save, because the box runs its own event loop
    // inside _save_audio and the call returns only after an answer. Anything that is not a message
    // box is turned down with false.
    answerer.handle_next([&](QWidget* modal) {
        if (!qobject_cast<QMessageBox*>(modal))
            return false;
        status_while_open = w.status_label->text();
        return ModalHelper::click_button(modal, QStringLiteral("确定"));
    });
    w._save_audio(PcmBuffer(960, '\0'), 48000);

    QCOMPARE(answerer.seen().size(), 1);
    const ModalHelper::Seen& box = answerer.seen().first();
    QVERIFY(box.answered);
    // The status line changes only once the box is closed.
    QCOMPARE(status_while_open, QStringLiteral("就绪"));
    QCOMPARE(box.title, QStringLiteral("保存失败"));
    QVERIFY2(box.text.startsWith(QStringLiteral("保存音频文件失败:\n")), qPrintable(box.text));
    QVERIFY2(
        box.text.contains(QDir::toNativeSeparators(w.settings.save_path)), qPrintable(box.text));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QCOMPARE(box.buttons.size(), 1);
    QCOMPARE(box.parent, &w);
    QCOMPARE(box.button_styles, QStringList { "color: black;" });
    QCOMPARE(w.status_label->text(), QStringLiteral("✗ 保存失败"));
    QCOMPARE(w.status_label->styleSheet(), GREY);
    // The failed save must leave the file that was in its way untouched.
    QCOMPARE(QFileInfo(blocker).size(), qint64(0));
}

// The probe succeeds, so FFmpeg counts as installed and only the transcoding follows the given
// commands. For example, { "exit 1" } becomes the script "probe exit 0", "run exit 1": an encoder
// that is there but fails.
bool TestSaveAudio::fake_ffmpeg(const QStringList& transcode)
{
    QStringList script { QStringLiteral("probe exit 0") };
    for (const QString& command : transcode)
        script << QStringLiteral("run ") + command;
    const QString ffmpeg = install_fake_ffmpeg(m_root->filePath(QStringLiteral("ffmpeg")), script);
    if (ffmpeg.isEmpty())
        return false;
    // emplace() destroys the guard from init() before it constructs the new one, so the two never
    // overlap.
    m_ffmpeg_guard.emplace(ffmpeg);
    return true;
}

namespace {

// A spool file of 48000 Hz samples as a recording lists it.
RecordedTrack track_at(const QString& path)
{
    RecordedTrack t;
    t.dev_idx = 0;
    t.spool_path = path;
    t.rate = 48000;
    return t;
}

} // namespace

// Copies the save folder from the settings, so a test that wants another folder must change
// settings.save_path before calling this. The spool path is fixed, and a second call in one test
// would overwrite the first file.
SpoolSaveRequest TestSaveAudio::spool_request(const QString& key)
{
    const QString path = m_root->filePath(QStringLiteral("tmp/rec_dev_0.pcm"));
    QFile f(path);
    // 96000 bytes are 48000 mono samples of 16 bits, one second at 48000 Hz.
    if (f.open(QIODevice::WriteOnly))
        f.write(QByteArray(96000, '\x21'));
    f.close();
    // Sets the window's format box to match the request; any key other than "wav" selects MP3.
    m_window->combo_format->setCurrentText(
        key == QLatin1String("wav") ? QStringLiteral("WAV (.wav)") : QStringLiteral("MP3 (.mp3)"));
    SpoolSaveRequest r;
    r.recording.tracks = { track_at(path) };
    r.sample_rate = 48000;
    r.channels = 1;
    r.format_key = key;
    r.bitrate_kbps = 192;
    r.save_folder = m_window->settings.save_path;
    r.local_time = app_clock().local_now();
    return r;
}

// A save asked for while another runs (a second recovered recording, say) waits its turn and
// is neither dropped nor mixed into the first.
void TestSaveAudio::saves_asked_for_during_a_save_run_in_turn()
{
    MainWindow& w = *m_window;
    const SpoolSaveRequest first = spool_request(QStringLiteral("wav"));
    // The copy keeps the time of the first request, so both saves want the same file name and the
    // second has to take the suffix _2.
    SpoolSaveRequest second = first;
    const QString other = m_root->filePath(QStringLiteral("tmp/rec_dev_1.pcm"));
    QFile f(other);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.write(QByteArray(48000, '\x42')) == 48000);
    f.close();
    // Half as much audio as in the first request, so the file sizes tell the two recordings apart.
    second.recording.tracks = { track_at(other) };

    // Both calls come before the event loop runs again, so the second request arrives while the
    // first is still open.
    w._start_save(first);
    w._start_save(second);
    QVERIFY(w.is_saving());
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_saving(), 15000);

    const QString folder = w.settings.save_path;
    // The order is fixed by the sorting in saved_files(): "." comes before "_", so the name
    // without a suffix is first.
    QCOMPARE(saved_files(folder),
        QStringList({ QStringLiteral("录音_20240307_091502.wav"),
            QStringLiteral("录音_20240307_091502_2.wav") }));
    // Each file holds its own recording: 96000 and 48000 bytes of samples behind the header.
    QCOMPARE(QFileInfo(QDir(folder).filePath(saved_files(folder)[0])).size(), qint64(44 + 96000));
    QCOMPARE(QFileInfo(QDir(folder).filePath(saved_files(folder)[1])).size(), qint64(44 + 48000));
    // Once a recording is in its file, its spool file is removed.
    QVERIFY(!QFile::exists(first.recording.tracks.front().spool_path));
    QVERIFY(!QFile::exists(other));
    QVERIFY(
        w.status_label->text().startsWith(QStringLiteral("✓ 已保存: 录音_20240307_091502_2.wav")));
}

void TestSaveAudio::save_runs_while_the_window_stays_live()
{
    // Steady progress for about a second and a half.
    QVERIFY(
        fake_ffmpeg({ QStringLiteral("progress 15 0.1 999990"), QStringLiteral("write-output enc"),
            QStringLiteral("print out_time_us=1000000\\nprogress=end\\n") }));
    MainWindow& w = *m_window;
    w.show();
    const SpoolSaveRequest r = spool_request(QStringLiteral("mp3"));

    int ticks = 0;
    QTimer clock;
    connect(&clock, &QTimer::timeout, [&] { ++ticks; });
    clock.start(20);
    QStringList shown;
    QTimer watcher;
    // Samples the status line every 10 ms and notes a text only when it differs from the last one,
    // which leaves the sequence of texts as a user would see it.
    connect(&watcher, &QTimer::timeout, [&] {
        if (shown.isEmpty() || shown.last() != w.status_label->text())
            shown << w.status_label->text();
    });
    watcher.start(10);

    w._start_save(r);
    // Checked before the event loop has run: the saving state, the text and the disabled controls
    // must be set by _start_save itself, or a click could slip in between.
    QVERIFY(w.is_saving());
    QVERIFY(w.status_label->text().startsWith(QStringLiteral("正在保存... ")));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: #dd6b20; font-size: 13px;"));
    QVERIFY(!w.btn_record->isEnabled());
    QVERIFY(!w.btn_pause->isEnabled());
    QVERIFY(!w.btn_stop->isEnabled());
    QVERIFY(!w.btn_settings->isEnabled());
    QVERIFY(!w.combo_format->isEnabled());

    // The event loop keeps running: timers fire while the save goes on.
    QTRY_VERIFY(ticks >= 10);
    QVERIFY(w.is_saving());
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_saving(), 15000);

    const QString name = QStringLiteral("录音_20240307_091502.mp3");
    QCOMPARE(w.status_label->text(), QStringLiteral("✓ 已保存: %1 (0.0 KB)").arg(name));
    QVERIFY(w.btn_record->isEnabled());
    QVERIFY(w.btn_settings->isEnabled());
    // Stop stays disabled after the save, as there is no recording to stop.
    QVERIFY(!w.btn_stop->isEnabled());
    QVERIFY(!QFile::exists(r.recording.tracks[0].spool_path));
    // Several percentages on the way, in order.
    QStringList percents = shown.filter(QStringLiteral("正在保存... "));
    QVERIFY2(percents.size() >= 3, qPrintable(shown.join(" | ")));
    int last = -1;
    for (const QString& text : percents) {
        // Cuts off the fixed text in front and the one character behind the number, so a line
        // ending in "40%" gives 40. Repeats are allowed, steps backwards are not.
        const int p = text.mid(QStringLiteral("正在保存... ").size()).chopped(1).toInt();
        QVERIFY2(p >= last && p <= 100, qPrintable(shown.join(" | ")));
        last = p;
    }
}

void TestSaveAudio::encode_failure_keeps_a_wav_and_says_so()
{
    // The probe still succeeds, so this is the case of a failing encoder and not that of a missing
    // FFmpeg, which has its own status text.
    QVERIFY(fake_ffmpeg({ QStringLiteral("exit 1") }));
    MainWindow& w = *m_window;
    const SpoolSaveRequest r = spool_request(QStringLiteral("mp3"));
    ModalHelper answerer;
    answerer.click_next(QStringLiteral("确定"));
    w._start_save(r);
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_saving(), 15000);

    const QString kept = QStringLiteral("录音_20240307_091502.wav");
    QCOMPARE(answerer.seen().size(), 1);
    const ModalHelper::Seen& box = answerer.seen().first();
    QCOMPARE(box.title, QStringLiteral("保存失败"));
    QVERIFY2(box.text.contains(QDir::toNativeSeparators(QDir(w.settings.save_path).filePath(kept))),
        qPrintable(box.text));
    QCOMPARE(
        w.status_label->text(), QStringLiteral("⚠ 编码失败，已保存为WAV: %1 (93.8 KB)").arg(kept));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: #dd6b20; font-size: 13px;"));
    // Exactly one file may remain, so a partial MP3 left beside the WAV would fail here.
    QCOMPARE(saved_files(w.settings.save_path), QStringList { kept });
    // The WAV now holds the audio, so the spool file is gone although the encoding failed.
    QVERIFY(!QFile::exists(r.recording.tracks[0].spool_path));
}

void TestSaveAudio::failed_save_offers_another_folder_data()
{
    QTest::addColumn<bool>("retry");
    QTest::newRow("another folder") << true;
    QTest::newRow("确定 keeps the spool file") << false;
}

void TestSaveAudio::failed_save_offers_another_folder()
{
    QFETCH(bool, retry);
    MainWindow& w = *m_window;
    const QString blocker = m_root->filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Must come before spool_request(), which copies this folder into the request.
    w.settings.save_path = blocker + QStringLiteral("/save");
    const SpoolSaveRequest r = spool_request(QStringLiteral("wav"));
    const QString other = m_root->filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(other));

    ModalHelper answerer;
    answerer.click_next(retry ? QStringLiteral("选择其他文件夹") : QStringLiteral("确定"));
    if (retry) {
        // Queued second, for the folder dialog that follows the click on the first box.
        answerer.handle_next([&](QWidget* modal) {
            auto* fd = qobject_cast<QFileDialog*>(modal);
            if (!fd)
                return false;
            fd->setDirectory(other);
            // accept() is protected in QFileDialog but public in QDialog. The cast makes the call
            // compile, and as the function is virtual, QFileDialog's own version still runs.
            static_cast<QDialog*>(fd)->accept();
            return true;
        });
    }
    w._start_save(r);
    // An idle window alone would not show that the folder dialog was reached, so the wait also
    // asks for all queued answers to be used up. The second wait covers a save still running after
    // the last answer.
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_saving() && answerer.pending() == 0, 15000);
    QTRY_VERIFY(!w.is_saving());

    const ModalHelper::Seen& box = answerer.seen().first();
    QCOMPARE(box.title, QStringLiteral("保存失败"));
    // The platform's button box decides the order.
    QStringList buttons = box.buttons;
    buttons.sort();
    QStringList expected { QStringLiteral("选择其他文件夹"), QStringLiteral("确定") };
    expected.sort();
    QCOMPARE(buttons, expected);
    // The box names the folder of the spool file, so the user can find the audio that was not
    // saved.
    QVERIFY2(box.text.contains(QDir::toNativeSeparators(m_root->filePath(QStringLiteral("tmp")))),
        qPrintable(box.text));
    if (retry) {
        const QString name = QStringLiteral("录音_20240307_091502.wav");
        QCOMPARE(w.status_label->text(), QStringLiteral("✓ 已保存: %1 (93.8 KB)").arg(name));
        QCOMPARE(saved_files(other), QStringList { name });
        QVERIFY(!QFile::exists(r.recording.tracks[0].spool_path));
    } else {
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(w.status_label->text(), QStringLiteral("✗ 保存失败"));
        // With no file saved, the spool file is the only copy of the recording and must survive at
        // its full size.
        QCOMPARE(QFileInfo(r.recording.tracks[0].spool_path).size(), qint64(96000));
        QVERIFY(saved_files(other).isEmpty());
    }
}

void TestSaveAudio::close_during_a_save_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("否 keeps the window") << QStringLiteral("否");
    QTest::newRow("是 closes once saved") << QStringLiteral("是");
}

void TestSaveAudio::close_during_a_save()
{
    QFETCH(QString, answer);
    // Ten steps of 0.1 s keep the save running for about a second, long enough to close the window
    // and answer the box in the middle of it.
    QVERIFY(fake_ffmpeg({ QStringLiteral("progress 10 0.1 0"), QStringLiteral("write-output enc"),
        QStringLiteral("print out_time_us=1000000\\nprogress=end\\n") }));
    MainWindow& w = *m_window;
    w.show();
    const SpoolSaveRequest r = spool_request(QStringLiteral("mp3"));
    w._start_save(r);

    ModalHelper answerer;
    answerer.click_next(answer);
    // The question is asked inside close(), so the answer has to be queued beforehand. close()
    // returns false for both answers, because even a yes only takes effect after the save.
    QVERIFY(!w.close());
    QCOMPARE(answerer.seen().size(), 1);
    const ModalHelper::Seen& box = answerer.seen().first();
    QCOMPARE(box.text, QStringLiteral("正在保存录音，确定要退出吗？"));
    QCOMPARE(box.buttons, (QStringList { QStringLiteral("是"), QStringLiteral("否") }));
    // Either way the save is not cut off and the window is still there while it runs.
    QVERIFY(w.is_saving());
    QVERIFY(w.isVisible());
    // After a yes the status line mentions the exit, as the window otherwise stays open with no
    // sign that the answer was taken.
    if (answer == QStringLiteral("是"))
        QVERIFY2(w.status_label->text().contains(QStringLiteral("退出")),
            qPrintable(w.status_label->text()));

    QTRY_VERIFY_WITH_TIMEOUT(!w.is_saving(), 15000);
    QCOMPARE(saved_files(w.settings.save_path),
        QStringList { QStringLiteral("录音_20240307_091502.mp3") });
    QVERIFY(!QFile::exists(r.recording.tracks[0].spool_path));
    // Waits instead of checking once, since the window may close slightly after the save has
    // ended.
    QTRY_COMPARE(w.isVisible(), answer == QStringLiteral("否"));
}

// Each row describes a finished save and the status line, style and warning lines it must produce.
// Failed and NothingRecorded expect an empty text and style.
void TestSaveAudio::status_line_after_a_save_data()
{
    using Kind = SaveOutcome::Kind;
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("style");
    // Each source's own file: "ok", "wav" (kept as WAV after FFmpeg failed) or "failed".
    QTest::addColumn<QStringList>("tracks");
    QTest::addColumn<QStringList>("warnings");

    const QString green = QStringLiteral("color: #38a169; font-size: 13px;");
    const QString orange = QStringLiteral("color: #dd6b20; font-size: 13px;");
    QTest::newRow("saved") << Kind::Saved << "/rec/录音_20260315_143000.wav" << qint64(96044)
                           << "✓ 已保存: 录音_20260315_143000.wav (93.8 KB)" << green
                           << QStringList() << QStringList();
    QTest::newRow("saved, a few bytes")
        << Kind::Saved << "/rec/录音_20260315_143000.mp3" << qint64(7)
        << "✓ 已保存: 录音_20260315_143000.mp3 (0.0 KB)" << green << QStringList() << QStringList();
    QTest::newRow("no FFmpeg: WAV instead")
        << Kind::WavFallback << "/rec/录音_20260315_143000.wav" << qint64(96044)
        << "⚠ ffmpeg未安装，已保存为WAV格式: 录音_20260315_143000.wav (93.8 KB)" << orange
        << QStringList() << QStringList();
    QTest::newRow("FFmpeg does not answer: WAV instead")
        << Kind::WavNoAnswer << "/rec/录音_20260315_143000.wav" << qint64(96044)
        << "⚠ ffmpeg 无响应，已保存为WAV格式: 录音_20260315_143000.wav (93.8 KB)" << orange
        << QStringList() << QStringList();
    QTest::newRow("encoder failed: WAV kept")
        << Kind::EncodeFailed << "/rec/录音_20260315_143000.wav" << qint64(96044)
        << "⚠ 编码失败，已保存为WAV: 录音_20260315_143000.wav (93.8 KB)" << orange << QStringList()
        << QStringList();
    QTest::newRow("failed: explained elsewhere") << Kind::Failed << "" << qint64(0) << ""
                                                 << "" << QStringList() << QStringList();
    QTest::newRow("nothing recorded") << Kind::NothingRecorded << "" << qint64(0) << ""
                                      << "" << QStringList() << QStringList();
    // Each source's own file beside it: counted in the line, each one lost or kept as WAV said
    // below it.
    const QStringList none;
    // With separate tracks, a plain MP3 save shows their count in place of the size.
    QTest::newRow("saved with two tracks")
        << Kind::Saved << "/rec/录音_20260315_143000.mp3" << qint64(96044)
        << "✓ 已保存: 录音_20260315_143000.mp3 (+2 个单独音轨)" << green
        << QStringList { "ok", "ok" } << none;
    // The count covers only tracks that have a file, so one failure out of two gives +1, and the
    // failed one gets a warning line.
    QTest::newRow("one track failed")
        << Kind::Saved << "/rec/录音_20260315_143000.mp3" << qint64(96044)
        << "✓ 已保存: 录音_20260315_143000.mp3 (+1 个单独音轨)" << green
        << QStringList { "failed", "ok" }
        << QStringList { "⚠ 音轨 源1 保存失败: 磁盘已满；录音临时文件已保留" };
    QTest::newRow("one track kept as WAV")
        << Kind::Saved << "/rec/录音_20260315_143000.mp3" << qint64(96044)
        << "✓ 已保存: 录音_20260315_143000.mp3 (+2 个单独音轨)" << green
        << QStringList { "ok", "wav" }
        << QStringList { "⚠ 音轨 源2 编码失败，已保存为WAV: 录音_20260315_143000_2_源2.wav" };
    // The box says why FFmpeg failed; the tracks are WAV like the recording.
    QTest::newRow("encoder failed: WAV kept, with its tracks")
        << Kind::EncodeFailed << "/rec/录音_20260315_143000.wav" << qint64(96044)
        << "⚠ 编码失败，已保存为WAV: 录音_20260315_143000.wav (93.8 KB) (+2 个单独音轨)" << orange
        << QStringList { "wav", "wav" } << none;
    // With no track saved, the count disappears and the line looks like that of a save without
    // tracks.
    QTest::newRow("every track failed")
        << Kind::Saved << "/rec/录音_20260315_143000.wav" << qint64(96044)
        << "✓ 已保存: 录音_20260315_143000.wav (93.8 KB)" << green
        << QStringList { "failed", "failed" }
        << QStringList { "⚠ 音轨 源1 保存失败: 磁盘已满；录音临时文件已保留",
               "⚠ 音轨 源2 保存失败: 磁盘已满；录音临时文件已保留" };
}

void TestSaveAudio::status_line_after_a_save()
{
    QFETCH(SaveOutcome::Kind, kind);
    QFETCH(QString, file);
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QFETCH(QString, style);
    QFETCH(QStringList, tracks);
    QFETCH(QStringList, warnings);

    SaveOutcome outcome;
    outcome.kind = kind;
    outcome.file_path = file;
    outcome.size = size;
    // Turns the short words of the row into track results. A failed track gets an error and no
    // path; the others get a path, ending in wav if kept as WAV and otherwise in the suffix of the
    // main file. For i = 1 and "wav" the name ends in _2_源2.wav.
    for (int i = 0; i < tracks.size(); ++i) {
        TrackSave t;
        t.index = i;
        t.source = QStringLiteral("源%1").arg(i + 1);
        if (tracks[i] == QLatin1String("failed")) {
            t.error = QStringLiteral("磁盘已满");
        } else {
            t.kept_as_wav = tracks[i] == QLatin1String("wav");
            t.file_path = QStringLiteral("/rec/录音_20260315_143000_%1_%2.%3")
                              .arg(i + 1)
                              .arg(t.source, t.kept_as_wav ? "wav" : QFileInfo(file).suffix());
        }
        outcome.tracks.push_back(t);
    }
    const StatusLine line = saved_status_line(outcome);
    QCOMPARE(line.text, text);
    QCOMPARE(line.style, style);
    QCOMPARE(save_warning_lines(outcome), warnings);
}

void TestSaveAudio::size_in_kilobytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // The limit between 1.0 and 1.1 lies at 1.05 * 1024 = 1075.2 bytes, so 1075 and 1076 fall on
    // either side of it. The last row, 5 * 1024^3 bytes, does not fit in 32 bits and would show a
    // narrowing on the way.
    QTest::newRow("a second of 48 kHz mono") << qint64(96044) << QStringLiteral("93.8");
    QTest::newRow("empty") << qint64(0) << QStringLiteral("0.0");
    QTest::newRow("rounds down below .05") << qint64(1075) << QStringLiteral("1.0");
    QTest::newRow("rounds up above .05") << qint64(1076) << QStringLiteral("1.1");
    QTest::newRow("beyond 4 GiB") << qint64(5368709120) << QStringLiteral("5242880.0");
}

void TestSaveAudio::size_in_kilobytes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(size_kb_text(bytes), text);
}

// Supplies main() with an application object and runs the class. The .moc include after it is
// needed because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSaveAudio)
#include "tst_save_audio.moc"
