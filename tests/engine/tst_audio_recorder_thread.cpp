#include "app/clock.h"
#include "app/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "tests/support/fake_audio_backend.h"

#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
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
QVector<int16_t> expected_samples(const std::vector<float>& mono, double vol)
{
    QVector<int16_t> out;
    double prev_in = 0.0;
    double prev_out = 0.0;
    for (float xf : mono) {
        const double x = xf;
        const double y = 0.995 * ((prev_out + x) - prev_in);
        prev_in = x;
        prev_out = y;
        const double v = std::clamp(y * vol * 10.0, -1.0, 1.0);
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

} // namespace

class TestAudioRecorderThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sample_conversion_data();
    void sample_conversion();
    void constant_input_decays_and_odd_blocks_are_split();
    void filter_state_carries_across_blocks_and_pause();
    void blocks_dropped_when_not_running();
    void full_ring_drops_and_counts_blocks();
    void stereo_is_averaged();
    void channel_count_opened_data();
    void channel_count_opened();
    void device_without_stream_among_others_data();
    void device_without_stream_among_others();
    void loopback_rate_candidates_data();
    void loopback_rate_candidates();
    void unwritable_temp_folder();
    void no_device_opens();
    void first_opened_stream_decides_rate_data();
    void first_opened_stream_decides_rate();
    void stop_right_after_start();
    void destroying_a_running_worker();
    void spool_files_named_and_created_before_streams_open();
    void spool_file_is_private_and_follows_no_link_data();
    void spool_file_is_private_and_follows_no_link();

private:
    int add_mic(const QString& name, int in = 2);
    int add_loopback(int in = 2);
    std::unique_ptr<AudioRecorderThread> make_worker(
        QList<int> devices, int sample_rate = 48000, int channels = 1, QMap<int, int> vols = {});
    // The samples in the spool file of a device of a worker whose thread body has ended.
    QVector<int16_t> spool_of(const AudioRecorderThread& worker, int dev);
    QString spool_path_of(const AudioRecorderThread& worker, int dev);

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<FakeAudioBackend> m_fake;
    int m_wasapi = -1;
    int m_mme = -1;
};

void TestAudioRecorderThread::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    set_temp_dir_override(m_tmp->path());
    m_fake = std::make_unique<FakeAudioBackend>();
    set_audio_backend(m_fake.get());
    m_wasapi = m_fake->add_host_api(QStringLiteral("Windows WASAPI"));
    m_mme = m_fake->add_host_api(QStringLiteral("MME"));
}

void TestAudioRecorderThread::cleanup()
{
    set_audio_backend(nullptr);
    set_app_clock(nullptr);
    set_temp_dir_override(QString());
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
    QList<int> devices, int sample_rate, int channels, QMap<int, int> vols)
{
    return std::make_unique<AudioRecorderThread>(devices, sample_rate, channels, vols);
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

void TestAudioRecorderThread::sample_conversion_data()
{
    QTest::addColumn<double>("filtered");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("expected");

    QTest::newRow("0.05 at 100") << 0.05 << 100 << 16383;
    QTest::newRow("-0.05 at 100") << -0.05 << 100 << -16383;
    QTest::newRow("0.05 at 50") << 0.05 << 50 << 8191;
    QTest::newRow("0.1 at 100") << 0.1 << 100 << 32767;
    QTest::newRow("-0.1 at 100") << -0.1 << 100 << -32767;
    QTest::newRow("-0.6 clips to -32767, never -32768") << -0.6 << 100 << -32767;
    QTest::newRow("0.05 at 0") << 0.05 << 0 << 0;
}

void TestAudioRecorderThread::sample_conversion()
{
    QFETCH(double, filtered);
    QFETCH(int, volume);
    QFETCH(int, expected);

    const int dev = add_mic(QStringLiteral("Mic"), 1);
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
    QCOMPARE(samples, expected_samples(block, volume / 100.0));
    if (volume == 0)
        QVERIFY(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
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

void TestAudioRecorderThread::stereo_is_averaged()
{
    const int dev = add_mic(QStringLiteral("Line In"), 2);
    auto worker = make_worker({ dev }, 48000, 2);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    auto* stream = m_fake->stream_for_device(dev);
    QCOMPARE(stream->channels, 2);

    // Long enough to pass through the spool buffer more than once.
    const int blocks = 2 * int(SpoolFile::BUFFER_BYTES) / (2 * BLOCK) + 3;
    std::vector<float> mono;
    for (int blk = 0; blk < blocks; ++blk) {
        std::vector<float> frames;
        for (int i = 0; i < BLOCK; ++i) {
            const int n = blk * BLOCK + i;
            const float left = 0.04f * std::sin(0.013f * n);
            const float right = (n % 7 == 0) ? -0.05f : 0.01f;
            frames.push_back(left);
            frames.push_back(right);
            mono.push_back((left + right) / 2.0f);
        }
        m_fake->deliver(stream, frames);
    }
    worker->stop();
    QVERIFY(worker->wait(5000));

    const QVector<int16_t> samples = spool_of(*worker, dev);
    QCOMPARE(samples.size(), blocks * BLOCK);
    QCOMPARE(samples, expected_samples(mono, 1.0));
}

void TestAudioRecorderThread::channel_count_opened_data()
{
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<int>("device_inputs");
    QTest::addColumn<int>("opened");

    QTest::newRow("mono chosen, stereo mic") << false << 1 << 2 << 1;
    QTest::newRow("stereo chosen, mono mic") << false << 2 << 1 << 1;
    QTest::newRow("stereo chosen, 8-channel mic") << false << 2 << 8 << 2;
    QTest::newRow("mono chosen, stereo loopback") << true << 1 << 2 << 1;
    QTest::newRow("stereo chosen, stereo loopback") << true << 2 << 2 << 2;
}

void TestAudioRecorderThread::channel_count_opened()
{
    QFETCH(bool, loopback);
    QFETCH(int, chosen);
    QFETCH(int, device_inputs);
    QFETCH(int, opened);

    const int dev
        = loopback ? add_loopback(device_inputs) : add_mic(QStringLiteral("Mic"), device_inputs);
    auto worker = make_worker({ dev }, 48000, chosen);
    worker->start();
    QTRY_COMPARE(m_fake->started_stream_count(), 1);
    QCOMPARE(m_fake->stream_for_device(dev)->channels, opened);
    m_fake->deliver_constant(m_fake->stream_for_device(dev), 0.01f, 1);
    worker->stop();
    QVERIFY(worker->wait(5000));
    // One sample per frame, whatever the channel count.
    QCOMPARE(spool_of(*worker, dev).size(), BLOCK);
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

    const int mic = add_mic(QStringLiteral("Mic"));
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
    const int later = add_mic(QStringLiteral("Second mic"));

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
    if (opened_at != 0) {
        QCOMPARE(m_fake->stream_for_device(loop)->rate, double(opened_at));
        QCOMPARE(worker->get_actual_sample_rate(), opened_at);
    } else {
        QCOMPARE(worker->get_actual_sample_rate(), 16000); // the mic, at the negotiated rate
    }
}

// A regular file where a folder should be fails even for root.
void TestAudioRecorderThread::unwritable_temp_folder()
{
    QFile blocker(m_tmp->filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    set_temp_dir_override(m_tmp->filePath(QStringLiteral("not-a-folder/spool")));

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
    QCOMPARE(errors.at(0).at(0).toString(), NO_DEVICE);
    QCOMPARE(worker->get_actual_sample_rate(), 22050);
    QVERIFY(!worker->_actual_stream_rate.has_value());
    QCOMPARE(int(worker->_dev_paths.size()), 2);
    for (const auto& entry : worker->_dev_paths) {
        QVERIFY(QFileInfo::exists(entry.second));
        QCOMPARE(QFileInfo(entry.second).size(), 0);
    }
}

void TestAudioRecorderThread::first_opened_stream_decides_rate_data()
{
    QTest::addColumn<bool>("loopback_first");
    QTest::addColumn<int>("expected");
    QTest::newRow("loopback ticked first") << true << 48000;
    QTest::newRow("mic ticked first") << false << 44100;
}

void TestAudioRecorderThread::first_opened_stream_decides_rate()
{
    QFETCH(bool, loopback_first);
    QFETCH(int, expected);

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
    QCOMPARE(worker->get_actual_sample_rate(), expected);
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
    const int a = add_mic(QStringLiteral("Mic A"));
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
    set_app_clock(&clock);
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
    const QDir tmp(m_tmp->path());
    auto name = [&](int dev) {
        return tmp.filePath(QStringLiteral("rec_dev_%1_%2.pcm").arg(dev).arg(FIXED_MS));
    };
    QCOMPARE(
        names, (QList<QPair<int, QString>> { { c, name(c) }, { a, name(a) }, { b, name(b) } }));
}

void TestAudioRecorderThread::spool_file_is_private_and_follows_no_link_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("nothing there") << "";
    QTest::newRow("stale file, readable by all") << "file";
    QTest::newRow("symbolic link") << "link";
}

void TestAudioRecorderThread::spool_file_is_private_and_follows_no_link()
{
#ifndef Q_OS_UNIX
    QSKIP("checks POSIX modes and symbolic links");
#else
    QFETCH(QString, planted);

    const FixedClock clock;
    set_app_clock(&clock);
    const int dev = add_mic(QStringLiteral("Mic"));
    const QString spool
        = QDir(m_tmp->path()).filePath(QStringLiteral("rec_dev_%1_%2.pcm").arg(dev).arg(FIXED_MS));
    const QString target = m_tmp->filePath(QStringLiteral("precious.txt"));
    const QByteArray precious("do not overwrite");
    {
        QFile f(planted == QLatin1String("file") ? spool : target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(precious);
        f.close();
        QVERIFY(f.setPermissions(
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    if (planted == QLatin1String("link"))
        QVERIFY(QFile::link(target, spool));

    auto worker = make_worker({ dev });
    QSignalSpy errors(worker.get(), &AudioRecorderThread::error_signal);
    worker->start();
    if (planted == QLatin1String("link")) {
        QTRY_VERIFY(worker->isFinished());
        QCOMPARE(errors.count(), 1);
        QVERIFY(errors.at(0).at(0).toString().startsWith(ERROR_PREFIX));
        QVERIFY(m_fake->streams().empty());
        QVERIFY(QFileInfo(spool).isSymLink());
        // Never listed, so nothing mixes what the link points at.
        QVERIFY(worker->_dev_paths.empty());
    } else {
        QTRY_COMPARE(m_fake->started_stream_count(), 1);
        m_fake->deliver_constant(m_fake->stream_for_device(dev), 0.01f, 1);
        worker->stop();
        QVERIFY(worker->wait(5000));
        QCOMPARE(errors.count(), 0);
        struct stat st { };
        QCOMPARE(::lstat(QFile::encodeName(spool).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(st.st_size, off_t(BLOCK * 2));
    }
    QFile t(target);
    if (t.exists()) {
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), precious);
    }
#endif
}

QTEST_GUILESS_MAIN(TestAudioRecorderThread)
#include "tst_audio_recorder_thread.moc"
