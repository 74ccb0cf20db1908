#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_monitor.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/scoped_seams.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

const int BLOCK = 1024;

// A block of one channel with one sample of `value` and silence around it.
std::vector<float> impulse(float value, int channels = 1)
{
    std::vector<float> block(static_cast<std::size_t>(BLOCK * channels), 0.0f);
    for (int c = 0; c < channels; ++c)
        block[static_cast<std::size_t>(100 * channels + c)] = value;
    return block;
}

} // namespace

// Listening streams measure what a recording would write and write nothing; they open and close
// off the caller's thread, in the order asked for.
class TestLevelMonitor : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        m_temp_guard.emplace(m_temp->path());
        m_fake = std::make_unique<FakeAudioBackend>();
        m_backend_guard.emplace(m_fake.get());
        const int alsa = m_fake->add_host_api(QStringLiteral("ALSA"));
        m_mic = m_fake->add_device(QStringLiteral("Mic"), alsa, 2, 0, 44100.0);
        m_fake->device(m_mic).supported = { { 2, 44100 } };
        m_mix = m_fake->add_device(QStringLiteral("Stereo Mix"), alsa, 2, 0, 48000.0);
        m_fake->device(m_mix).supports_all = true;
    }
    void cleanup()
    {
        m_backend_guard.reset();
        m_fake.reset();
        m_temp_guard.reset();
        m_temp.reset();
    }

    // The meter shows the level a recording would write: a microphone lifted by its gain and
    // held under the ceiling, the computer's sound as it is, both at the volume.
    void meter_shows_what_a_recording_would_write_data()
    {
        QTest::addColumn<bool>("computer_sound");
        QTest::addColumn<int>("volume");
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("written");
        QTest::newRow("quiet mic lifted") << false << 100 << 0.01f << 3260;
        QTest::newRow("quiet mic at half volume") << false << 50 << 0.01f << 1630;
        QTest::newRow("loud mic held at the ceiling") << false << 100 << 0.5f << 29203;
        QTest::newRow("computer sound as it is") << true << 100 << 0.5f << 16301;
        QTest::newRow("computer sound clips") << true << 100 << 1.5f << 32767;
    }
    void meter_shows_what_a_recording_would_write()
    {
        QFETCH(bool, computer_sound);
        QFETCH(int, volume);
        QFETCH(float, value);
        QFETCH(int, written);
        const int dev = computer_sound ? m_mix : m_mic;

        LevelMonitor monitor;
        QSignalSpy opened(&monitor, &LevelMonitor::opened);
        QVERIFY(!monitor.level_meter(dev));
        monitor.listen(dev, volume);
        QVERIFY(monitor.is_listening(dev));
        QCOMPARE(monitor.listening(), QList<int> { dev });
        QVERIFY(opened.wait(10000));
        QCOMPARE(opened.at(0).at(0).toInt(), dev);
        FakeAudioBackend::Stream* stream = m_fake->stream_for_device(dev);
        QVERIFY(stream && stream->started);
        QCOMPARE(stream->channels, 2);
        // At the rate a recording would open it at.
        QCOMPARE(stream->rate, computer_sound ? 48000.0 : 44100.0);

        m_fake->deliver(stream, impulse(value, 2));
        const LevelMeter::Reading r = monitor.level_meter(dev)->take();
        QVERIFY(r.fresh);
        QCOMPARE(r.peak, float(written) / 32767.0f);
        QCOMPARE(r.clipped_blocks, written >= 32767 ? 1 : 0);
        // Nothing is written anywhere.
        QCOMPARE(QDir(m_temp->path()).entryList(QDir::Files | QDir::Hidden), QStringList());

        monitor.stop(dev);
        QVERIFY(!monitor.is_listening(dev));
        QTRY_VERIFY(stream->closed);
        QVERIFY(stream->stopped);
    }

    void volume_changes_reach_the_stream()
    {
        LevelMonitor monitor;
        QSignalSpy opened(&monitor, &LevelMonitor::opened);
        monitor.listen(m_mix, 100);
        QVERIFY(opened.wait(10000));
        FakeAudioBackend::Stream* stream = m_fake->stream_for_device(m_mix);
        monitor.set_volume(m_mix, 25);
        m_fake->deliver(stream, impulse(0.8f, 2));
        QCOMPARE(monitor.level_meter(m_mix)->take().peak,
            float(int(0.995 * 0.8 * 0.25 * 32767.0)) / 32767.0f);
    }

    void device_that_does_not_open_is_reported_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("open fails") << "open"
                                    << "Unanticipated host error";
        QTest::newRow("start fails") << "start"
                                     << "Device unavailable";
        QTest::newRow("gone") << "gone"
                              << "设备已不存在";
    }
    void device_that_does_not_open_is_reported()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        if (fault == QLatin1String("open"))
            m_fake->device(m_mic).fail_open = true;
        else if (fault == QLatin1String("start"))
            m_fake->device(m_mic).fail_start = true;
        else
            m_fake->device(m_mic).info_fails = true;

        LevelMonitor monitor;
        QSignalSpy failed(&monitor, &LevelMonitor::open_failed);
        QSignalSpy opened(&monitor, &LevelMonitor::opened);
        monitor.listen(m_mic, 100);
        monitor.listen(m_mix, 100);
        QVERIFY(opened.wait(10000));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toInt(), m_mic);
        QCOMPARE(failed.at(0).at(1).toString(), reason);
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(0).toInt(), m_mix);
        // Still asked for: the owner shows why, until it stops or tries again.
        QVERIFY(monitor.is_listening(m_mic));
        QCOMPARE(m_fake->open_stream_count(), 1);
    }

    // Requests are carried out in the order made; a result that a later request overtook is not
    // reported, and what stands at the end is what was asked for last.
    void quick_changes_end_as_asked()
    {
        LevelMonitor monitor;
        QSignalSpy opened(&monitor, &LevelMonitor::opened);
        QSignalSpy failed(&monitor, &LevelMonitor::open_failed);
        monitor.listen(m_mic, 100);
        monitor.stop(m_mic);
        monitor.listen(m_mic, 100);
        monitor.stop(m_mic);
        monitor.listen(m_mix, 100);
        monitor.listen(m_mix, 100); // already listening: nothing
        QVERIFY(opened.wait(10000));
        QTRY_VERIFY(!monitor.is_busy());
        QTest::qWait(50); // results already queued would arrive now
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(0).toInt(), m_mix);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(m_fake->open_stream_count(), 1);
        QCOMPARE(m_fake->stream_for_device(m_mix)->closed, false);
        QCOMPARE(monitor.listening(), QList<int> { m_mix });
    }

    // A recording's worker opens its devices while they are still listened to, and waits for the
    // listening streams to close only to try again a device that only one stream may have open:
    // a listening stream that is slow to stop delays no other device.
    void recording_takes_the_devices_from_listening_streams()
    {
        m_fake->device(m_mix).exclusive = true;
        m_fake->device(m_mic).hang_stop = true;
        LevelMonitor monitor;
        QSignalSpy opened(&monitor, &LevelMonitor::opened);
        monitor.listen(m_mic, 100);
        monitor.listen(m_mix, 100);
        QTRY_COMPARE(opened.count(), 2);
        const std::vector<FakeAudioBackend::Stream*> listening = m_fake->streams();
        const auto release = monitor.releaser();
        QVERIFY(!release(0));

        CaptureTuning tuning;
        tuning.release_devices = [release] { release(20000); };
        AudioRecorderThread worker({ m_mic, m_mix }, 48000, 2, {}, nullptr, tuning);
        QSignalSpy started(&worker, &AudioRecorderThread::streams_opened);
        monitor.stop_all();
        worker.start();
        // The microphone records at once, beside its listening stream that is still stopping.
        QTRY_COMPARE(m_fake->started_stream_count_since(listening.size()), 1);
        QVERIFY(m_fake->stream_for_device(m_mic) != listening[0]);
        QCOMPARE(m_fake->stops_in_progress(), 1);
        QVERIFY(!listening[0]->closed);
        QVERIFY(!listening[1]->closed);
        QCOMPARE(started.count(), 0);

        // Once the listening streams are closed, the computer's sound opens too.
        m_fake->release_stops();
        QTRY_COMPARE(m_fake->started_stream_count_since(listening.size()), 2);
        QVERIFY(listening[0]->closed && listening[1]->closed);
        QTRY_COMPARE(started.count(), 1);
        worker.stop();
        QVERIFY(worker.wait(5000));
        QCOMPARE(worker.capture_report().unopened_devices, QStringList());
        QVERIFY(release(0));
    }

    // A stop that never returns costs STOP_TIMEOUT_MS: the stream is given up and the monitor
    // goes on with the next request.
    void stop_that_never_returns_is_given_up()
    {
        m_fake->device(m_mic).hang_stop = true;
        auto monitor = std::make_unique<LevelMonitor>();
        QSignalSpy opened(monitor.get(), &LevelMonitor::opened);
        monitor->listen(m_mic, 100);
        QVERIFY(opened.wait(10000));
        FakeAudioBackend::Stream* hung = m_fake->stream_for_device(m_mic);

        QElapsedTimer clock;
        clock.start();
        monitor->stop(m_mic);
        monitor->listen(m_mix, 100);
        QVERIFY(monitor->releaser()(0) == false);
        QVERIFY(opened.wait(LevelMonitor::STOP_TIMEOUT_MS + 10000));
        QCOMPARE(opened.last().at(0).toInt(), m_mix);
        QVERIFY(clock.elapsed() >= LevelMonitor::STOP_TIMEOUT_MS - 100);
        QCOMPARE(m_fake->stops_in_progress(), 1);
        QVERIFY(!hung->closed);
        // Its callback may still come: the meter it publishes to is still there.
        m_fake->deliver(hung, impulse(0.01f, 2));

        monitor.reset();
        QVERIFY(m_fake->stream_for_device(m_mix)->closed);
        QVERIFY(!hung->closed);
        m_fake->deliver(hung, impulse(0.01f, 2));
        m_fake->release_stops();
    }

    void destruction_closes_every_stream()
    {
        auto monitor = std::make_unique<LevelMonitor>();
        QSignalSpy opened(monitor.get(), &LevelMonitor::opened);
        monitor->listen(m_mic, 100);
        monitor->listen(m_mix, 100);
        QTRY_COMPARE(opened.count(), 2);
        const auto release = monitor->releaser();
        monitor.reset();
        QCOMPARE(m_fake->open_stream_count(), 0);
        QCOMPARE(m_fake->streams().size(), std::size_t(2));
        // Still callable once the monitor is gone.
        QVERIFY(release(0));
    }

private:
    std::unique_ptr<QTemporaryDir> m_temp;
    std::optional<ScopedTempDir> m_temp_guard;
    std::unique_ptr<FakeAudioBackend> m_fake;
    std::optional<ScopedAudioBackend> m_backend_guard;
    int m_mic = -1;
    int m_mix = -1;
};

QTEST_GUILESS_MAIN(TestLevelMonitor)
#include "tst_level_monitor.moc"
