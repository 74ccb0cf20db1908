/*
 * Checks how the level meter turns samples into a peak, a clip flag and a percentage, and then
 * that the recorder's audio callback feeds it correctly. The first tests call the meter's
 * functions directly with small hand-made blocks. The later ones start a real AudioRecorderThread
 * on a fake backend, wait until its stream has started, deliver blocks by hand and read the meter
 * with take(), which also empties it. Each of those tests ends by waiting for the worker thread,
 * since the worker and the backend are locals of the test.
 */
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_meter.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/first_sample.h"
#include "tests/support/scoped_seams.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

// A single temporary directory, put in place by initTestCase and released by cleanupTestCase,
// serves all the tests; everything else is built anew inside each test.
class TestLevelMeter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The directory must exist before the guard is given its path.
        QVERIFY(m_temp.isValid());
        m_temp_guard.emplace(m_temp.path());
    }
    void cleanupTestCase() { m_temp_guard.reset(); }

    // The bar is linear in decibels over the 60 dB below full scale and rounded to the nearest
    // percent: -12.5 dBFS gives 47.5 / 60 = 79.2, so 79, and -59 dBFS gives 1 / 60 = 1.7, so 2.
    // Anything lower stays at 0.
    void scale_data()
    {
        QTest::addColumn<double>("dbfs");
        QTest::addColumn<int>("percent");
        QTest::newRow("full scale") << 0.0 << 100;
        QTest::newRow("-6 dBFS") << -6.0 << 90;
        QTest::newRow("-12.5 dBFS") << -12.5 << 79;
        QTest::newRow("-30 dBFS") << -30.0 << 50;
        QTest::newRow("-59 dBFS") << -59.0 << 2;
        QTest::newRow("floor") << -60.0 << 0;
        QTest::newRow("below the floor") << -80.0 << 0;
    }
    void scale()
    {
        QFETCH(double, dbfs);
        QFETCH(int, percent);
        // The inverse of 20 * log10(peak): -6 dBFS becomes about 0.501. Rounding to float is why
        // the way back is compared with a tolerance.
        const auto peak = static_cast<float>(std::pow(10.0, dbfs / 20.0));
        QVERIFY(std::abs(peak_to_dbfs(peak) - dbfs) < 1e-4);
        QCOMPARE(meter_percent(peak), percent);
    }

    void silence_is_minus_infinity()
    {
        // std::isinf accepts either sign, so the sign is checked as well.
        QVERIFY(std::isinf(peak_to_dbfs(0.0f)) && peak_to_dbfs(0.0f) < 0);
        QCOMPARE(meter_percent(0.0f), 0);
        // Above full scale (only -32768 gets there) the bar stays full.
        QCOMPARE(meter_percent(32768.0f / 32767.0f), 100);
    }

    // Expected peaks are magnitudes in 16-bit steps. A block counts as clipped from a magnitude of
    // 32767 on, so 32766 of either sign does not clip.
    void publish_data()
    {
        QTest::addColumn<std::vector<int16_t>>("block");
        QTest::addColumn<int>("loudest");
        QTest::addColumn<bool>("clipped");
        QTest::newRow("silence") << std::vector<int16_t> { 0, 0, 0 } << 0 << false;
        QTest::newRow("empty") << std::vector<int16_t> {} << 0 << false;
        QTest::newRow("negative is loudest")
            << std::vector<int16_t> { 100, -200, 50 } << 200 << false;
        QTest::newRow("just below full scale")
            << std::vector<int16_t> { 32766, -32766 } << 32766 << false;
        QTest::newRow("positive full scale")
            << std::vector<int16_t> { 0, 32767, 0 } << 32767 << true;
        QTest::newRow("negative full scale") << std::vector<int16_t> { -32767 } << 32767 << true;
        // The clipping sample comes last, so a scan that stops one short fails here.
        QTest::newRow("last sample clips")
            << std::vector<int16_t> { 1, 2, 3, -32767 } << 32767 << true;
    }
    void publish()
    {
        QFETCH(std::vector<int16_t>, block);
        QFETCH(int, loudest);
        QFETCH(bool, clipped);
        LevelMeter meter;
        meter.publish(block.data(), block.size());
        const LevelMeter::Reading r = meter.take();
        QCOMPARE(r.peak, static_cast<float>(loudest) / 32767.0f);
        QCOMPARE(r.clipped, clipped);
        // This holds for the silent and the empty rows too: fresh tells that a block was
        // published, not that it held sound.
        QVERIFY(r.fresh);
        // Taking starts over: nothing arrived since, which is not a silent block.
        const LevelMeter::Reading again = meter.take();
        // QCOMPARE on floats allows a relative error only, so against zero it demands exactly
        // zero.
        QCOMPARE(again.peak, 0.0f);
        QCOMPARE(again.clipped, false);
        QCOMPARE(again.fresh, false);
    }

    // Between two ticks the loudest block and any clip are kept, whatever came after them, and
    // the clipped blocks are counted.
    void keeps_loudest_and_clip_until_taken()
    {
        LevelMeter meter;
        const std::vector<int16_t> loud = { -32767, 0 };
        const std::vector<int16_t> quiet = { 10, -12 };
        // The loud block goes first, so a meter that kept just the latest block would report 12 /
        // 32767 instead of 1.0.
        meter.publish(loud.data(), loud.size());
        meter.publish(quiet.data(), quiet.size());
        LevelMeter::Reading r = meter.take();
        QCOMPARE(r.peak, 1.0f);
        QVERIFY(r.clipped);
        // Blocks are counted, not samples, and the quiet block adds nothing.
        QCOMPARE(r.clipped_blocks, 1);
        meter.publish(quiet.data(), quiet.size());
        r = meter.take();
        QCOMPARE(r.peak, 12.0f / 32767.0f);
        QVERIFY(!r.clipped);
        QCOMPARE(r.clipped_blocks, 0);
    }

    // Through the real callback, driven by the fake backend: levels are of what is written,
    // after the level control and the volume.
    void callback_publishes_written_peak_data()
    {
        // Volumes are percentages and impulses are float samples with full scale at 1.0. The rows
        // hold no expected value, because first_sample_written works it out from both.
        QTest::addColumn<int>("volume");
        QTest::addColumn<float>("impulse");
        QTest::newRow("quiet, full volume") << 100 << 0.02f;
        QTest::newRow("quiet, half volume") << 50 << 0.02f;
        QTest::newRow("negative") << 100 << -0.07f;
        QTest::newRow("loud is held at the ceiling") << 100 << 0.2f;
        QTest::newRow("loud at low volume") << 10 << 0.2f;
        QTest::newRow("loud negative at 80 %") << 80 << -0.5f;
    }
    void callback_publishes_written_peak()
    {
        QFETCH(int, volume);
        QFETCH(float, impulse);

        FakeAudioBackend backend;
        // Declared after the backend and before the worker, so that on leaving the test the worker
        // goes first, then the installation, then the backend.
        ScopedAudioBackend installed(&backend);
        const int host = backend.add_host_api(QStringLiteral("ALSA"));
        const int mic = backend.add_device(QStringLiteral("Mic"), host, 1);
        backend.device(mic).supports_all = true;

        AudioRecorderThread worker({ mic }, 48000, 1, { { mic, volume } });
        QVERIFY(worker.level_meter(mic));
        // A device the worker does not record has no meter, and the caller gets null.
        QVERIFY(!worker.level_meter(mic + 1));
        worker.start();
        // The stream is opened on the worker's thread, so the test has to poll before it may
        // deliver anything.
        QTRY_VERIFY(backend.started_stream_count() == 1);

        // One impulse, then silence: the first written sample is the block's loudest.
        std::vector<float> block(AudioRecorderThread::FRAMES_PER_BUFFER, 0.0f);
        block[0] = impulse;
        backend.deliver(backend.stream_for_device(mic), block);

        // The helper takes the volume as a factor, so 80 % is passed as 0.8. Its result keeps the
        // sign of the sample, while the meter holds a magnitude.
        const int expected = first_sample_written(impulse, volume / 100.0);
        const LevelMeter::Reading r = worker.level_meter(mic)->take();
        QCOMPARE(r.peak, static_cast<float>(std::abs(expected)) / 32767.0f);
        QCOMPARE(r.clipped, std::abs(expected) >= 32767);

        // Blocks dropped during a pause publish nothing.
        worker.pause();
        // The same audible block again: a peak of zero can only mean that it was dropped, as the
        // take() above had already emptied the meter.
        backend.deliver(backend.stream_for_device(mic), block);
        QCOMPARE(worker.level_meter(mic)->take().peak, 0.0f);

        worker.stop();
        // A QThread must not be destroyed while it still runs, so the test waits for it.
        QVERIFY(worker.wait(5000));
    }

    // Every converted block with a sample at full scale is counted, however it is spread: the
    // computer's sound is not limited, so input past full scale clips.
    void callback_counts_clipped_blocks_data()
    {
        QTest::addColumn<QString>("blocks"); // 'c' a block that goes past full scale, '.' not
        QTest::addColumn<int>("clipped");
        QTest::newRow("none") << "...." << 0;
        QTest::newRow("one") << ".c.." << 1;
        QTest::newRow("steady") << "cccc" << 4;
        QTest::newRow("in bursts") << "c.c..c" << 3;
    }
    void callback_counts_clipped_blocks()
    {
        QFETCH(QString, blocks);
        QFETCH(int, clipped);

        FakeAudioBackend backend;
        ScopedAudioBackend installed(&backend);
        const int host = backend.add_host_api(QStringLiteral("ALSA"));
        // The name is all that sets this device apart from the microphone above, and the test
        // relies on its input not being limited.
        const int mix = backend.add_device(QStringLiteral("Stereo Mix"), host, 1);
        backend.device(mix).supports_all = true;

        AudioRecorderThread worker({ mix }, 48000, 1);
        worker.start();
        QTRY_VERIFY(backend.started_stream_count() == 1);
        for (const QChar c : blocks) {
            std::vector<float> block(AudioRecorderThread::FRAMES_PER_BUFFER, 0.0f);
            // One sample is enough to decide the block: 1.5 goes past full scale, 0.5 stays well
            // under it.
            block[100] = c == QLatin1Char('c') ? 1.5f : 0.5f;
            backend.deliver(backend.stream_for_device(mix), block);
        }
        // Taken once after all the blocks, so the count has to add up across them: "c.c..c" gives
        // 3.
        const LevelMeter::Reading r = worker.level_meter(mix)->take();
        QCOMPARE(r.clipped_blocks, clipped);
        QCOMPARE(r.clipped, clipped > 0);
        QCOMPARE(worker.level_meter(mix)->take().clipped_blocks, 0);

        worker.stop();
        QVERIFY(worker.wait(5000));
    }

    // The rate the file will have, told once the streams are open: the one chosen, whatever
    // rate the device opened at.
    void streams_opened_tells_the_chosen_rate_data()
    {
        QTest::addColumn<int>("desired");
        QTest::addColumn<int>("device_rate");
        QTest::newRow("device has the desired rate") << 48000 << 48000;
        QTest::newRow("device only does 44100") << 48000 << 44100;
        QTest::newRow("device only does 16000") << 44100 << 16000;
    }
    void streams_opened_tells_the_chosen_rate()
    {
        QFETCH(int, desired);
        QFETCH(int, device_rate);

        FakeAudioBackend backend;
        ScopedAudioBackend installed(&backend);
        const int host = backend.add_host_api(QStringLiteral("ALSA"));
        const int mic = backend.add_device(QStringLiteral("Mic"), host, 1, 0, device_rate);
        // The device accepts one pair of channel count and rate and nothing else, which forces the
        // worker to open it at device_rate.
        backend.device(mic).supported = { { 1, device_rate } };

        AudioRecorderThread worker({ mic }, desired, 1);
        // Connected before start(), or a quick worker could emit the signal unseen.
        QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
        worker.start();
        QTRY_COMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(0).toInt(), desired);
        QCOMPARE(worker.get_actual_sample_rate(), desired);
        worker.stop();
        QVERIFY(worker.wait(5000));
        // Checked again after the thread has ended: the signal comes once per recording, not again
        // on stopping.
        QCOMPARE(opened.count(), 1);
    }

    // With its sole device failing, the worker reports one error and ends by itself; stop() is not
    // called here.
    void no_signal_when_nothing_opens()
    {
        FakeAudioBackend backend;
        ScopedAudioBackend installed(&backend);
        const int host = backend.add_host_api(QStringLiteral("ALSA"));
        const int mic = backend.add_device(QStringLiteral("Mic"), host, 1);
        backend.device(mic).supports_all = true;
        backend.device(mic).fail_open = true;

        AudioRecorderThread worker({ mic }, 48000, 1);
        QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
        QSignalSpy errors(&worker, &AudioRecorderThread::error_signal);
        worker.start();
        QTRY_COMPARE(errors.count(), 1);
        QVERIFY(worker.wait(5000));
        QCOMPARE(opened.count(), 0);
    }

private:
    QTemporaryDir m_temp;
    // Declared after m_temp, so it is destroyed before the directory whose path it was given.
    std::optional<ScopedTempDir> m_temp_guard;
};

QTEST_GUILESS_MAIN(TestLevelMeter)
#include "tst_level_meter.moc"
