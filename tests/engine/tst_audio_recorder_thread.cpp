#include "core/clock.h"
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_monitor.h"
#include "engine/recovery_manifest.h"
#include "engine/spool_file.h"
#include "tests/support/block_script.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/private_temp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/script_player.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_signals.h"

#include <QDeadlineTimer>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#ifdef Q_OS_UNIX
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString NO_DEVICE = QStringLiteral("没有可用的输入设备，请检查设备选择和连接");
const QString ERROR_PREFIX = QStringLiteral("录音错误: ");
const int BLOCK = 1024;

// Stands still at a time with a fraction of a millisecond, so the spool names are known.
class FixedClock final : public Clock {
public:
    double wall_seconds() const override { return 1700000000.1239; }
    QDateTime local_now() const override { return QDateTime::fromSecsSinceEpoch(1700000000); }
};
const qint64 FIXED_MS = 1700000000123;

QVector<int16_t> read_samples(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    QVector<int16_t> out;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        out.append(qFromLittleEndian<qint16>(bytes.constData() + i));
    return out;
}

// What the spool file must hold for these mono samples: the filter, the gain and the conversion
// worked out in the same double arithmetic, starting from a fresh filter.
QVector<int16_t> expected_samples(
    const std::vector<float>& mono, double vol, double gain = AudioRecorderThread::INPUT_GAIN)
{
    QVector<int16_t> out;
    double prev_in = 0.0;
    double prev_out = 0.0;
    for (float xf : mono) {
        const double x = xf;
        const double y = 0.995 * ((prev_out + x) - prev_in);
        prev_in = x;
        prev_out = y;
        const double v = std::clamp(y * vol * gain, -1.0, 1.0);
        out.append(static_cast<int16_t>(static_cast<int>(v * 32767.0)));
    }
    return out;
}

// The smallest float input whose first filtered sample, 0.995 * x, reaches `filtered`.
float input_for(double filtered)
{
    const float away = filtered > 0 ? HUGE_VALF : -HUGE_VALF;
    float x = static_cast<float>(filtered / 0.995);
    while (filtered > 0 ? 0.995 * x < filtered : 0.995 * x > filtered)
        x = std::nextafter(x, away);
    return x;
}

std::vector<float> block_starting_with(float first, int frames = BLOCK)
{
    std::vector<float> b(static_cast<size_t>(frames), 0.0f);
    b[0] = first;
    return b;
}

// A placed track mixed alone, as 16-bit samples.
std::vector<int16_t> mixed_alone(const MixTrack& track, int rate)
{
    BufferSink sink;
    QString error;
    if (!mix_tracks({ track }, rate, 1, sink, {}, &error))
        qWarning("%s", qPrintable(error));
    const auto* p = reinterpret_cast<const int16_t*>(sink.data.data());
    return std::vector<int16_t>(p, p + sink.data.size() / 2);
}

// Where the samples rise through 0.4 of full scale: the clicks of a block script.
std::vector<std::int64_t> click_frames(const std::vector<int16_t>& samples)
{
    std::vector<std::int64_t> at;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] > 0.4 * 32767 && (i == 0 || samples[i - 1] <= 0.4 * 32767))
            at.push_back(std::int64_t(i));
    }
    return at;
}

} // namespace

class TestAudioRecorderThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sample_conversion_data();
    void sample_conversion();
    void level_control_through_the_callback_data();
    void level_control_through_the_callback();
    void gain_comes_back_slowly_after_loud_input();
    void volume_changes_apply_from_the_next_block();
    void constant_input_decays_and_odd_blocks_are_split();
    void filter_state_carries_across_blocks_and_pause();
    void blocks_dropped_when_not_running();
    void full_ring_drops_and_counts_blocks();
    void stereo_is_kept_as_a_pair();
    void a_pair_shares_one_gain();
    void more_channels_are_mixed_down_data();
    void more_channels_are_mixed_down();
    void channel_count_opened_data();
    void channel_count_opened();
    void device_without_stream_among_others_data();
    void device_without_stream_among_others();
    void loopback_rate_candidates_data();
    void loopback_rate_candidates();
    void unwritable_temp_folder();
    void no_device_opens();
    void the_chosen_rate_decides_the_file_data();
    void the_chosen_rate_decides_the_file();
    void stop_right_after_start();
    void destroying_a_running_worker();
    void spool_files_named_and_created_before_streams_open();
    void spool_file_is_private_and_follows_no_link_data();
    void spool_file_is_private_and_follows_no_link();
    void refused_timing_file_records_untimed();
    void spool_written_while_recording();
    void dropped_blocks_reported_per_device();
    void stall_shorter_than_the_ring_loses_nothing();
    void deleted_spool_files_are_made_again();
    void device_loss_data();
    void device_loss();
    void input_that_falls_silent_is_lost();
    void a_new_default_output_is_told_and_the_capture_stays();
    void streams_run_on_after_the_stop_data();
    void streams_run_on_after_the_stop();
    void server_news_ends_a_device_data();
    void server_news_ends_a_device();
    void listening_stream_is_not_taken_for_a_recorded_one();
    void unanswered_server_is_asked_once();
    void stop_that_never_returns_abandons_the_stream();
    void unusable_temp_folder_refused_data();
    void unusable_temp_folder_refused();
    void disk_full_cuts_the_recording_at_whole_pieces();
    void spool_file_undoes_a_write_the_disk_took_part_of();
    void manifest_describes_the_recording();
    void joining_a_running_recording_data();
    void joining_a_running_recording();
    void joined_device_has_its_meter_and_volume_at_once();
    void join_that_fails_to_open_is_reported();
    void add_device_refused_data();
    void add_device_refused();

private:
    int add_mic(const QString& name, int in = 2);
    int add_loopback(int in = 2);
    std::unique_ptr<AudioRecorderThread> make_worker(QList<int> devices, int sample_rate = 48000,
        int channels = 1, QMap<int, int> vols = {}, CaptureTuning tuning = {});
    // The samples in the spool file of a device of a worker whose thread body has ended.
    QVector<int16_t> spool_of(const AudioRecorderThread& worker, int dev);
    QString spool_path_of(const AudioRecorderThread& worker, int dev);
    // Returns once the worker has checked its streams whole on the program's clock as it stands.
    void stream_check_done(int streams);

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<FakeAudioBackend> m_fake;
    std::optional<ScopedTempDir> m_temp_guard;
    std::optional<ScopedAudioBackend> m_backend_guard;
    int m_wasapi = -1;
    int m_mme = -1;
};

void TestAudioRecorderThread::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    m_temp_guard.emplace(m_tmp->path());
    m_fake = std::make_unique<FakeAudioBackend>();
    m_backend_guard.emplace(m_fake.get());
    m_wasapi = m_fake->add_host_api(QStringLiteral("Windows WASAPI"));
    m_mme = m_fake->add_host_api(QStringLiteral("MME"));
}

void TestAudioRecorderThread::cleanup()
{
    m_backend_guard.reset();
    m_temp_guard.reset();
    m_fake.reset();
    m_tmp.reset();
}

int TestAudioRecorderThread::add_mic(const QString& name, int in)
{
    const int dev = m_fake->add_device(name, m_mme, in, 0, 48000.0);
    m_fake->device(dev).supports_all = true;
    return dev;
}

int TestAudioRecorderThread::add_loopback(int in)
{
    const int dev
        = m_fake->add_device(QStringLiteral("Speakers (loopback)"), m_wasapi, in, 0, 48000.0);
    m_fake->device(dev).supports_all = true;
    return dev;
}

std::unique_ptr<AudioRecorderThread> TestAudioRecorderThread::make_worker(
    QList<int> devices, int sample_rate, int channels, QMap<int, int> vols, CaptureTuning tuning)
{
    return std::make_unique<AudioRecorderThread>(
        devices, sample_rate, channels, vols, nullptr, tuning);
}

QString TestAudioRecorderThread::spool_path_of(const AudioRecorderThread& worker, int dev)
{
    for (const auto& entry : worker._dev_paths) {
        if (entry.first == dev)
            return entry.second;
    }
    return {};
}

QVector<int16_t> TestAudioRecorderThread::spool_of(const AudioRecorderThread& worker, int dev)
{
    return read_samples(spool_path_of(worker, dev));
}

void TestAudioRecorderThread::stream_check_done(int streams)
{
    // A pass asks every stream it still counts whether it is active, each after judging the
    // stream's silence, so it asks at most `streams` times. The pass of the first ask held here
    // may have read the clock before the caller moved it, but the one after cannot have; an ask
    // beyond both belongs to a later pass, so the one after has ended.
    for (int i = 0; i < 2 * streams + 1; ++i) {
        m_fake->hold_activity_checks();
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->activity_checks_waiting() > 0, 10000);
        m_fake->release_activity_checks();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->activity_checks_waiting(), 0, 10000);
    }
}

void TestAudioRecorderThread::sample_conversion_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<double>("filtered");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("expected");

    QTest::newRow("0.05 at 100") << "mic" << 0.05 << 100 << 16383;
    QTest::newRow("-0.05 at 100") << "mic" << -0.05 << 100 << -16383;
    QTest::newRow("0.05 at 50") << "mic" << 0.05 << 50 << 8191;
    // Ten times 0.1 would pass full scale: the level control holds it at its ceiling, -1 dBFS.
    QTest::newRow("0.1 at 100 is held at the ceiling") << "mic" << 0.1 << 100 << 29203;
    QTest::newRow("-0.1 at 100 is held at the ceiling") << "mic" << -0.1 << 100 << -29203;
    QTest::newRow("-0.6 at 100 is held at the ceiling") << "mic" << -0.6 << 100 << -29203;
    QTest::newRow("0.6 at 50 is held at the ceiling, then halved") << "mic" << 0.6 << 50 << 14601;
    QTest::newRow("0.05 at 0") << "mic" << 0.05 << 0 << 0;
    // The computer's sound arrives near full scale and is kept at its own level.
    QTest::newRow("loopback 0.05 at 100") << "loopback" << 0.05 << 100 << 1638;
    QTest::newRow("loopback -0.05 at 100") << "loopback" << -0.05 << 100 << -1638;
    QTest::newRow("loopback 0.05 at 50") << "loopback" << 0.05 << 50 << 819;
    QTest::newRow("loopback -0.6 is not clipped") << "loopback" << -0.6 << 100 << -19660;
    QTest::newRow("loopback 0.99 is not clipped") << "loopback" << 0.99 << 100 << 32439;
    QTest::newRow("loopback 1.5 clips") << "loopback" << 1.5 << 100 << 32767;
    QTest::newRow("loopback -1.5 clips to -32767, never -32768")
        << "loopback" << -1.5 << 100 << -32767;
    QTest::newRow("loopback 0.05 at 200") << "loopback" << 0.05 << 200 << 3276;
    QTest::newRow("stereo mix on MME 0.05 at 100") << "stereo mix" << 0.05 << 100 << 1638;
}

void TestAudioRecorderThread::sample_conversion()
{
    QFETCH(QString, device);
    QFETCH(double, filtered);
    QFETCH(int, volume);
    QFETCH(int, expected);

    int dev = -1;
    if (device == QLatin1String("loopback")) {
        dev = add_loopback(1);
    } else if (device == QLatin1String("stereo mix")) {
        dev = add_mic(QStringLiteral("立体声混音 (Realtek Audio)"), 1);
    } else {
        dev = add_mic(QStringLiteral("Mic"), 1);
    }
    const bool computer_sound = device != QLatin1String("mic");
    QCOMPARE(AudioRecorderThread::_is_loopback_device(dev), computer_sound);
    auto worker = make_worker({ dev }, 48000, 1, { { dev, volume } });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    const std::vector<float> block = block_starting_with(input_for(filtered));
    m_fake->deliver(m_fake->stream_for_device(dev), block);
    worker->stop();
    QVERIFY(worker->wait(5000));

    const QVector<int16_t> samples = spool_of(*worker, dev);
    QCOMPARE(samples.size(), BLOCK);
    QCOMPARE(int(samples[0]), expected);
    double gain
        = computer_sound ? AudioRecorderThread::LOOPBACK_GAIN : AudioRecorderThread::INPUT_GAIN;
    const double first = std::abs(0.995 * double(block[0]));
    // A microphone's impulse that would pass the ceiling lowers the gain for what follows too.
    if (!computer_sound && first * gain > MicLevelControl::CEILING)
        gain = MicLevelControl::CEILING / first;
    QCOMPARE(samples, expected_samples(block, volume / 100.0, gain));
    if (volume == 0)
        QVERIFY(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
}

// Seconds of a test signal through the real callback of a microphone and of a computer-sound
// device, as the fake backend delivers them in blocks; what the spool file holds is measured.
// A microphone's quiet input is lifted by 20 dB as it always was, its loud input is lowered
// rather than clipped, and a tone keeps its shape; the computer's sound is written exactly as
// the fixed gain of 1.0 always wrote it, clipping included.
void TestAudioRecorderThread::level_control_through_the_callback_data()
{
    QTest::addColumn<QString>("device"); // "mic" or "loopback" (the computer's sound)
    QTest::addColumn<QString>("signal"); // "sine" (1 kHz) or "speech"
    QTest::addColumn<double>("level_dbfs");
    QTest::addColumn<int>("volume");
    QTest::addColumn<double>("max_peak_dbfs");
    QTest::addColumn<bool>("full_scale"); // samples at full scale are expected
    QTest::addColumn<double>("lift_db");  // RMS out against in; NaN: not checked

    const double any = std::nan("");
    // clang-format off
    QTest::newRow("mic, quiet tone lifted by 20 dB") << "mic" << "sine" << -40.0 << 100 << -19.0 << false << 20.0;
    QTest::newRow("mic, quiet tone at 50 %") << "mic" << "sine" << -40.0 << 50 << -25.0 << false << 20.0 - 6.02;
    QTest::newRow("mic, quiet speech lifted by 20 dB") << "mic" << "speech" << -32.0 << 100 << -11.0 << false << 20.0;
    QTest::newRow("mic, speech at -12 dBFS") << "mic" << "speech" << -12.0 << 100 << -0.5 << false << any;
    QTest::newRow("mic, loud tone") << "mic" << "sine" << -6.0 << 100 << -0.5 << false << any;
    QTest::newRow("mic, clipping input") << "mic" << "sine" << 3.0 << 100 << -0.5 << false << any;
    QTest::newRow("loopback, quiet tone kept") << "loopback" << "sine" << -40.0 << 100 << -39.5 << false << 0.0;
    QTest::newRow("loopback, speech kept") << "loopback" << "speech" << -12.0 << 100 << -11.5 << false << 0.0;
    QTest::newRow("loopback, loud tone kept") << "loopback" << "sine" << -6.0 << 100 << -5.5 << false << 0.0;
    QTest::newRow("loopback, clipping input clips as before") << "loopback" << "sine" << 3.0 << 100 << 0.0 << true << any;
    // clang-format on
}

void TestAudioRecorderThread::level_control_through_the_callback()
{
    using namespace test_signals;
    QFETCH(QString, device);
    QFETCH(QString, signal);
    QFETCH(double, level_dbfs);
    QFETCH(int, volume);
    QFETCH(double, max_peak_dbfs);
    QFETCH(bool, full_scale);
    QFETCH(double, lift_db);

    const int rate = 48000;
    const bool computer_sound = device == QLatin1String("loopback");
    const int dev = computer_sound ? add_loopback(1) : add_mic(QStringLiteral("Mic"), 1);
    std::vector<float> input = signal == QLatin1String("sine")
        ? sine_wave(rate, 2.0, 1000.0, level_dbfs)
        : speech_like(rate, 10.0, level_dbfs);
    if (level_dbfs > 0.0) {
        // What a converter driven past its limit delivers: flat tops at full scale.
        for (float& v : input)
            v = std::clamp(v, -1.0f, 1.0f);
    }

    auto worker = make_worker({ dev }, rate, 1, { { dev, volume } });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);
    QCOMPARE(int(stream->rate), rate);
    for (std::size_t at = 0; at < input.size(); at += BLOCK) {
        const auto end = std::min(input.size(), at + BLOCK);
        m_fake->deliver(
            stream, std::vector<float>(input.begin() + long(at), input.begin() + long(end)));
    }
    worker->stop();
    QVERIFY(worker->wait(5000));
    const QVector<int16_t> written = spool_of(*worker, dev);
    QCOMPARE(std::size_t(written.size()), input.size());
    const std::vector<int16_t> out(written.begin(), written.end());

    const Peak peak = peak_of(out);
    const QString what = QStringLiteral("peak %1 dBFS, %2 samples at full scale")
                             .arg(peak.dbfs(), 0, 'f', 2)
                             .arg(peak.full_scale);
    QVERIFY2(peak.dbfs() <= max_peak_dbfs + 1e-9, qPrintable(what));
    QVERIFY2((peak.full_scale > 0) == full_scale, qPrintable(what));
    // The filter and the level control settle within the first 0.2 s.
    const std::size_t settled = rate / 5;
    if (!std::isnan(lift_db)) {
        const double lift = to_db(rms_of(out, settled) / rms_of(input, settled));
        QVERIFY2(std::abs(lift - lift_db) <= 1.0,
            qPrintable(QStringLiteral("lifted by %1 dB, %2").arg(lift, 0, 'f', 2).arg(what)));
    }
    if (signal == QLatin1String("sine") && level_dbfs <= 0.0) {
        const double thd = thd_of(out, settled, std::size_t(rate), 1000.0, rate);
        QVERIFY2(thd < 0.01, qPrintable(QStringLiteral("THD %1 %").arg(thd * 100.0)));
    }
    if (computer_sound)
        QCOMPARE(
            written, expected_samples(input, volume / 100.0, AudioRecorderThread::LOOPBACK_GAIN));
}

// After a loud passage the level control lets the gain rise slowly: quiet input right after it
// is lifted much less, and a few seconds later by the whole 20 dB again.
void TestAudioRecorderThread::gain_comes_back_slowly_after_loud_input()
{
    using namespace test_signals;
    const int rate = 48000;
    const int dev = add_mic(QStringLiteral("Mic"), 1);
    std::vector<float> input = sine_wave(rate, 0.5, 1000.0, -6.0);
    const std::size_t quiet_from = input.size();
    const std::vector<float> quiet = sine_wave(rate, 5.0, 1000.0, -40.0);
    input.insert(input.end(), quiet.begin(), quiet.end());

    auto worker = make_worker({ dev }, rate, 1);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    for (std::size_t at = 0; at < input.size(); at += BLOCK)
        m_fake->deliver(m_fake->stream_for_device(dev),
            std::vector<float>(input.begin() + long(at),
                input.begin() + long(std::min(input.size(), at + BLOCK))));
    worker->stop();
    QVERIFY(worker->wait(5000));
    const QVector<int16_t> written = spool_of(*worker, dev);
    QCOMPARE(std::size_t(written.size()), input.size());

    // The lift of the quiet tone over 100 ms starting `seconds` after the loud one ended.
    const auto lift_at = [&](double seconds) {
        const auto from = quiet_from + std::size_t(seconds * rate);
        const std::vector<int16_t> out(
            written.begin() + long(from), written.begin() + long(from + std::size_t(rate / 10)));
        const std::vector<float> in(
            input.begin() + long(from), input.begin() + long(from + std::size_t(rate / 10)));
        return to_db(rms_of(out) / rms_of(in));
    };
    // The loud tone took the gain down to about 5 dB; it stays there through the hold.
    QVERIFY2(lift_at(0.0) < 6.0, qPrintable(QString::number(lift_at(0.0))));
    // Rising, not back yet.
    QVERIFY2(lift_at(1.0) > lift_at(0.2) + 3.0 && lift_at(1.0) < 15.0,
        qPrintable(QStringLiteral("%1 -> %2").arg(lift_at(0.2)).arg(lift_at(1.0))));
    // Back at the full gain, as quiet input always was.
    QVERIFY2(std::abs(lift_at(4.8) - 20.0) < 0.5, qPrintable(QString::number(lift_at(4.8))));
}

// The window's volume reaches a running stream through set_volume(): the blocks after it are
// written at the new volume, the ones before it stay as they were, and no block is split.
void TestAudioRecorderThread::volume_changes_apply_from_the_next_block()
{
    const int loopback = add_loopback(1);
    const int mic = add_mic(QStringLiteral("Mic"), 1);
    auto worker = make_worker({ loopback, mic }, 48000, 1, { { loopback, 80 } });
    QCOMPARE(worker->volume(loopback), 80);
    QCOMPARE(worker->volume(mic), 100);
    // Before the streams open: they open with it.
    worker->set_volume(mic, 40);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);

    const std::vector<float> tone
        = test_signals::sine_wave(48000, 3 * BLOCK / 48000.0, 1000.0, -40.0);
    std::vector<float> all;
    for (int step = 0; step < 3; ++step) {
        if (step == 1) {
            worker->set_volume(loopback, 25);
            worker->set_volume(mic, 100);
        } else if (step == 2) {
            worker->set_volume(loopback, 0); // muted: silent, but the track goes on
            worker->set_volume(mic, 0);
        }
        const std::vector<float> block(
            tone.begin() + step * BLOCK, tone.begin() + (step + 1) * BLOCK);
        m_fake->deliver(m_fake->stream_for_device(loopback), block);
        m_fake->deliver(m_fake->stream_for_device(mic), block);
        all.insert(all.end(), block.begin(), block.end());
    }
    // Not listed: nothing happens.
    worker->set_volume(mic + 7, 50);
    QCOMPARE(worker->volume(mic + 7), 100);
    worker->stop();
    QVERIFY(worker->wait(5000));

    for (int dev : { loopback, mic }) {
        const double gain = dev == loopback ? AudioRecorderThread::LOOPBACK_GAIN
                                            : AudioRecorderThread::INPUT_GAIN;
        const QVector<int16_t> samples = spool_of(*worker, dev);
        QCOMPARE(samples.size(), 3 * BLOCK);
        const double volumes[3]
            = { dev == loopback ? 0.8 : 0.4, dev == loopback ? 0.25 : 1.0, 0.0 };
        // The filter runs on across the blocks whatever the volume; each block is written at
        // the volume in force when it arrived.
        for (int step = 0; step < 3; ++step) {
            const QVector<int16_t> at_volume = expected_samples(all, volumes[step], gain);
            QCOMPARE(samples.mid(step * BLOCK, BLOCK), at_volume.mid(step * BLOCK, BLOCK));
        }
    }
}

// A steady offset c comes out as 0.995^n * c. PortAudio may hand over blocks of any length; a
// block longer than the conversion buffer is worked in pieces.
void TestAudioRecorderThread::constant_input_decays_and_odd_blocks_are_split()
{
    const float c = 0.02f;
    const int dev = add_mic(QStringLiteral("Mic"), 1);
    auto worker = make_worker({ dev });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);
    QCOMPARE(stream->frames_per_buffer, 1024ul);

    const int lengths[] = { 1024, 3000, 100, 1024 };
    std::vector<float> all;
    for (int i = 0; i < 12; ++i) {
        const std::vector<float> block(static_cast<size_t>(lengths[i % 4]), c);
        m_fake->deliver(stream, block);
        all.insert(all.end(), block.begin(), block.end());
    }
    worker->stop();
    QVERIFY(worker->wait(5000));

    const QVector<int16_t> samples = spool_of(*worker, dev);
    QCOMPARE(samples, expected_samples(all, 1.0));
    for (int n = 0; n < 2000; n += 97) {
        const double closed_form = std::pow(0.995, n + 1) * c * 10.0 * 32767.0;
        QVERIFY2(std::abs(samples[n] - closed_form) <= 1.0, qPrintable(QString::number(n)));
    }
}

// Paused blocks are dropped whole: the file skips them and the filter goes on from the last
// sample before the pause.
void TestAudioRecorderThread::filter_state_carries_across_blocks_and_pause()
{
    const int dev = add_mic(QStringLiteral("Mic"), 1);
    auto worker = make_worker({ dev });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);

    std::vector<float> a(BLOCK), b(BLOCK);
    for (int i = 0; i < BLOCK; ++i) {
        a[size_t(i)] = 0.03f * std::sin(0.05f * i);
        b[size_t(i)] = -0.02f + 0.01f * std::cos(0.02f * i);
    }
    m_fake->deliver(stream, a);
    worker->pause();
    m_fake->deliver_constant(stream, 0.7f, 3);
    worker->resume();
    m_fake->deliver(stream, b);
    worker->stop();
    QVERIFY(worker->wait(5000));

    std::vector<float> kept = a;
    kept.insert(kept.end(), b.begin(), b.end());
    QCOMPARE(spool_of(*worker, dev), expected_samples(kept, 1.0));
}

void TestAudioRecorderThread::blocks_dropped_when_not_running()
{
    AudioRecorderThread idle_worker({}, 48000, 1);
    AudioRecorderThread::CallbackState state;
    state.running = &idle_worker.is_running;
    state.paused = &idle_worker.is_paused;
    state.samples.resize(BLOCK);
    state.ring = std::make_unique<SampleRing>(4 * BLOCK);
    state.stamps = std::make_unique<StampRing>(64);
    const std::vector<float> block(BLOCK, 0.3f);

    state.process(block.data(), BLOCK);
    QCOMPARE(state.hp_prev_out, 0.0);
    QCOMPARE(state.ring->size(), std::size_t(0));
    idle_worker.is_running = true;
    state.process(block.data(), BLOCK);
    QVERIFY(state.hp_prev_out != 0.0);
    QCOMPARE(state.ring->size(), std::size_t(BLOCK));
    QCOMPARE(state.dropped_blocks.load(), quint64(0));
}

// The callback never waits for the disk: when the worker falls behind and the ring is full, a
// block is dropped whole and counted, and the blocks that did fit keep their order.
void TestAudioRecorderThread::full_ring_drops_and_counts_blocks()
{
    AudioRecorderThread owner({}, 48000, 1);
    owner.is_running = true;
    AudioRecorderThread::CallbackState state;
    state.running = &owner.is_running;
    state.paused = &owner.is_paused;
    state.samples.resize(BLOCK);
    state.ring = std::make_unique<SampleRing>(3 * BLOCK);
    state.stamps = std::make_unique<StampRing>(64);
    const std::size_t room_blocks = state.ring->capacity() / BLOCK;

    std::vector<float> all;
    for (std::size_t i = 0; i < room_blocks + 3; ++i) {
        std::vector<float> block(BLOCK);
        for (int k = 0; k < BLOCK; ++k)
            block[size_t(k)] = 0.01f * std::sin(0.003f * float(int(i) * BLOCK + k));
        state.process(block.data(), BLOCK);
        all.insert(all.end(), block.begin(), block.end());
    }
    QCOMPARE(state.dropped_blocks.load(), quint64(3));

    QVector<int16_t> queued;
    state.ring->drain([&queued](const int16_t* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            queued.append(p[k]);
        return true;
    });
    // The filter ran over every block, dropped or not; the first ones are what was kept.
    const QVector<int16_t> expected = expected_samples(all, 1.0);
    QCOMPARE(queued, expected.mid(0, int(room_blocks) * BLOCK));
}

// A stereo source is spooled as a pair, each channel through its own filter, whatever the
// output's channels (a mono file is made of the pair at the end).
void TestAudioRecorderThread::stereo_is_kept_as_a_pair()
{
    const int dev = add_mic(QStringLiteral("Line In"), 2);
    auto worker = make_worker({ dev }, 48000, 1);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);
    QCOMPARE(stream->channels, 2);

    // Long enough to pass through the spool buffer more than once.
    const int blocks = 2 * int(SpoolFile::BUFFER_BYTES) / (2 * BLOCK) + 3;
    std::vector<float> lefts;
    std::vector<float> rights;
    for (int blk = 0; blk < blocks; ++blk) {
        std::vector<float> frames;
        for (int i = 0; i < BLOCK; ++i) {
            const int n = blk * BLOCK + i;
            const float left = 0.04f * std::sin(0.013f * n);
            const float right = (n % 7 == 0) ? -0.05f : 0.01f;
            frames.push_back(left);
            frames.push_back(right);
            lefts.push_back(left);
            rights.push_back(right);
        }
        m_fake->deliver(stream, frames);
    }
    worker->stop();
    QVERIFY(worker->wait(5000));

    const QVector<int16_t> samples = spool_of(*worker, dev);
    QCOMPARE(samples.size(), 2 * blocks * BLOCK);
    const QVector<int16_t> left = expected_samples(lefts, 1.0);
    const QVector<int16_t> right = expected_samples(rights, 1.0);
    QVector<int16_t> expected;
    for (int i = 0; i < left.size(); ++i)
        expected << left[i] << right[i];
    QCOMPARE(samples, expected);
    QCOMPARE(worker->finished_recording().tracks.at(0).channels, 2);
}

// The level control lowers both channels of a pair by one gain, set by the louder: a loud left
// does not move the image by leaving a quiet right as loud as before.
void TestAudioRecorderThread::a_pair_shares_one_gain()
{
    const int dev = add_mic(QStringLiteral("Line In"), 2);
    auto worker = make_worker({ dev }, 48000, 2);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    std::vector<float> frames;
    for (int i = 0; i < BLOCK; ++i) {
        const float v = 0.5f * std::sin(0.05f * float(i));
        frames.push_back(v);
        frames.push_back(0.1f * v);
    }
    m_fake->deliver(m_fake->stream_for_device(dev), frames);
    worker->stop();
    QVERIFY(worker->wait(5000));

    const QVector<int16_t> samples = spool_of(*worker, dev);
    QCOMPARE(samples.size(), 2 * BLOCK);
    int loud = 0;
    for (int i = 0; i < BLOCK; ++i) {
        const int l = samples[2 * i];
        const int r = samples[2 * i + 1];
        // The left is held under the ceiling, far below 10 x 0.5.
        QVERIFY(std::abs(l) <= int(MicLevelControl::CEILING * 32767.0) + 1);
        if (std::abs(l) > 10000) {
            ++loud;
            QVERIFY2(std::abs(double(r) / l - 0.1) < 0.002,
                qPrintable(QStringLiteral("%1 %2").arg(l).arg(r)));
        }
    }
    QVERIFY(loud > BLOCK / 4);
}

// More than two channels are made a stereo pair, by the layout Windows gives that many: the
// fronts to their sides, a centre to both, the low-frequency channel left out, the others to
// their sides; never louder than the input.
void TestAudioRecorderThread::more_channels_are_mixed_down_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("channel"); // -1: all of them at full scale
    QTest::addColumn<bool>("left");
    QTest::addColumn<bool>("right");

    QTest::newRow("5.1, front left") << 6 << 0 << true << false;
    QTest::newRow("5.1, front right") << 6 << 1 << false << true;
    QTest::newRow("5.1, centre") << 6 << 2 << true << true;
    QTest::newRow("5.1, low frequencies") << 6 << 3 << false << false;
    QTest::newRow("5.1, back left") << 6 << 4 << true << false;
    QTest::newRow("5.1, back right") << 6 << 5 << false << true;
    QTest::newRow("quad, back left") << 4 << 2 << true << false;
    QTest::newRow("3.0, centre") << 3 << 2 << true << true;
    QTest::newRow("5.0, centre") << 5 << 2 << true << true;
    QTest::newRow("5.0, side left") << 5 << 3 << true << false;
    QTest::newRow("5.0, side right") << 5 << 4 << false << true;
    QTest::newRow("6.1, back centre") << 7 << 4 << true << true;
    QTest::newRow("6.1, side left") << 7 << 5 << true << false;
    QTest::newRow("6.1, low frequencies") << 7 << 3 << false << false;
    QTest::newRow("7.1, side right") << 8 << 7 << false << true;
    QTest::newRow("7.1, all at full scale") << 8 << -1 << true << true;
}

void TestAudioRecorderThread::more_channels_are_mixed_down()
{
    QFETCH(int, width);
    QFETCH(int, channel);
    QFETCH(bool, left);
    QFETCH(bool, right);

    std::vector<float> frame(std::size_t(width), channel < 0 ? 1.0f : 0.0f);
    if (channel >= 0)
        frame[std::size_t(channel)] = 0.5f;
    HighPass filters[2];
    double l = 0.0;
    double r = 0.0;
    filtered_stereo(frame.data(), frame.size(), stereo_weights(frame.size()), 1.0, filters, l, r);
    QCOMPARE(l > 0.0, left);
    QCOMPARE(r > 0.0, right);
    if (left && right && channel >= 0)
        QCOMPARE(l, r);
    QVERIFY(l <= 1.0 && r <= 1.0);
    if (channel < 0) {
        QVERIFY(std::abs(l - 1.0) < 1e-6);
        QVERIFY(std::abs(r - 1.0) < 1e-6);
    }
}

void TestAudioRecorderThread::channel_count_opened_data()
{
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<int>("device_inputs");
    QTest::addColumn<int>("opened");
    QTest::addColumn<int>("spooled");      // samples per frame
    QTest::addColumn<bool>("only_a_pair"); // the driver refuses to open all the channels

    QTest::newRow("mono chosen, stereo mic") << false << 1 << 2 << 2 << 2 << false;
    QTest::newRow("stereo chosen, mono mic") << false << 2 << 1 << 1 << 1 << false;
    QTest::newRow("stereo chosen, 8-channel mic") << false << 2 << 8 << 8 << 2 << false;
    QTest::newRow("a sound server's 32-channel device") << false << 1 << 32 << 2 << 2 << false;
    QTest::newRow("mono chosen, stereo loopback") << true << 1 << 2 << 2 << 2 << false;
    QTest::newRow("stereo chosen, 5.1 loopback") << true << 2 << 6 << 6 << 2 << false;
    QTest::newRow("a 6-channel mic that opens only as a pair") << false << 1 << 6 << 2 << 2 << true;
    QTest::newRow("a 5.1 loopback that opens only as a pair") << true << 2 << 6 << 2 << 2 << true;
}

void TestAudioRecorderThread::channel_count_opened()
{
    QFETCH(bool, loopback);
    QFETCH(int, chosen);
    QFETCH(int, device_inputs);
    QFETCH(int, opened);
    QFETCH(int, spooled);
    QFETCH(bool, only_a_pair);

    const int dev
        = loopback ? add_loopback(device_inputs) : add_mic(QStringLiteral("Mic"), device_inputs);
    if (only_a_pair)
        m_fake->device(dev).fail_open_channels.insert(device_inputs);
    auto worker = make_worker({ dev }, 48000, chosen);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    QCOMPARE(m_fake->stream_for_device(dev)->channels, opened);
    m_fake->deliver_constant(m_fake->stream_for_device(dev), 0.01f, 1);
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(spool_of(*worker, dev).size(), spooled * BLOCK);
    QCOMPARE(worker->finished_recording().tracks.at(0).channels, spooled);
}

void TestAudioRecorderThread::device_without_stream_among_others_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("streams_tried");

    QTest::newRow("no input channels") << "no inputs" << 0;
    QTest::newRow("every loopback rate refused") << "loopback refuses" << 0;
    QTest::newRow("every loopback start fails") << "loopback start" << 3;
    QTest::newRow("ordinary open fails, no retry") << "open" << 0;
    QTest::newRow("ordinary start fails, no retry") << "start" << 1;
}

void TestAudioRecorderThread::device_without_stream_among_others()
{
    QFETCH(QString, fault);
    QFETCH(int, streams_tried);

    const int mic = add_mic(QStringLiteral("Mic"), 1);
    int bad = -1;
    if (fault == QLatin1String("no inputs")) {
        bad = m_fake->add_device(QStringLiteral("Speakers"), m_mme, 0, 2, 48000.0);
    } else if (fault.startsWith(QLatin1String("loopback"))) {
        bad = add_loopback();
        m_fake->device(bad).supports_all = fault == QLatin1String("loopback start");
        m_fake->device(bad).fail_start = fault == QLatin1String("loopback start");
    } else {
        bad = add_mic(QStringLiteral("Broken mic"));
        m_fake->device(bad).fail_open = fault == QLatin1String("open");
        m_fake->device(bad).fail_start = fault == QLatin1String("start");
    }
    const int later = add_mic(QStringLiteral("Second mic"), 1);

    auto worker = make_worker({ mic, bad, later });
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    m_fake->deliver_constant(m_fake->stream_for_device(mic), 0.01f, 2);
    m_fake->deliver_constant(m_fake->stream_for_device(later), 0.01f, 1);
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(errors.count(), 0);
    int tried = 0;
    for (auto* s : m_fake->streams())
        tried += s->dev_idx == bad ? 1 : 0;
    QCOMPARE(tried, streams_tried);
    QCOMPARE(m_fake->open_stream_count(), 0);
    QVERIFY(QFileInfo::exists(spool_path_of(*worker, bad)));
    QCOMPARE(spool_of(*worker, bad).size(), 0);
    QCOMPARE(spool_of(*worker, mic).size(), 2 * BLOCK);
    QCOMPARE(spool_of(*worker, later).size(), BLOCK);
    QVERIFY(!worker->_dev_sr.contains(bad));
    QCOMPARE(worker->_dev_sr.size(), 2);
}

void TestAudioRecorderThread::loopback_rate_candidates_data()
{
    QTest::addColumn<double>("output_rate");
    QTest::addColumn<QList<int>>("supported");
    QTest::addColumn<QList<int>>("open_fails_at");
    QTest::addColumn<int>("opened_at");
    QTest::addColumn<QList<int>>("checked");

    QTest::newRow("output rate first, even below 48000")
        << 44100.0 << QList<int> { 44100, 48000 } << QList<int> {} << 44100 << QList<int> { 44100 };
    QTest::newRow("output rate refused, 48000 next")
        << 96000.0 << QList<int> { 48000, 44100 } << QList<int> {} << 48000
        << QList<int> { 96000, 48000 };
    QTest::newRow("open fails at output rate, 48000 next")
        << 96000.0 << QList<int> { 96000, 48000 } << QList<int> { 96000 } << 48000
        << QList<int> { 96000, 48000 };
    QTest::newRow("44100 last") << 96000.0 << QList<int> { 44100, 22050 } << QList<int> {} << 44100
                                << QList<int> { 96000, 48000, 44100 };
    QTest::newRow("never below 44100") << 96000.0 << QList<int> { 22050, 16000 } << QList<int> {}
                                       << 0 << QList<int> { 96000, 48000, 44100 };
}

void TestAudioRecorderThread::loopback_rate_candidates()
{
    QFETCH(double, output_rate);
    QFETCH(QList<int>, supported);
    QFETCH(QList<int>, open_fails_at);
    QFETCH(int, opened_at);
    QFETCH(QList<int>, checked);

    m_fake->add_device(QStringLiteral("Speakers"), m_wasapi, 0, 2, output_rate);
    const int loop
        = m_fake->add_device(QStringLiteral("Speakers (loopback)"), m_wasapi, 2, 0, 48000.0);
    for (int r : supported)
        m_fake->device(loop).supported.insert({ 2, r });
    for (int r : open_fails_at)
        m_fake->device(loop).fail_open_rates.insert(r);
    const int mic = add_mic(QStringLiteral("Mic"));

    auto worker = make_worker({ loop, mic }, 16000, 2);
    worker->start();
    worker->stop();
    QVERIFY(worker->wait(5000));

    QList<int> rates;
    for (const auto& q : m_fake->format_queries()) {
        if (q.dev_idx == loop) {
            QCOMPARE(q.channels, 2);
            rates.append(static_cast<int>(q.rate));
        }
    }
    QCOMPARE(rates, checked);
    QCOMPARE(worker->_dev_sr.value(loop, 0), opened_at);
    if (opened_at != 0)
        QCOMPARE(m_fake->stream_for_device(loop)->rate, double(opened_at));
    // The file has the rate chosen, whatever rate the devices opened at.
    QCOMPARE(worker->get_actual_sample_rate(), 16000);
}

// A regular file where a folder should be fails even for root.
void TestAudioRecorderThread::unwritable_temp_folder()
{
    QFile blocker(m_tmp->filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_temp_guard.emplace(m_tmp->filePath(QStringLiteral("not-a-folder/spool")));

    const int a = add_mic(QStringLiteral("Mic A"));
    const int b = add_mic(QStringLiteral("Mic B"));
    auto worker = make_worker({ a, b }, 44100);
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    // Ends by itself, without stop().
    QTRY_VERIFY(worker->isFinished());

    QCOMPARE(errors.count(), 1);
    const QString text = errors.at(0).at(0).toString();
    QVERIFY2(text.startsWith(ERROR_PREFIX) && text.size() > ERROR_PREFIX.size(), qPrintable(text));
    QVERIFY(m_fake->streams().empty());
    QVERIFY(worker->_dev_paths.empty());
    QVERIFY(worker->_dev_files.empty());
    QCOMPARE(worker->get_actual_sample_rate(), 44100);
}

void TestAudioRecorderThread::no_device_opens()
{
    const int a = add_mic(QStringLiteral("Mic A"));
    const int b = m_fake->add_device(QStringLiteral("Speakers"), m_mme, 0, 2, 48000.0);
    m_fake->device(a).fail_open = true;
    auto worker = make_worker({ a, b }, 22050);
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    QTRY_VERIFY(worker->isFinished());

    QCOMPARE(errors.count(), 1);
    // Each device is named, with the audio library's own words for why it did not open.
    QCOMPARE(errors.at(0).at(0).toString(),
        NO_DEVICE + QStringLiteral("\nMic A: Unanticipated host error\nSpeakers: 不是输入设备"));
    QCOMPARE(worker->get_actual_sample_rate(), 22050);
    QVERIFY(!worker->_actual_stream_rate.has_value());
    QCOMPARE(int(worker->_dev_paths.size()), 2);
    for (const auto& entry : worker->_dev_paths) {
        QVERIFY(QFileInfo::exists(entry.second));
        QCOMPARE(QFileInfo(entry.second).size(), 0);
    }
}

// The file has the rate chosen, whichever device opened first and at whatever rate.
void TestAudioRecorderThread::the_chosen_rate_decides_the_file_data()
{
    QTest::addColumn<bool>("loopback_first");
    QTest::newRow("loopback ticked first") << true;
    QTest::newRow("mic ticked first") << false;
}

void TestAudioRecorderThread::the_chosen_rate_decides_the_file()
{
    QFETCH(bool, loopback_first);

    m_fake->add_device(QStringLiteral("Speakers"), m_wasapi, 0, 2, 48000.0);
    const int loop = add_loopback();
    const int mic = m_fake->add_device(QStringLiteral("Mic"), m_mme, 2, 0, 44100.0);
    m_fake->device(mic).supported = { { 1, 44100 } };

    auto worker
        = make_worker(loopback_first ? QList<int> { loop, mic } : QList<int> { mic, loop }, 44100);
    worker->start();
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(worker->_dev_sr.value(loop), 48000);
    QCOMPARE(worker->_dev_sr.value(mic), 44100);
    QCOMPARE(worker->get_actual_sample_rate(), 44100);
}

// The running flag is up before the thread body begins, so this stop is not lost; the openings
// still finish and everything is closed again.
void TestAudioRecorderThread::stop_right_after_start()
{
    const int a = add_mic(QStringLiteral("Mic A"));
    const int b = add_loopback();
    auto worker = make_worker({ a, b });
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(errors.count(), 0);
    QCOMPARE(int(m_fake->streams().size()), 2);
    for (auto* s : m_fake->streams())
        QVERIFY(s->started && s->stopped && s->closed);
    QVERIFY(worker->streams.empty());
    QVERIFY(worker->_dev_files.empty());
    QCOMPARE(int(worker->_dev_paths.size()), 2);
}

void TestAudioRecorderThread::destroying_a_running_worker()
{
    const int a = add_mic(QStringLiteral("Mic A"), 1);
    auto worker = make_worker({ a });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    m_fake->deliver_constant(m_fake->stream_for_device(a), 0.01f, 1);
    const QString path = spool_path_of(*worker, a);
    worker.reset();

    QCOMPARE(m_fake->open_stream_count(), 0);
    QCOMPARE(read_samples(path).size(), BLOCK);
}

void TestAudioRecorderThread::spool_files_named_and_created_before_streams_open()
{
    const FixedClock clock;
    const ScopedClock clock_guard(&clock);
    const int a = add_mic(QStringLiteral("Mic A"));
    const int b = add_loopback();
    const int c = add_mic(QStringLiteral("Mic C"));
    auto worker = make_worker({ c, a, b });

    QList<bool> all_files_at_open;
    AudioRecorderThread* w = worker.get();
    // Runs on the worker thread, which alone touches the maps while it opens streams.
    m_fake->set_open_hook([&all_files_at_open, w](int) {
        bool ok = w->_dev_paths.size() == 3 && w->_dev_files.size() == 3;
        for (const auto& entry : w->_dev_paths)
            ok = ok && QFileInfo::exists(entry.second);
        all_files_at_open.append(ok);
    });
    worker->start();
    worker->stop();
    QVERIFY(worker->wait(5000));
    m_fake->set_open_hook({});

    QCOMPARE(all_files_at_open, (QList<bool> { true, true, true }));
    QList<QPair<int, QString>> names;
    for (const auto& entry : worker->_dev_paths)
        names.append({ entry.first, entry.second });
    // In the program's own folder, which nobody else may enter, under names with a random part.
    const QDir tmp(spool_folder_in(m_tmp->path()));
#ifdef Q_OS_WIN
    QCOMPARE(tmp.absolutePath(), QDir(m_tmp->path()).filePath(QStringLiteral("vantorel")));
#else
    QCOMPARE(tmp.absolutePath(),
        QDir(m_tmp->path()).filePath(QStringLiteral("vantorel-%1").arg(::geteuid())));
    QCOMPARE(QFileInfo(tmp.absolutePath()).permissions() & 0x0077, QFileDevice::Permissions());
#endif
    QCOMPARE(names.size(), 3);
    const QList<int> order { c, a, b };
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(names[i].first, order[i]);
        QCOMPARE(QFileInfo(names[i].second).absolutePath(), tmp.absolutePath());
        QVERIFY2(
            QRegularExpression(
                QStringLiteral("^rec_dev_%1_%2_[A-Za-z0-9]{8}\\.pcm$").arg(order[i]).arg(FIXED_MS))
                .match(QFileInfo(names[i].second).fileName())
                .hasMatch(),
            qPrintable(names[i].second));
    }
}

// Whatever lies at the names a recording would take first (in its own folder, or planted by
// anyone who could reach it) stays as it is: the spool and timing files are created exclusively,
// a pair whose names are taken goes to another name, and the recording keeps its audio and its
// block times.
void TestAudioRecorderThread::spool_file_is_private_and_follows_no_link_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("at_timing"); // planted at the timing file's name, not the spool's
    QTest::newRow("nothing there") << "" << false;
    QTest::newRow("stale file, readable by all") << "file" << false;
    QTest::newRow("symbolic link") << "link" << false;
    QTest::newRow("hard link to someone's file") << "hard link" << false;
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("timing: hard link to someone's file") << "hard link" << true;
    QTest::newRow("timing: folder") << "folder" << true;
    QTest::newRow("timing: symbolic link") << "link" << true;
}

void TestAudioRecorderThread::spool_file_is_private_and_follows_no_link()
{
#ifndef Q_OS_UNIX
    QSKIP("checks POSIX modes and links");
#else
    QFETCH(QString, planted);
    QFETCH(bool, at_timing);

    const FixedClock clock;
    const ScopedClock clock_guard(&clock);
    const int dev = add_mic(QStringLiteral("Mic"), 1);
    const QDir folder(spool_folder_in(m_tmp->path()));
    const QString first
        = folder.filePath(QStringLiteral("rec_dev_%1_%2_planted1.pcm").arg(dev).arg(FIXED_MS));
    const QString at = at_timing ? timing_path_for(first) : first;
    const QString target = m_tmp->filePath(QStringLiteral("precious.txt"));
    const QByteArray precious("do not overwrite");
    for (const QString& path : { target, at }) {
        if (path == at && planted != QLatin1String("file"))
            continue;
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(precious);
        f.close();
        QVERIFY(f.setPermissions(
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    if (planted == QLatin1String("link"))
        QVERIFY(QFile::link(target, at));
    else if (planted == QLatin1String("hard link"))
        QVERIFY(
            ::link(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0);
    else if (planted == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(at));

    CaptureTuning tuning;
    int names = 0;
    tuning.spool_name_part = [&names] {
        return names++ == 0 ? QStringLiteral("planted1")
                            : QStringLiteral("fresh%1").arg(names, 3, 10, QLatin1Char('0'));
    };
    auto worker = make_worker({ dev }, 48000, 1, {}, tuning);
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    QSignalSpy untimed(worker.get(), &AudioRecorderThread::timing_unavailable);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    m_fake->deliver_constant(m_fake->stream_for_device(dev), 0.01f, 1);
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(untimed.count(), 0);

    const Recording recording = worker->finished_recording();
    QCOMPARE(int(recording.tracks.size()), 1);
    const QString spool = recording.tracks[0].spool_path;
    QCOMPARE(spool == first, planted.isEmpty());
    // Its audio, and its block times beside it.
    struct stat st { };
    QCOMPARE(::lstat(QFile::encodeName(spool).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(st.st_nlink, nlink_t(1));
    QCOMPARE(st.st_size, off_t(BLOCK * 2));
    QCOMPARE(recording.tracks[0].timing_path, timing_path_for(spool));
    QVERIFY(QFileInfo(recording.tracks[0].timing_path).size() > qint64(TIMING_HEADER_BYTES));
    // What was planted is as it was.
    QFile t(target);
    QVERIFY(t.open(QIODevice::ReadOnly));
    QCOMPARE(t.readAll(), precious);
    if (planted == QLatin1String("link"))
        QVERIFY(QFileInfo(at).isSymLink());
    else if (planted == QLatin1String("folder"))
        QVERIFY(QFileInfo(at).isDir());
    else if (!planted.isEmpty())
        QCOMPARE(QFileInfo(at).size(), qint64(precious.size()));
#endif
}

// Every name the timing file could take is refused: the device records without block times,
// its audio kept, and the worker says so for the window.
void TestAudioRecorderThread::refused_timing_file_records_untimed()
{
#ifndef Q_OS_UNIX
    QSKIP("plants a folder at a name");
#else
    const FixedClock clock;
    const ScopedClock clock_guard(&clock);
    const int dev = add_mic(QStringLiteral("Mic"), 1);
    const QDir folder(spool_folder_in(m_tmp->path()));
    const QString spool_at
        = folder.filePath(QStringLiteral("rec_dev_%1_%2_always01.pcm").arg(dev).arg(FIXED_MS));
    QVERIFY(QDir().mkpath(timing_path_for(spool_at)));
    CaptureTuning tuning;
    tuning.spool_name_part = [] { return QStringLiteral("always01"); };
    auto worker = make_worker({ dev }, 48000, 1, {}, tuning);
    QSignalSpy untimed(worker.get(), &AudioRecorderThread::timing_unavailable);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("无法创建临时文件")));
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    m_fake->deliver_constant(m_fake->stream_for_device(dev), 0.01f, 1);
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(untimed.count(), 1);
    QCOMPARE(untimed.at(0).at(0).toString(), QStringLiteral("Mic"));
    const Recording recording = worker->finished_recording();
    QCOMPARE(recording.tracks[0].spool_path, spool_at);
    QVERIFY(recording.tracks[0].timing_path.isEmpty());
    QCOMPARE(QFileInfo(spool_at).size(), qint64(BLOCK * 2));
    QVERIFY(QFileInfo(timing_path_for(spool_at)).isDir());
#endif
}

// The disk holds the audio long before the stop, so a crash loses at most one step of it, and
// blocks queued across several steps land in order.
void TestAudioRecorderThread::spool_written_while_recording()
{
    const int dev = add_mic(QStringLiteral("Mic"), 1);
    auto worker = make_worker({ dev });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);

    std::vector<float> all;
    for (int round = 1; round <= 3; ++round) {
        std::vector<float> block(BLOCK);
        for (int k = 0; k < BLOCK; ++k)
            block[size_t(k)] = 0.02f * std::sin(0.01f * float(round * BLOCK + k));
        m_fake->deliver(stream, block);
        m_fake->deliver(stream, block);
        all.insert(all.end(), block.begin(), block.end());
        all.insert(all.end(), block.begin(), block.end());
        QTRY_COMPARE(QFileInfo(spool_path_of(*worker, dev)).size(), qint64(round * 2 * BLOCK * 2));
    }
    QVERIFY(worker->isRunning());
    QCOMPARE(spool_of(*worker, dev), expected_samples(all, 1.0));
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(spool_of(*worker, dev), expected_samples(all, 1.0));
    QVERIFY(worker->capture_report().dropped.empty());
}

// A disk that stalls for 15 s: everything the callbacks queued meanwhile waits in the ring and
// reaches the file once the worker drains again.
void TestAudioRecorderThread::stall_shorter_than_the_ring_loses_nothing()
{
    // Standing still, so that however long this thread is held up, the quiet microphone before
    // the burst never looks silent for long enough to be lost.
    const FakeClock clock;
    const ScopedClock clock_guard(&clock);
    const int mic = m_fake->add_device(QStringLiteral("Mic"), m_mme, 1, 0, 8000.0);
    m_fake->device(mic).supported = { { 1, 8000 } };
    auto worker = make_worker({ mic }, 8000);
    QSignalSpy dropped_spy(worker.get(), &AudioRecorderThread::audio_dropped);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);

    // The worker stands still in its step, as behind a stalled disk, while 15 s arrive.
    m_fake->hold_activity_checks();
    QTRY_COMPARE_WITH_TIMEOUT(m_fake->activity_checks_waiting(), 1, 10000);
    const int burst = 15 * 8000 / BLOCK;
    m_fake->deliver_constant(m_fake->stream_for_device(mic), 0.01f, burst);
    m_fake->release_activity_checks();
    worker->stop();
    QVERIFY(worker->wait(5000));

    QVERIFY(worker->capture_report().dropped.empty());
    QCOMPARE(dropped_spy.count(), 0);
    QCOMPARE(spool_of(*worker, mic).size(), burst * BLOCK);
    QVERIFY(worker->capture_report().lost_devices.isEmpty());
}

// A cleaner of the temporary folder deletes the spool files and the manifest while the recording
// runs. The worker notices, makes them again from what the open files still hold, says so once,
// and the recording keeps every sample, before and after.
void TestAudioRecorderThread::deleted_spool_files_are_made_again()
{
#ifdef Q_OS_WIN
    QSKIP("Windows refuses to delete a spool file that the recording holds open");
#endif
    const int a = add_mic(QStringLiteral("Mic A"), 1);
    const int b = add_mic(QStringLiteral("Mic B"), 1);
    auto worker = make_worker({ a, b });
    QSignalSpy removed_spy(worker.get(), &AudioRecorderThread::spool_files_removed);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    QTRY_VERIFY(!worker->manifest_path().isEmpty());
    const QString manifest = worker->manifest_path();
    m_fake->deliver_constant(m_fake->stream_for_device(a), 0.01f, 3);
    m_fake->deliver_constant(m_fake->stream_for_device(b), 0.02f, 3);
    const QString old_a = spool_path_of(*worker, a);
    const QString old_b = spool_path_of(*worker, b);
    QTRY_COMPARE(QFileInfo(old_a).size(), qint64(3 * BLOCK * 2));
    QTRY_COMPARE(QFileInfo(old_b).size(), qint64(3 * BLOCK * 2));

    QVERIFY(QFile::remove(old_a));
    QVERIFY(QFile::remove(old_b));
    QVERIFY(QFile::remove(manifest));
    QTRY_COMPARE_WITH_TIMEOUT(removed_spy.count(), 1, 10000);
    m_fake->deliver_constant(m_fake->stream_for_device(a), 0.01f, 2);
    m_fake->deliver_constant(m_fake->stream_for_device(b), 0.02f, 2);
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(removed_spy.count(), 1);
    QVERIFY(!worker->capture_report().cut_short);
    const Recording rec = worker->finished_recording();
    QCOMPARE(int(rec.tracks.size()), 2);
    for (const RecordedTrack& t : rec.tracks) {
        QVERIFY(t.spool_path != old_a && t.spool_path != old_b);
        QCOMPARE(QFileInfo(t.spool_path).size(), qint64(5 * BLOCK * 2));
    }
    // Sample for sample what five blocks in a row give, across the deletion.
    QCOMPARE(spool_of(*worker, a), expected_samples(std::vector<float>(5 * BLOCK, 0.01f), 1.0));
    QCOMPARE(spool_of(*worker, b), expected_samples(std::vector<float>(5 * BLOCK, 0.02f), 1.0));
    // The manifest is back and names the new files, so a crash now still finds the recording.
    QString error;
    const auto back = read_recovery_manifest(manifest, &error);
    QVERIFY2(back, qPrintable(error));
    QCOMPARE(back->tracks[0].spool_path, rec.tracks[0].spool_path);
    QCOMPARE(back->tracks[1].spool_path, rec.tracks[1].spool_path);
}

// A burst far longer than the ring (20 s) overflows it before the worker's next step, as a disk
// that stalls for that long would. Whatever was not dropped is in the file, block for block;
// the loss is told while recording and counted in seconds.
void TestAudioRecorderThread::dropped_blocks_reported_per_device()
{
    // Standing still, so that however long this thread is held up, a microphone that has not
    // called back yet never looks silent for long enough to be lost.
    const FakeClock clock;
    const ScopedClock clock_guard(&clock);
    const int slow = m_fake->add_device(QStringLiteral("Slow mic"), m_mme, 1, 0, 8000.0);
    m_fake->device(slow).supported = { { 1, 8000 } };
    const int calm = add_mic(QStringLiteral("Calm mic"), 1);
    auto worker = make_worker({ slow, calm }, 8000);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    QCOMPARE(m_fake->stream_for_device(slow)->rate, 8000.0);

    QSignalSpy dropped_spy(worker.get(), &AudioRecorderThread::audio_dropped);
    // The worker stands still in its step, as behind a stalled disk, while 60 s arrive: more
    // than the ring takes (20 s, rounded up to a power of two).
    m_fake->hold_activity_checks();
    QTRY_COMPARE_WITH_TIMEOUT(m_fake->activity_checks_waiting(), 1, 10000);
    const int burst = 60 * 8000 / BLOCK;
    m_fake->deliver_constant(m_fake->stream_for_device(slow), 0.01f, burst);
    m_fake->deliver_constant(m_fake->stream_for_device(calm), 0.01f, 2);
    m_fake->release_activity_checks();
    QTRY_COMPARE_WITH_TIMEOUT(dropped_spy.count(), 1, 10000);
    QCOMPARE(dropped_spy.first().first().toString(), QStringLiteral("Slow mic"));
    worker->stop();
    QVERIFY(worker->wait(5000));

    const CaptureReport report = worker->capture_report();
    QCOMPARE(int(report.dropped.size()), 1);
    QCOMPARE(report.dropped[0].device, QStringLiteral("Slow mic"));
    const quint64 dropped = report.dropped[0].blocks;
    QVERIFY2(dropped > 0, "the burst must overflow a 20 s ring");
    QCOMPARE(report.dropped[0].seconds, double(dropped * BLOCK) / 8000.0);
    QCOMPARE(quint64(spool_of(*worker, slow).size()) + dropped * BLOCK, quint64(burst * BLOCK));
    QCOMPARE(spool_of(*worker, calm).size(), 2 * BLOCK);
    QVERIFY(!report.cut_short);
    QVERIFY(report.lost_devices.isEmpty());
}

void TestAudioRecorderThread::server_news_ends_a_device_data()
{
    // The server's news, one line each: "on A 9" (A's stream is on source 9; "on A A": on A's
    // own source), "gone A" (A's stream ended), "source A" (A's source removed), "source-name
    // NAME INDEX" (the source of that name removed), "on other 9" (a stream of ours that no
    // device has, a meter's say, moved), "on new A" (a stream the worker never listed).
    QTest::addColumn<QStringList>("news");
    QTest::addColumn<QStringList>("lost");

    const QString a = QStringLiteral("My Mic");
    QTest::newRow("its stream moved") << QStringList { "on A 9" } << QStringList { a };
    QTest::newRow("its source removed") << QStringList { "source A" } << QStringList { a };
    QTest::newRow("its stream ended with its source")
        << QStringList { "gone A", "source A" } << QStringList { a };
    QTest::newRow("its stream made again, then moved")
        << QStringList { "gone A", "on new A", "on new 9" } << QStringList { a };
    QTest::newRow("its stream changed on its source") << QStringList { "on A A" } << QStringList {};
    QTest::newRow("another stream of ours moved") << QStringList { "on other 9" } << QStringList {};
    QTest::newRow("another source removed") << QStringList { "source 42" } << QStringList {};
    QTest::newRow("opened by its source's name")
        << QStringList { "source-name alsa_input.headset 77" }
        << QStringList { QStringLiteral("Headset") };
}

// A device reached through the sound server under a name of its own (an ALSA PCM of the pulse
// plugin) is known by the stream that appeared as it opened and started, so the news that the
// server moved that stream away, or removed its source, ends its track there; the devices the
// news is not about record on.
void TestAudioRecorderThread::server_news_ends_a_device()
{
    QFETCH(QStringList, news);
    QFETCH(QStringList, lost);

    const int mic = add_mic(QStringLiteral("My Mic"), 1);
    m_fake->device(mic).server_source = 5;
    const int headset = m_fake->add_server_source(
        QStringLiteral("Headset"), QStringLiteral("alsa_input.headset"), m_mme, false, 1);
    m_fake->device(headset).supports_all = true;
    m_fake->device(headset).server_source = 6;
    // Its news comes last: once it is lost, every line before has been read.
    const int last = add_mic(QStringLiteral("Sentinel"), 1);
    m_fake->device(last).server_source = 7;
    // Open before the recording, on the microphone's source.
    const std::uint32_t other = m_fake->add_server_stream(5);

    const QList<int> devs { mic, headset, last };
    auto worker = make_worker(devs);
    QSignalSpy lost_spy(worker.get(), &AudioRecorderThread::device_lost);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 3);
    for (int d : devs)
        m_fake->deliver_constant(m_fake->stream_for_device(d), 0.01f, 2);
    // Written before the news, which ends what a device keeps.
    for (int d : devs) {
        const auto* state = static_cast<const AudioRecorderThread::CallbackState*>(
            m_fake->stream_for_device(d)->user_data);
        QTRY_COMPARE(state->ring->size(), std::size_t(0));
    }

    const std::uint32_t mic_stream = *m_fake->stream_for_device(mic)->server_stream;
    auto stream_of = [&](const QString& word) {
        return word == QLatin1String("A")    ? mic_stream
            : word == QLatin1String("other") ? other
                                             : 5000u; // "new"
    };
    auto source_of
        = [](const QString& word) { return word == QLatin1String("A") ? 5u : word.toUInt(); };
    const qint64 now = steady_clock_ns();
    for (const QString& line : qAsConst(news)) {
        const QStringList w = line.split(QLatin1Char(' '));
        if (w[0] == QLatin1String("on"))
            worker->stream_on_source(stream_of(w[1]), source_of(w[2]), now);
        else if (w[0] == QLatin1String("gone"))
            worker->stream_removed(stream_of(w[1]), now);
        else if (w[0] == QLatin1String("source"))
            worker->source_removed(QStringLiteral("vantorel_test_source"), source_of(w[1]), now);
        else if (w[0] == QLatin1String("source-name"))
            worker->source_removed(w[1], w[2].toUInt(), now);
        else
            QFAIL(qPrintable(line));
    }
    worker->stream_on_source(*m_fake->stream_for_device(last)->server_stream, 99, now);
    QTRY_VERIFY(worker->capture_report().lost_devices.contains(QStringLiteral("Sentinel")));
    for (int d : devs)
        m_fake->deliver_constant(m_fake->stream_for_device(d), 0.01f, 3);
    worker->stop();
    QVERIFY(worker->wait(5000));

    QStringList expected = lost;
    expected << QStringLiteral("Sentinel");
    QStringList reported = worker->capture_report().lost_devices;
    std::sort(expected.begin(), expected.end());
    std::sort(reported.begin(), reported.end());
    QCOMPARE(reported, expected);
    QCOMPARE(lost_spy.count(), expected.size());
    // A lost device's track ends at the news; the others hold everything.
    for (int d : devs) {
        const QString name = m_fake->device_info(d)->name;
        QCOMPARE(spool_of(*worker, d).size(), (expected.contains(name) ? 2 : 5) * BLOCK);
    }
}

// The meters' listening streams belong to this process too. One that opens while a recorded
// device's stream opens would look like that device's own; it waits instead until the worker
// has listed what the device's step made, so that its moving ends no recorded device.
void TestAudioRecorderThread::listening_stream_is_not_taken_for_a_recorded_one()
{
    const int recorded = add_mic(QStringLiteral("Desk mic"), 1);
    m_fake->device(recorded).server_source = 5;
    const int listened = add_mic(QStringLiteral("Headset"), 1);
    m_fake->device(listened).server_source = 5;
    const int last = add_mic(QStringLiteral("Sentinel"), 1);
    m_fake->device(last).server_source = 7;

    LevelMonitor monitor;
    QSignalSpy listening(&monitor, &LevelMonitor::opened);
    std::atomic<int> listings { 0 };
    std::atomic<bool> opened_in_the_step { false };
    // On the worker's thread, just before the listing that follows the first device's opening:
    // the monitor is asked to listen, and given the time to open its stream if it could.
    m_fake->set_server_listing_hook([&] {
        if (++listings != 2)
            return;
        QMetaObject::invokeMethod(
            &monitor, [&monitor, listened] { monitor.listen(listened, 100); },
            Qt::QueuedConnection);
        const QDeadlineTimer deadline(500);
        while (!deadline.hasExpired() && !opened_in_the_step) {
            const FakeAudioBackend::Stream* s = m_fake->stream_for_device(listened);
            opened_in_the_step = s && s->started;
            QThread::msleep(5);
        }
    });

    auto worker = make_worker({ recorded, last });
    QSignalSpy lost_spy(worker.get(), &AudioRecorderThread::device_lost);
    QSignalSpy opened(worker.get(), &AudioRecorderThread::streams_opened);
    worker->start();
    QTRY_COMPARE(opened.count(), 1);
    QTRY_COMPARE(listening.count(), 1);
    m_fake->set_server_listing_hook({});
    QVERIFY(!opened_in_the_step);

    const qint64 now = steady_clock_ns();
    worker->stream_on_source(*m_fake->stream_for_device(listened)->server_stream, 9, now);
    worker->stream_on_source(*m_fake->stream_for_device(last)->server_stream, 9, now);
    QTRY_COMPARE(lost_spy.count(), 1);
    QCOMPARE(lost_spy.first().first().toString(), QStringLiteral("Sentinel"));
    // The recorded device's own stream is still known as its own.
    worker->stream_on_source(*m_fake->stream_for_device(recorded)->server_stream, 9, now);
    QTRY_COMPARE(lost_spy.count(), 2);
    QCOMPARE(lost_spy.last().first().toString(), QStringLiteral("Desk mic"));
    worker->stop();
    QVERIFY(worker->wait(5000));
}

// A server that does not answer a listing costs one wait per recording: the worker asks it no
// more, and records as it would without one.
void TestAudioRecorderThread::unanswered_server_is_asked_once()
{
    const QList<int> devs { add_mic(QStringLiteral("Mic A"), 1),
        add_mic(QStringLiteral("Mic B"), 1) };
    for (int d : devs)
        m_fake->device(d).server_source = 5;
    m_fake->server_unanswered = true;
    auto worker = make_worker(devs);
    QSignalSpy opened(worker.get(), &AudioRecorderThread::streams_opened);
    worker->start();
    QTRY_COMPARE(opened.count(), 1);
    QCOMPARE(m_fake->started_stream_count(), 2);
    QVERIFY(worker->add_device(add_mic(QStringLiteral("Mic C"), 1), 100));
    QTRY_COMPARE(m_fake->started_stream_count(), 3);
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(m_fake->server_listings(), 1);
}

// A sound server that dies can leave a stream "active" that never calls back again. An input
// that falls silent like that is lost once silent_loss_ms have passed on the program's clock
// since its last callback, paused or not; a loopback capture, which delivers nothing at all while
// nothing plays, never is.
void TestAudioRecorderThread::input_that_falls_silent_is_lost()
{
    FakeClock clock;
    const ScopedClock clock_guard(&clock);
    CaptureTuning tuning;
    // Far beyond what this test ever waits: only the scripted clock can get there.
    tuning.silent_loss_ms = 600'000;
    const int limit = tuning.silent_loss_ms;
    const int talking = add_mic(QStringLiteral("Desk mic"), 1);
    const int silent = add_mic(QStringLiteral("USB headset"), 1);
    const int loopback = add_loopback(1);
    auto worker = make_worker({ talking, silent, loopback }, 48000, 1, {}, tuning);
    QSignalSpy lost_spy(worker.get(), &AudioRecorderThread::device_lost);
    QSignalSpy all_spy(worker.get(), &AudioRecorderThread::all_devices_lost);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 3);
    for (int d : { talking, silent, loopback })
        m_fake->deliver_constant(m_fake->stream_for_device(d), 0.01f, 1);
    stream_check_done(3);

    // Both inputs call back once while paused, just short of the limit: a paused stream is alive.
    worker->pause();
    clock.advance_steady_ms(limit - 1);
    for (int d : { talking, silent })
        m_fake->deliver_constant(m_fake->stream_for_device(d), 0.01f, 1);
    stream_check_done(3);
    worker->resume();
    QCOMPARE(lost_spy.count(), 0);

    // Just short of the limit since the paused callback, nothing is lost; the loopback capture
    // has been silent for nearly twice as long.
    clock.advance_steady_ms(limit - 1);
    m_fake->deliver_constant(m_fake->stream_for_device(talking), 0.01f, 1);
    stream_check_done(3);
    QCOMPARE(lost_spy.count(), 0);

    // At the limit the silent input is lost; the one that called back in between is not, though
    // its first callback is as old.
    clock.advance_steady_ms(1);
    m_fake->deliver_constant(m_fake->stream_for_device(talking), 0.01f, 1);
    QTRY_COMPARE_WITH_TIMEOUT(lost_spy.count(), 1, 10000);
    QCOMPARE(lost_spy.first().at(0).toString(), QStringLiteral("USB headset"));

    // Many limits on, the loopback capture is still not counted as lost.
    for (int i = 0; i < 5; ++i) {
        clock.advance_steady_ms(limit - 1);
        m_fake->deliver_constant(m_fake->stream_for_device(talking), 0.01f, 1);
        stream_check_done(3);
    }
    QCOMPARE(lost_spy.count(), 1);
    QCOMPARE(all_spy.count(), 0);
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(worker->capture_report().lost_devices, QStringList { QStringLiteral("USB headset") });
}

// The system's default output changing while the computer's sound is recorded is told, once
// per change and naming the captures of the computer's sound only, and the capture goes on from
// the stream it opened; a change made before the recording began is not told.
void TestAudioRecorderThread::a_new_default_output_is_told_and_the_capture_stays()
{
    const int mic = add_mic(QStringLiteral("Desk mic"), 1);
    const int speakers = add_loopback(2);
    m_fake->output_changes = 4;
    auto worker = make_worker({ mic, speakers });
    QSignalSpy changed(worker.get(), &AudioRecorderThread::default_output_changed);
    QSignalSpy lost_spy(worker.get(), &AudioRecorderThread::device_lost);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    FakeAudioBackend::Stream* capture = m_fake->stream_for_device(speakers);
    stream_check_done(2);
    QCOMPARE(changed.count(), 0);

    m_fake->output_changes = 5;
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toStringList(),
        QStringList { QStringLiteral("Speakers (loopback)") });
    stream_check_done(2);
    QCOMPARE(changed.count(), 1);
    m_fake->output_changes = 7;
    QTRY_COMPARE(changed.count(), 2);

    // The same stream still records, and nothing was opened again or lost.
    QCOMPARE(m_fake->stream_for_device(speakers), capture);
    QVERIFY(capture->started && !capture->stopped);
    QCOMPARE(m_fake->streams().size(), std::size_t(2));
    QCOMPARE(lost_spy.count(), 0);
    worker->stop();
    QVERIFY(worker->wait(5000));
}

void TestAudioRecorderThread::streams_run_on_after_the_stop_data()
{
    // The last block delivered while the worker waits: when its capture began, in ms from the
    // stop; it ends a block's length (21 ms) later.
    QTest::addColumn<int>("last_block_from_ms");
    QTest::addColumn<QString>("then");
    QTest::newRow("the device delivers up to the stop") << -10 << "ends";
    QTest::newRow("the device falls short: the program's clock ends the wait")
        << -60 << "clock passes the limit";
    QTest::newRow("the device falls short and the clock stands still: real time ends it")
        << -60 << "clock stands still";
}

// Blocks reach the program a little after their capture, so after the stop the streams run on
// until every device has delivered what it captured up to the stop, or until STOP_LINGER_MS have
// passed on the program's clock. What arrives meanwhile is kept. Real time does not end the wait,
// unless the clock stands still for far longer.
void TestAudioRecorderThread::streams_run_on_after_the_stop()
{
    QFETCH(int, last_block_from_ms);
    QFETCH(QString, then);

    FakeClock clock;
    const ScopedClock clock_guard(&clock);
    const int mic = add_mic(QStringLiteral("Desk mic"), 1);
    CaptureTuning tuning;
    // Real time ends the run-on only in the row about it: in the others it could not end before
    // the test's own waits give up.
    const bool real_time_ends_it = then == QLatin1String("clock stands still");
    tuning.stop_linger_real_ms = real_time_ends_it ? 1000 : 600'000;
    auto worker = make_worker({ mic }, 48000, 1, {}, tuning);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    const QString spool = spool_path_of(*worker, mic);
    FakeAudioBackend::Stream* stream = m_fake->stream_for_device(mic);
    const std::int64_t stop_ns = clock.steady_ns() + 1'000'000'000;
    int blocks = 0;
    // A block whose first frame was captured `from_ms` from the stop, arriving now by the host's
    // times; once the worker has drained it.
    const auto deliver_captured_at = [&](int from_ms) {
        AudioBlockTime time;
        time.arrival_ns = clock.steady_ns();
        time.current_time = 100.0;
        time.adc_time = 100.0 - double(time.arrival_ns - stop_ns) / 1e9 + from_ms / 1000.0;
        m_fake->deliver(stream, std::vector<float>(BLOCK, 0.01f), time);
        ++blocks;
        QTRY_COMPARE(QFileInfo(spool).size(), qint64(blocks * BLOCK * 2));
    };
    clock.advance_steady_ms(900);
    deliver_captured_at(-150);

    clock.advance_steady_ms(100);
    QCOMPARE(clock.steady_ns(), stop_ns);
    worker->request_stop();
    // Late blocks, the last just short of the limit: the streams still run and the worker still
    // drains.
    clock.advance_steady_ms(100);
    deliver_captured_at(-120);
    clock.advance_steady_ms(AudioRecorderThread::STOP_LINGER_MS - 100 - 1);
    deliver_captured_at(last_block_from_ms);
    if (then == QLatin1String("ends")) {
        // Nothing more is due: the streams stop though the clock stands still.
        QTRY_VERIFY(worker->isFinished());
    } else if (then == QLatin1String("clock passes the limit")) {
        // Real time well past the limit ends nothing while the program's clock is short of it.
        QElapsedTimer real;
        real.start();
        while (real.elapsed() < 2 * AudioRecorderThread::STOP_LINGER_MS) {
            QVERIFY(worker->isRunning());
            QCOMPARE(m_fake->started_stream_count(), 1);
            deliver_captured_at(last_block_from_ms);
        }
        clock.advance_steady_ms(1);
        QTRY_VERIFY(worker->isFinished());
    } else {
        // A clock that never moves on does not keep the worker from ending.
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), tuning.stop_linger_real_ms + 10000);
    }
    QCOMPARE(m_fake->started_stream_count(), 0);
    QCOMPARE(spool_of(*worker, mic),
        expected_samples(std::vector<float>(std::size_t(blocks) * BLOCK, 0.01f), 1.0));
}

void TestAudioRecorderThread::device_loss_data()
{
    QTest::addColumn<QList<int>>("lost");
    QTest::addColumn<bool>("all_gone");
    QTest::newRow("one of two") << QList<int> { 1 } << false;
    QTest::newRow("both, one after the other") << QList<int> { 0, 1 } << true;
}

// A stream that ends by itself is reported once, by name; the rest record on. When none is
// left the worker says so once, and what came before the loss stays in the files.
void TestAudioRecorderThread::device_loss()
{
    QFETCH(QList<int>, lost);
    QFETCH(bool, all_gone);

    const QList<int> devs { add_mic(QStringLiteral("Desk mic"), 1),
        add_mic(QStringLiteral("USB headset"), 1) };
    const QStringList names { QStringLiteral("Desk mic"), QStringLiteral("USB headset") };
    auto worker = make_worker(devs);
    QSignalSpy lost_spy(worker.get(), &AudioRecorderThread::device_lost);
    QSignalSpy all_spy(worker.get(), &AudioRecorderThread::all_devices_lost);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    for (int d : devs)
        m_fake->deliver_constant(m_fake->stream_for_device(d), 0.01f, 2);

    QStringList expected_lost;
    for (int i : lost) {
        m_fake->fail_stream(m_fake->stream_for_device(devs[i]));
        expected_lost.append(names[i]);
        QTRY_COMPARE(lost_spy.count(), expected_lost.size());
        QCOMPARE(lost_spy.last().at(0).toString(), names[i]);
    }
    // A live device keeps recording after the other is gone.
    for (int i = 0; i < devs.size(); ++i) {
        if (!lost.contains(i))
            m_fake->deliver_constant(m_fake->stream_for_device(devs[i]), 0.01f, 3);
    }
    if (all_gone)
        QTRY_COMPARE(all_spy.count(), 1);
    QVERIFY(worker->isRunning());
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(all_spy.count(), all_gone ? 1 : 0);
    QCOMPARE(lost_spy.count(), expected_lost.size());
    QCOMPARE(worker->capture_report().lost_devices, expected_lost);
    for (int i = 0; i < devs.size(); ++i)
        QCOMPARE(spool_of(*worker, devs[i]).size(), (lost.contains(i) ? 2 : 5) * BLOCK);
    QCOMPARE(m_fake->open_stream_count(), 0);

    // A crash from now on must recover the mix as a stop would make it: the manifest tells
    // which devices were lost.
    QString error;
    const auto manifest = read_recovery_manifest(worker->manifest_path(), &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(int(manifest->tracks.size()), devs.size());
    for (int i = 0; i < devs.size(); ++i) {
        QCOMPARE(manifest->tracks[size_t(i)].dev_idx, devs[i]);
        QCOMPARE(manifest->tracks[size_t(i)].lost, lost.contains(i));
    }
}

// A sound server that never answers a stop: the worker ends in bounded time with what was
// queued, the other stream is closed, and the hung one is neither closed nor freed, so a late
// callback finds its state intact even after the worker is gone.
void TestAudioRecorderThread::stop_that_never_returns_abandons_the_stream()
{
    const int frozen = add_mic(QStringLiteral("Frozen server"), 1);
    const int fine = add_mic(QStringLiteral("Fine mic"), 1);
    m_fake->device(frozen).hang_stop = true;
    auto worker = make_worker({ frozen, fine });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    auto* frozen_stream = m_fake->stream_for_device(frozen);
    auto* fine_stream = m_fake->stream_for_device(fine);
    m_fake->deliver_constant(frozen_stream, 0.01f, 3);
    m_fake->deliver_constant(fine_stream, 0.01f, 3);

    QElapsedTimer clock;
    clock.start();
    worker->stop();
    QVERIFY(worker->wait(AudioRecorderThread::STOP_TIMEOUT_MS + 3000));
    QVERIFY(clock.elapsed() >= AudioRecorderThread::STREAM_STOP_TIMEOUT_MS - 100);
    QCOMPARE(m_fake->stops_in_progress(), 1);

    const CaptureReport report = worker->capture_report();
    QCOMPARE(report.unresponsive_devices, QStringList { QStringLiteral("Frozen server") });
    QVERIFY(fine_stream->closed);
    QVERIFY(!frozen_stream->closed);
    QCOMPARE(spool_of(*worker, frozen).size(), 3 * BLOCK);
    QCOMPARE(spool_of(*worker, fine).size(), 3 * BLOCK);

    worker.reset();
    // The hung stream's callback still runs; its state was kept for it.
    m_fake->deliver_constant(frozen_stream, 0.01f, 2);
    m_fake->release_stops();
    QTRY_COMPARE(m_fake->stops_in_progress(), 0);
    QVERIFY(!frozen_stream->closed);
}

void TestAudioRecorderThread::unusable_temp_folder_refused_data()
{
    QTest::addColumn<QString>("folder"); // relative to the test folder, unless it starts with '='
    QTest::addColumn<QString>("why");
    QTest::newRow("missing") << "gone/deeper"
                             << "不存在";
    QTest::newRow("a file") << "plain-file"
                            << "不是文件夹";
    QTest::newRow("relative path") << "=relative-tmp"
                                   << "不是绝对路径";
    QTest::newRow("empty") << "="
                           << "未设置";
}

// A folder the spool files cannot go into stops the recording before any stream opens, with
// the folder named; nothing is ever written into the working directory instead.
void TestAudioRecorderThread::unusable_temp_folder_refused()
{
    QFETCH(QString, folder);
    QFETCH(QString, why);

    QFile plain(m_tmp->filePath(QStringLiteral("plain-file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString cwd = m_tmp->filePath(QStringLiteral("cwd"));
    QVERIFY(QDir().mkpath(cwd + QStringLiteral("/relative-tmp")));
    const QString old_cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(cwd));
    const QString temp
        = folder.startsWith(QLatin1Char('=')) ? folder.mid(1) : m_tmp->filePath(folder);
    m_temp_guard.emplace(temp.isEmpty() ? QStringLiteral(" ") : temp);

    const int dev = add_mic(QStringLiteral("Mic"));
    auto worker = make_worker({ dev });
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    QDir::setCurrent(old_cwd);

    QCOMPARE(errors.count(), 1);
    const QString text = errors.at(0).at(0).toString();
    QVERIFY2(text.startsWith(ERROR_PREFIX) && text.contains(why), qPrintable(text));
    if (!temp.trimmed().isEmpty())
        QVERIFY2(text.contains(QDir::toNativeSeparators(temp)), qPrintable(text));
    QVERIFY(m_fake->streams().empty());
    QVERIFY(worker->_dev_paths.empty());
    QVERIFY(worker->manifest_path().isEmpty());
    QCOMPARE(QDir(cwd).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name), QStringList());
    QCOMPARE(QDir(cwd + QStringLiteral("/relative-tmp")).entryList(QDir::Files), QStringList());
}

// A real full disk (a tiny tmpfs): the worker reports it once, naming the file; the file keeps
// the pieces written before the failing write, in order. How many of the later blocks the
// worker had flushed before the disk filled depends on when it drained them; that no part of
// the failing write stays is shown without a thread by the test after this one.
void TestAudioRecorderThread::disk_full_cuts_the_recording_at_whole_pieces()
{
#ifndef Q_OS_LINUX
    QSKIP("mounts a tmpfs");
#else
    const QString mnt = m_tmp->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mnt));
    const SmallDisk disk(mnt, "64k");
    if (!disk.ok())
        QSKIP("cannot mount a tmpfs here (needs root)");
    m_temp_guard.emplace(mnt);

    const int dev = add_mic(QStringLiteral("Mic"), 1);
    auto worker = make_worker({ dev });
    QSignalSpy failed(worker.get(), &AudioRecorderThread::capture_failed);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);
    std::vector<float> first;
    for (int k = 0; k < 10 * BLOCK; ++k)
        first.push_back(0.02f * std::sin(0.01f * float(k)));
    m_fake->deliver(stream, first);
    const QString path = spool_path_of(*worker, dev);
    QTRY_COMPARE(QFileInfo(path).size(), qint64(10 * BLOCK * 2));

    // Far more than the disk holds, in one step.
    m_fake->deliver_constant(stream, 0.01f, 60);
    QTRY_COMPARE(failed.count(), 1);
    const QString message = failed.at(0).at(0).toString();
    QVERIFY2(message.contains(QStringLiteral("磁盘空间不足")), qPrintable(message));
    QVERIFY2(message.contains(QDir::toNativeSeparators(path)), qPrintable(message));
    m_fake->deliver_constant(stream, 0.01f, 5);
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(failed.count(), 1);
    const CaptureReport report = worker->capture_report();
    QVERIFY(report.cut_short);
    QVERIFY(report.write_failed);
    QCOMPARE(report.cut_short_reason, message);
    std::vector<float> delivered = first;
    delivered.resize(first.size() + 65 * std::size_t(stream->frames_per_buffer), 0.01f);
    const QVector<int16_t> kept = spool_of(*worker, dev);
    QVERIFY2(kept.size() >= int(first.size()), qPrintable(QString::number(kept.size())));
    QCOMPARE(kept, expected_samples(delivered, 1.0).mid(0, kept.size()));
#endif
}

// A write that the disk takes only part of before it is full is cut back off: the file holds
// what it held before that write, and later appends fail.
void TestAudioRecorderThread::spool_file_undoes_a_write_the_disk_took_part_of()
{
#ifndef Q_OS_LINUX
    QSKIP("mounts a tmpfs");
#else
    const QString mnt = m_tmp->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mnt));
    // Sixteen pages: 20 kB fit, a further 60 kB do not.
    const SmallDisk disk(mnt, "64k");
    if (!disk.ok())
        QSKIP("cannot mount a tmpfs here (needs root)");

    const QString path = QDir(mnt).filePath(QStringLiteral("spool.pcm"));
    QString error;
    const std::unique_ptr<SpoolFile> spool = SpoolFile::create(path, &error);
    QVERIFY2(spool, qPrintable(error));
    const std::vector<int16_t> before(10 * 1024, 1234);
    QVERIFY(spool->append(before.data(), before.size()));
    QVERIFY(spool->flush());
    QCOMPARE(QFileInfo(path).size(), qint64(20 * 1024));

    const std::vector<int16_t> more(30 * 1024, -4321);
    QVERIFY(spool->append(more.data(), more.size()));
    QVERIFY(!spool->flush());
    QCOMPARE(spool->error_number(), ENOSPC);
    QCOMPARE(QFileInfo(path).size(), qint64(20 * 1024));
    QCOMPARE(spool->bytes_written(), std::uint64_t(20 * 1024));
    QVERIFY(!spool->append(before.data(), 1));
#endif
}

// The manifest lies beside the spool files from the start and says how to finish the recording.
void TestAudioRecorderThread::manifest_describes_the_recording()
{
    const FixedClock clock;
    const ScopedClock clock_guard(&clock);
    const int mic = add_mic(QStringLiteral("麦克风 (USB)"), 1);
    const int loop = add_loopback();
    auto worker = make_worker({ mic, loop }, 44100, 2, { { mic, 80 } });
    worker->set_output_format(QStringLiteral("flac"), 256);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 2);
    QTRY_VERIFY(!worker->manifest_path().isEmpty());
    const QString path = worker->manifest_path();
    QCOMPARE(QFileInfo(path).absolutePath(), spool_folder_in(m_tmp->path()));
    QVERIFY(QFileInfo(path).fileName().startsWith(MANIFEST_PREFIX));

    QString error;
    const auto m = read_recovery_manifest(path, &error);
    QVERIFY2(m, qPrintable(error));
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(m->format, QStringLiteral("flac"));
    QCOMPARE(m->bit_rate, 256);
    QCOMPARE(m->channels, 2);
    QCOMPARE(m->pid, qint64(QCoreApplication::applicationPid()));
    QCOMPARE(m->boot_id, current_boot_id());
    QCOMPARE(m->start_time, clock.local_now());
    QCOMPARE(m->sample_rate, worker->get_actual_sample_rate());
    QVERIFY(!m->program_version.isEmpty());
    QCOMPARE(int(m->tracks.size()), 2);
    const int devs[] = { mic, loop };
    for (int i = 0; i < 2; ++i) {
        const RecordedTrack& t = m->tracks[size_t(i)];
        QCOMPARE(t.dev_idx, devs[i]);
        QCOMPARE(t.spool_path, spool_path_of(*worker, devs[i]));
        QCOMPARE(t.rate, worker->_dev_sr.value(devs[i]));
        QCOMPARE(t.name, m_fake->device_info(devs[i])->name);
    }
    QCOMPARE(m->tracks[0].volume, 80);
    QCOMPARE(m->tracks[1].volume, 100);
    QVERIFY(!m->tracks[0].lost && !m->tracks[1].lost);
    // Finishing the recording is the saver's business; the worker leaves the manifest.
    QVERIFY(QFileInfo::exists(path));
}

void TestAudioRecorderThread::joining_a_running_recording_data()
{
    QTest::addColumn<double>("join_at");
    QTest::addColumn<double>("pause_from");
    QTest::addColumn<double>("pause_to");
    QTest::newRow("while recording") << 10.03 << -1.0 << -1.0;
    QTest::newRow("while paused") << 10.03 << 8.0 << 14.2;
}

// A device that joins long after the start is placed on the recording's time line: its track is
// silent up to the moment it joined (in recorded time) and its clicks fall on the very samples
// of the first device's, which records on as before; the recovery manifest names it.
void TestAudioRecorderThread::joining_a_running_recording()
{
    using namespace block_script;
    QFETCH(double, join_at);
    QFETCH(double, pause_from);
    QFETCH(double, pause_to);

    ScriptClock clock;
    const ScopedClock clock_guard(&clock);
    // Devices that carry the computer's sound keep their level, so a click stays a click.
    const int first = m_fake->add_device(QStringLiteral("Stereo Mix A"), m_mme, 1, 0, RATE);
    const int joined = m_fake->add_device(QStringLiteral("Stereo Mix B"), m_mme, 1, 0, RATE);
    m_fake->device(first).supports_all = true;
    m_fake->device(joined).supports_all = true;
    auto worker = make_worker({ first }, RATE, 1);
    QSignalSpy open_failed(worker.get(), &AudioRecorderThread::device_open_failed);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    QTRY_VERIFY(!worker->manifest_path().isEmpty());

    DeviceScript a;
    a.start_s = 0.12;
    DeviceScript b;
    b.start_s = join_at + 0.05;
    const double seconds = 20.0;
    bool is_joined = false;
    bool paused = false;
    bool resumed = false;
    double drained_up_to = 0.0;
    for (Block& block : script_blocks({ a, b }, seconds)) {
        if (block.arrival_s > seconds)
            break;
        if (pause_from >= 0.0 && !paused && block.arrival_s >= pause_from) {
            clock.now_ns = ns_at(pause_from);
            worker->pause();
            paused = true;
        }
        if (pause_to >= 0.0 && !resumed && block.arrival_s >= pause_to) {
            clock.now_ns = ns_at(pause_to);
            worker->resume();
            resumed = true;
        }
        if (!is_joined && block.arrival_s >= join_at) {
            clock.now_ns = ns_at(join_at);
            QVERIFY(worker->add_device(joined, 100));
            QTRY_VERIFY(
                m_fake->stream_for_device(joined) && m_fake->stream_for_device(joined)->started);
            is_joined = true;
        }
        // The joined device hums quietly, so that its silence before the join is the placing's.
        if (block.device == 1) {
            for (std::size_t i = 0; i < block.samples.size(); ++i)
                block.samples[i] += 0.05f * float(std::sin(0.37 * double(i)));
        }
        const QList<int> devices = is_joined ? QList<int> { first, joined } : QList<int> { first };
        // The worker is given the time to drain, as it would have at the real pace.
        if (block.arrival_s >= drained_up_to + 2.0) {
            for (int dev : devices) {
                const auto* state = static_cast<const AudioRecorderThread::CallbackState*>(
                    m_fake->stream_for_device(dev)->user_data);
                QTRY_COMPARE(state->ring->size(), std::size_t(0));
            }
            drained_up_to = block.arrival_s;
        }
        clock.now_ns = ns_at(block.arrival_s);
        AudioBlockTime time;
        time.arrival_ns = ns_at(block.arrival_s);
        time.current_time = 5000.0 + block.arrival_s;
        time.adc_time = 5000.0 + block.capture_s;
        m_fake->deliver(m_fake->stream_for_device(devices[int(block.device)]), block.samples, time);
    }
    QVERIFY(is_joined);
    // While it runs, a crash would recover the joined track too.
    QTRY_VERIFY([&] {
        const auto manifest = read_recovery_manifest(worker->manifest_path(), nullptr);
        return manifest && manifest->tracks.size() == 2 && manifest->tracks[1].dev_idx == joined;
    }());
    // ... and says how far it has run, so that a crash's timing files are read within that.
    QTRY_VERIFY([&] {
        const auto manifest = read_recovery_manifest(worker->manifest_path(), nullptr);
        return manifest
            && manifest->timeline.known_until_ns >= clock.now_ns.load() - MANIFEST_REFRESH_NS / 2;
    }());
    request_stop_at(*worker, clock, seconds);
    worker->stop();
    QVERIFY(worker->wait(10000));
    QCOMPARE(open_failed.count(), 0);

    const Recording recording = worker->finished_recording();
    QCOMPARE(recording.tracks.size(), std::size_t(2));
    QCOMPARE(recording.tracks[0].dev_idx, first);
    QCOMPARE(recording.tracks[1].dev_idx, joined);
    QCOMPARE(recording.tracks[1].name, QStringLiteral("Stereo Mix B"));
    QVERIFY(!recording.tracks[1].timing_path.isEmpty());
    QString error;
    const auto manifest = read_recovery_manifest(worker->manifest_path(), &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(manifest->tracks.size(), std::size_t(2));
    QCOMPARE(manifest->tracks[1].spool_path, recording.tracks[1].spool_path);

    // The joined device neither shortens nor lengthens the recording.
    const double paused_s = pause_from >= 0.0 ? pause_to - pause_from : 0.0;
    const double length_s = double(recording.mix_frames()) / RATE;
    QVERIFY2(std::abs(length_s - (seconds - paused_s)) < 0.0015 * seconds + 0.001,
        qPrintable(QString::number(length_s)));

    const std::vector<MixTrack> tracks = recording.mix_tracks();
    QCOMPARE(tracks.size(), std::size_t(2));
    const std::vector<int16_t> first_out = mixed_alone(tracks[0], RATE);
    const std::vector<int16_t> joined_out = mixed_alone(tracks[1], RATE);
    // Silent up to the moment it joined, and sounding soon after.
    const auto join_frame = std::int64_t(recording.timeline.active_seconds(ns_at(join_at)) * RATE);
    QVERIFY(join_frame > 5 * RATE);
    QVERIFY(std::int64_t(joined_out.size()) > join_frame + RATE);
    const auto sounding
        = std::find_if(joined_out.begin(), joined_out.end(), [](int16_t v) { return v != 0; });
    QVERIFY(sounding != joined_out.end());
    const std::int64_t first_sound = sounding - joined_out.begin();
    QVERIFY2(first_sound >= join_frame && first_sound < join_frame + RATE / 2,
        qPrintable(QStringLiteral("%1 against %2").arg(first_sound).arg(join_frame)));

    // The first device records on as before: its clicks keep their spacing all through, and it
    // heard nearly every one.
    const std::vector<std::int64_t> first_clicks = click_frames(first_out);
    const double heard = (seconds - paused_s) / CLICK_EVERY_S;
    QVERIFY2(first_clicks.size() >= 0.9 * heard, qPrintable(QString::number(first_clicks.size())));
    const double interval = RATE * CLICK_EVERY_S;
    for (std::size_t i = 1; i < first_clicks.size(); ++i) {
        const auto gap = double(first_clicks[i] - first_clicks[i - 1]);
        const auto off_by
            = [&](double g) { return std::abs(g - std::round(g / interval) * interval); };
        QVERIFY2(off_by(gap) <= 2.0 + 0.0015 * gap
                || (paused_s > 0.0 && off_by(gap + paused_s * RATE) <= 2.0 + 0.0015 * gap),
            qPrintable(QStringLiteral("%1 to %2").arg(first_clicks[i - 1]).arg(first_clicks[i])));
    }
    // Every click of the joined device lies on the first device's.
    const std::vector<std::int64_t> joined_clicks = click_frames(joined_out);
    const double joined_heard = (seconds - std::max(b.start_s, pause_to)) / CLICK_EVERY_S;
    QVERIFY2(joined_clicks.size() >= 0.8 * joined_heard,
        qPrintable(QString::number(joined_clicks.size())));
    for (std::int64_t at : joined_clicks) {
        const bool on_one = std::any_of(first_clicks.begin(), first_clicks.end(),
            [at](std::int64_t f) { return std::abs(f - at) <= 1; });
        QVERIFY2(on_one, qPrintable(QStringLiteral("click at %1").arg(at)));
    }
}

// The window reaches a joined device's meter and volume as soon as add_device returns; a volume
// set before its stream opened is the one it records at.
void TestAudioRecorderThread::joined_device_has_its_meter_and_volume_at_once()
{
    const int mic = add_mic(QStringLiteral("Desk mic"), 1);
    const int joined = add_mic(QStringLiteral("USB headset"), 1);
    auto worker = make_worker({ mic });
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    QTRY_VERIFY(!worker->manifest_path().isEmpty());
    QVERIFY(!worker->level_meter(joined));

    QVERIFY(worker->add_device(joined, 50));
    LevelMeter* meter = worker->level_meter(joined);
    QVERIFY(meter);
    QCOMPARE(worker->volume(joined), 50);
    worker->set_volume(joined, 30);
    QCOMPARE(worker->volume(joined), 30);
    QCOMPARE(worker->recorded_devices(), (QList<int> { mic, joined }));

    QTRY_VERIFY(m_fake->stream_for_device(joined) && m_fake->stream_for_device(joined)->started);
    QCOMPARE(worker->level_meter(joined), meter);
    std::vector<float> mono(BLOCK);
    for (int i = 0; i < BLOCK; ++i)
        mono[size_t(i)] = 0.01f * std::sin(0.05f * float(i));
    m_fake->deliver(m_fake->stream_for_device(joined), mono);
    const QVector<int16_t> expected = expected_samples(mono, 0.3);
    int loudest = 0;
    for (int16_t v : expected)
        loudest = std::max(loudest, std::abs(int(v)));
    QCOMPARE(meter->take().peak, float(loudest) / 32767.0f);
    // The recording's own devices are untouched by the join.
    m_fake->deliver_constant(m_fake->stream_for_device(mic), 0.01f, 2);
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(spool_of(*worker, joined), expected);
    QCOMPARE(spool_of(*worker, mic).size(), 2 * BLOCK);
    const Recording recording = worker->finished_recording();
    QCOMPARE(recording.tracks.size(), std::size_t(2));
    // The volume it joined at, as a track keeps the volume its device started with.
    QCOMPARE(recording.tracks[1].volume, 50);
    QCOMPARE(m_fake->open_stream_count(), 0);
}

// A device that cannot be opened when it joins is told, and listed, like one that failed at the
// start; the recording goes on without it.
void TestAudioRecorderThread::join_that_fails_to_open_is_reported()
{
    const int mic = add_mic(QStringLiteral("Desk mic"), 1);
    const int broken = add_mic(QStringLiteral("Broken mic"), 1);
    m_fake->device(broken).fail_open = true;
    auto worker = make_worker({ mic });
    QSignalSpy failed(worker.get(), &AudioRecorderThread::device_open_failed);
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    QTRY_VERIFY(!worker->manifest_path().isEmpty());
    m_fake->deliver_constant(m_fake->stream_for_device(mic), 0.01f, 2);

    QVERIFY(worker->add_device(broken, 100));
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Broken mic"));
    QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("Unanticipated host error"));
    m_fake->deliver_constant(m_fake->stream_for_device(mic), 0.01f, 3);
    QVERIFY(worker->isRunning());
    worker->stop();
    QVERIFY(worker->wait(5000));

    QCOMPARE(errors.count(), 0);
    QCOMPARE(
        worker->capture_report().unopened_devices, QStringList { QStringLiteral("Broken mic") });
    QCOMPARE(spool_of(*worker, mic).size(), 5 * BLOCK);
    const Recording recording = worker->finished_recording();
    QCOMPARE(recording.tracks.size(), std::size_t(2));
    QCOMPARE(recording.tracks[1].dev_idx, broken);
    QVERIFY(recording.tracks[1].name.isEmpty());
    QCOMPARE(spool_of(*worker, broken).size(), 0);
    QString error;
    const auto manifest = read_recovery_manifest(worker->manifest_path(), &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(manifest->tracks.size(), std::size_t(2));
    QCOMPARE(m_fake->open_stream_count(), 0);
}

void TestAudioRecorderThread::add_device_refused_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("before the start") << "before";
    QTest::newRow("a device it records") << "recorded";
    QTest::newRow("a device that joined") << "joined";
    QTest::newRow("after the stop") << "stopped";
    QTest::newRow("after a start that failed") << "failed";
}

// add_device refuses, and does nothing, when the device is recorded already or no recording
// runs.
void TestAudioRecorderThread::add_device_refused()
{
    QFETCH(QString, when);
    const int mic = add_mic(QStringLiteral("Desk mic"), 1);
    const int other = add_mic(QStringLiteral("USB headset"), 1);
    if (when == QLatin1String("failed"))
        m_fake->device(mic).fail_open = true;
    auto worker = make_worker({ mic });
    QSignalSpy failed(worker.get(), &AudioRecorderThread::device_open_failed);

    int refused = other;
    QList<int> recorded { mic };
    if (when == QLatin1String("recorded")) {
        refused = mic;
    } else if (when == QLatin1String("joined")) {
        recorded << other;
    }
    if (when != QLatin1String("before")) {
        worker->start();
        if (when == QLatin1String("failed")) {
            QTRY_VERIFY(worker->isFinished());
        } else {
            QTRY_COMPARE(m_fake->started_stream_count(), 1);
            if (when == QLatin1String("joined")) {
                QVERIFY(worker->add_device(other, 100));
                QTRY_VERIFY(m_fake->stream_for_device(other));
            }
            if (when == QLatin1String("stopped"))
                worker->request_stop();
        }
    }
    const std::size_t streams_before = m_fake->streams().size();
    QVERIFY(!worker->add_device(refused, 40));
    QCOMPARE(worker->recorded_devices(), recorded);
    QCOMPARE(worker->volume(refused), 100);
    QCOMPARE(bool(worker->level_meter(other)), recorded.contains(other));
    worker->stop();
    QVERIFY(worker->wait(5000));
    QCOMPARE(m_fake->streams().size(), streams_before);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(int(worker->finished_recording().tracks.size()),
        when == QLatin1String("before") ? 0 : recorded.size());
}

QTEST_GUILESS_MAIN(TestAudioRecorderThread)
#include "tst_audio_recorder_thread.moc"
