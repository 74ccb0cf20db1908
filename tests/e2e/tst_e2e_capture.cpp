// Records from the computer's sound and a microphone at once, through real PortAudio, from the
// virtual devices of a private PulseAudio server: a 1000 Hz tone played into a null sink (heard
// through its monitor, "Stereo Mix") and a 440 Hz sine source (the "microphone").

#include "core/program_locations.h"
#include "engine/audio_backend.h"
#include "engine/audio_recorder_thread.h"
#include "tests/support/real_audio.h"
#include "tests/support/test_signals.h"
#include "tests/support/virtual_audio.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int TONE_HZ = 1000;
constexpr int BLOCK = 1024;

struct SpoolStats {
    qint64 samples = 0;
    double rms = 0.0;
    double frequency = 0.0;
};

// 16-bit little-endian samples, every `step`-th from `first`: one channel of interleaved ones.
std::vector<int16_t> channel_of(const QByteArray& bytes, int step, int first)
{
    std::vector<int16_t> samples(static_cast<size_t>(bytes.size()) / 2 / static_cast<size_t>(step));
    for (size_t i = 0; i < samples.size(); ++i) {
        const int at = 2 * (static_cast<int>(i) * step + first);
        const auto lo = static_cast<uint8_t>(bytes[at]);
        const auto hi = static_cast<uint8_t>(bytes[at + 1]);
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    return samples;
}

// The first channel of a spool file of `channels` interleaved.
std::vector<int16_t> read_spool(const QString& path, int channels)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return channel_of(file.readAll(), channels, 0);
}

// The spool file's channels of the worker's i-th device.
int spool_channels_of(const AudioRecorderThread& worker, size_t i)
{
    return worker.finished_recording().tracks.at(i).channels;
}

// Level and frequency of the part after the first 0.2 s, where the stream and the high-pass
// filter have settled. The frequency counts upward crossings through a band of +-1000, so that
// noise around zero does not count.
SpoolStats analyse(const std::vector<int16_t>& samples, int rate)
{
    SpoolStats stats;
    stats.samples = static_cast<qint64>(samples.size());
    const size_t skip = static_cast<size_t>(rate / 5);
    if (samples.size() <= skip + static_cast<size_t>(rate / 10))
        return stats;

    double sum_sq = 0.0;
    int crossings = 0;
    int side = 0;
    for (size_t i = skip; i < samples.size(); ++i) {
        const int s = samples[i];
        sum_sq += double(s) * s;
        if (s > 1000) {
            if (side < 0)
                ++crossings;
            side = 1;
        } else if (s < -1000) {
            side = -1;
        }
    }
    const double seconds = double(samples.size() - skip) / rate;
    stats.rms = std::sqrt(sum_sq / double(samples.size() - skip));
    stats.frequency = crossings / seconds;
    return stats;
}

// Both spool files hold at least a second of their device's tone, at its level and frequency:
// the audio recorded before a fault of the sound server.
void verify_tones_before_the_fault(const AudioRecorderThread& worker)
{
    QCOMPARE(worker._dev_paths.size(), size_t(2));
    const int frequencies[] = { TONE_HZ, VirtualAudio::microphone_frequency() };
    for (size_t i = 0; i < 2; ++i) {
        const int rate = worker._dev_sr.value(worker._dev_paths[i].first);
        const SpoolStats stats
            = analyse(read_spool(worker._dev_paths[i].second, spool_channels_of(worker, i)), rate);
        const QString what = QStringLiteral("%1 samples at %2 Hz, rms %3, %4 Hz")
                                 .arg(stats.samples)
                                 .arg(rate)
                                 .arg(stats.rms, 0, 'f', 0)
                                 .arg(stats.frequency, 0, 'f', 1);
        qInfo("%s", qPrintable(what));
        QVERIFY2(stats.samples >= rate, qPrintable(what));
        QVERIFY2(stats.rms > 5000, qPrintable(what));
        QVERIFY2(
            std::abs(stats.frequency - frequencies[i]) < frequencies[i] * 0.1, qPrintable(what));
    }
}

} // namespace

class TestE2eCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void records_both_devices_at_once_data();
    void records_both_devices_at_once();
    void a_stereo_pair_keeps_its_channels();
    void sound_server_frozen_at_the_stop();
    // Kills the sound server, so it runs last.
    void sound_server_killed_mid_recording();

private:
    RealAudio m_real;
    int m_loopback = -1;
    int m_microphone = -1;
};

void TestE2eCapture::initTestCase()
{
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    QVERIFY2(m_real.audio.play_tone(TONE_HZ), qPrintable(m_real.audio.error()));

    m_loopback = m_real.computer_sound;
    m_microphone = m_real.microphone;
}

void TestE2eCapture::cleanupTestCase() { m_real.stop(); }

void TestE2eCapture::records_both_devices_at_once_data()
{
    QTest::addColumn<int>("channels");

    QTest::newRow("stereo streams, mixed to mono") << 2;
    QTest::newRow("mono streams") << 1;
}

void TestE2eCapture::records_both_devices_at_once()
{
    QFETCH(int, channels);

    AudioRecorderThread worker({ m_loopback, m_microphone }, 48000, channels);
    QSignalSpy errors(&worker, &AudioRecorderThread::error_signal);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);

    QElapsedTimer elapsed;
    elapsed.start();
    worker.start();
    // However long a busy machine takes to open the streams, they run from here on.
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    QElapsedTimer since_open;
    since_open.start();
    // Recording time, not a wait for another thread: the streams run for about two seconds.
    QTest::qWait(2000);
    // Blocks captured after the stop are not kept, though the streams run on for at most
    // STOP_LINGER_MS to deliver what was captured before it.
    const double seconds = elapsed.nsecsElapsed() / 1e9;
    const double open_seconds = since_open.nsecsElapsed() / 1e9;
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);
    QCOMPARE(errors.count(), 0);

    QCOMPARE(worker._dev_paths.size(), size_t(2));
    QCOMPARE(worker._dev_paths[0].first, m_loopback);
    QCOMPARE(worker._dev_paths[1].first, m_microphone);
    QVERIFY(worker._dev_sr.contains(m_loopback));
    QVERIFY(worker._dev_sr.contains(m_microphone));
    // The rate chosen is the recording's, whatever the devices run at.
    QCOMPARE(worker.get_actual_sample_rate(), 48000);
    QVERIFY(worker.streams.empty());
    QVERIFY(worker._dev_files.empty());

    // Nothing was dropped: the rings hold far more than the streams delivered at once.
    QVERIFY(worker.capture_report().dropped.empty());

    // The sine source hands a new stream what it buffered before the stream began, up to about
    // two seconds at once; the monitor of the null sink starts empty.
    const struct {
        int dev_idx;
        int frequency;
        double preroll_seconds;
    } expected[] = { { m_loopback, TONE_HZ, 0.0 },
        { m_microphone, VirtualAudio::microphone_frequency(), 2.5 } };

    for (size_t i = 0; i < 2; ++i) {
        const QString path = worker._dev_paths[i].second;
        const int rate = worker._dev_sr.value(expected[i].dev_idx);
        QVERIFY(rate >= 8000);
        const std::vector<int16_t> samples = read_spool(path, spool_channels_of(worker, i));
        const SpoolStats stats = analyse(samples, rate);
        const QString what = QStringLiteral("%1: %2 samples at %3 Hz in %4 s, rms %5, %6 Hz")
                                 .arg(path)
                                 .arg(stats.samples)
                                 .arg(rate)
                                 .arg(seconds, 0, 'f', 3)
                                 .arg(stats.rms, 0, 'f', 0)
                                 .arg(stats.frequency, 0, 'f', 1);
        qInfo("%s", qPrintable(what));

        // Whole blocks only, no more than the wall clock allows, and at least what the streams
        // delivered while they were known to run (less what the sound server still held back
        // at the stop).
        QVERIFY2(stats.samples % BLOCK == 0, qPrintable(what));
        QVERIFY2(stats.samples <= (seconds + expected[i].preroll_seconds
                                      + AudioRecorderThread::STOP_LINGER_MS / 1000.0)
                        * rate
                    + 4 * BLOCK,
            qPrintable(what));
        QVERIFY2(stats.samples >= open_seconds * rate * 0.8 - 8 * BLOCK, qPrintable(what));

        // Both sources are loud: the tone at its own level, the microphone after its gain.
        QVERIFY2(stats.rms > 5000, qPrintable(what));
        QVERIFY2(std::abs(stats.frequency - expected[i].frequency) < expected[i].frequency * 0.1,
            qPrintable(what));
    }
}

// What plays on the left stays on the left: a tone on each side of the null sink, heard through
// its monitor, comes out of a stereo recording with the other side's tone at least 60 dB down.
void TestE2eCapture::a_stereo_pair_keeps_its_channels()
{
    constexpr int LEFT_HZ = 700;
    constexpr int RIGHT_HZ = 1500;
    QVERIFY2(m_real.audio.stop_tones(), qPrintable(m_real.audio.error()));
    QVERIFY2(
        m_real.audio.play_stereo_tones(LEFT_HZ, RIGHT_HZ, -6.0), qPrintable(m_real.audio.error()));

    AudioRecorderThread worker({ m_loopback }, 48000, 2);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    // Recording time: about two seconds of the tones.
    QTest::qWait(2000);
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);
    QCOMPARE(spool_channels_of(worker, 0), 2);
    QString error;
    const PcmBuffer pcm = worker.get_all_data(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(m_real.audio.stop_tones() && m_real.audio.play_tone(TONE_HZ),
        qPrintable(m_real.audio.error()));

    const QByteArray bytes(pcm.data(), int(pcm.size()));
    const std::vector<int16_t> left = channel_of(bytes, 2, 0);
    const std::vector<int16_t> right = channel_of(bytes, 2, 1);
    // A second of whole periods of both tones, after the filter has settled.
    QVERIFY2(left.size() >= 48000 + 9600, qPrintable(QString::number(left.size())));
    const auto level = [](const std::vector<int16_t>& s, int hz) {
        return test_signals::tone_amplitude(s, s.size() - 48000, 48000, hz, 48000);
    };
    const double ll = level(left, LEFT_HZ);
    const double lr = level(left, RIGHT_HZ);
    const double rr = level(right, RIGHT_HZ);
    const double rl = level(right, LEFT_HZ);
    const QString what = QStringLiteral("left: %1 Hz at %2, %3 Hz at %4; right: %5 at %6, %7 at %8")
                             .arg(LEFT_HZ)
                             .arg(ll, 0, 'f', 1)
                             .arg(RIGHT_HZ)
                             .arg(lr, 0, 'f', 2)
                             .arg(RIGHT_HZ)
                             .arg(rr, 0, 'f', 1)
                             .arg(LEFT_HZ)
                             .arg(rl, 0, 'f', 2);
    qInfo("%s", qPrintable(what));
    // Both tones arrive near their level (-6 dBFS, 16400), each on its own side.
    QVERIFY2(ll > 8000 && rr > 8000, qPrintable(what));
    QVERIFY2(test_signals::to_db(lr / ll) < -60.0, qPrintable(what));
    QVERIFY2(test_signals::to_db(rl / rr) < -60.0, qPrintable(what));
}

// The sound server dies as in a crash while both devices record: the worker neither hangs nor
// crashes, and the audio recorded before the loss is in the spool files.
void TestE2eCapture::sound_server_killed_mid_recording()
{
    AudioRecorderThread worker({ m_loopback, m_microphone }, 48000, 1);
    QSignalSpy errors(&worker, &AudioRecorderThread::error_signal);
    QSignalSpy all_lost(&worker, &AudioRecorderThread::all_devices_lost);
    worker.start();
    // Recording time before the loss. The sine source hands over its audio in bursts of about
    // two seconds, each stamped with when it was made: what it made since the start arrives with
    // its second burst, so the fault comes after that.
    QTest::qWait(3000);
    QCOMPARE(worker._dev_paths.size(), size_t(2));
    const qint64 pid = m_real.audio.server_pid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // Both streams end with their server, and the worker tells.
    QTRY_COMPARE_WITH_TIMEOUT(all_lost.count(), 1, 15000);

    QElapsedTimer stopping;
    stopping.start();
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), AudioRecorderThread::STOP_TIMEOUT_MS + 5000);
    const CaptureReport report = worker.capture_report();
    qInfo("stopped in %lld ms; lost: %s; unresponsive: %s", stopping.elapsed(),
        qPrintable(report.lost_devices.join(QStringLiteral(", "))),
        qPrintable(report.unresponsive_devices.join(QStringLiteral(", "))));
    QCOMPARE(errors.count(), 0);
    QVERIFY(!report.cut_short);
    QCOMPARE(report.lost_devices.size(), 2);

    // Most of the time before the kill.
    verify_tones_before_the_fault(worker);
}

// The sound server freezes (SIGSTOP) and no stop call returns: the worker gives up on the streams
// after its time limit, names both devices, and the audio before the freeze is in the spool files.
void TestE2eCapture::sound_server_frozen_at_the_stop()
{
    AudioRecorderThread worker({ m_loopback, m_microphone }, 48000, 1);
    worker.start();
    // Recording time before the freeze, past the sine source's second burst (see above).
    QTest::qWait(3000);
    const auto pid = static_cast<pid_t>(m_real.audio.server_pid());
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw { pid };

    QElapsedTimer stopping;
    stopping.start();
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), AudioRecorderThread::STOP_TIMEOUT_MS + 5000);
    const CaptureReport report = worker.capture_report();
    qInfo("stopped in %lld ms; unresponsive: %s", stopping.elapsed(),
        qPrintable(report.unresponsive_devices.join(QStringLiteral(", "))));
    QCOMPARE(report.unresponsive_devices,
        (QStringList { VirtualAudio::loopback_pcm_name(), VirtualAudio::microphone_pcm_name() }));
    QVERIFY(!report.cut_short);

    verify_tones_before_the_fault(worker);
}

QTEST_GUILESS_MAIN(TestE2eCapture)
#include "tst_e2e_capture.moc"
