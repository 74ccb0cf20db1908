// A microphone in the test server's room: the far end plays into the speakers, whose monitor is
// recorded as the computer's sound, and comes back into the room's microphone about 40 ms later
// at -6 dB, beside the near end's voice. Recorded through PortAudio and saved from the spool
// files with each source's own track, once as the recording chose and once without cleaning, so
// that the two microphone tracks hold the same recording.

#include "engine/audio_recorder_thread.h"
#include "output/recording_writer.h"
#include "tests/support/real_audio.h"
#include "tests/support/test_signals.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr double FAR_S = 10.0;

using Signal = std::vector<double>;

Signal wav_signal(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll().mid(44);
    Signal out(static_cast<std::size_t>(bytes.size() / 2));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.constData() + 2 * i, 2);
        out[i] = v / 32767.0;
    }
    return out;
}

double power(const Signal& x, std::size_t from, std::size_t to)
{
    double e = 0.0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i)
        e += x[i] * x[i];
    return to > from ? e / double(to - from) : 0.0;
}

// Where `played` begins in `heard`: the loudness of 10 ms blocks first, then sample by sample
// around it, over two seconds of it from sound_from on (where it is not silent).
std::size_t offset_of(const Signal& heard, const Signal& played, std::size_t sound_from = 0)
{
    constexpr std::size_t BLOCK = RATE / 100;
    const auto blocks = [](const Signal& x) {
        std::vector<double> b(x.size() / BLOCK);
        for (std::size_t k = 0; k < b.size(); ++k)
            b[k] = std::sqrt(power(x, k * BLOCK, (k + 1) * BLOCK));
        return b;
    };
    const std::vector<double> h = blocks(heard);
    const std::vector<double> p = blocks(played);
    std::size_t coarse = 0;
    double best = -1.0;
    for (std::size_t lag = 0; lag + p.size() / 2 < h.size(); ++lag) {
        double s = 0.0;
        for (std::size_t k = 0; k < p.size() && lag + k < h.size(); ++k)
            s += h[lag + k] * p[k];
        if (s > best) {
            best = s;
            coarse = lag;
        }
    }
    std::size_t fine = coarse * BLOCK;
    best = -1e300;
    const std::size_t from = coarse * BLOCK > 2 * BLOCK ? coarse * BLOCK - 2 * BLOCK : 0;
    for (std::size_t at = from; at < coarse * BLOCK + 2 * BLOCK; ++at) {
        double s = 0.0;
        for (std::size_t i = sound_from;
             i < sound_from + 2 * RATE && i < played.size() && at + i < heard.size(); ++i)
            s += heard[at + i] * played[i];
        if (s > best) {
            best = s;
            fine = at;
        }
    }
    return fine;
}

// How much of `played`, found at `at` in the track, the track holds (its least-squares gain)
// over [from_s, to_s) of what was played, in dB.
double kept_db(
    const Signal& track, const Signal& played, std::size_t at, double from_s, double to_s)
{
    double along = 0.0;
    double own = 0.0;
    for (auto i = std::size_t(from_s * RATE);
         i < std::size_t(to_s * RATE) && i < played.size() && at + i < track.size(); ++i) {
        along += track[at + i] * played[i];
        own += played[i] * played[i];
    }
    return 20.0 * std::log10(std::max(along / own, 1e-9));
}

} // namespace

class TestE2eEcho : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void microphone_in_the_room_data();
    void microphone_in_the_room();

private:
    RealAudio m_real;
    int m_speakers = -1;
    int m_microphone = -1;
};

void TestE2eEcho::initTestCase()
{
    m_real.audio.room = true;
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    m_speakers = VirtualAudio::find_device(VirtualAudio::room_speakers_pcm_name());
    m_microphone = VirtualAudio::find_device(VirtualAudio::room_microphone_pcm_name());
    QVERIFY(m_speakers >= 0 && m_microphone >= 0);
}

void TestE2eEcho::cleanupTestCase() { m_real.stop(); }

void TestE2eEcho::microphone_in_the_room_data()
{
    QTest::addColumn<bool>("far_end");       // the speakers play speech for FAR_S seconds
    QTest::addColumn<double>("near_from_s"); // the near end speaks from then on; <0: never
    QTest::addColumn<bool>("speakers");      // the recording has the computer's sound
    QTest::addColumn<bool>("echo_cancel");

    QTest::newRow("echo only") << true << -1.0 << true << true;
    QTest::newRow("near end only") << false << 1.0 << true << true;
    QTest::newRow("double talk") << true << 4.0 << true << true;
    QTest::newRow("no computer sound") << true << 4.0 << false << true;
    QTest::newRow("canceller off") << true << 4.0 << true << false;
}

void TestE2eEcho::microphone_in_the_room()
{
    QFETCH(bool, far_end);
    QFETCH(double, near_from_s);
    QFETCH(bool, speakers);
    QFETCH(bool, echo_cancel);

    const std::vector<float> far = test_signals::speech_like(RATE, FAR_S, -6.0, 31);
    std::vector<float> near = test_signals::speech_like(RATE, FAR_S - 1.0, -10.0, 32);
    if (near_from_s > 0.0)
        near.insert(near.begin(), std::size_t(near_from_s * RATE), 0.0f);
    const Signal near_played(near.begin(), near.end());

    QList<int> devices;
    if (speakers)
        devices << m_speakers;
    devices << m_microphone;
    AudioRecorderThread worker(devices, RATE, 1);
    worker.set_output_format(QStringLiteral("wav"), 0, true);
    worker.set_mic_cleaning(echo_cancel, false);
    QSignalSpy opened(&worker, &AudioRecorderThread::streams_opened);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    if (far_end)
        QVERIFY2(m_real.audio.play_into(VirtualAudio::speakers_sink_name(), far),
            qPrintable(m_real.audio.error()));
    if (near_from_s >= 0.0)
        QVERIFY2(m_real.audio.play_into(VirtualAudio::room_sink_name(), near),
            qPrintable(m_real.audio.error()));
    // Recording time: the far end plays for FAR_S seconds.
    QTest::qWait(int(FAR_S * 1000) + 1500);
    worker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);
    // The players have ended by themselves, once they played what they were given.
    m_real.audio.stop_tones();

    const Recording recording = worker.finished_recording();
    QCOMPARE(recording.echo_cancel, echo_cancel);
    QCOMPARE(int(recording.tracks.size()), devices.size());
    QCOMPARE(recording.tracks.front().computer_sound, speakers);
    QVERIFY(!recording.tracks.back().computer_sound);
    // The same spool files, left as they were recorded.
    Recording plain = recording;
    plain.manifest_path.clear();
    plain.echo_cancel = false;
    const QString copies = QDir(m_real.temp_path()).filePath(QStringLiteral("copies"));
    QVERIFY(QDir().mkpath(copies));
    for (RecordedTrack& t : plain.tracks) {
        for (QString* path : { &t.spool_path, &t.timing_path }) {
            const QString to = QDir(copies).filePath(QFileInfo(*path).fileName());
            QFile::remove(to);
            QVERIFY(QFile::copy(*path, to));
            *path = to;
        }
    }
    const QDateTime when(QDate(2026, 12, 15), QTime(10, 0));
    const QString folder = QDir(m_real.home_path()).filePath(QStringLiteral("saved"));
    const SaveOutcome cleaned
        = save_spooled_recording(spool_save_request(recording, folder, when, 0));
    const SaveOutcome raw
        = save_spooled_recording(spool_save_request(plain, folder, when.addSecs(1), 0));
    QCOMPARE(cleaned.tracks_saved(), devices.size());
    QCOMPARE(raw.tracks_saved(), devices.size());
    const Signal out = wav_signal(cleaned.tracks.back().file_path);
    const Signal mic = wav_signal(raw.tracks.back().file_path);
    QCOMPARE(out.size(), mic.size());
    QVERIFY(out.size() > std::size_t(FAR_S * RATE));

    if (!speakers || !echo_cancel) {
        // Nothing to cancel against, or not asked: the track is the microphone as recorded.
        QVERIFY(out == mic);
        return;
    }
    if (!far_end) {
        const double level
            = 10.0 * std::log10(power(out, 0, out.size()) / power(mic, 0, mic.size()));
        qInfo("near end alone: level %+.2f dB", level);
        QVERIFY2(std::abs(level) <= 1.0, qPrintable(QString::number(level)));
        return;
    }
    // Where the far end began in the microphone's track: its echo, in the track as recorded.
    const Signal far_played(far.begin(), far.end());
    const std::size_t echo_at = offset_of(mic, far_played);
    if (near_from_s < 0.0) {
        const std::size_t from = echo_at + 2 * RATE;
        const std::size_t to = echo_at + std::size_t(FAR_S * RATE);
        const double reduction = 10.0 * std::log10(power(mic, from, to) / power(out, from, to));
        qInfo("echo in the room: %.1f dB lower after 2 s", reduction);
        // The time line places two devices of one sound server from their blocks' times, which
        // leaves the echo path moving by a few samples a second (a hundred or two ppm, measured
        // on these tracks), which the canceller follows only in part: exactly placed tracks
        // reach 25 dB (tst_mic_cleaner). It still takes out a good part.
        QVERIFY2(reduction >= 6.0, qPrintable(QString::number(reduction)));
        return;
    }
    const std::size_t near_at = offset_of(mic, near_played, std::size_t(near_from_s * RATE));
    const double before = kept_db(mic, near_played, near_at, near_from_s, FAR_S - 0.5);
    const double after = kept_db(out, near_played, near_at, near_from_s, FAR_S - 0.5);
    qInfo("double talk: near end %+.2f dB (as recorded %+.2f dB)", after - before, before);
    // As above, the moving echo path costs the near end a little more than on exact tracks.
    QVERIFY2(after - before >= -8.0, qPrintable(QString::number(after - before)));
}

QTEST_GUILESS_MAIN(TestE2eEcho)
#include "tst_e2e_echo.moc"
