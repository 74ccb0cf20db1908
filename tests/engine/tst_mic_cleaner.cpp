#include "engine/mic_cleaner.h"
#include "engine/mixdown.h"
#include "tests/support/test_signals.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// A microphone in a room on the recording's time line: the computer's sound (the far end) comes
// out of the speakers and back into the microphone 40 ms later at -6 dB, with two weaker
// reflections, beside the near end's own voice and, where asked, a fan. The tracks are placed
// spool files, mixed as a save mixes them.

namespace {

using test_signals::fan_noise;
using test_signals::speech_like;

constexpr int RATE = 48000;
constexpr double SECONDS = 12.0;
constexpr auto FRAMES = static_cast<std::int64_t>(SECONDS * RATE);

using Signal = std::vector<double>;

Signal silence() { return Signal(static_cast<std::size_t>(FRAMES), 0.0); }

Signal from_floats(const std::vector<float>& x)
{
    Signal out = silence();
    for (std::size_t i = 0; i < out.size() && i < x.size(); ++i)
        out[i] = x[i];
    return out;
}

// The signal from second `from` on, silent before.
Signal starting_at(Signal x, double from)
{
    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(from * RATE), 0.0);
    return x;
}

Signal room(const Signal& far, double delay_ms)
{
    Signal echo = silence();
    const auto tap = [&](double ms, double gain) {
        const auto d = static_cast<std::size_t>(ms * RATE / 1000.0);
        for (std::size_t i = d; i < far.size(); ++i)
            echo[i] += gain * far[i - d];
    };
    tap(delay_ms, 0.5);
    tap(delay_ms + 13.0, 0.2);
    tap(delay_ms + 37.0, -0.1);
    return echo;
}

Signal sum(const Signal& a, const Signal& b)
{
    Signal out = a;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] += b[i];
    return out;
}

double energy(const Signal& x, double from_s, double to_s)
{
    double e = 0.0;
    for (auto i = static_cast<std::size_t>(from_s * RATE);
         i < static_cast<std::size_t>(to_s * RATE); ++i)
        e += x[i] * x[i];
    return e;
}

// How much of `part` is left in `out` (its least-squares gain), in dB.
double kept_db(const Signal& out, const Signal& part, double from_s, double to_s)
{
    double along = 0.0;
    for (auto i = static_cast<std::size_t>(from_s * RATE);
         i < static_cast<std::size_t>(to_s * RATE); ++i)
        along += out[i] * part[i];
    return 20.0 * std::log10(std::max(along / energy(part, from_s, to_s), 1e-9));
}

void write_spool(const QString& path, const Signal& x)
{
    QByteArray bytes;
    bytes.reserve(static_cast<int>(x.size() * 2));
    for (double v : x) {
        const auto s = static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0, 1.0) * 32767.0));
        bytes.append(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
        bytes.append(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

Signal from_pcm(const std::vector<char>& data)
{
    Signal out(data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i])
            | (static_cast<unsigned char>(data[2 * i + 1]) << 8));
        out[i] = static_cast<std::int16_t>(u) / 32767.0;
    }
    return out;
}

// A track placed from the time line's zero, sample for sample.
MixTrack placed_track(const QString& path, std::int64_t frames, int channels = 1)
{
    MixTrack t;
    t.path = path;
    t.channels = channels;
    t.placed = true;
    t.timeline_frames = frames;
    t.runs.push_back({ 0, frames, 0.0, 1.0, 0, frames });
    return t;
}

struct Fixture {
    QTemporaryDir dir;
    std::vector<MixTrack> tracks;

    // The far end (the computer's sound) first when there is one, then the microphone.
    void add(const QString& name, const Signal& x, bool computer_sound, bool echo, bool noise)
    {
        const QString path = dir.filePath(name);
        write_spool(path, x);
        MixTrack t = placed_track(path, FRAMES);
        t.computer_sound = computer_sound;
        t.echo_cancel = echo;
        t.noise_suppress = noise;
        tracks.push_back(t);
    }
    Signal microphone_track()
    {
        BufferSink sink;
        QString error;
        if (!mix_track_alone(tracks, tracks.size() - 1, RATE, 1, sink, {}, &error))
            qWarning("%s", qPrintable(error));
        return from_pcm(sink.data);
    }
};

} // namespace

class TestMicCleaner : public QObject {
    Q_OBJECT

private slots:
    void microphone_in_a_room_data();
    void microphone_in_a_room();
    void fan_noise_is_lowered_and_speech_kept();
    void two_captures_of_the_computer_clean_like_one();
    void microphone_that_never_hears_the_speakers_gains_nothing();
    void silent_microphone_stays_silent_data();
    void silent_microphone_stays_silent();
    void silent_reference_leaves_microphone_as_recorded_data();
    void silent_reference_leaves_microphone_as_recorded();
    void live_mix_equals_the_whole_data();
    void live_mix_equals_the_whole();
    void a_mix_that_ended_takes_nothing_more_data();
    void a_mix_that_ended_takes_nothing_more();
};

void TestMicCleaner::microphone_in_a_room_data()
{
    QTest::addColumn<bool>("far_end");       // the computer plays speech throughout
    QTest::addColumn<double>("near_from_s"); // the near end speaks from then on; <0: never
    QTest::addColumn<bool>("reference");     // the recording has the computer's sound
    QTest::addColumn<bool>("echo_cancel");
    QTest::addColumn<double>("delay_ms");

    QTest::newRow("echo only") << true << -1.0 << true << true << 40.0;
    QTest::newRow("echo only, 250 ms away") << true << -1.0 << true << true << 250.0;
    QTest::newRow("near end only") << false << 0.0 << true << true << 40.0;
    QTest::newRow("double talk") << true << 4.0 << true << true << 40.0;
    QTest::newRow("no computer sound") << true << 4.0 << false << true << 40.0;
    QTest::newRow("canceller off") << true << 4.0 << true << false << 40.0;
}

void TestMicCleaner::microphone_in_a_room()
{
    QFETCH(bool, far_end);
    QFETCH(double, near_from_s);
    QFETCH(bool, reference);
    QFETCH(bool, echo_cancel);
    QFETCH(double, delay_ms);

    const Signal far = far_end ? from_floats(speech_like(RATE, SECONDS, -6.0, 11)) : silence();
    const Signal near = near_from_s >= 0.0
        ? starting_at(from_floats(speech_like(RATE, SECONDS, -10.0, 12)), near_from_s)
        : silence();
    const Signal echo = room(far, delay_ms);
    const Signal mic = sum(echo, near);

    Fixture room_fixture;
    QVERIFY(room_fixture.dir.isValid());
    if (reference)
        room_fixture.add(QStringLiteral("speakers.raw"), far, true, false, false);
    room_fixture.add(QStringLiteral("mic.raw"), mic, false, echo_cancel, false);
    const Signal out = room_fixture.microphone_track();
    QCOMPARE(static_cast<std::int64_t>(out.size()), FRAMES);

    if (!reference || !echo_cancel) {
        // Nothing to cancel against, or not asked: the track is the microphone as recorded.
        Signal recorded = from_pcm([&] {
            QFile f(room_fixture.tracks.back().path);
            (void)f.open(QIODevice::ReadOnly);
            const QByteArray b = f.readAll();
            return std::vector<char>(b.begin(), b.end());
        }());
        QVERIFY(out == recorded);
        return;
    }
    if (near_from_s < 0.0) {
        const double reduction
            = 10.0 * std::log10(energy(echo, 2.0, SECONDS) / energy(out, 2.0, SECONDS));
        qInfo("echo %.0f ms away: %.1f dB lower after 2 s", delay_ms, reduction);
        QVERIFY2(reduction >= 25.0, qPrintable(QString::number(reduction)));
    } else if (!far_end) {
        const double level
            = 10.0 * std::log10(energy(out, 0.5, SECONDS) / energy(near, 0.5, SECONDS));
        qInfo("near end alone: level %+.2f dB", level);
        QVERIFY2(std::abs(level) <= 1.0, qPrintable(QString::number(level)));
    } else {
        const double kept = kept_db(out, near, near_from_s, SECONDS);
        qInfo("double talk: near end %+.2f dB", kept);
        QVERIFY2(kept >= -3.0, qPrintable(QString::number(kept)));
    }
}

void TestMicCleaner::fan_noise_is_lowered_and_speech_kept()
{
    // The fan alone for 6 s (the suppressor learns it in the first four), then speech over it.
    const Signal fan = from_floats(fan_noise(RATE, SECONDS, -40.0, 5));
    const Signal speech = starting_at(from_floats(speech_like(RATE, SECONDS, -10.0, 12)), 6.0);
    Fixture quiet;
    QVERIFY(quiet.dir.isValid());
    quiet.add(QStringLiteral("mic.raw"), sum(fan, speech), false, true, true);
    const Signal out = quiet.microphone_track();
    QCOMPARE(static_cast<std::int64_t>(out.size()), FRAMES);
    const double lowered = 10.0 * std::log10(energy(fan, 4.0, 6.0) / energy(out, 4.0, 6.0));
    const double kept = kept_db(out, speech, 6.0, SECONDS);
    qInfo("fan %.1f dB lower; speech over it %+.2f dB", lowered, kept);
    QVERIFY2(lowered >= 15.0, qPrintable(QString::number(lowered)));
    QVERIFY2(std::abs(kept) <= 2.0, qPrintable(QString::number(kept)));
}

Signal recorded_track(const MixTrack& track)
{
    QFile f(track.path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return from_pcm(std::vector<char>(b.begin(), b.end()));
}

void TestMicCleaner::two_captures_of_the_computer_clean_like_one()
{
    // A loud far end heard through two loopbacks of the same output: their sum would clip, and
    // the canceller would chase an echo path that is not linear.
    const Signal far = from_floats(speech_like(RATE, SECONDS, -1.0, 11));
    const Signal mic = sum(room(far, 40.0), from_floats(speech_like(RATE, SECONDS, -10.0, 12)));
    Fixture one;
    QVERIFY(one.dir.isValid());
    one.add(QStringLiteral("speakers.raw"), far, true, false, false);
    one.add(QStringLiteral("mic.raw"), mic, false, true, false);
    Fixture two;
    QVERIFY(two.dir.isValid());
    two.add(QStringLiteral("speakers.raw"), far, true, false, false);
    two.add(QStringLiteral("monitor.raw"), far, true, false, false);
    two.add(QStringLiteral("mic.raw"), mic, false, true, false);
    const Signal alone = one.microphone_track();
    QCOMPARE(static_cast<std::int64_t>(alone.size()), FRAMES);
    QVERIFY(two.microphone_track() == alone);
}

// A microphone beside the computer's sound that never hears the speakers (a headset): the
// canceller, learning, must not put its estimate of an echo into it.
void TestMicCleaner::microphone_that_never_hears_the_speakers_gains_nothing()
{
    const Signal far = from_floats(speech_like(RATE, SECONDS, -6.0, 11));
    Signal mic = from_floats(fan_noise(RATE, SECONDS, -30.0, 5));
    for (std::size_t i = 0; i < mic.size(); ++i)
        mic[i] += 0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * double(i) / RATE);
    Fixture fixture;
    QVERIFY(fixture.dir.isValid());
    fixture.add(QStringLiteral("speakers.raw"), far, true, false, false);
    fixture.add(QStringLiteral("mic.raw"), mic, false, true, false);
    const Signal out = fixture.microphone_track();
    QCOMPARE(static_cast<std::int64_t>(out.size()), FRAMES);
    const double speakers = kept_db(out, far, 1.0, SECONDS);
    const double own = kept_db(out, mic, 1.0, SECONDS);
    qInfo("the speakers' sound in the microphone: %.1f dB; its own tone: %+.2f dB", speakers, own);
    QVERIFY2(speakers < -60.0, qPrintable(QString::number(speakers)));
    // The far end plays throughout: as in double talk, the near end may lose up to 3 dB.
    QVERIFY(std::abs(own) < 3.0);
}

void TestMicCleaner::silent_microphone_stays_silent_data()
{
    QTest::addColumn<double>("delay_ms");
    QTest::addColumn<bool>("noise");

    QTest::newRow("echo 40 ms away") << 40.0 << false;
    QTest::newRow("echo 250 ms away") << 250.0 << false;
    QTest::newRow("noise suppressed too") << 40.0 << true;
}

void TestMicCleaner::silent_microphone_stays_silent()
{
    QFETCH(double, delay_ms);
    QFETCH(bool, noise);

    // The microphone hears the computer for 4 s (the canceller learns the echo), then gives
    // only zeros, as a lost or muted device does, while the computer plays on.
    const Signal far = from_floats(speech_like(RATE, SECONDS, -6.0, 11));
    Signal mic = room(far, delay_ms);
    std::fill(mic.begin() + 4 * RATE, mic.end(), 0.0);
    Fixture dropped;
    QVERIFY(dropped.dir.isValid());
    dropped.add(QStringLiteral("speakers.raw"), far, true, false, false);
    dropped.add(QStringLiteral("mic.raw"), mic, false, true, noise);
    const Signal out = dropped.microphone_track();
    QCOMPARE(static_cast<std::int64_t>(out.size()), FRAMES);
    // Past the first whole frame of zeros every sample is silence, not the echo's estimate.
    const auto from = static_cast<std::size_t>(4.1 * RATE);
    const auto loud = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
        [](double v) { return v != 0.0; });
    QVERIFY2(loud == out.end(),
        qPrintable(
            QStringLiteral("sound at %1 s").arg(static_cast<double>(loud - out.begin()) / RATE)));
    // While it heard the computer, it was still cleaned.
    QVERIFY(energy(out, 2.0, 4.0) * 10.0 < energy(mic, 2.0, 4.0));
}

void TestMicCleaner::silent_reference_leaves_microphone_as_recorded_data()
{
    QTest::addColumn<double>("plays_until_s"); // the computer's sound, then exact silence
    QTest::addColumn<double>("same_from_s");   // the track is the recorded one from then on

    QTest::newRow("silent throughout") << 0.0 << 0.0;
    QTest::newRow("silent after 3 s") << 3.0 << 3.5;
}

void TestMicCleaner::silent_reference_leaves_microphone_as_recorded()
{
    QFETCH(double, plays_until_s);
    QFETCH(double, same_from_s);

    // A computer-sound device that delivers zeros beside a microphone with a voice, a fan and
    // a little offset: nothing of the computer can be in the microphone, so nothing is changed.
    Signal far = from_floats(speech_like(RATE, SECONDS, -6.0, 11));
    std::fill(far.begin() + static_cast<std::ptrdiff_t>(plays_until_s * RATE), far.end(), 0.0);
    Signal mic = sum(sum(room(far, 40.0), from_floats(speech_like(RATE, SECONDS, -10.0, 12))),
        from_floats(fan_noise(RATE, SECONDS, -40.0, 5)));
    for (double& v : mic)
        v += 0.003;
    Fixture idle;
    QVERIFY(idle.dir.isValid());
    idle.add(QStringLiteral("speakers.raw"), far, true, false, false);
    idle.add(QStringLiteral("mic.raw"), mic, false, true, false);
    const Signal out = idle.microphone_track();
    const Signal recorded = recorded_track(idle.tracks.back());
    QCOMPARE(out.size(), recorded.size());
    const auto from = static_cast<std::ptrdiff_t>(same_from_s * RATE);
    const auto differs = std::mismatch(out.begin() + from, out.end(), recorded.begin() + from);
    QVERIFY2(differs.first == out.end(),
        qPrintable(QStringLiteral("changed at %1 s")
                       .arg(static_cast<double>(differs.first - out.begin()) / RATE)));
    if (plays_until_s > 0.0)
        QVERIFY(!std::equal(out.begin(), out.begin() + from, recorded.begin()));

    // Noise suppression, when chosen, still applies.
    idle.tracks.back().noise_suppress = true;
    const Signal denoised = idle.microphone_track();
    QVERIFY(!std::equal(denoised.begin() + from, denoised.end(), recorded.begin() + from));
}

void TestMicCleaner::live_mix_equals_the_whole_data()
{
    QTest::addColumn<int>("mic_channels");
    QTest::addColumn<int>("out_channels");
    QTest::addColumn<bool>("noise");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("rate");

    QTest::newRow("mono, echo") << 1 << 1 << false << 4096 << RATE;
    QTest::newRow("stereo microphone, stereo file, both") << 2 << 2 << true << 1000 << RATE;
    QTest::newRow("stereo microphone, mono file, tiny chunks") << 2 << 1 << true << 97 << RATE;
    QTest::newRow("44.1 kHz, both") << 1 << 2 << true << 1000 << 44100;
    QTest::newRow("16 kHz, both") << 2 << 1 << true << 333 << 16000;
}

void TestMicCleaner::live_mix_equals_the_whole()
{
    QFETCH(int, mic_channels);
    QFETCH(int, out_channels);
    QFETCH(bool, noise);
    QFETCH(int, chunk);
    QFETCH(int, rate);

    // Two seconds are enough to hold every frame boundary of the cleaners at awkward places.
    const std::int64_t frames = 2 * rate;
    const Signal far = from_floats(speech_like(rate, 2.0, -6.0, 21));
    Signal near = from_floats(speech_like(rate, 2.0, -12.0, 22));
    near.resize(static_cast<std::size_t>(frames));
    Signal far_cut(far.begin(), far.begin() + frames);
    const Signal echo = [&] {
        Signal e(static_cast<std::size_t>(frames), 0.0);
        const std::int64_t delay = rate / 25;
        for (std::int64_t i = delay; i < frames; ++i)
            e[std::size_t(i)] = 0.5 * far_cut[std::size_t(i - delay)] + near[std::size_t(i)];
        return e;
    }();
    Signal mic;
    for (std::size_t i = 0; i < echo.size(); ++i) {
        mic.push_back(echo[i]);
        if (mic_channels == 2)
            mic.push_back(0.7 * echo[i]);
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    write_spool(dir.filePath(QStringLiteral("speakers.raw")), far_cut);
    write_spool(dir.filePath(QStringLiteral("mic.raw")), mic);
    std::vector<MixTrack> tracks { placed_track(
                                       dir.filePath(QStringLiteral("speakers.raw")), frames),
        placed_track(dir.filePath(QStringLiteral("mic.raw")), frames, mic_channels) };
    tracks[0].computer_sound = true;
    tracks[1].echo_cancel = true;
    tracks[1].noise_suppress = noise;
    // The microphone counts from later on, as a device that joined does.
    tracks[1].counts_from = 3001;

    BufferSink whole;
    QString error;
    QVERIFY2(mix_tracks(tracks, rate, out_channels, whole, {}, &error, std::size_t(chunk)),
        qPrintable(error));
    BufferSink alone;
    QVERIFY2(mix_track_alone(tracks, 1, rate, out_channels, alone, {}, &error, std::size_t(chunk)),
        qPrintable(error));
    QCOMPARE(alone.data.size(), std::size_t(frames) * 2u * std::size_t(out_channels));

    // Stretch by stretch, cut where no frame of the cleaners ends, as a live save mixes.
    std::vector<PlacedMix::Spool> spools { { tracks[0].path, 1, true, false, false },
        { tracks[1].path, mic_channels, false, true, noise } };
    PlacedMix live(spools, out_channels, std::size_t(chunk), rate);
    QVERIFY(live.cleans());
    BufferSink live_mix;
    BufferSink live_track;
    live.set_track_sinks({ nullptr, &live_track });
    const std::int64_t cuts[] = { 0, 777, 3001, frames * 25 / 48, frames * 25 / 48 + 1, frames };
    for (std::size_t s = 0; s + 1 < std::size(cuts); ++s) {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            live.add(i, { { cuts[s], cuts[s + 1] - cuts[s], double(cuts[s]), 1.0, 0, frames } });
            if (i == 0 || cuts[s] >= 3001)
                live.count_from(i, cuts[s]);
        }
        const bool last = s + 2 == std::size(cuts);
        QVERIFY2(live.mix_to(cuts[s + 1],
                     last ? PlacedMix::Then::Ends : PlacedMix::Then::MoreFollows, live_mix, &error),
            qPrintable(error));
        QVERIFY(live.mixed() <= cuts[s + 1]);
    }
    QCOMPARE(live.mixed(), frames);
    QVERIFY(live_mix.data == whole.data);
    QVERIFY(live_track.data == alone.data);
    // And the microphone was cleaned: its own track is not what was recorded.
    BufferSink raw;
    tracks[1].echo_cancel = false;
    tracks[1].noise_suppress = false;
    QVERIFY(mix_track_alone(tracks, 1, rate, out_channels, raw, {}, &error, std::size_t(chunk)));
    QVERIFY(raw.data != alone.data);
}

void TestMicCleaner::a_mix_that_ended_takes_nothing_more_data()
{
    QTest::addColumn<bool>("cleaned");

    QTest::newRow("cleaned microphone") << true;
    QTest::newRow("nothing cleaned") << false;
}

// A caller that mixes in steps but calls each one the last: the cleaners were given silence
// past the first end, so going on would put the rest of the recording late.
void TestMicCleaner::a_mix_that_ended_takes_nothing_more()
{
    QFETCH(bool, cleaned);

    const std::int64_t frames = RATE;
    const Signal far = from_floats(speech_like(RATE, 1.0, -6.0, 21));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("mic.raw"));
    write_spool(path, Signal(far.begin(), far.begin() + frames));
    PlacedMix mix({ { path, 1, false, cleaned, cleaned } }, 1, 1000, RATE);
    QCOMPARE(mix.cleans(), cleaned);
    mix.count_from(0, 0);
    BufferSink sink;
    QString error;
    const std::int64_t half = frames / 2;
    mix.add(0, { { 0, half, 0.0, 1.0, 0, frames } });
    QVERIFY2(mix.mix_to(half, PlacedMix::Then::Ends, sink, &error), qPrintable(error));
    QCOMPARE(mix.mixed(), half);
    // Asking again for where it ended is no harm.
    QVERIFY2(mix.mix_to(half, PlacedMix::Then::Ends, sink, &error), qPrintable(error));
    mix.add(0, { { half, frames - half, double(half), 1.0, 0, frames } });
    QVERIFY(!mix.mix_to(frames, PlacedMix::Then::Ends, sink, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(mix.mixed(), half);
    QCOMPARE(sink.data.size(), std::size_t(half) * 2u);
}

QTEST_GUILESS_MAIN(TestMicCleaner)
#include "tst_mic_cleaner.moc"
