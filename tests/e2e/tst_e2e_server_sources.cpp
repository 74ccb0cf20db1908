// A Linux desktop as a new user has it: a PulseAudio server and no .asoundrc. The program finds
// the server's sources itself; the null sink's monitor (a 1000 Hz tone plays into the sink) is
// the computer's sound, the 440 Hz sine source a microphone. Records through the window with
// real PortAudio, the ALSA pulse plugin and the real writer.

#include "core/program_locations.h"
#include "engine/audio_backend.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_monitor.h"
#include "engine/mixdown.h"
#include "engine/pulse_watch.h"
#include "tests/support/real_audio.h"
#include "tests/support/virtual_audio.h"
#include "tests/support/window_recording.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int TONE_HZ = 1000;

// The share of the signal's power that lies in a sine of `hz`: about 1 for a pure tone, about
// half for each of two equally loud tones, near 0 for a tone that is absent. Whole seconds only,
// so that whole-hertz tones fill the window exactly and nothing leaks between them.
double tone_share(const std::vector<double>& x, int rate, int hz)
{
    const size_t n = x.size() / static_cast<size_t>(rate) * static_cast<size_t>(rate);
    if (n == 0)
        return 0.0;
    double re = 0.0;
    double im = 0.0;
    double power = 0.0;
    const double step = 2.0 * M_PI * hz / rate;
    for (size_t i = 0; i < n; ++i) {
        re += x[i] * std::cos(step * double(i));
        im -= x[i] * std::sin(step * double(i));
        power += x[i] * x[i];
    }
    if (power <= 0.0)
        return 0.0;
    const double amplitude = 2.0 * std::hypot(re, im) / double(n);
    return (amplitude * amplitude / 2.0) / (power / double(n));
}

} // namespace

class TestE2eServerSources : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void panel_lists_the_server_sources();
    void records_from_the_server_sources_data();
    void records_from_the_server_sources();
    void frozen_server_unticks_its_sources();
    void source_that_comes_and_goes_shows_without_a_refresh();
    void meter_reads_the_servers_peaks();
    // Unloads the sine source, so it runs last.
    void vanished_source_is_not_replaced_by_another();

private:
    RealAudio m_real { VirtualAudio::Devices::ServerOnly };
    int m_monitor = -1;
    int m_source = -1;
};

void TestE2eServerSources::initTestCase()
{
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    QVERIFY(!QFile::exists(QDir(m_real.audio.home_path()).filePath(QStringLiteral(".asoundrc"))));
    QVERIFY2(m_real.audio.play_tone(TONE_HZ), qPrintable(m_real.audio.error()));

    m_monitor = m_real.computer_sound;
    m_source = m_real.microphone;
}

void TestE2eServerSources::cleanupTestCase() { m_real.stop(); }

void TestE2eServerSources::panel_lists_the_server_sources()
{
    const auto monitor = audio_backend().device_info(m_monitor);
    const auto source = audio_backend().device_info(m_source);
    QVERIFY(monitor && source);
    QVERIFY(monitor->isMonitor);
    QVERIFY(!source->isMonitor);
    QCOMPARE(monitor->deviceString,
        QStringLiteral("pulse:DEVICE=%1.monitor").arg(VirtualAudio::sink_name()));
    QCOMPARE(
        source->deviceString, QStringLiteral("pulse:DEVICE=%1").arg(VirtualAudio::source_name()));
    QCOMPARE(int(monitor->defaultSampleRate), 48000); // the null sink's rate
    QVERIFY(AudioRecorderThread::_is_loopback_device(m_monitor));
    QVERIFY(!AudioRecorderThread::_is_loopback_device(m_source));

    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    // The test server's monitors all begin "Monitor of Vantorel_": cut in the middle, they
    // read apart.
    QCOMPARE(window.device_checks.value(m_monitor)->text(),
        QStringLiteral("🔊 Monitor…antorel_Null [系统声音]"));
    QCOMPARE(
        window.device_checks.value(m_source)->text(), QStringLiteral("🎤 Vantorel_Sine [ALSA]"));
    // The bare entries that only repeat the server's default source are left out.
    for (QCheckBox* box : qAsConst(window.device_checks)) {
        QVERIFY2(!box->text().startsWith(QStringLiteral("🎤 pulse "))
                && !box->text().startsWith(QStringLiteral("🎤 default ")),
            qPrintable(box->text()));
    }

    // A refresh asks the server again and keeps every index.
    window.device_checks.value(m_monitor)->setChecked(true);
    window.btn_refresh->click();
    QVERIFY(wait_for_device_list(window));
    QCOMPARE(VirtualAudio::find_device(VirtualAudio::monitor_description()), m_monitor);
    QVERIFY(window.device_checks.value(m_monitor)->isChecked());
}

void TestE2eServerSources::records_from_the_server_sources_data()
{
    QTest::addColumn<bool>("with_source");
    QTest::newRow("monitor") << false;
    QTest::newRow("monitor and sine source") << true;
}

void TestE2eServerSources::records_from_the_server_sources()
{
    QFETCH(bool, with_source);

    const QList<int> devices
        = with_source ? QList<int> { m_monitor, m_source } : QList<int> { m_monitor };
    const WindowRecording rec = record_wav_in_window(devices, 3000);
    QVERIFY2(rec.error.isEmpty(), qPrintable(rec.error));
    const QByteArray& bytes = rec.bytes;
    const double recorded = rec.recorded;
    const auto* h = reinterpret_cast<const uchar*>(bytes.constData());
    QCOMPARE(qFromLittleEndian<quint16>(h + 22), quint16(2));
    const int rate = int(qFromLittleEndian<quint32>(h + 24));
    QCOMPARE(rate, rec.rate);
    const int frames = (bytes.size() - 44) / 4;
    const double seconds = double(frames) / rate;

    // The left channel after the first 0.3 s, where the streams and the filter settle.
    std::vector<double> left;
    for (int i = int(0.3 * rate); i < frames; ++i)
        left.push_back(qFromLittleEndian<qint16>(h + 44 + 4 * i));
    const double tone = tone_share(left, rate, TONE_HZ);
    const double sine = tone_share(left, rate, VirtualAudio::microphone_frequency());
    const QString what = QStringLiteral("%1: %2 s for %3 s of recording; %4 Hz share %5, %6 Hz "
                                        "share %7")
                             .arg(rec.name)
                             .arg(seconds, 0, 'f', 3)
                             .arg(recorded, 0, 'f', 3)
                             .arg(TONE_HZ)
                             .arg(tone, 0, 'f', 3)
                             .arg(VirtualAudio::microphone_frequency())
                             .arg(sine, 0, 'f', 3);
    qInfo("%s", qPrintable(what));
    // The streams take up to about a second to open and deliver.
    QVERIFY2(seconds <= recorded + 0.15, qPrintable(what));
    QVERIFY2(seconds >= recorded - 1.5, qPrintable(what));
    if (with_source) {
        // The monitor's tone keeps its own level (half of full scale) while the input source is
        // lifted by the microphones' gain to near full scale, so the tone holds the smaller
        // share of the mix; a source missing from it would hold none.
        QVERIFY2(tone > 0.05 && sine > 0.05, qPrintable(what));
        QVERIFY2(tone + sine > 0.7, qPrintable(what));
    } else {
        QVERIFY2(tone > 0.7, qPrintable(what));
        QVERIFY2(sine < 0.02, qPrintable(what));
    }
}

// A server that stops answering costs a refresh a bounded wait, not a frozen window; its sources
// are unticked with a note, and come back under the same indices, ticked again, once it answers.
void TestE2eServerSources::frozen_server_unticks_its_sources()
{
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.device_checks.value(m_monitor)->setChecked(true);
    // Listened to before the server stops answering.
    QVERIFY(wait_for_listening(window));
    const pid_t pid = static_cast<pid_t>(m_real.audio.server_pid());
    QVERIFY(pid > 0);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(10);
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QElapsedTimer refresh;
    refresh.start();
    window.btn_refresh->click();
    // The window's timers run on while the listing waits for the server.
    const int ticks_at_click = ticks;
    const bool listed = wait_for_device_list(window);
    const qint64 waited = refresh.elapsed();
    QCOMPARE(::kill(pid, SIGCONT), 0);

    QVERIFY(listed);
    QVERIFY2(waited < 5000, qPrintable(QStringLiteral("refresh took %1 ms").arg(waited)));
    QVERIFY2(ticks > ticks_at_click,
        qPrintable(QStringLiteral("no timer tick in %1 ms of listing").arg(waited)));
    QVERIFY(!window.device_checks.contains(m_monitor));
    QVERIFY(!window.device_checks.contains(m_source));
    QVERIFY(!window.selected_devices.contains(m_monitor));
    QCOMPARE(window.status_label->text(),
        QStringLiteral("⚠ 设备已断开，已取消勾选: Monitor…antorel_Null"));

    window.btn_refresh->click();
    QVERIFY(wait_for_device_list(window));
    QCOMPARE(VirtualAudio::find_device(VirtualAudio::monitor_description()), m_monitor);
    QCOMPARE(VirtualAudio::find_device(VirtualAudio::source_description()), m_source);
    // Ticked again, as the user had it.
    QVERIFY(window.device_checks.contains(m_monitor));
    QVERIFY(window.device_checks.value(m_monitor)->isChecked());
}

// A source loaded while the window is idle shows in the panel by itself, and goes again when it
// is unloaded; nobody presses "🔄 刷新设备".
void TestE2eServerSources::source_that_comes_and_goes_shows_without_a_refresh()
{
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    const auto listed = [&window] {
        for (QCheckBox* box : qAsConst(window.device_checks)) {
            if (box->text().contains(QStringLiteral("Vantorel_Extra")))
                return true;
        }
        return false;
    };
    QVERIFY(!listed());
    QString out;
    QVERIFY(m_real.audio.pactl(
        { QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
            QStringLiteral("source_name=vantorel_extra"),
            QStringLiteral("source_properties=device.description=Vantorel_Extra") },
        &out));
    const QString module = out.trimmed();
    QElapsedTimer shown;
    shown.start();
    QTRY_VERIFY_WITH_TIMEOUT(listed(), 10000);
    qInfo("a new source showed after %lld ms", shown.elapsed());
    // Two seconds from the server's event, on a machine that is not loaded beyond reason.
    QVERIFY2(shown.elapsed() <= 2000 || qEnvironmentVariableIsSet("VANTOREL_SLOW_MACHINE"),
        qPrintable(QString::number(shown.elapsed())));
    QVERIFY(m_real.audio.pactl({ QStringLiteral("unload-module"), module }));
    QTRY_VERIFY_WITH_TIMEOUT(!listed(), 10000);
}

// The server moves the stream of a source it unloads to another source (here its default, the
// null sink's monitor with its 1000 Hz tone). The device counts as lost from then on, the other
// device goes on, and not a sample of the other source enters its track.
// The loudest the meter shows over `ms`, read as the window reads it, ten times a second.
float loudest_reading(LevelMeter* meter, int ms)
{
    float loudest = 0.0f;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms) {
        QTest::qWait(100);
        loudest = std::max(loudest, meter->take().peak);
    }
    return loudest;
}

void TestE2eServerSources::meter_reads_the_servers_peaks()
{
    float listened = 0.0f;
    {
        LevelMonitor meters;
        QSignalSpy opened(&meters, &LevelMonitor::opened);
        meters.listen(m_monitor, 100);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 10000);
        // The server is asked for its peaks, a few dozen a second, not for the samples.
        QString outputs;
        QVERIFY(m_real.audio.pactl(
            { QStringLiteral("list"), QStringLiteral("source-outputs") }, &outputs));
        QVERIFY2(outputs.contains(QStringLiteral("2ch 25Hz")), qPrintable(outputs));
        QVERIFY(outputs.contains(QStringLiteral("vantorel.meter")));
        listened = loudest_reading(meters.level_meter(m_monitor), 2000);
        meters.stop(m_monitor);
    }

    AudioRecorderThread worker({ m_monitor }, 48000, 2);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    const float recorded = loudest_reading(worker.level_meter(m_monitor), 2000);
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);

    qInfo("the tone's peak on the meter: %.4f listening, %.4f recording", double(listened),
        double(recorded));
    QVERIFY(recorded > 0.01f);
    QVERIFY2(std::abs(20.0 * std::log10(double(listened) / double(recorded))) < 0.5,
        qPrintable(QStringLiteral("%1 against %2").arg(listened).arg(recorded)));
}

void TestE2eServerSources::vanished_source_is_not_replaced_by_another()
{
    QVERIFY(m_real.audio.pactl({ QStringLiteral("set-default-source"),
        VirtualAudio::sink_name() + QStringLiteral(".monitor") }));
    AudioRecorderThread worker({ m_source, m_monitor }, 48000, 1);
    ServerSourceWatch watch;
    connect(&watch, &ServerSourceWatch::source_removed, &worker,
        [&worker](const QString& name, quint32 index, qint64 at) {
            worker.source_removed(name, index, at);
        });
    QVERIFY(watch.start());
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    QSignalSpy lost(&worker, &AudioRecorderThread::device_lost);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    QTest::qWait(2000);
    QVERIFY2(
        m_real.audio.unload_source(VirtualAudio::source_name()), qPrintable(m_real.audio.error()));
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 10000);
    QCOMPARE(lost.first().first().toString(), VirtualAudio::source_description());
    // The other device goes on.
    QTest::qWait(2000);
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);

    const Recording recording = worker.finished_recording();
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(int(tracks.size()), 2);
    const auto track_samples = [&](const MixTrack& t) {
        BufferSink sink;
        QString error;
        if (!mix_tracks({ t }, recording.sample_rate, 1, sink, {}, &error))
            qWarning("%s", qPrintable(error));
        std::vector<double> x;
        const auto* p = reinterpret_cast<const qint16*>(sink.data.data());
        for (size_t i = 0; i < sink.data.size() / 2; ++i)
            x.push_back(p[i]);
        return x;
    };
    const std::vector<double> source = track_samples(tracks[0]);
    const std::vector<double> monitor = track_samples(tracks[1]);
    const int rate = recording.sample_rate;
    // The last 1.5 s: the monitor's tone goes on; the lost source's track is silent.
    const auto last = [rate](const std::vector<double>& x) {
        return std::vector<double>(
            x.end() - std::min<std::ptrdiff_t>(x.size(), rate * 3 / 2), x.end());
    };
    double loudest = 0.0;
    for (double v : last(source))
        loudest = std::max(loudest, std::abs(v));
    const double tone = tone_share(last(monitor), rate, TONE_HZ);
    qInfo("after the loss: the lost source's loudest sample %.0f, the monitor's %d Hz share %.3f",
        loudest, TONE_HZ, tone);
    QCOMPARE(loudest, 0.0);
    QVERIFY(tone > 0.7);
    QVERIFY(worker.capture_report().lost_devices.contains(VirtualAudio::source_description()));
}

QTEST_MAIN(TestE2eServerSources)
#include "tst_e2e_server_sources.moc"
