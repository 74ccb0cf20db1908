// Records through the window, as a user would: ticks the virtual "Stereo Mix" (a 1000 Hz tone
// played into a null sink) and the virtual microphone (a 440 Hz sine source) of a private
// PulseAudio server, records with a pause in the middle and stops. Real PortAudio, the real
// mixdown, the real writer and, for MP3, the real FFmpeg.

#include "core/program_locations.h"
#include "engine/audio_backend.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_monitor.h"
#include "tests/support/dark_palette.h"
#include "tests/support/modal_helper.h"
#include "tests/support/pcm_bytes.h"
#include "tests/support/private_temp.h"
#include "tests/support/real_audio.h"
#include "tests/support/test_signals.h"
#include "tests/support/virtual_audio.h"
#include "tests/support/window_recording.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/stylesheet.h"
#include "ui/volume_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

constexpr int TONE_HZ = 1000;

// Runs a program to its end; its standard output, or a null array on failure.
QByteArray run(const QString& program, const QStringList& args, QString* error)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(p.readAllStandardError());
        return {};
    }
    QByteArray out = p.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

// With VANTOREL_SCREENSHOT_DIR set, keeps a picture of the window at this point of the run, so a
// person can look at the recording and the saved states with real devices.
void snapshot(QWidget& window, const QString& state)
{
    const QString dir = qEnvironmentVariable("VANTOREL_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QString name
        = QStringLiteral("%1_%2.png").arg(QString::fromUtf8(QTest::currentDataTag()), state);
    // Layouts that are still to be done (after a resize, say) are done first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window.grab().save(QDir(dir).filePath(name.replace(QLatin1Char(' '), QLatin1Char('_'))));
}

// The one stereo WAV the window saved into `folder`, named in its status line; its bytes and its
// length in seconds. False (with the failed check reported) otherwise.
bool the_saved_stereo_wav(
    const MainWindow& window, const QString& folder, QByteArray* bytes, double* seconds)
{
    const QStringList files = QDir(folder).entryList(QDir::Files);
    if (files.size() != 1) {
        QTest::qFail(
            qPrintable(QStringLiteral("%1 files saved").arg(files.size())), __FILE__, __LINE__);
        return false;
    }
    if (!window.status_label->text().startsWith(QStringLiteral("✓ 已保存: ") + files.first())) {
        QTest::qFail(qPrintable(window.status_label->text()), __FILE__, __LINE__);
        return false;
    }
    QFile saved(QDir(folder).filePath(files.first()));
    if (!saved.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(saved.errorString()), __FILE__, __LINE__);
        return false;
    }
    *bytes = saved.readAll();
    *seconds = (bytes->size() - 44) / 4.0 / window.recorder_thread->get_actual_sample_rate();
    return true;
}

} // namespace

class TestE2eWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void records_with_a_pause_data();
    void records_with_a_pause();
    void automatic_stop_gives_the_duration();
    void mp3_is_there_moments_after_the_stop();
    void full_save_folder_keeps_the_recording();
    void removed_spool_files_still_give_the_whole_recording();
    void computer_sound_keeps_its_level_data();
    void computer_sound_keeps_its_level();
    void microphone_speech_is_not_clipped();
    void meter_moves_before_recording();
    void volume_change_applies_to_the_rest_of_the_recording();
    void microphone_ticked_while_recording_joins_it();
    void each_source_has_a_file_with_only_its_own_sound();

private:
    // Lists the sources, saves into `folder` in the format at `format_index`, shows the window
    // and ticks the "Stereo Mix" (and the microphone); false when a source is not listed.
    bool ready_to_record(
        MainWindow& window, const QString& folder, int format_index, bool microphone = true);
    // Records both sources into WAV files in `folder` with a stop after six seconds, and waits
    // until they are saved.
    void record_six_seconds(MainWindow& window, const QString& folder);

    RealAudio m_real;
    int m_loopback = -1;
    int m_microphone = -1;
};

bool TestE2eWindow::ready_to_record(
    MainWindow& window, const QString& folder, int format_index, bool microphone)
{
    if (!wait_for_device_list(window) || !window.device_checks.contains(m_loopback)
        || !window.device_checks.contains(m_microphone))
        return false;
    window.settings.save_path = folder;
    window.show();
    window.combo_format->setCurrentIndex(format_index);
    window.device_checks[m_loopback]->setChecked(true);
    if (microphone)
        window.device_checks[m_microphone]->setChecked(true);
    return true;
}

void TestE2eWindow::record_six_seconds(MainWindow& window, const QString& folder)
{
    QVERIFY(ready_to_record(window, folder, 1)); // WAV
    window.settings.stop_mode = QLatin1String(STOP_DURATION);
    window.settings.stop_duration = 6;
    window.btn_record->click();
    QVERIFY(window.is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_recording, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);
}

void TestE2eWindow::initTestCase()
{
    // The window as the program shows it.
    qApp->setStyleSheet(QString::fromUtf8(STYLESHEET));
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    QVERIFY2(m_real.audio.play_tone(TONE_HZ), qPrintable(m_real.audio.error()));

    m_loopback = m_real.computer_sound;
    m_microphone = m_real.microphone;
}

void TestE2eWindow::cleanupTestCase() { m_real.stop(); }

void TestE2eWindow::records_with_a_pause_data()
{
    QTest::addColumn<int>("format_index");
    QTest::addColumn<QString>("extension");
    QTest::newRow("wav") << 1 << "wav";
    QTest::newRow("mp3 through ffmpeg") << 0 << "mp3";
}

void TestE2eWindow::records_with_a_pause()
{
    QFETCH(int, format_index);
    QFETCH(QString, extension);

    if (extension != QLatin1String("wav") && QStandardPaths::findExecutable("ffprobe").isEmpty()) {
        if (VirtualAudio::must_not_skip())
            QFAIL("ffprobe is missing");
        QSKIP("ffprobe is missing");
    }

    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.settings.save_path = save.path();
    window.show();
    // The size it first has on an ordinary screen; the test's screen is only 800 x 600.
    window.resize(780, 700);
    window.combo_format->setCurrentIndex(format_index);

    QVERIFY(window.device_checks.contains(m_loopback));
    QVERIFY(window.device_checks.contains(m_microphone));
    window.device_checks[m_loopback]->setChecked(true);
    window.device_checks[m_microphone]->setChecked(true);
    snapshot(window, QStringLiteral("idle"));
    QProgressBar* tone_meter = window.device_meters.value(m_loopback);
    QProgressBar* mic_meter = window.device_meters.value(m_microphone);
    QVERIFY(tone_meter && mic_meter);
    // Listened to before the recording.
    QVERIFY(tone_meter->isVisible());

    // Recording time, not a wait for another thread: 2 s, a 3 s pause, 1.5 s more. The pause is
    // longer than the time the streams take to open and fill, so a pause that leaked into the
    // file could not hide behind that delay.
    QElapsedTimer segment;
    segment.start();
    window.btn_record->click();
    // The recording starts somewhere inside the click's handling, after the sources are
    // checked: on a busy machine that alone can take a while, which the file rightly leaves out.
    const double start_slack = segment.nsecsElapsed() / 1e9;
    QVERIFY(window.is_recording);
    QTest::qWait(2000);
    snapshot(window, QStringLiteral("recording"));
    // The tone is arriving: its meter has risen from the floor and the tool tip reads the
    // level. (The virtual microphone's server delivers in long bursts, so its meter may stand at
    // the floor at any one moment.)
    QVERIFY(tone_meter->isVisible() && mic_meter->isVisible());
    QVERIFY2(tone_meter->value() > 0, qPrintable(tone_meter->toolTip()));
    QVERIFY2(
        tone_meter->toolTip().endsWith(QStringLiteral(" dBFS")), qPrintable(tone_meter->toolTip()));
    window.btn_pause->click();
    double recorded = segment.nsecsElapsed() / 1e9;
    QVERIFY(window.is_paused);
    const int frozen = tone_meter->value();
    QTest::qWait(3000);
    // Frozen while paused.
    QCOMPARE(tone_meter->value(), frozen);
    segment.restart();
    window.btn_pause->click();
    QTest::qWait(1500);
    // The recording ends at the click; the mixdown and the save come after that.
    recorded += segment.nsecsElapsed() / 1e9;
    window.btn_stop->click();
    QVERIFY(!window.is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);
    snapshot(window, QStringLiteral("saved"));
    {
        // The settings dialog over the saved window, and both under a dark system palette, which
        // the style sheet leaves no room to show through.
        SettingsDialog settings(window.settings, &window);
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));
        snapshot(settings, QStringLiteral("settings"));
        const ScopedPalette dark(dark_palette());
        QCoreApplication::processEvents();
        snapshot(window, QStringLiteral("dark_palette"));
        snapshot(settings, QStringLiteral("dark_palette_settings"));
    }
    // However many lines the saved status needs (a warning adds one), the panels below keep
    // their room: the source list and its buttons do not overlap.
    {
        auto* list = window.findChild<QScrollArea*>(QStringLiteral("sourceScroll"));
        QVERIFY(list);
        const int list_bottom = list->mapTo(&window, QPoint(0, list->height())).y();
        const int buttons_top = window.btn_volume->mapTo(&window, QPoint(0, 0)).y();
        QVERIFY2(buttons_top >= list_bottom,
            qPrintable(QStringLiteral("%1 lines of status: buttons at %2, list ends at %3")
                           .arg(window.status_label->text().count(QLatin1Char('\n')) + 1)
                           .arg(buttons_top)
                           .arg(list_bottom)));
    }
    // Listened to again once the recording's streams are closed.
    QTRY_VERIFY(tone_meter->isVisible() && window._level_monitor->listening().size() == 2);
    QVERIFY(window.btn_open_folder->isVisible());
    const QString clip = window._clip_warning();
    if (!clip.isEmpty())
        qInfo("%s", qPrintable(clip));

    const QStringList files = QDir(save.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString file = QDir(save.path()).filePath(files.first());
    QVERIFY2(files.first().startsWith(QStringLiteral("录音_"))
            && files.first().endsWith(QLatin1Char('.') + extension),
        qPrintable(files.first()));
    QVERIFY2(window.status_label->text().startsWith(QStringLiteral("✓ 已保存: ") + files.first()),
        qPrintable(window.status_label->text()));
    // The clock counts from the start of the worker, a little after the click, and is redrawn
    // every 100 ms.
    QVERIFY2(window.record_elapsed > recorded - 0.5 && window.record_elapsed <= recorded + 0.01,
        qPrintable(
            QStringLiteral("clock %1 s, recorded %2 s").arg(window.record_elapsed).arg(recorded)));

    const int rate = window.recorder_thread->get_actual_sample_rate();
    double seconds = 0.0;
    double rms = 0.0;
    if (extension == QLatin1String("wav")) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.size() > 44);
        const auto* h = reinterpret_cast<const uchar*>(bytes.constData());
        QCOMPARE(bytes.left(4), QByteArray("RIFF"));
        QCOMPARE(qFromLittleEndian<quint32>(h + 4), quint32(bytes.size() - 8));
        QCOMPARE(bytes.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(qFromLittleEndian<quint16>(h + 20), quint16(1)); // PCM
        QCOMPARE(qFromLittleEndian<quint16>(h + 22), quint16(2)); // stereo, the combo's default
        QCOMPARE(qFromLittleEndian<quint32>(h + 24), quint32(rate));
        QCOMPARE(qFromLittleEndian<quint32>(h + 28), quint32(rate * 4)); // byte rate
        QCOMPARE(qFromLittleEndian<quint16>(h + 34), quint16(16));
        QCOMPARE(bytes.mid(36, 4), QByteArray("data"));
        const quint32 data_size = qFromLittleEndian<quint32>(h + 40);
        QCOMPARE(data_size, quint32(bytes.size() - 44));
        seconds = data_size / 4.0 / rate;
        // Skip the first 0.2 s, where the streams and the filter settle.
        rms = rms_of_s16le(bytes, 44 + int(0.2 * rate) * 4);
    } else {
        QString error;
        const QByteArray probed = run(QStringLiteral("ffprobe"),
            { "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file }, &error);
        QVERIFY2(!probed.isNull(), qPrintable(error));
        bool ok = false;
        seconds = probed.trimmed().toDouble(&ok);
        QVERIFY2(ok, probed.constData());
        const QByteArray decoded = run(QStringLiteral("ffmpeg"),
            { "-v", "error", "-i", file, "-f", "s16le", "-ac", "1", "-" }, &error);
        QVERIFY2(!decoded.isNull(), qPrintable(error));
        rms = rms_of_s16le(decoded, int(0.2 * rate) * 2);
    }

    const QString what
        = QStringLiteral("%1: %2 s of audio for %3 s of recording (pause left out, the record "
                         "click took %5 s), rms %4")
              .arg(files.first())
              .arg(seconds, 0, 'f', 3)
              .arg(recorded, 0, 'f', 3)
              .arg(rms, 0, 'f', 0)
              .arg(start_slack, 0, 'f', 3);
    qInfo("%s", qPrintable(what));
    // The recording starts at the click and ends at the stop, whenever the streams began to
    // deliver; MP3 adds a frame or two; the 3 s pause must not count.
    QVERIFY2(
        seconds <= recorded + (extension == QLatin1String("wav") ? 0.05 : 0.15), qPrintable(what));
    QVERIFY2(seconds >= recorded - start_slack - 0.05, qPrintable(what));
    QVERIFY2(rms > 3000, qPrintable(what));

    // The mixdown consumed the spool files.
    QVERIFY(QDir(spool_folder_in(m_real.temp_path()))
                .entryList({ QStringLiteral("rec_dev_*.pcm") }, QDir::Files)
                .isEmpty());
}

// "6 s" means a 6.0 s file, whenever the streams began to deliver and whichever tick of the
// window's clock noticed the due moment.
void TestE2eWindow::automatic_stop_gives_the_duration()
{
    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    record_six_seconds(window, save.path());
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(window.timer_label->text(), QStringLiteral("00:00:06"));

    const QStringList files = QDir(save.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile f(QDir(save.path()).filePath(files.first()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray header = f.read(44);
    QCOMPARE(header.size(), 44);
    const auto* h = reinterpret_cast<const uchar*>(header.constData());
    const double seconds
        = qFromLittleEndian<quint32>(h + 40) / 4.0 / qFromLittleEndian<quint32>(h + 24);
    qInfo("an automatic stop after 6 s saved %.3f s", seconds);
    QVERIFY2(std::abs(seconds - 6.0) <= 0.05, qPrintable(QString::number(seconds)));
}

// With separate tracks on, the computer's 1000 Hz tone and the microphone's 440 Hz sine give
// three files: the mix with both, and beside it each source's own file with its tone alone, all
// of one length, made while recording.
void TestE2eWindow::each_source_has_a_file_with_only_its_own_sound()
{
    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    window.settings.separate_tracks = true;
    record_six_seconds(window, save.path());
    if (QTest::currentTestFailed())
        return;

    QStringList files = QDir(save.path()).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    QCOMPARE(files.size(), 3);
    QVERIFY2(window.status_label->text().startsWith(
                 QStringLiteral("✓ 已保存: %1 (+2 个单独音轨)").arg(files[0])),
        qPrintable(window.status_label->text()));
    const QString stem = QFileInfo(files[0]).completeBaseName();
    const int rate = window.recorder_thread->get_actual_sample_rate();
    // The left channel of each file, from its second second to its fifth.
    std::vector<std::vector<std::int16_t>> left;
    for (const QString& name : files) {
        QVERIFY2(name.startsWith(stem), qPrintable(name));
        QFile f(QDir(save.path()).filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QCOMPARE(bytes.size(), QFileInfo(QDir(save.path()).filePath(files[0])).size());
        std::vector<std::int16_t> samples;
        for (int i = 44; i + 3 < bytes.size(); i += 4)
            samples.push_back(
                qFromLittleEndian<qint16>(reinterpret_cast<const uchar*>(bytes.constData() + i)));
        left.push_back(samples);
    }
    const auto level = [rate](const std::vector<std::int16_t>& s, double hz) {
        return test_signals::tone_amplitude(s, std::size_t(rate), std::size_t(3 * rate), hz, rate);
    };
    for (std::size_t i = 0; i < 3; ++i)
        qInfo("%s: 1000 Hz at %.0f, 440 Hz at %.0f", qPrintable(files[int(i)]),
            level(left[i], 1000.0), level(left[i], 440.0));
    // The mix holds both.
    QVERIFY(level(left[0], 1000.0) > 300.0 && level(left[0], 440.0) > 300.0);
    // Each track holds one tone, 40 dB over the other's; together they are both.
    std::vector<double> own;
    int tones_1000 = 0;
    for (std::size_t i = 1; i < 3; ++i) {
        const double a = level(left[i], 1000.0);
        const double b = level(left[i], 440.0);
        QVERIFY2(std::max(a, b) > 100.0 * std::min(a, b),
            qPrintable(QStringLiteral("%1: %2 and %3").arg(files[int(i)]).arg(a).arg(b)));
        tones_1000 += a > b;
        // At its own level, not shared with the other source: twice what it is in the mix.
        const double in_mix = level(left[0], a > b ? 1000.0 : 440.0);
        QVERIFY2(std::abs(std::max(a, b) / in_mix - 2.0) < 0.1,
            qPrintable(QStringLiteral("%1: %2 alone, %3 in the mix")
                           .arg(files[int(i)])
                           .arg(std::max(a, b))
                           .arg(in_mix)));
    }
    QCOMPARE(tones_1000, 1);
}

namespace {

// Messages of the program that say the file made while recording was given up.
QStringList live_give_ups;
QtMessageHandler earlier_handler = nullptr;

void note_give_ups(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("made while recording was given up")))
        live_give_ups << message;
    if (earlier_handler)
        earlier_handler(type, context, message);
}

} // namespace

// The MP3 file is made while recording: 25 s in, with the first stretches long encoded, the
// stop leaves only the last seconds to mix and encode.
void TestE2eWindow::mp3_is_there_moments_after_the_stop()
{
    if (QStandardPaths::findExecutable("ffprobe").isEmpty()) {
        if (VirtualAudio::must_not_skip())
            QFAIL("ffprobe is missing");
        QSKIP("ffprobe is missing");
    }
    live_give_ups.clear();
    earlier_handler = qInstallMessageHandler(note_give_ups);
    const auto restore = qScopeGuard([] { qInstallMessageHandler(earlier_handler); });

    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(ready_to_record(window, save.path(), 0)); // MP3
    QElapsedTimer recording;
    recording.start();
    window.btn_record->click();
    QVERIFY(window.is_recording);
    QTest::qWait(25000);
    const double recorded = recording.nsecsElapsed() / 1e9;
    QElapsedTimer since_stop;
    since_stop.start();
    window.btn_stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        window.status_label->text().startsWith(QStringLiteral("✓ 已保存")), 60000);
    const double wait = since_stop.nsecsElapsed() / 1e9;
    QVERIFY2(live_give_ups.isEmpty(), qPrintable(live_give_ups.join(QLatin1Char('\n'))));

    const QStringList files = QDir(save.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), 1);
    QString error;
    const QByteArray probed = run(QStringLiteral("ffprobe"),
        { "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
            QDir(save.path()).filePath(files.first()) },
        &error);
    QVERIFY2(!probed.isNull(), qPrintable(error));
    const double seconds = probed.trimmed().toDouble();
    qInfo(
        "%.3f s recorded, %.3f s in the MP3, saved %.3f s after the stop", recorded, seconds, wait);
    QVERIFY2(std::abs(seconds - recorded) < 0.2, qPrintable(QString::number(seconds)));
    QVERIFY2(wait < 2.0, qPrintable(QString::number(wait)));
}

void TestE2eWindow::full_save_folder_keeps_the_recording()
{
#ifndef Q_OS_LINUX
    QSKIP("needs a small tmpfs mount");
#else
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    QTemporaryDir mount_point;
    QVERIFY(mount_point.isValid());
    const QByteArray where = QFile::encodeName(mount_point.path());
    // Roomy enough for a recording to start (a folder short of space refuses it), then filled
    // by someone else while it runs.
    if (::mount("tmpfs", where.constData(), "tmpfs", 0, "size=256m") != 0)
        QSKIP("cannot mount a tmpfs here");
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount { where };
    QTemporaryDir other;
    QVERIFY(other.isValid());

    MainWindow window;
    QVERIFY(ready_to_record(window, mount_point.filePath(QStringLiteral("recordings")), 1)); // WAV
    QElapsedTimer recording_time;
    recording_time.start();
    window.btn_record->click();
    QVERIFY(window.is_recording);

    // Nearly full: room for about half a second of the recording.
    {
        QFile filler(mount_point.filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(1024 * 1024, '\x5a');
        while (filler.write(block) == block.size()) { }
        filler.close();
        QVERIFY(filler.resize(filler.size() - 100 * 1024));
    }
    QTest::qWait(2500);

    QString box_text;
    QStringList spools_while_open;
    ModalHelper modal;
    modal.handle_next([&](QWidget* box) {
        box_text
            = qobject_cast<QMessageBox*>(box) ? qobject_cast<QMessageBox*>(box)->text() : QString();
        spools_while_open = QDir(spool_folder_in(m_real.temp_path()))
                                .entryList({ QStringLiteral("rec_dev_*.pcm") },
                                    QDir::Files | QDir::NoDotAndDotDot);
        return ModalHelper::click_button(box, QStringLiteral("选择其他文件夹"));
    });
    modal.handle_next([&](QWidget* picker) {
        auto* fd = qobject_cast<QFileDialog*>(picker);
        if (!fd)
            return false;
        fd->setDirectory(other.path());
        static_cast<QDialog*>(fd)->accept();
        return true;
    });
    window.btn_stop->click();
    const double recorded_for = recording_time.nsecsElapsed() / 1e9;
    QTRY_VERIFY_WITH_TIMEOUT(modal.seen().size() == 2 && !window.is_saving(), 60000);
    snapshot(window, QStringLiteral("full_folder_retried"));

    // The full folder got nothing, not even a stray hidden file; the box said where the
    // recording was, and it was still there.
    QVERIFY2(box_text.contains(QDir::toNativeSeparators(m_real.temp_path())), qPrintable(box_text));
    QCOMPARE(spools_while_open.size(), 2);
    QVERIFY(QDir(window.settings.save_path)
                .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty());

    // The retry in the other folder saved the whole recording and then let the spool files go.
    QByteArray bytes;
    double seconds = 0.0;
    QVERIFY(the_saved_stereo_wav(window, other.path(), &bytes, &seconds));
    // The whole recording, not what fitted the full folder; never longer than the time between
    // the two clicks.
    QVERIFY2(seconds > 1.0 && seconds <= recorded_for + 0.1,
        qPrintable(QStringLiteral("%1 s of %2 s").arg(seconds).arg(recorded_for)));
    QVERIFY2(rms_of_s16le(bytes, 44) > 1000, "the saved recording is silent");
    QVERIFY(QDir(spool_folder_in(m_real.temp_path()))
                .entryList({ QStringLiteral("rec_dev_*.pcm") }, QDir::Files)
                .isEmpty());
#endif
}

// A cleaner empties the temporary folder in the middle of a real recording (as `rm` would):
// the window says so at once and the saved file still holds the whole recording.
void TestE2eWindow::removed_spool_files_still_give_the_whole_recording()
{
    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(ready_to_record(window, save.path(), 1)); // WAV
    QElapsedTimer clock;
    clock.start();
    window.btn_record->click();
    QVERIFY(window.is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(
        window.recorder_thread && !window.recorder_thread->manifest_path().isEmpty(), 20000);
    QTest::qWait(1500); // recording time

    const QDir temp(spool_folder_in(m_real.temp_path()));
    const QStringList names = temp.entryList({ QStringLiteral("rec_*") }, QDir::Files);
    QCOMPARE(names.size(), 5); // two spool files, their timing files and the manifest
    QProcess rm;
    rm.start(
        QStringLiteral("rm"), QStringList { QStringLiteral("-f") } + [&] {
            QStringList paths;
            for (const QString& n : names)
                paths << temp.filePath(n);
            return paths;
        }());
    QVERIFY(rm.waitForFinished(10000));
    QCOMPARE(rm.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(window.status_label->text().contains(
                                 QStringLiteral("⚠ 录音临时文件被删除，正在尝试保留录音")),
        10000);
    QVERIFY(window.is_recording);
    QTest::qWait(1500); // more recording time after the removal

    window.btn_stop->click();
    const double recorded = clock.nsecsElapsed() / 1e9;
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);
    snapshot(window, QStringLiteral("spool_files_removed"));
    QByteArray bytes;
    double seconds = 0.0;
    QVERIFY(the_saved_stereo_wav(window, save.path(), &bytes, &seconds));
    // Both halves are there: far more than what followed the removal, never more than the
    // time between the clicks.
    QVERIFY2(seconds > 2.0 && seconds <= recorded + 0.1,
        qPrintable(QStringLiteral("%1 s of %2 s").arg(seconds).arg(recorded)));
    QVERIFY2(rms_of_s16le(bytes, 44) > 1000, "the saved recording is silent");
    QCOMPARE(temp.entryList({ QStringLiteral("rec_*") }, QDir::Files), QStringList());
}

void TestE2eWindow::computer_sound_keeps_its_level_data()
{
    QTest::addColumn<double>("peak_dbfs");
    QTest::newRow("-12 dBFS") << -12.0;
    QTest::newRow("-3 dBFS, near full scale") << -3.0;
}

// The computer's sound is a digital copy of what plays: recorded at the default volume, a tone
// comes out at the level it was played at, neither louder nor clipped.
void TestE2eWindow::computer_sound_keeps_its_level()
{
    QFETCH(double, peak_dbfs);

    // The shared tone of the other tests makes way for one of a known level, and comes back.
    const auto restore = qScopeGuard([this] {
        m_real.audio.stop_tones();
        m_real.audio.play_tone(TONE_HZ);
    });
    QVERIFY(m_real.audio.stop_tones());
    QVERIFY2(m_real.audio.play_tone_at_level(TONE_HZ, peak_dbfs), qPrintable(m_real.audio.error()));

    const WindowRecording rec = record_wav_in_window({ m_loopback }, 2500);
    QVERIFY2(rec.error.isEmpty(), qPrintable(rec.error));
    const QByteArray& bytes = rec.bytes;
    const int rate = rec.rate;
    // Stereo frames of two equal samples; the first 0.5 s (the streams settling) and the last
    // 0.2 s are left out.
    const int frames = (bytes.size() - 44) / 4;
    const int first = rate / 2;
    const int last = frames - rate / 5;
    QVERIFY2(last - first > rate, qPrintable(QString::number(frames)));
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + 44);
    double sum = 0.0;
    int peak = 0;
    for (int i = first; i < last; ++i) {
        const int s = qFromLittleEndian<qint16>(p + 4 * i);
        sum += double(s) * s;
        peak = std::max(peak, std::abs(s));
    }
    const double rms = std::sqrt(sum / (last - first));
    const double played_rms = std::pow(10.0, peak_dbfs / 20.0) * 32767.0 / std::sqrt(2.0);
    const double off_db = 20.0 * std::log10(rms / played_rms);
    const QString what
        = QStringLiteral("played at %1 dBFS: rms %2 (expected %3), %4 dB off, peak %5")
              .arg(peak_dbfs)
              .arg(rms, 0, 'f', 0)
              .arg(played_rms, 0, 'f', 0)
              .arg(off_db, 0, 'f', 2)
              .arg(peak);
    qInfo("%s", qPrintable(what));
    QVERIFY2(std::abs(off_db) <= 0.5, qPrintable(what));
    QVERIFY2(peak < 32767, qPrintable(what));
}

// A microphone that hears ordinary speech peaking at -12 dBFS: it is lifted, but no sample of the
// saved file reaches full scale, and the loudest stays at or below -0.5 dBFS.
void TestE2eWindow::microphone_speech_is_not_clipped()
{
    using namespace test_signals;
    const auto restore = qScopeGuard([this] {
        m_real.audio.stop_tones();
        m_real.audio.play_tone(TONE_HZ);
    });
    QVERIFY(m_real.audio.stop_tones());
    QVERIFY2(m_real.audio.play_on_voice(speech_like(48000, 30.0, -12.0)),
        qPrintable(m_real.audio.error()));

    const WindowRecording rec = record_wav_in_window({ m_real.voice }, 4000);
    QVERIFY2(rec.error.isEmpty(), qPrintable(rec.error));
    const auto* p = reinterpret_cast<const uchar*>(rec.bytes.constData() + 44);
    std::vector<int16_t> samples((rec.bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = qFromLittleEndian<qint16>(p + 2 * i);
    const Peak peak = peak_of(samples);
    const QString what = QStringLiteral("%1 s: peak %2 dBFS, %3 samples at full scale, rms %4 dBFS")
                             .arg(samples.size() / 2.0 / rec.rate, 0, 'f', 2)
                             .arg(peak.dbfs(), 0, 'f', 2)
                             .arg(peak.full_scale)
                             .arg(to_db(rms_of(samples)), 0, 'f', 1);
    qInfo("%s", qPrintable(what));
    QVERIFY2(samples.size() / 2 > std::size_t(rec.rate), qPrintable(what));
    QCOMPARE(peak.full_scale, 0);
    QVERIFY2(peak.dbfs() <= -0.5, qPrintable(what));
    // Lifted above what it heard.
    QVERIFY2(peak.dbfs() > -9.0, qPrintable(what));
}

// Ticked while nothing records, a source is listened to: its meter moves before the recording,
// nothing is written, and unticking it closes it.
void TestE2eWindow::meter_moves_before_recording()
{
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.device_checks[m_loopback]->setChecked(true);
    window.device_checks[m_microphone]->setChecked(true);
    QProgressBar* tone_meter = window.device_meters.value(m_loopback);
    QProgressBar* mic_meter = window.device_meters.value(m_microphone);
    QTRY_VERIFY_WITH_TIMEOUT(tone_meter->isVisible() && tone_meter->value() > 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(mic_meter->isVisible() && mic_meter->value() > 0, 15000);
    snapshot(window, QStringLiteral("listening"));
    QVERIFY(!window.is_recording);
    QVERIFY(window.device_open_errors.isEmpty());
    QCOMPARE(QDir(spool_folder_in(m_real.temp_path()))
                 .entryList({ QStringLiteral("rec_*") }, QDir::Files),
        QStringList());

    window.device_checks[m_microphone]->setChecked(false);
    QVERIFY(!mic_meter->isVisible());
    QVERIFY(tone_meter->isVisible());
}

// A volume accepted in the volume dialog during a recording changes the level of the rest of
// the file: the computer's sound, kept at its own level, comes out 6 dB lower at 50 %.
void TestE2eWindow::volume_change_applies_to_the_rest_of_the_recording()
{
    const auto restore = qScopeGuard([this] {
        m_real.audio.stop_tones();
        m_real.audio.play_tone(TONE_HZ);
    });
    QVERIFY(m_real.audio.stop_tones());
    QVERIFY2(m_real.audio.play_tone_at_level(TONE_HZ, -12.0), qPrintable(m_real.audio.error()));

    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(ready_to_record(window, save.path(), 1, false)); // WAV, the "Stereo Mix" alone
    window.btn_record->click();
    QVERIFY(window.is_recording);
    QTest::qWait(3000); // recording time at 100 %

    ModalHelper modal;
    modal.handle_next([this](QWidget* w) {
        auto* dialog = qobject_cast<VolumeDialog*>(w);
        if (!dialog || !dialog->sliders.contains(m_loopback))
            return false;
        dialog->sliders.value(m_loopback)->setValue(50);
        return ModalHelper::click_button(dialog, QStringLiteral("是"));
    });
    window.btn_volume->click();
    QVERIFY(modal.seen().value(0).answered);
    QTest::qWait(2500); // recording time at 50 %
    window.btn_stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);

    QByteArray bytes;
    double seconds = 0.0;
    QVERIFY(the_saved_stereo_wav(window, save.path(), &bytes, &seconds));
    const int rate = window.recorder_thread->get_actual_sample_rate();
    const int frames = (bytes.size() - 44) / 4;
    // Well before the change (the streams take well under two seconds to open) and well after
    // it, leaving out the last moments before the stop.
    const auto rms_between = [&](int first, int last) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + 44);
        double sum = 0.0;
        for (int i = first; i < last; ++i) {
            const double s = qFromLittleEndian<qint16>(p + 4 * i);
            sum += s * s;
        }
        return std::sqrt(sum / std::max(1, last - first));
    };
    QVERIFY2(frames > 4 * rate, qPrintable(QString::number(seconds)));
    const double before = rms_between(rate * 3 / 10, rate);
    const double after = rms_between(frames - rate * 3 / 2, frames - rate * 3 / 10);
    const double change = test_signals::to_db(after / before);
    const QString what = QStringLiteral("%1 s: rms %2 before, %3 after, %4 dB")
                             .arg(seconds, 0, 'f', 2)
                             .arg(before, 0, 'f', 0)
                             .arg(after, 0, 'f', 0)
                             .arg(change, 0, 'f', 2);
    qInfo("%s", qPrintable(what));
    QVERIFY2(before > 1000.0, qPrintable(what));
    QVERIFY2(std::abs(change + 6.02) < 0.5, qPrintable(what));
}

// A microphone ticked while the computer's sound records (a headset plugged in mid-meeting)
// joins the recording from that moment, through real PortAudio: its 440 Hz is absent before the
// tick and present after it, and the file still lasts the recording.
void TestE2eWindow::microphone_ticked_while_recording_joins_it()
{
    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(ready_to_record(window, save.path(), 1, false)); // WAV, the "Stereo Mix" alone
    QElapsedTimer clock;
    clock.start();
    window.btn_record->click();
    QVERIFY(window.is_recording);
    QTest::qWait(2500); // the computer's sound alone
    window.device_checks[m_microphone]->click();
    QVERIFY(window.selected_devices.contains(m_microphone));
    QVERIFY(window._session->records(m_microphone));
    QTest::qWait(2500); // both
    const double recorded = clock.nsecsElapsed() / 1e9;
    window.btn_stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);

    QCOMPARE(window.recorder_thread->recorded_devices(), (QList<int> { m_loopback, m_microphone }));
    const Recording made = window.recorder_thread->finished_recording();
    QCOMPARE(made.tracks.size(), std::size_t(2));
    QVERIFY(!made.tracks[1].lost);
    QByteArray bytes;
    double seconds = 0.0;
    QVERIFY(the_saved_stereo_wav(window, save.path(), &bytes, &seconds));
    QVERIFY2(seconds > recorded - 0.5 && seconds <= recorded + 0.05,
        qPrintable(QStringLiteral("%1 s saved, %2 s recorded").arg(seconds).arg(recorded)));

    // The left channel, as samples.
    const int rate = window.recorder_thread->get_actual_sample_rate();
    std::vector<int16_t> left;
    for (int i = 44; i + 3 < bytes.size(); i += 4)
        left.push_back(
            qFromLittleEndian<qint16>(reinterpret_cast<const uchar*>(bytes.constData() + i)));
    const int hz = VirtualAudio::microphone_frequency();
    const double before
        = test_signals::tone_amplitude(left, std::size_t(rate / 2), std::size_t(rate), hz, rate);
    const double after = test_signals::tone_amplitude(
        left, left.size() - std::size_t(rate * 3 / 2), std::size_t(rate), hz, rate);
    const QString what = QStringLiteral("%1 Hz: %2 before the tick, %3 after")
                             .arg(hz)
                             .arg(before, 0, 'f', 0)
                             .arg(after, 0, 'f', 0);
    qInfo("%s", qPrintable(what));
    QVERIFY2(after > 1000.0 && after > 10.0 * before, qPrintable(what));
}

QTEST_MAIN(TestE2eWindow)
#include "tst_e2e_window.moc"
