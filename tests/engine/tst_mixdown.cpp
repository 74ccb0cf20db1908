/*
 * Checks how recorded 16-bit PCM spool files are resampled, averaged and written out as one mix.
 * The tests put raw little-endian files into a temporary directory, register them with a recorder
 * thread or list them as tracks, run the mix, and compare the bytes with a whole-array reference,
 * fitted tone levels or values worked out by hand. Many pass a tiny chunk size, so that piece
 * boundaries fall inside the data and carry-over between pieces is exercised. Other tests cover
 * what surrounds the sound: which spools are deleted or kept, how errors and cancelling end a mix,
 * and that the mixdown waits for the recording thread to finish.
 */
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/mixdown.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/pcm_bytes.h"
#include "tests/support/scoped_seams.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

// A failed check in here returns from this helper alone. The test is marked as failed, but its
// caller carries on with the next line.
void write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(f.errorString()));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// Builds the bytes by hand, so the spool format does not depend on the host's byte order. Going
// through an unsigned value keeps the shift free of sign bits: -2 becomes 0xFFFE and is stored as
// FE FF.
QByteArray le_bytes(const Samples& samples)
{
    QByteArray out;
    out.reserve(static_cast<int>(samples.size() * 2));
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        out.append(static_cast<char>(u & 0xff));
        out.append(static_cast<char>(u >> 8));
    }
    return out;
}

// The inverse of le_bytes. Integer division drops a trailing odd byte, and reading through
// unsigned char keeps a low byte such as FE from being sign-extended over the high one.
Samples from_le(const QByteArray& bytes)
{
    Samples out(static_cast<std::size_t>(bytes.size() / 2));
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i]
            = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    return out;
}

// The mixdown as one would write it over whole arrays, each track resampled whole, kept apart
// from the streamed code so that the two can be compared.
QByteArray reference_mix(
    const std::vector<std::pair<Samples, int>>& devices, int target, int channels)
{
    std::vector<std::vector<double>> tracks;
    for (const auto& [samples, rate] : devices) {
        // A device without samples must neither count in the divisor nor pull the common length
        // down to zero.
        if (samples.empty())
            continue;
        std::vector<double> t;
        for (std::int16_t v : samples)
            t.push_back(v / 32767.0);
        tracks.push_back(AudioRecorderThread::_resample(t, rate, target));
    }
    if (tracks.empty())
        return {};
    // The shortest track after resampling, not before it, sets the length, because tracks of
    // different rates can only be compared in samples at the target rate.
    std::size_t len = tracks[0].size();
    for (const auto& t : tracks)
        len = std::min(len, t.size());
    std::vector<double> mix(len, 0.0);
    for (const auto& t : tracks)
        for (std::size_t i = 0; i < len; ++i)
            mix[i] += t[i];
    // Sum first, then divide once: the streamed mix is compared with this byte for byte, and
    // another order of floating-point steps could shift a value across a truncation boundary.
    if (tracks.size() >= 2)
        for (double& v : mix)
            v /= double(tracks.size());
    Samples out;
    for (double v : mix) {
        // The cast truncates towards zero. An input of -32768 is slightly below -1.0 after the
        // division by 32767, so the clamp brings it out as -32767.
        const auto s = std::int16_t(std::clamp(v, -1.0, 1.0) * 32767.0);
        out.push_back(s);
        if (channels == 2)
            out.push_back(s);
    }
    return le_bytes(out);
}

// The amplitude of the tone at f Hz in channel `channel` of interleaved 16-bit frames, away from
// both ends: a least-squares fit of a sine and a cosine.
double tone_level(const QByteArray& pcm, int channels, int channel, double f, int rate)
{
    // Summing products with the sine and the cosine gives the normal equations of a two-parameter
    // fit, so the tone's phase need not be known.
    const Samples s = from_le(pcm);
    const std::size_t frames = s.size() / std::size_t(channels);
    double ss = 0.0;
    double cc = 0.0;
    double sc = 0.0;
    double ys = 0.0;
    double yc = 0.0;
    // An eighth is left out at either end, where a resampler lacks neighbours or a run may have
    // stopped: of 48000 frames, 6000 to 41999 are used.
    for (std::size_t k = frames / 8; k < frames - frames / 8; ++k) {
        const double ph = 2.0 * 3.14159265358979323846 * f * double(k) / rate;
        const double y = s[k * std::size_t(channels) + std::size_t(channel)] / 32767.0;
        ss += std::sin(ph) * std::sin(ph);
        cc += std::cos(ph) * std::cos(ph);
        sc += std::sin(ph) * std::cos(ph);
        ys += y * std::sin(ph);
        yc += y * std::cos(ph);
    }
    // Determinant of the 2 x 2 system. It is zero when sine and cosine cannot be told apart, as at
    // f = 0, so f has to lie strictly between zero and half the rate.
    const double det = ss * cc - sc * sc;
    // Cramer's rule gives the sine and cosine parts; their hypotenuse is the amplitude, whatever
    // the phase.
    return std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
}

} // namespace

// Makes the vector known to Qt's meta type system, so that it can be a column in resample_data and
// be fetched by type. It stands at global scope because the macro specialises a Qt template.
Q_DECLARE_METATYPE(std::vector<double>)

class TestMixdown : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before every test function and every data row, and cleanup after each of
    // them, so no row sees the spool files of another.
    void init();
    void cleanup();

    void resample_data();
    void resample();

    void a_resampled_track_is_band_limited();
    void stereo_tracks_keep_their_channels_data();
    void stereo_tracks_keep_their_channels();
    void single_device_round_trips_every_value();
    void shortest_device_decides_length();
    void lost_device_goes_silent_data();
    void lost_device_goes_silent();
    void two_full_scale_devices_stay_full_scale();
    void empty_spool_does_not_count_and_stays();
    void stereo_doubles_every_sample();
    void nothing_recorded_data();
    void nothing_recorded();
    void second_call_is_empty();
    void trailing_odd_byte_is_ignored();
    void unreadable_spool_keeps_every_file();
    void streamed_mix_matches_whole_array_mix_data();
    void streamed_mix_matches_whole_array_mix();
    void waits_for_the_worker_to_end();
    void sink_receives_the_same_mix_data();
    void sink_receives_the_same_mix();
    void failing_sink_or_progress_stops_the_mix();
    void each_track_alone_is_its_share_of_the_mix_data();
    void each_track_alone_is_its_share_of_the_mix();

private:
    // Valid only between init and cleanup, since it dereferences m_dir.
    QString spool(const QString& name) const { return m_dir->filePath(name); }
    // Writes a spool and registers it with the recorder, as if the device had been recorded.
    // Without a rate the device gets no stream rate, and the mix takes its samples to be at the
    // target rate already.
    QString add_spool(AudioRecorderThread& w, int dev, const Samples& samples,
        std::optional<int> rate = std::nullopt);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestMixdown::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Destroying the directory object removes the directory with whatever the test left in it.
// Recorder threads are locals of the tests, so they are gone by now and hold no file open.
void TestMixdown::cleanup() { m_dir.reset(); }

QString TestMixdown::add_spool(
    AudioRecorderThread& w, int dev, const Samples& samples, std::optional<int> rate)
{
    const QString path = spool(QStringLiteral("rec_dev_%1.pcm").arg(dev));
    write_bytes(path, le_bytes(samples));
    // The entry goes straight into the recorder's own list, so get_all_data finds the file
    // although the thread never ran. The order of the calls is the order of the tracks.
    w._dev_paths.emplace_back(dev, path);
    if (rate)
        w._dev_sr[dev] = *rate;
    return path;
}

void TestMixdown::resample_data()
{
    QTest::addColumn<std::vector<double>>("input");
    QTest::addColumn<int>("orig_sr");
    QTest::addColumn<int>("target_sr");
    QTest::addColumn<int>("length");
    // True where the input must come back unchanged, value for value, and not merely with the
    // right count.
    QTest::addColumn<bool>("as_it_stands");

    const std::vector<double> ten { 0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8, 0.9, -1.0 };
    // 3 * 48000 / 16000 = 9 exactly.
    QTest::newRow("three samples 16000 -> 48000")
        << std::vector<double> { 0.0, 0.3, 0.6 } << 16000 << 48000 << 9 << false;
    // 10 * 48000 / 44100 = 10.88, cut to 10. As that equals the input count, the samples are
    // handed back without resampling.
    QTest::newRow("ten samples 44100 -> 48000 keep their count")
        << ten << 44100 << 48000 << 10 << true;
    // 2 * 44100 / 48000 = 1.84, cut to 1: a single output sample is still a real result.
    QTest::newRow("m = 1") << std::vector<double> { 0.5, -0.25 } << 48000 << 44100 << 1 << false;
    // 2 * 16000 / 48000 = 0.67, cut to 0. The input is returned rather than nothing, so the
    // expected length is 2.
    QTest::newRow("m = 0 gives the input")
        << std::vector<double> { 0.5, -0.25 } << 48000 << 16000 << 2 << true;
    // One sample has no neighbour to interpolate with, so it stays one sample although the ratio
    // alone would give three.
    QTest::newRow("one sample") << std::vector<double> { 0.7 } << 16000 << 48000 << 1 << true;
    QTest::newRow("no samples") << std::vector<double> {} << 16000 << 48000 << 0 << true;
    QTest::newRow("equal rates") << ten << 48000 << 48000 << 10 << true;
    // n * T overflows 32 bits here; the count must still be floor(n * T / R) = 1959.
    QTest::newRow("large product formed exactly")
        << std::vector<double>(100000, 0.25) << 2450000 << 48000 << 1959 << false;
}

void TestMixdown::resample()
{
    QFETCH(std::vector<double>, input);
    QFETCH(int, orig_sr);
    QFETCH(int, target_sr);
    QFETCH(int, length);
    QFETCH(bool, as_it_stands);

    const std::vector<double> out = AudioRecorderThread::_resample(input, orig_sr, target_sr);
    QCOMPARE(int(out.size()), length);
    // resampled_length has to predict the size _resample really delivers, including the cases that
    // return the input, or a length worked out beforehand would disagree with the sound.
    QCOMPARE(
        resampled_length(std::int64_t(input.size()), orig_sr, target_sr), std::int64_t(length));
    // Comparing doubles with == is right here, because these rows expect a plain copy with no
    // arithmetic done on it.
    if (as_it_stands)
        QVERIFY(out == input);
    else
        QVERIFY(std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }));
}

void TestMixdown::a_resampled_track_is_band_limited()
{
    // A 15 kHz tone at 44100 Hz: at 48000 Hz the tone alone, at its level, where it was; linear
    // interpolation left an image at 18.9 kHz 11.5 dB below it.
    constexpr int FROM = 44100;
    // Where the image comes from: a 15000 Hz tone sampled at 44100 Hz repeats at 44100 - 15000 =
    // 29100 Hz, which at 48000 Hz folds to 48000 - 29100 = 18900 Hz.
    constexpr int TO = 48000;
    constexpr double F = 15000.0;
    // Half a second: 22050 samples in and exactly 24000 out, so the length check below needs no
    // rounding.
    std::vector<double> tone(std::size_t(FROM) / 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5 * std::sin(2.0 * 3.14159265358979323846 * F * double(i) / FROM);
    const std::vector<double> out = AudioRecorderThread::_resample(tone, FROM, TO);
    QCOMPARE(out.size(), std::size_t(TO / 2));
    // Away from both ends, what is left after the expected tone is taken out.
    double rest = 0.0;
    double signal = 0.0;
    // Covers samples 2000 to 21999, leaving out the edges, where the resampler has no input on one
    // side.
    for (std::size_t k = 2000; k + 2000 < out.size(); ++k) {
        // The expected tone has the same starting phase as the input, so a delay or a change of
        // level counts as an error just as an image does.
        const double expected = 0.5 * std::sin(2.0 * 3.14159265358979323846 * F * double(k) / TO);
        rest += (out[k] - expected) * (out[k] - expected);
        signal += expected * expected;
    }
    // A ratio of energies, hence 10 and not 20 times the logarithm: -90 dB means that the
    // remainder carries a thousand-millionth of the tone's energy.
    const double db = 10.0 * std::log10(rest / signal);
    QVERIFY2(db < -90.0, qPrintable(QString::number(db)));
}

void TestMixdown::stereo_tracks_keep_their_channels_data()
{
    QTest::addColumn<int>("out_channels");
    QTest::addColumn<int>("rate"); // the stereo track's; the mix is at 48000 Hz
    QTest::addColumn<bool>("with_mono");
    QTest::addColumn<bool>("placed");
    QTest::addColumn<int>("chunk"); // frames read and mixed at a time; 0: the program's own

    QTest::newRow("into a stereo file") << 2 << 48000 << false << false << 0;
    QTest::newRow("into a mono file") << 1 << 48000 << false << false << 0;
    // Pieces of 3 frames put a great many boundaries into one second of sound, so a left and right
    // sample swapped or lost at a boundary would show up as leakage.
    QTest::newRow("beside a mono track, in pieces of 3") << 2 << 48000 << true << false << 3;
    QTest::newRow("at 44100 Hz") << 2 << 44100 << true << false << 0;
    QTest::newRow("on a time line, its clock 1000 ppm off") << 2 << 48000 << true << true << 0;
    QTest::newRow("on a time line, in pieces of 7") << 2 << 48000 << true << true << 7;
}

// A stereo track keeps its channels apart (a tone in one is at least 60 dB weaker in the other),
// a mono track goes equally to both, and a mono file has the mean of the two.
void TestMixdown::stereo_tracks_keep_their_channels()
{
    QFETCH(int, out_channels);
    QFETCH(int, rate);
    QFETCH(bool, with_mono);
    QFETCH(bool, placed);
    QFETCH(int, chunk);
    constexpr int OUT_RATE = 48000;
    constexpr double LEFT_HZ = 1000.0;
    constexpr double MONO_HZ = 5000.0;
    constexpr double PI = 3.14159265358979323846;

    // One second with the tone on the left and pure silence on the right. Whatever appears at the
    // tone's frequency in the right output has therefore leaked.
    Samples stereo;
    for (int i = 0; i < rate; ++i) {
        stereo.push_back(std::int16_t(16000.0 * std::sin(2.0 * PI * LEFT_HZ * i / rate)));
        stereo.push_back(0);
    }
    std::vector<MixTrack> tracks(1);
    tracks[0].path = spool(QStringLiteral("stereo.pcm"));
    tracks[0].rate = rate;
    tracks[0].channels = 2;
    write_bytes(tracks[0].path, le_bytes(stereo));
    // The placed rows all have a 48000 Hz stereo track, so the step below describes clock drift
    // alone and not a change of rate.
    if (placed) {
        tracks[0].placed = true;
        tracks[0].timeline_frames = OUT_RATE;
        PlacedRun run;
        // The run covers 47900 of the 48000 time line frames. The output must still be full
        // length, with silence in the last 100, which tone_level does not look at.
        run.count = OUT_RATE - 100;
        // Starts between two source frames, so every value has to be interpolated. The last one is
        // read at 3.25 + 47899 * 1.001, about 47950.1, which stays inside the 48000 source frames.
        run.src_start = 3.25;
        run.step = 1.001;
        run.src_end = rate;
        tracks[0].runs = { run };
    }
    if (with_mono) {
        Samples mono;
        for (int i = 0; i < OUT_RATE; ++i)
            mono.push_back(std::int16_t(16000.0 * std::sin(2.0 * PI * MONO_HZ * i / OUT_RATE)));
        // Rate and channel count stay at the defaults of MixTrack. The level checks at 5000 Hz
        // hold only if those mean one channel at the mix's rate.
        MixTrack t;
        t.path = spool(QStringLiteral("mono.pcm"));
        write_bytes(t.path, le_bytes(mono));
        if (placed) {
            t.placed = true;
            t.timeline_frames = OUT_RATE;
            PlacedRun run;
            run.count = OUT_RATE;
            run.src_end = OUT_RATE;
            t.runs = { run };
        }
        tracks.push_back(t);
    }

    BufferSink sink;
    QString error;
    QVERIFY2(mix_tracks(tracks, OUT_RATE, out_channels, sink, {}, &error,
                 chunk > 0 ? std::size_t(chunk) : MIX_CHUNK_SAMPLES),
        qPrintable(error));
    const QByteArray pcm(sink.data.data(), int(sink.data.size()));
    // Two bytes per sample. The 44100 Hz row also has to give exactly 48000 frames, since its
    // input lasts one second.
    QCOMPARE(pcm.size(), OUT_RATE * 2 * out_channels);
    // The mix is an average, so each of two tracks is heard at half level: 16000 / 32767 = 0.488
    // alone and 0.244 beside the mono track.
    const double share = 1.0 / double(tracks.size());
    const double left = 16000.0 / 32767.0 * share;
    // Read 0.1 % faster, the tone is that much higher.
    const double left_hz = placed ? LEFT_HZ * 1.001 : LEFT_HZ;
    if (out_channels == 2) {
        QVERIFY(std::abs(tone_level(pcm, 2, 0, left_hz, OUT_RATE) - left) < 0.002);
        const double leak = tone_level(pcm, 2, 1, left_hz, OUT_RATE);
        // The added 1e-12 keeps the logarithm finite when the leak is exactly zero. -60 dB is a
        // thousandth of the left channel's amplitude.
        QVERIFY2(20.0 * std::log10(leak / left + 1e-12) < -60.0, qPrintable(QString::number(leak)));
        if (with_mono) {
            // The mono tone was written with the same peak of 16000, so its expected level in both
            // channels is the same number as for the left tone.
            QVERIFY(std::abs(tone_level(pcm, 2, 0, MONO_HZ, OUT_RATE) - left) < 0.002);
            QVERIFY(std::abs(tone_level(pcm, 2, 1, MONO_HZ, OUT_RATE) - left) < 0.002);
        }
    } else {
        // The mean of the tone and the silent right channel is half the tone, about 0.244 for the
        // one track these rows have.
        QVERIFY(std::abs(tone_level(pcm, 1, 0, left_hz, OUT_RATE) - left / 2.0) < 0.002);
    }
}

void TestMixdown::single_device_round_trips_every_value()
{
    // Passing 48000 here and as the spool's rate keeps the resampler out of the way, so the test
    // sees only the conversion to floating point and back.
    AudioRecorderThread w({ 3 }, 48000, 1);
    Samples all;
    for (int v = -32768; v <= 32767; ++v)
        all.push_back(std::int16_t(v));
    const QString path = add_spool(w, 3, all, 48000);

    QString error;
    const Samples out = from_le(to_bytes(w.get_all_data(&error)));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(out.size(), all.size());
    // -32768 / 32767 lies just below -1.0 and is clamped, so the lowest value is the single one
    // that changes.
    QCOMPARE(out[0], std::int16_t(-32767));
    // The way back truncates, so a product that landed a hair below its whole number would come
    // out one step nearer zero. Trying every value rules that out.
    for (std::size_t i = 1; i < all.size(); ++i)
        QCOMPARE(out[i], all[i]);
    // After a successful mix the spool has been used up: the file is deleted and its entry is
    // dropped.
    QVERIFY(!QFile::exists(path));
    QVERIFY(w._dev_paths.empty());
}

void TestMixdown::shortest_device_decides_length()
{
    AudioRecorderThread w({ 0, 1 }, 48000, 1);
    Samples a, b;
    for (int i = 0; i < 1000; ++i)
        a.push_back(std::int16_t(i * 20));
    // The tail beyond sample 1000 is loud on purpose: if the longer track were carried on, both
    // the length and the level would give it away.
    for (int i = 0; i < 1200; ++i)
        b.push_back(std::int16_t(i < 1000 ? -i * 10 : 30000));
    add_spool(w, 0, a, 48000);
    add_spool(w, 1, b); // no stream rate: taken at the target rate

    const Samples out = from_le(to_bytes(w.get_all_data()));
    QCOMPARE(out.size(), std::size_t(1000));
    for (int i = 0; i < 1000; ++i) {
        // At sample i the mean is (20i - 10i) / 2 = 5i. One step of tolerance allows for the
        // truncation in the conversion to 16 bits.
        const double mean = (a[i] + b[i]) / 2.0;
        QVERIFY2(std::abs(out[i] - mean) <= 1.0, qPrintable(QString::number(i)));
    }
}

// A device lost during the recording does not cut the mix short: the devices that went on decide
// its length, and the lost one is silence after its end, so the others keep their level.
void TestMixdown::lost_device_goes_silent_data()
{
    QTest::addColumn<int>("a_length");
    QTest::addColumn<bool>("a_lost");
    QTest::addColumn<int>("b_length");
    QTest::addColumn<bool>("b_lost");
    QTest::addColumn<int>("expected_length");
    // Frame 500 holds 8500 from the first track and silence from the lost one, and is still
    // divided by two, giving about 4250.
    QTest::newRow("lost midway") << 1000 << false << 400 << true << 1000;
    // Only tracks that were not lost set the length, so the 700 samples of the lost one are cut at
    // 300.
    QTest::newRow("lost after the end of the other") << 300 << false << 700 << true << 300;
    // With no surviving track to set the length, the longest of the lost ones does, so that
    // nothing recorded is thrown away.
    QTest::newRow("both lost") << 300 << true << 700 << true << 700;
    QTest::newRow("none lost: the shorter decides") << 300 << false << 700 << false << 300;
}

void TestMixdown::lost_device_goes_silent()
{
    QFETCH(int, a_length);
    QFETCH(bool, a_lost);
    QFETCH(int, b_length);
    QFETCH(bool, b_lost);
    QFETCH(int, expected_length);

    Samples a, b;
    for (int i = 0; i < a_length; ++i)
        a.push_back(std::int16_t(8000 + i));
    for (int i = 0; i < b_length; ++i)
        b.push_back(std::int16_t(-3000 - i));
    write_bytes(spool(QStringLiteral("a.pcm")), le_bytes(a));
    write_bytes(spool(QStringLiteral("b.pcm")), le_bytes(b));
    // The third value in each entry marks the track as lost.
    const std::vector<MixTrack> tracks { { spool(QStringLiteral("a.pcm")), 48000, a_lost },
        { spool(QStringLiteral("b.pcm")), 48000, b_lost } };

    BufferSink sink;
    QString error;
    // None of the track lengths is a multiple of 64, so each track ends inside a piece and the
    // change to silence happens in the middle of a buffer.
    QVERIFY2(mix_tracks(tracks, 48000, 1, sink, {}, &error, 64), qPrintable(error));
    // The size worked out from the files alone has to follow the same rule about lost tracks as
    // the mix itself.
    QCOMPARE(mixed_bytes(tracks, 48000, 1), std::uint64_t(expected_length) * 2);
    const Samples out = from_le(QByteArray(sink.data.data(), int(sink.data.size())));
    QCOMPARE(int(out.size()), expected_length);
    for (int i = 0; i < expected_length; ++i) {
        const double va = i < a_length ? a[std::size_t(i)] / 32767.0 : 0.0;
        const double vb = i < b_length ? b[std::size_t(i)] / 32767.0 : 0.0;
        // Repeats the mix's own arithmetic, truncation included, so the samples can be compared
        // exactly and without a tolerance.
        const auto want
            = static_cast<std::int16_t>(std::clamp((va + vb) / 2.0, -1.0, 1.0) * 32767.0);
        QVERIFY2(out[std::size_t(i)] == want, qPrintable(QString::number(i)));
    }
}

// The sum reaches 2.0 before it is divided. Clamping ahead of the division would leave 0.5, half
// the level, instead of full scale.
void TestMixdown::two_full_scale_devices_stay_full_scale()
{
    AudioRecorderThread w({ 0, 1 }, 48000, 1);
    add_spool(w, 0, Samples(50, 32767));
    add_spool(w, 1, Samples(50, 32767));
    QCOMPARE(from_le(to_bytes(w.get_all_data())), Samples(50, 32767));
}

void TestMixdown::empty_spool_does_not_count_and_stays()
{
    AudioRecorderThread w({ 0, 1, 2 }, 48000, 1);
    const QString a = add_spool(w, 0, Samples(64, 10000), 48000);
    // A device that was selected but delivered nothing. Counted in, it would lower the result to
    // (10000 + 0 + 20000) / 3 = 10000 instead of 15000.
    const QString never_opened = add_spool(w, 1, {});
    const QString b = add_spool(w, 2, Samples(64, 20000), 48000);

    const Samples out = from_le(to_bytes(w.get_all_data()));
    QCOMPARE(out.size(), std::size_t(64));
    for (std::int16_t v : out)
        QVERIFY2(std::abs(v - 15000) <= 1, qPrintable(QString::number(v)));
    // Only the spools that went into the mix are deleted; the empty one is left where it was.
    QVERIFY(QFile::exists(never_opened));
    QVERIFY(!QFile::exists(a));
    QVERIFY(!QFile::exists(b));
}

void TestMixdown::stereo_doubles_every_sample()
{
    Samples track;
    // Steps of 977 that wrap at 65536 spread 257 samples over the whole 16-bit range, starting at
    // -32768.
    for (int i = 0; i < 257; ++i)
        track.push_back(std::int16_t((i * 977) % 65536 - 32768));

    AudioRecorderThread mono({ 0 }, 48000, 1);
    add_spool(mono, 0, track);
    const Samples m = from_le(to_bytes(mono.get_all_data()));

    AudioRecorderThread stereo({ 0 }, 48000, 2);
    // Uses the same file name as the mono recorder, whose mixdown has finished by now, so the two
    // never read the file at the same time.
    add_spool(stereo, 0, track);
    const QByteArray bytes = to_bytes(stereo.get_all_data());
    // 257 frames of two channels with two bytes each, 1028 bytes.
    QCOMPARE(bytes.size(), 4 * 257);
    const Samples s = from_le(bytes);
    for (std::size_t i = 0; i < m.size(); ++i) {
        QCOMPARE(s[2 * i], m[i]);
        QCOMPARE(s[2 * i + 1], m[i]);
    }
}

void TestMixdown::nothing_recorded_data()
{
    QTest::addColumn<bool>("with_missing");
    QTest::newRow("every spool empty") << false;
    QTest::newRow("empty and missing spools") << true;
}

// Empty and missing spools give an empty result with no error, which sets them apart from a spool
// that exists but cannot be read.
void TestMixdown::nothing_recorded()
{
    QFETCH(bool, with_missing);
    AudioRecorderThread w({ 0, 1, 2 }, 48000, 2);
    const QString a = add_spool(w, 0, {});
    const QString b = add_spool(w, 1, {});
    if (with_missing)
        w._dev_paths.emplace_back(2, spool(QStringLiteral("never_created.pcm")));

    QString error;
    QVERIFY(w.get_all_data(&error).empty());
    QVERIFY(error.isEmpty());
    QVERIFY(QFile::exists(a));
    QVERIFY(QFile::exists(b));
}

void TestMixdown::second_call_is_empty()
{
    AudioRecorderThread w({ 0 }, 48000, 1);
    add_spool(w, 0, Samples(10, 123));
    // This first call empties the recorder's list of spools, which is why the second finds nothing
    // to read.
    QCOMPARE(to_bytes(w.get_all_data()).size(), 20);
    // Even a file that reappears under the old name is not read again.
    write_bytes(spool(QStringLiteral("rec_dev_0.pcm")), le_bytes(Samples(10, 5)));
    QString error;
    QVERIFY(w.get_all_data(&error).empty());
    QVERIFY(error.isEmpty());
}

void TestMixdown::trailing_odd_byte_is_ignored()
{
    AudioRecorderThread w({ 0, 1 }, 48000, 1);
    const QString one_byte = spool(QStringLiteral("one_byte.pcm"));
    // One byte is less than a sample, so this spool is treated like an empty one: left out of the
    // divisor and not deleted.
    write_bytes(one_byte, QByteArray(1, '\x7f'));
    w._dev_paths.emplace_back(0, one_byte);
    const QString odd = spool(QStringLiteral("odd.pcm"));
    // Seven bytes: three whole samples and one byte over, as when a write stopped in the middle of
    // a sample.
    write_bytes(odd, le_bytes({ 100, -200, 300 }) + QByteArray(1, '\x55'));
    w._dev_paths.emplace_back(1, odd);

    // The one-byte file holds no sample, so the other device is not divided by two.
    QCOMPARE(from_le(to_bytes(w.get_all_data())), (Samples { 100, -200, 300 }));
    QVERIFY(QFile::exists(one_byte));
    QVERIFY(!QFile::exists(odd));
}

void TestMixdown::unreadable_spool_keeps_every_file()
{
    AudioRecorderThread w({ 0, 1, 2 }, 48000, 1);
    const QString good = add_spool(w, 0, Samples(100, 1000));
    const QString bad = spool(QStringLiteral("rec_dev_1.pcm"));
    // A directory under the spool's name exists but cannot be opened as a file, which provokes a
    // read error without relying on file permissions.
    QVERIFY(QDir().mkdir(bad));
    w._dev_paths.emplace_back(1, bad);
    // Stands after the bad spool in the list, while the good one stands before it: neither a track
    // already handled nor one still to come may be deleted when the mix fails.
    const QString later = add_spool(w, 2, Samples(100, 2000));

    QString error;
    QVERIFY(w.get_all_data(&error).empty());
    // The message has to name the spool at fault, written with the platform's own separators.
    QVERIFY2(error.contains(QDir::toNativeSeparators(bad)), qPrintable(error));
    QVERIFY(QFile::exists(good));
    QVERIFY(QFile::exists(later));
}

void TestMixdown::streamed_mix_matches_whole_array_mix_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("target");

    // Windows of 2, 3 and 7 samples make the streamed resampler cross a boundary nearly all the
    // time; larger ones and the default cover ordinary use.
    QTest::newRow("window 2, mono, 48000") << 2 << 1 << 48000;
    QTest::newRow("window 3, stereo, 44100") << 3 << 2 << 44100;
    QTest::newRow("window 7, mono, 8000") << 7 << 1 << 8000;
    QTest::newRow("window 64, stereo, 96000") << 64 << 2 << 96000;
    QTest::newRow("default window, mono, 22050") << 0 << 1 << 22050;
}

void TestMixdown::streamed_mix_matches_whole_array_mix()
{
    QFETCH(int, chunk);
    QFETCH(int, channels);
    QFETCH(int, target);
    CaptureTuning window;
    // 0 stands for the program's own chunk size.
    window.mix_chunk_samples = chunk == 0 ? MIX_CHUNK_SAMPLES : static_cast<std::size_t>(chunk);

    // A fixed seed for each row makes a failure repeatable, while the rows still get different
    // noise.
    QRandomGenerator rng(20240307u + std::uint32_t(chunk));
    // 0 stands for a device without a stream rate, which is taken at the target rate.
    const int rates[] = { 44100, 48000, 22050, 16000, 96000, 0 };
    // The 16000 given here is none of the targets in the table. If the mix went by it instead of
    // the stream rate set next, the sizes below would not match.
    AudioRecorderThread w({ 0, 1, 2, 3, 4, 5 }, 16000, channels, {}, nullptr, window);
    w._actual_stream_rate = target;
    std::vector<std::pair<Samples, int>> devices;
    for (int dev = 0; dev < 6; ++dev) {
        const int rate = rates[dev];
        // Lengths that give about the same duration, odd, so every track ends elsewhere.
        const int base = int(std::max(rate, target) / 40);
        const int n = base + 2 * rng.bounded(50) + 1;
        Samples s;
        for (int i = 0; i < n; ++i)
            s.push_back(std::int16_t(rng.bounded(65536) - 32768));
        add_spool(w, dev, s, rate ? std::optional<int>(rate) : std::nullopt);
        // The reference needs a real rate, so a device without one is entered at the target rate,
        // where _resample returns its samples as they are.
        devices.emplace_back(s, rate ? rate : target);
    }

    QString error;
    const QByteArray mixed = to_bytes(w.get_all_data(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The devices are passed in the order they were added to the recorder, because a sum of
    // doubles can depend on the order of its terms.
    const QByteArray expected = reference_mix(devices, target, channels);
    QVERIFY(!expected.isEmpty());
    QCOMPARE(mixed.size(), expected.size());
    QVERIFY(mixed == expected);
}

void TestMixdown::waits_for_the_worker_to_end()
{
    FakeAudioBackend backend;
    // The order of these locals matters: the recorder thread is declared last and so destroyed
    // first, while the fake backend it uses still exists.
    ScopedAudioBackend scoped(&backend);
    const int api = backend.add_host_api(QStringLiteral("MME"));
    const int mic = backend.add_device(QStringLiteral("Microphone"), api, 1, 0, 48000);
    backend.device(mic).supports_all = true;
    const ScopedTempDir temp_guard(m_dir->path());

    AudioRecorderThread w({ mic }, 48000, 1);
    w.start();
    // The stream appears only once the worker thread has opened it, so this polls, and tests the
    // pointer before reading the started flag.
    QTRY_VERIFY(backend.stream_for_device(mic) && backend.stream_for_device(mic)->started);
    backend.deliver_constant(backend.stream_for_device(mic), 0.25f, 5);
    // No stop(): the mixdown itself must hold back until the spool file is complete.
    w.is_running = false;
    QString error;
    const QByteArray pcm = to_bytes(w.get_all_data(&error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Five buffers of mono samples at two bytes each. A mix that read the spool too early could
    // come out shorter.
    QCOMPARE(pcm.size(), int(5 * backend.stream_for_device(mic)->frames_per_buffer * 2));
    // By the time get_all_data returns, the worker must have ended and not merely been told to.
    QVERIFY(w.isFinished());
}

namespace {

// Keeps what it is given and how, and can refuse a write.
class RecordingSink : public PcmSink {
public:
    bool begin(std::uint64_t total, QString*) override
    {
        ++begins;
        announced = total;
        return true;
    }
    bool write(const char* d, std::size_t n, QString* error) override
    {
        // A write that would pass the limit is refused whole, so data never grows beyond
        // fail_after. A negative limit turns the refusal off.
        if (fail_after >= 0 && data.size() + int(n) > fail_after) {
            *error = QStringLiteral("disk full");
            return false;
        }
        data.append(d, int(n));
        ++writes;
        return true;
    }
    QByteArray data;
    std::uint64_t announced = 0;
    int begins = 0;
    int writes = 0;
    int fail_after = -1;
};

} // namespace

void TestMixdown::sink_receives_the_same_mix_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("channels");
    QTest::newRow("window 5, stereo") << 5 << 2;
    QTest::newRow("window 2, mono") << 2 << 1;
    QTest::newRow("default window, stereo") << 0 << 2;
}

// Runs mix_tracks directly, without a recorder, and checks what the sink and the progress callback
// are told along the way.
void TestMixdown::sink_receives_the_same_mix()
{
    QFETCH(int, chunk);
    QFETCH(int, channels);
    // 0 stands for the program's own chunk size.
    const std::size_t chunk_samples = chunk == 0 ? MIX_CHUNK_SAMPLES : std::size_t(chunk);
    QRandomGenerator rng(99u + std::uint32_t(chunk));
    const int rates[] = { 48000, 44100, 16000 };
    std::vector<MixTrack> tracks;
    std::vector<std::pair<Samples, int>> devices;
    for (int dev = 0; dev < 3; ++dev) {
        Samples s;
        // About 20 ms at each rate, plus up to 39 samples, so that the tracks end at different
        // points.
        const int n = rates[dev] / 50 + int(rng.bounded(40));
        for (int i = 0; i < n; ++i)
            s.push_back(std::int16_t(rng.bounded(65536) - 32768));
        const QString path = spool(QStringLiteral("track_%1.pcm").arg(dev));
        write_bytes(path, le_bytes(s));
        tracks.push_back({ path, rates[dev] });
        devices.emplace_back(s, rates[dev]);
    }
    // A missing file does not count.
    tracks.push_back({ spool(QStringLiteral("missing.pcm")), 48000 });

    RecordingSink sink;
    QList<double> progress;
    QString error;
    QVERIFY2(mix_tracks(
                 tracks, 48000, channels, sink,
                 [&](double f) {
                     progress << f;
                     // Returning true lets the mix go on; false would stop it.
                     return true;
                 },
                 &error, chunk_samples),
        qPrintable(error));
    const QByteArray expected = reference_mix(devices, 48000, channels);
    QCOMPARE(sink.begins, 1);
    // The total is announced before any data is written, so it has to be exact and not an
    // estimate.
    QCOMPARE(sink.announced, std::uint64_t(expected.size()));
    QCOMPARE(std::uint64_t(sink.data.size()), std::uint64_t(expected.size()));
    QCOMPARE(mixed_bytes(tracks, 48000, channels), std::uint64_t(expected.size()));
    QVERIFY(sink.data == expected);
    // The default window may take these short tracks in a single write, so several writes are
    // demanded only of the small windows.
    if (chunk != 0)
        QVERIFY(sink.writes > 1);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(progress.last(), 1.0);
    // The mix never deletes: that waits until the result is proven.
    for (int dev = 0; dev < 3; ++dev)
        QVERIFY(QFile::exists(tracks[std::size_t(dev)].path));
}

void TestMixdown::failing_sink_or_progress_stops_the_mix()
{
    const QString path = spool(QStringLiteral("track.pcm"));
    write_bytes(path, le_bytes(Samples(1000, 1234)));
    const std::vector<MixTrack> tracks { { path, 48000 } };

    RecordingSink full;
    // Pieces of 16 samples are 32 bytes. Three fit under the limit with 96 bytes, and the fourth
    // would make 128 and is refused.
    full.fail_after = 100;
    QString error;
    QVERIFY(!mix_tracks(tracks, 48000, 1, full, {}, &error, 16));
    // The sink's own message has to reach the caller unchanged.
    QCOMPARE(error, QStringLiteral("disk full"));

    RecordingSink sink;
    int calls = 0;
    error.clear();
    QVERIFY(!mix_tracks(
        tracks, 48000, 1, sink, [&](double) { return ++calls < 3; }, &error, 16));
    QVERIFY(!error.isEmpty());
    QCOMPARE(calls, 3);
    // All three pieces have arrived, including the one reported in the refused call, so progress
    // is told after the write and nothing is written once it says no.
    QCOMPARE(sink.data.size(), 3 * 16 * 2);
    QVERIFY(QFile::exists(path));

    // Nothing to mix: the sink is never started.
    RecordingSink idle;
    const std::vector<MixTrack> none { { spool(QStringLiteral("absent.pcm")), 48000 } };
    // Having nothing to mix counts as success, so a caller cannot tell from the return value alone
    // whether the sink was started.
    QVERIFY(mix_tracks(none, 48000, 2, idle, {}, &error));
    QCOMPARE(idle.begins, 0);
}

void TestMixdown::each_track_alone_is_its_share_of_the_mix_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("chunk");
    QTest::newRow("mono file, window 7") << 1 << 7;
    QTest::newRow("stereo file, window 7") << 2 << 7;
    QTest::newRow("stereo file, default window") << 2 << 0;
}

// Three placed tracks: one copied as it is, one resampled and counted only from frame 100, and a
// stereo one that drifts with a gap. Each track alone is its spool file placed on the mix's time
// line at its own level; the mix is their average; the live mix's track sinks give the very
// same files; a track sink that fails costs the mix and the other tracks nothing.
void TestMixdown::each_track_alone_is_its_share_of_the_mix()
{
    QFETCH(int, channels);
    QFETCH(int, chunk);
    const std::size_t chunk_samples = chunk == 0 ? MIX_CHUNK_SAMPLES : std::size_t(chunk);
    constexpr std::int64_t FRAMES = 3000;
    QRandomGenerator rng(7);
    // Values from -8000 to 7999, well inside the range, so no sample is clamped and levels can be
    // compared directly.
    const auto noise = [&](std::size_t n) {
        Samples s;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(std::int16_t(int(rng.bounded(16000)) - 8000));
        return s;
    };
    const Samples copied = noise(FRAMES);
    const Samples resampled = noise(3000);
    const Samples stereo = noise(2 * 3200);
    const QString paths[] = { spool("copied.pcm"), spool("resampled.pcm"), spool("stereo.pcm") };
    write_bytes(paths[0], le_bytes(copied));
    write_bytes(paths[1], le_bytes(resampled));
    write_bytes(paths[2], le_bytes(stereo));

    std::vector<MixTrack> tracks(4);
    // All four share one time line of 3000 frames. Because the tracks are placed, that number sets
    // the mix's length, not the sizes of the files.
    for (MixTrack& t : tracks) {
        t.placed = true;
        t.timeline_frames = FRAMES;
    }
    tracks[0].path = paths[0];
    // Starts at source frame 0 with a step of exactly 1.0, so no value needs interpolating and the
    // samples can be compared exactly later.
    tracks[0].runs = { { 0, FRAMES, 0.0, 1.0, 0, FRAMES } };
    tracks[1].path = paths[1];
    // Covers output frames 100 to 2799 and moves 44100 / 48000 = 0.91875 source frames at a time.
    // The last read is near 2479.7, inside the 3000 frames of the file.
    tracks[1].runs = { { 100, 2700, 0.0, 44100.0 / 48000.0, 0, 3000 } };
    // Before frame 100 this track is left out of the divisor as well as being silent, so the other
    // tracks are not made quieter by it.
    tracks[1].counts_from = 100;
    tracks[2].path = paths[2];
    tracks[2].channels = 2;
    // The first run ends at frame 1200 and the second begins at 1500. The gap between them is
    // silent but still counts in the divisor, since the track has already begun.
    tracks[2].runs
        = { { 0, 1200, 0.5, 1.0005, 0, 1300 }, { 1500, 1500, 1400.25, 1.0005, 1400, 3200 } };
    // A device that gave nothing: its track is silence as long as the mix.
    tracks[3].path = spool("nothing.pcm");

    QString error;
    RecordingSink mix;
    QVERIFY2(
        mix_tracks(tracks, 48000, channels, mix, {}, &error, chunk_samples), qPrintable(error));
    const std::int64_t values = FRAMES * channels;
    QCOMPARE(std::int64_t(mix.data.size()), values * 2);
    std::vector<Samples> alone;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        RecordingSink sink;
        // Takes the whole list and an index, because the other tracks also shape the result: the
        // output is as long as the mix, even for the track without a file.
        QVERIFY2(mix_track_alone(tracks, i, 48000, channels, sink, {}, &error, chunk_samples),
            qPrintable(error));
        QCOMPARE(sink.announced, std::uint64_t(values * 2));
        QCOMPARE(std::int64_t(sink.data.size()), values * 2);
        alone.push_back(from_le(sink.data));
    }

    // The copied track is its spool file sample for sample, in every channel of the file.
    for (std::int64_t k = 0; k < FRAMES; ++k)
        for (int c = 0; c < channels; ++c)
            QCOMPARE(alone[0][std::size_t(k * channels + c)], copied[std::size_t(k)]);
    // Silent where no run covers it: before the resampled one begins, in the stereo one's gap,
    // and throughout for the device that gave nothing.
    for (std::int64_t k = 0; k < FRAMES; ++k) {
        for (int c = 0; c < channels; ++c) {
            const auto v = std::size_t(k * channels + c);
            if (k < 100)
                QCOMPARE(alone[1][v], std::int16_t(0));
            if (k >= 1200 && k < 1500)
                QCOMPARE(alone[2][v], std::int16_t(0));
            QCOMPARE(alone[3][v], std::int16_t(0));
        }
    }
    // Its own level: the resampled noise keeps its loudness (4600 before), not a third of it.
    double sum_sq = 0.0;
    // These 2500 frames lie well inside the run, clear of its two ends. Uniform noise up to 8000
    // has an RMS of 8000 / sqrt(3), about 4619; a third of that would be near 1540, far below the
    // limit.
    for (std::int64_t k = 200; k < 2700; ++k)
        sum_sq += double(alone[1][std::size_t(k * channels)]) * alone[1][std::size_t(k * channels)];
    QVERIFY(std::sqrt(sum_sq / 2500.0) > 3500.0);
    // The stereo track keeps its channels apart in a stereo file.
    if (channels == 2) {
        // Two independent noise values can be equal by chance, so the test asks for more than 1000
        // differing frames out of 1200 and not for all of them.
        int differ = 0;
        for (std::int64_t k = 0; k < 1200; ++k)
            differ += alone[2][std::size_t(2 * k)] != alone[2][std::size_t(2 * k + 1)];
        QVERIFY(differ > 1000);
    }

    // The mix is the average of the tracks counted at each frame (the device that gave nothing
    // never counts), each track rounded on its own.
    const Samples mixed = from_le(mix.data);
    for (std::int64_t k = 0; k < FRAMES; ++k) {
        // Up to frame 99 the copied and the stereo track count; from frame 100 the resampled one
        // joins them.
        const int counted = k < 100 ? 2 : 3;
        for (int c = 0; c < channels; ++c) {
            const auto v = std::size_t(k * channels + c);
            double sum = 0.0;
            for (const Samples& t : alone)
                sum += t[v];
            // Each track alone is less than one step off through truncation, so their average is
            // too, and the mix is truncated once more: together less than two steps.
            QVERIFY2(std::abs(mixed[v] - sum / counted) < 2.0,
                qPrintable(QStringLiteral("frame %1: mix %2, tracks %3 (%4 %5 %6 %7)")
                               .arg(k)
                               .arg(mixed[v])
                               .arg(sum / counted)
                               .arg(alone[0][v])
                               .arg(alone[1][v])
                               .arg(alone[2][v])
                               .arg(alone[3][v])));
        }
    }

    // The live mix's track sinks: the same mix, the same tracks, stretch by stretch; the second
    // track's sink fails half-way and is let go of alone.
    std::vector<PlacedMix::Spool> spools;
    for (const MixTrack& t : tracks)
        spools.push_back({ t.path, t.channels });
    PlacedMix live(spools, channels, chunk_samples, 48000);
    std::vector<RecordingSink> sinks(tracks.size());
    // The full output is values * 2 bytes, so this limit makes the second sink fail half-way
    // through.
    sinks[1].fail_after = int(values);
    std::vector<PcmSink*> pointers;
    // The vector of sinks got its full size beforehand and is not changed afterwards, so these
    // pointers stay valid while the live mix uses them.
    for (RecordingSink& s : sinks)
        pointers.push_back(&s);
    live.set_track_sinks(pointers);
    RecordingSink live_mix;
    // As a live save counts them: from the first stretch in which each delivered something.
    for (std::size_t i = 0; i < 3; ++i)
        live.count_from(i, tracks[i].counts_from);
    // The cuts at 1100 and 1600 fall inside the two stereo runs, so each of those is split across
    // stretches and has to continue without a seam.
    const std::int64_t cuts[] = { 0, 1100, 1600, FRAMES };
    for (int s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            std::vector<PlacedRun> runs;
            for (PlacedRun r : tracks[i].runs) {
                const std::int64_t lo = std::max(r.out_start, cuts[s]);
                const std::int64_t hi = std::min(r.out_start + r.count, cuts[s + 1]);
                if (lo >= hi)
                    continue;
                // Moves the source position along by the frames cut off the front, and must come
                // before out_start is overwritten. For the second stereo run cut at 1600 that is
                // 1400.25 + 100 * 1.0005 = 1500.3.
                r.src_start += double(lo - r.out_start) * r.step;
                r.out_start = lo;
                r.count = hi - lo;
                runs.push_back(r);
            }
            live.add(i, runs);
        }
        QVERIFY2(
            live.mix_to(cuts[s + 1], s == 2 ? PlacedMix::Then::Ends : PlacedMix::Then::MoreFollows,
                live_mix, &error),
            qPrintable(error));
    }
    // Byte for byte the same as the mix made in one go, although it came in three stretches and
    // one track's sink failed on the way.
    QVERIFY(live_mix.data == mix.data);
    QVERIFY(live.track_error(0).isEmpty());
    QCOMPARE(live.track_error(1), QStringLiteral("disk full"));
    // The failed sink keeps at most what it had accepted before it refused.
    QVERIFY(sinks[1].data.size() <= int(values));
    // The sinks of the other tracks must be complete, which shows that the failure stayed with the
    // one track.
    for (std::size_t i : { 0u, 2u, 3u })
        QVERIFY2(from_le(sinks[i].data) == alone[i], qPrintable(QString::number(i)));

    // A track that cannot be read fails the mix and itself, never another track alone.
    QVERIFY(QDir().mkdir(tracks[3].path));
    RecordingSink failed;
    QVERIFY(!mix_tracks(tracks, 48000, channels, failed, {}, &error, chunk_samples));
    QVERIFY(!mix_track_alone(tracks, 3, 48000, channels, failed, {}, &error, chunk_samples));
    RecordingSink first;
    // Reading the first track alone must not touch the unreadable one, although both stand in the
    // same list.
    QVERIFY2(mix_track_alone(tracks, 0, 48000, channels, first, {}, &error, chunk_samples),
        qPrintable(error));
    QVERIFY(from_le(first.data) == alone[0]);
}

// Supplies a main with a core application but no GUI, so the tests also run on a machine without a
// display.
QTEST_GUILESS_MAIN(TestMixdown)
#include "tst_mixdown.moc"
