// A recording started and stopped by Ctrl+Alt+R while another program's window has the focus,
// on a virtual X display with the real PortAudio recording the private sound server's "Stereo
// Mix" (a 1000 Hz tone): the same file as one made with the record button, which the other row
// makes.

#include "engine/audio_recorder_thread.h"
#include "tests/support/pcm_bytes.h"
#include "tests/support/real_audio.h"
#include "tests/support/virtual_audio.h"
#include "tests/support/window_test_case.h"
#include "tests/support/x_client.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cmath>

namespace {

constexpr int TONE_HZ = 1000;
constexpr int RECORD_MS = 2500;

} // namespace

// Both rows share one sound server, one tone and one X client, set up once in initTestCase. Each
// row builds its own window and save folder, so neither sees the other's recording.
class TestE2eShortcuts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void records_while_another_window_has_the_focus_data();
    void records_while_another_window_has_the_focus();

private:
    RealAudio m_real;
    // Connects when the test object is built, before initTestCase runs, which is why that slot
    // begins by checking the connection.
    XClient m_other;
};

void TestE2eShortcuts::initTestCase()
{
    QVERIFY(m_other.is_connected());
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    // The tone keeps playing through both rows; the loudness check at the end depends on it.
    QVERIFY2(m_real.audio.play_tone(TONE_HZ), qPrintable(m_real.audio.error()));
}

void TestE2eShortcuts::cleanupTestCase() { m_real.stop(); }

void TestE2eShortcuts::records_while_another_window_has_the_focus_data()
{
    QTest::addColumn<bool>("by_keys");
    QTest::newRow("record button") << false;
    QTest::newRow("Ctrl+Alt+R, another window focused") << true;
}

void TestE2eShortcuts::records_while_another_window_has_the_focus()
{
    QFETCH(bool, by_keys);

    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.settings.save_path = save.path();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The checks on the saved file read header fields at fixed offsets, so the format has to be
    // WAV.
    window.combo_format->setCurrentIndex(1); // WAV
    QVERIFY(window.device_checks.contains(m_real.computer_sound));
    window.device_checks[m_real.computer_sound]->setChecked(true);
    QVERIFY(wait_for_listening(window));

    xcb_window_t focus = XCB_NONE;
    if (by_keys) {
        // Taken only after the window is exposed and listening, so that showing the window cannot
        // take the focus back. The id is kept to compare with the focus after the save.
        focus = m_other.focus_window();
        QVERIFY(focus != XCB_NONE);
    }
    const QList<xcb_keysym_t> ctrl_alt { keysym::control_l, keysym::alt_l };
    QElapsedTimer clock;
    clock.start();
    // Each press or click is bracketed: before it was sent and once the window shows it done.
    const double start_sent = 0.0;
    if (by_keys) {
        m_other.press(ctrl_alt, 'r');
        // The key press comes through the X server and needs the event loop to turn, so the state
        // is polled. In the other branch click() runs its handler before returning, and a plain
        // check is enough.
        QTRY_VERIFY(window.is_recording);
    } else {
        window.btn_record->click();
        QVERIFY(window.is_recording);
    }
    const double start_seen = clock.nsecsElapsed() / 1e9;
    QTest::qWait(RECORD_MS); // recording time
    const double stop_sent = clock.nsecsElapsed() / 1e9;
    if (by_keys) {
        m_other.press(ctrl_alt, 'r');
        QTRY_VERIFY(!window.is_recording);
    } else {
        window.btn_record->click();
        QVERIFY(!window.is_recording);
    }
    const double stop_seen = clock.nsecsElapsed() / 1e9;
    // Recording ends before the file is complete; listing the folder earlier could find nothing or
    // an unfinished file.
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);
    if (by_keys)
        QCOMPARE(m_other.input_focus(), focus);

    const QStringList files = QDir(save.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY2(files.first().startsWith(QStringLiteral("录音_"))
            && files.first().endsWith(QStringLiteral(".wav")),
        qPrintable(files.first()));
    QVERIFY2(window.status_label->text().startsWith(QStringLiteral("✓ 已保存: ") + files.first()),
        qPrintable(window.status_label->text()));
    QVERIFY(window.btn_open_folder->isVisible());

    QFile f(QDir(save.path()).filePath(files.first()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    QVERIFY(bytes.size() > 44);
    const auto* h = reinterpret_cast<const uchar*>(bytes.constData());
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    QCOMPARE(qFromLittleEndian<quint16>(h + 22), quint16(2));
    const int rate = window.recorder_thread->get_actual_sample_rate();
    QCOMPARE(qFromLittleEndian<quint32>(h + 24), quint32(rate));
    // Offset 40 holds the size of the audio data, and a stereo 16-bit frame takes 4 bytes: 480000
    // bytes at 48000 Hz are 120000 frames, or 2.5 s.
    const double seconds = qFromLittleEndian<quint32>(h + 40) / 4.0 / rate;
    // Leaves out the first 0.2 s. At 48000 Hz that is 9600 frames, so reading starts at byte 44 +
    // 38400 = 38444. Truncating to whole frames before multiplying by 4 keeps the samples aligned.
    const double rms = rms_of_s16le(bytes, 44 + int(0.2 * rate) * 4);
    const QString what = QStringLiteral("%1: %2 s, start %3 .. %4 s, stop %5 .. %6 s, rms %7")
                             .arg(files.first())
                             .arg(seconds, 0, 'f', 3)
                             .arg(start_sent, 0, 'f', 3)
                             .arg(start_seen, 0, 'f', 3)
                             .arg(stop_sent, 0, 'f', 3)
                             .arg(stop_seen, 0, 'f', 3)
                             .arg(rms, 0, 'f', 0);
    qInfo("%s", qPrintable(what));
    // The file lasts from the start to the stop, each somewhere within its bracket.
    QVERIFY2(seconds >= stop_sent - start_seen - 0.05, qPrintable(what));
    // With the start seen at 0.10 s and the stop sent at 2.60 s and seen at 2.65 s, a length from
    // 2.45 to 2.70 s passes.
    QVERIFY2(seconds <= stop_seen - start_sent + 0.05, qPrintable(what));
    // A silent file of the right length would pass the checks above; this one needs the tone in
    // it.
    QVERIFY2(rms > 3000, qPrintable(what));
}

QTEST_MAIN(TestE2eShortcuts)
#include "tst_e2e_shortcuts.moc"
