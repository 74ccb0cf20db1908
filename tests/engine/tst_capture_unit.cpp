// The capture unit's open policy is the one place that decides how a device opens. The level
// monitor listens through it and a recording records through it; were they ever to part, a meter
// would show a level (or a rate) that the recording then does not have.

#include "engine/audio_recorder_thread.h"
#include "engine/capture_unit.h"
#include "engine/level_monitor.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/scoped_seams.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Frames, not samples, in one delivered block. The samples are interleaved, so a buffer holds
// BLOCK * channels floats.
const int BLOCK = CaptureUnit::FRAMES_PER_BUFFER;
// Low enough that the expected peak in monitor_and_recording_open_alike is plain multiplication by
// the gain, with no limiting in the formula.
const float IMPULSE = 0.01f;
const double TWO_PI = 6.283185307179586;

// One sample of IMPULSE on every channel, silence around it.
std::vector<float> impulse(int channels)
{
    std::vector<float> block(static_cast<std::size_t>(BLOCK * channels), 0.0f);
    // Frame 100 holds the impulse. With two channels that is samples 200 and 201, so whichever
    // channel a meter looks at it sees the same peak.
    for (int c = 0; c < channels; ++c)
        block[static_cast<std::size_t>(100 * channels + c)] = IMPULSE;
    return block;
}

// How a device opened and what its meter showed for the impulse.
struct Opened {
    // The defaults describe a device that did not open. listen() and record() both leave them
    // alone on failure, so the two results still compare equal, and a peak of -1 means that no
    // meter was read.
    int channels = 0;
    double rate = 0.0;
    float peak = -1.0f;
    QString failure;
};

} // namespace

// Both tests put one device through LevelMonitor and through AudioRecorderThread, on a fake
// backend that shows which stream was opened and lets the test hand it samples. What the two
// meters read is then compared.
class TestCaptureUnit : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void monitor_and_recording_open_alike_data();
    void monitor_and_recording_open_alike();
    // A meter told only the peaks (a sound server's own) shows what the recording of the same
    // sound shows, through the same gain stage; only a meter is ever given them.
    void peaks_read_as_the_recording_data();
    void peaks_read_as_the_recording();

private:
    Opened listen(int dev);
    Opened record(int dev);

    // Each guard is declared after the object it depends on, so that members destroyed in reverse
    // order go the same way as in cleanup().
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::optional<ScopedTempDir> m_temp_guard;
    std::unique_ptr<FakeAudioBackend> m_fake;
    std::optional<ScopedAudioBackend> m_backend_guard;
    int m_alsa = -1;
    int m_helper = -1;
};

// Qt Test runs this before each data row, so a row starts with a new backend that has only the
// helper microphone, and devices added by an earlier row are gone.
void TestCaptureUnit::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    m_temp_guard.emplace(m_tmp->path());
    m_fake = std::make_unique<FakeAudioBackend>();
    // The guard gets a plain pointer and m_fake keeps ownership, so the fake has to outlive the
    // guard.
    m_backend_guard.emplace(m_fake.get());
    m_alsa = m_fake->add_host_api(QStringLiteral("ALSA"));
    // Keeps a recording going when the device under test does not open.
    m_helper = m_fake->add_device(QStringLiteral("Desk mic"), m_alsa, 1, 0, 48000.0);
    m_fake->device(m_helper).supports_all = true;
}

// Undoes init() in reverse. The backend guard goes before the fake it points to, and the temporary
// directory's guard before the directory.
void TestCaptureUnit::cleanup()
{
    m_backend_guard.reset();
    m_fake.reset();
    m_temp_guard.reset();
    m_tmp.reset();
}

// Opens the device through the monitor, plays it one impulse and reads the meter. It returns early
// with only the failure text if the open was refused.
Opened TestCaptureUnit::listen(int dev)
{
    Opened out;
    LevelMonitor monitor;
    QSignalSpy opened(&monitor, &LevelMonitor::opened);
    QSignalSpy failed(&monitor, &LevelMonitor::open_failed);
    monitor.listen(dev, 100);
    // On failure the macro does a bare return, which a function returning Opened cannot contain.
    // Inside the lambda it only leaves the lambda: the failure is recorded and listen() goes on.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(opened.count() + failed.count() == 1, 10000); }();
    if (!failed.isEmpty()) {
        out.failure = failed.at(0).at(1).toString();
        return out;
    }
    FakeAudioBackend::Stream* stream = m_fake->stream_for_device(dev);
    out.channels = stream->channels;
    out.rate = stream->rate;
    m_fake->deliver(stream, impulse(stream->channels));
    out.peak = monitor.level_meter(dev)->take().peak;
    monitor.stop(dev);
    // The close may come after stop() has returned. Waiting for it means the recording that
    // follows does not overlap with the monitor's stream.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(stream->closed, 10000); }();
    return out;
}

// The counterpart of listen(): the same impulse goes to the same device, but through a recording
// that also has the helper microphone. Only the tested device gets samples and only its meter is
// read.
Opened TestCaptureUnit::record(int dev)
{
    Opened out;
    // As the monitor listens: two channels at 48000.
    AudioRecorderThread worker({ m_helper, dev }, 48000, 2);
    // Both spies exist before start(), so no signal from the worker can be missed.
    QSignalSpy failed(&worker, &AudioRecorderThread::device_open_failed);
    QSignalSpy started(&worker, &AudioRecorderThread::streams_opened);
    const std::size_t before = m_fake->streams().size();
    worker.start();
    // The helper lets streams_opened arrive even when the tested device is refused, so this one
    // wait serves both outcomes and the failure is looked at afterwards.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(started.count() == 1, 10000); }();
    if (!failed.isEmpty()) {
        out.failure = failed.at(0).at(1).toString();
    } else {
        FakeAudioBackend::Stream* stream = m_fake->stream_for_device(dev);
        if (stream && m_fake->streams().size() > before) {
            out.channels = stream->channels;
            out.rate = stream->rate;
            m_fake->deliver(stream, impulse(stream->channels));
            out.peak = worker.level_meter(dev)->take().peak;
        }
    }
    worker.stop();
    // The worker is a local object, so its thread has to end before the function returns and
    // destroys it.
    [&] { QVERIFY(worker.wait(5000)); }();
    return out;
}

void TestCaptureUnit::monitor_and_recording_open_alike_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("inputs");
    QTest::addColumn<double>("output_rate"); // 0: no output device on the host API
    // Rates the format check accepts. Whether an open at that rate then works is a separate
    // matter, set by open_fails_at.
    QTest::addColumn<QList<int>>("supported");
    QTest::addColumn<QList<int>>("open_fails_at");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("rate"); // 0: does not open
    QTest::addColumn<double>("gain");

    const double mic = CaptureUnit::INPUT_GAIN;
    const double loop = CaptureUnit::LOOPBACK_GAIN;
    QTest::newRow("microphone at the asked rate")
        << "USB mic" << 2 << 0.0 << QList<int> { 48000, 44100 } << QList<int> {} << 2 << 48000.0
        << mic;
    QTest::newRow("microphone that only takes 44100")
        << "USB mic" << 2 << 0.0 << QList<int> { 44100 } << QList<int> {} << 2 << 44100.0 << mic;
    QTest::newRow("mono microphone")
        << "Headset" << 1 << 0.0 << QList<int> { 48000 } << QList<int> {} << 1 << 48000.0 << mic;
    // 48000 is supported as well, so this row shows that computer sound prefers its output's rate
    // to the asked one.
    QTest::newRow("computer sound at its output's rate")
        << "Stereo Mix" << 2 << 44100.0 << QList<int> { 44100, 48000 } << QList<int> {} << 2
        << 44100.0 << loop;
    // 96000 is not among the supported rates, so the choice falls to 48000, ahead of 44100.
    QTest::newRow("computer sound, its output's rate refused")
        << "Stereo Mix" << 2 << 96000.0 << QList<int> { 48000, 44100 } << QList<int> {} << 2
        << 48000.0 << loop;
    // All three rates pass the format check, but opening fails at 96000 and again at 48000, which
    // leaves 44100.
    QTest::newRow("computer sound, the open fails until 44100")
        << "Stereo Mix" << 2 << 96000.0 << QList<int> { 96000, 48000, 44100 }
        << QList<int> { 96000, 48000 } << 2 << 44100.0 << loop;
    // The device does support 22050, but that rate is not one the policy falls back to, so the
    // open has to fail.
    QTest::newRow("computer sound, no rate it could run at")
        << "Stereo Mix" << 2 << 96000.0 << QList<int> { 22050 } << QList<int> {} << 2 << 0.0
        << loop;
    QTest::newRow("no inputs") << "Speakers" << 0 << 0.0 << QList<int> { 48000 } << QList<int> {}
                               << 0 << 0.0 << mic;
}

// Builds the device a row describes, opens it both ways, compares the two results with each other
// and then with the row's expected values.
void TestCaptureUnit::monitor_and_recording_open_alike()
{
    QFETCH(QString, name);
    QFETCH(int, inputs);
    QFETCH(double, output_rate);
    QFETCH(QList<int>, supported);
    QFETCH(QList<int>, open_fails_at);
    QFETCH(int, channels);
    QFETCH(double, rate);
    QFETCH(double, gain);

    if (output_rate > 0.0)
        m_fake->add_device(QStringLiteral("Speakers"), m_alsa, 0, 2, output_rate);
    // The device's own default rate is 48000 in every row, so a result of 44100 cannot come from
    // there. A row without inputs becomes an output device.
    const int dev = m_fake->add_device(name, m_alsa, inputs, inputs == 0 ? 2 : 0, 48000.0);
    // Formats are entered for one and two channels in every row, so the mono row's single channel
    // has to come from the device's input count.
    for (int ch = 1; ch <= 2; ++ch) {
        for (int r : supported)
            m_fake->device(dev).supported.insert({ ch, r });
    }
    for (int r : open_fails_at)
        m_fake->device(dev).fail_open_rates.insert(r);

    const Opened listened = listen(dev);
    const Opened recorded = record(dev);

    QCOMPARE(listened.failure, recorded.failure);
    QCOMPARE(listened.channels, recorded.channels);
    QCOMPARE(listened.rate, recorded.rate);
    QCOMPARE(listened.peak, recorded.peak);
    // And what they agree on is the policy itself.
    QCOMPARE(recorded.rate, rate);
    // A rate of 0 is also the default in Opened, so the comparison above passes for a device that
    // did not open. The failure text proves that it was refused.
    if (rate == 0.0) {
        QVERIFY(!recorded.failure.isEmpty());
        return;
    }
    QCOMPARE(recorded.channels, channels);
    // The filter leaves 0.995 of the impulse, and the result is cut to a whole 16-bit step. With a
    // gain of 10, 0.00995 becomes 0.0995, times 32767 is 3260.3, cut to 3260, which reads as about
    // 0.0995.
    const double filtered = 0.995 * double(IMPULSE);
    QCOMPARE(recorded.peak, float(int(filtered * gain * 32767.0)) / 32767.0f);
}

void TestCaptureUnit::peaks_read_as_the_recording_data()
{
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("amplitude");

    QTest::newRow("quiet microphone") << false << 1 << 0.01;
    // Ten times louder at the gain stage: held at the ceiling.
    QTest::newRow("loud microphone, limited") << false << 2 << 0.5;
    QTest::newRow("computer sound") << true << 2 << 0.3;
    QTest::newRow("computer sound at full scale") << true << 2 << 1.0;
}

// Feeds the monitor a bare peak and the recording a tone of the same height, then expects both
// meters to agree within a small tolerance.
void TestCaptureUnit::peaks_read_as_the_recording()
{
    QFETCH(bool, monitor);
    QFETCH(int, channels);
    QFETCH(double, amplitude);

    const int dev = m_fake->add_server_source(
        QStringLiteral("Source"), QStringLiteral("source_name"), m_alsa, monitor, channels);
    m_fake->device(dev).supports_all = true;
    // Offers a stream of peaks next to the ordinary one. The checks on stream->peaks below show
    // that the monitor takes it and the recording does not.
    m_fake->device(dev).peaks = true;

    // Listening: one frame of peaks.
    float listened = -1.0f;
    {
        LevelMonitor meters;
        QSignalSpy opened(&meters, &LevelMonitor::opened);
        meters.listen(dev, 100);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 10000);
        FakeAudioBackend::Stream* stream = m_fake->stream_for_device(dev);
        QVERIFY(stream->peaks);
        QCOMPARE(stream->channels, channels);
        // One frame is one float per channel: for the 0.3 row, two values of 0.3.
        m_fake->deliver(stream, std::vector<float>(std::size_t(channels), float(amplitude)));
        listened = meters.level_meter(dev)->take().peak;
        meters.stop(dev);
        QTRY_VERIFY_WITH_TIMEOUT(stream->closed, 10000);
    }

    // Recording: a 1 kHz tone whose peaks are as high, the samples themselves.
    AudioRecorderThread worker({ m_helper, dev }, 48000, 2);
    QSignalSpy started(&worker, &AudioRecorderThread::streams_opened);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 10000);
    FakeAudioBackend::Stream* stream = m_fake->stream_for_device(dev);
    QVERIFY(!stream->peaks);
    const int rate = int(stream->rate);
    std::vector<float> tone(std::size_t(BLOCK * stream->channels));
    // The quarter turn starts the sine at its crest, so the first sample is the full amplitude. At
    // 48000 a cycle is 48 samples, and the crest is hit exactly again at sample 48.
    for (int i = 0; i < BLOCK; ++i) {
        for (int c = 0; c < stream->channels; ++c)
            tone[std::size_t(i * stream->channels + c)]
                = float(amplitude * std::sin(TWO_PI * 1000.0 * i / rate + 0.25 * TWO_PI));
    }
    m_fake->deliver(stream, tone);
    const float recorded = worker.level_meter(dev)->take().peak;
    worker.stop();
    QVERIFY(worker.wait(5000));

    // Without this, two silent meters would agree. The tolerance is one percent plus one 16-bit
    // step: about 0.00103 for a recorded peak of 0.1.
    QVERIFY(recorded > 0.0f);
    // The recording's high-pass filter takes a little off the tone; nothing else differs.
    QVERIFY2(std::abs(listened - recorded) <= 0.01f * recorded + 1.0f / 32767.0f,
        qPrintable(QStringLiteral("meter %1, recording %2").arg(listened).arg(recorded)));
}

QTEST_GUILESS_MAIN(TestCaptureUnit)
#include "tst_capture_unit.moc"
