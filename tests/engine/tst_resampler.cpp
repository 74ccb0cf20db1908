// The resampler reads a track at the positions it is given, through a band-limited filter: a
// tone comes out where the positions put it, to a hundredth of a sample, whatever the start's
// fraction and across a change of step; nothing else comes with it above -90 dB (no images of a
// rate change, no wobble of drift correction); its level holds within a tenth of a decibel.

#include "engine/resampler.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

// The tone by which positions are checked: low, where the filter's delay is measured. (Its
// variable-rate filter is not of linear phase: high tones come up to a sample later still, the
// same at every step, which moves no track against another.)
constexpr double POSITION_TONE = 1.0 / 64.0;

// Two tones' fit over outputs [from, to) whose input positions are positions[k]: for each, how
// far it is off from where the positions put it (in input samples) and its amplitude; and what
// is left once both are taken out.
struct ToneFit {
    double off_samples[2] = { 0.0, 0.0 };
    double amplitude[2] = { 0.0, 0.0 };
    double rest_rms = 0.0;
};

ToneFit fit_tones(const std::vector<float>& out, const std::vector<double>& positions,
    const double cycles[2], std::size_t from, std::size_t to)
{
    // Least squares over sin and cos of each tone: the normal equations, solved by elimination.
    double m[4][5] = {};
    const auto basis = [&](std::size_t k, double* b) {
        for (int t = 0; t < 2; ++t) {
            const double ph = 2.0 * PI * cycles[t] * positions[k];
            b[2 * t] = std::sin(ph);
            b[2 * t + 1] = std::cos(ph);
        }
    };
    for (std::size_t k = from; k < to; ++k) {
        double b[4];
        basis(k, b);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c)
                m[r][c] += b[r] * b[c];
            m[r][4] += b[r] * out[k];
        }
    }
    for (int p = 0; p < 4; ++p) {
        for (int r = p + 1; r < 4; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 5; ++c)
                m[r][c] -= f * m[p][c];
        }
    }
    double x[4];
    for (int r = 3; r >= 0; --r) {
        double v = m[r][4];
        for (int c = r + 1; c < 4; ++c)
            v -= m[r][c] * x[c];
        x[r] = v / m[r][r];
    }
    ToneFit fit;
    for (int t = 0; t < 2; ++t) {
        // a sin + b cos = A sin(phase + atan2(b, a)): ahead by atan2(b, a), so late by its minus.
        fit.amplitude[t] = std::hypot(x[2 * t], x[2 * t + 1]);
        fit.off_samples[t] = -std::atan2(x[2 * t + 1], x[2 * t]) / (2.0 * PI * cycles[t]);
    }
    double left = 0.0;
    for (std::size_t k = from; k < to; ++k) {
        double b[4];
        basis(k, b);
        double e = out[k];
        for (int r = 0; r < 4; ++r)
            e -= x[r] * b[r];
        left += e * e;
    }
    fit.rest_rms = std::sqrt(left / static_cast<double>(to - from));
    return fit;
}

} // namespace

class TestResampler : public QObject {
    Q_OBJECT

private slots:
    void a_tone_comes_out_where_the_positions_put_it_data();
    void a_tone_comes_out_where_the_positions_put_it();
    void the_pieces_asked_for_change_no_bit_data();
    void the_pieces_asked_for_change_no_bit();
    void a_step_out_of_range_is_refused();
};

void TestResampler::a_tone_comes_out_where_the_positions_put_it_data()
{
    QTest::addColumn<double>("cycles_per_sample"); // of the tone, at the input's rate
    QTest::addColumn<double>("position");          // of the first output
    QTest::addColumn<double>("step");
    QTest::addColumn<double>("next_step"); // from the middle on
    QTest::addColumn<bool>("restarted");   // started anew after a stream at another step

    // 44.1 kHz read at 48 kHz: a 15 kHz tone, whose image the linear rule left at -11.5 dB.
    QTest::newRow("44.1 to 48 kHz, 15 kHz")
        << 15000.0 / 44100 << 1234.0 << 44100.0 / 48000 << 44100.0 / 48000 << false;
    // Drift correction at 48 kHz: a 16 kHz tone, whose level the linear rule swung by 6 dB.
    QTest::newRow("100 ppm, 16 kHz") << 1.0 / 3 << 0.37 << 1.0001 << 1.0001 << false;
    QTest::newRow("1000 ppm, 16 kHz") << 1.0 / 3 << 0.37 << 0.999 << 0.999 << false;
    // A newer measurement moves the step a little while the track plays.
    QTest::newRow("the step changes, 12 kHz") << 0.25 << 98765.4321 << 1.00001 << 0.99999 << false;
    QTest::newRow("a fractional start, 1 kHz") << 1.0 / 48 << 17.75 << 1.0 << 1.0 << false;
    QTest::newRow("48 to 44.1 kHz, 10 kHz")
        << 10000.0 / 48000 << 5.5 << 48000.0 / 44100 << 48000.0 / 44100 << false;
    // A 48 kHz device in an 8 kHz file.
    QTest::newRow("48 to 8 kHz, 3 kHz") << 3000.0 / 48000 << 100.25 << 6.0 << 6.0 << false;
    // After a gap or a pause a track's resampler starts anew, wherever it was.
    QTest::newRow("restarted, 44.1 to 48 kHz, 15 kHz")
        << 15000.0 / 44100 << 20000.6 << 44100.0 / 48000 << 44100.0 / 48000 << true;
    QTest::newRow("restarted, a clock 50 ppm fast, 16 kHz")
        << 1.0 / 3 << 3.3 << 0.99995 << 0.99995 << true;
}

void TestResampler::a_tone_comes_out_where_the_positions_put_it()
{
    QFETCH(double, cycles_per_sample);
    QFETCH(double, position);
    QFETCH(double, step);
    QFETCH(double, next_step);
    QFETCH(bool, restarted);

    TrackResampler resampler([&](std::int64_t first, std::size_t count, float* out, QString*) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto at = static_cast<double>(first + static_cast<std::int64_t>(i));
            out[i] = static_cast<float>(0.25 * std::sin(2.0 * PI * POSITION_TONE * at)
                + 0.25 * std::sin(2.0 * PI * cycles_per_sample * at));
        }
        return true;
    });
    QString error;
    if (restarted) {
        std::vector<float> before(30000);
        QVERIFY2(resampler.start(777.7, 1.7, &error), qPrintable(error));
        QVERIFY2(resampler.produce(before.data(), before.size(), &error), qPrintable(error));
    }
    QVERIFY2(resampler.start(position, step, &error), qPrintable(error));
    QCOMPARE(resampler.position(), position);

    // Half at the first step, half at the next; in uneven pieces, as a mix asks for them.
    constexpr std::size_t HALF = 48000;
    std::vector<float> out(2 * HALF);
    std::vector<double> positions(2 * HALF);
    std::size_t made = 0;
    const std::size_t pieces[] = { 1, 4095, 333, 10000 };
    int piece = 0;
    while (made < out.size()) {
        if (made == HALF)
            QVERIFY2(resampler.set_step(next_step, &error), qPrintable(error));
        std::size_t n = std::min(pieces[piece++ % 4], out.size() - made);
        if (made < HALF)
            n = std::min(n, HALF - made);
        for (std::size_t k = 0; k < n; ++k)
            positions[made + k] = resampler.position() + static_cast<double>(k) * resampler.step();
        QVERIFY2(resampler.produce(out.data() + made, n, &error), qPrintable(error));
        made += n;
    }

    // Where the positions put the tones, from the first output on and after the change: the low
    // one within a hundredth of a sample, the high one where it was at first; each at its level
    // (within 0.1 dB); nothing else above -90 dB of either.
    const double cycles[2] = { POSITION_TONE, cycles_per_sample };
    const std::size_t window = 4800;
    const double high_at_first = fit_tones(out, positions, cycles, 0, window).off_samples[1];
    for (std::size_t from : { std::size_t(0), HALF - window, HALF, 2 * HALF - window }) {
        const ToneFit fit = fit_tones(out, positions, cycles, from, from + window);
        const QString at
            = QStringLiteral("outputs from %1: the low tone off by %2 samples, the "
                             "high one by %3; amplitudes %4 and %5; the rest at %6 dB")
                  .arg(from)
                  .arg(fit.off_samples[0], 0, 'f', 5)
                  .arg(fit.off_samples[1], 0, 'f', 5)
                  .arg(fit.amplitude[0], 0, 'f', 5)
                  .arg(fit.amplitude[1], 0, 'f', 5)
                  .arg(20.0 * std::log10(fit.rest_rms / (0.25 / std::sqrt(2.0))), 0, 'f', 1);
        QVERIFY2(std::abs(fit.off_samples[0]) <= 0.01, qPrintable(at));
        QVERIFY2(std::abs(fit.off_samples[1] - high_at_first) <= 0.01, qPrintable(at));
        for (double amplitude : fit.amplitude)
            QVERIFY2(std::abs(amplitude - 0.25) <= 0.25 * 0.0116, qPrintable(at));
        QVERIFY2(
            fit.rest_rms <= std::pow(10.0, -90.0 / 20.0) * 0.25 / std::sqrt(2.0), qPrintable(at));
    }
    // The high tone's level, 10 ms at a time, holds within a tenth of a decibel all through.
    double low = 1e9;
    double high = -1e9;
    for (std::size_t from = 0; from + 480 <= out.size(); from += 480) {
        const double level
            = 20.0 * std::log10(fit_tones(out, positions, cycles, from, from + 480).amplitude[1]);
        low = std::min(low, level);
        high = std::max(high, level);
    }
    QVERIFY2(high - low <= 0.2, qPrintable(QStringLiteral("level %1 to %2 dB").arg(low).arg(high)));
}

void TestResampler::the_pieces_asked_for_change_no_bit_data()
{
    QTest::addColumn<int>("channels");
    QTest::newRow("mono") << 1;
    QTest::newRow("stereo") << 2;
}

// A file made while recording asks for a track a stretch at a time; a save from the spool files
// asks in blocks of its own. Both must get the very same samples.
void TestResampler::the_pieces_asked_for_change_no_bit()
{
    QFETCH(int, channels);
    const auto source = [channels](std::int64_t first, std::size_t count, float* out, QString*) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto at = static_cast<double>(first + static_cast<std::int64_t>(i));
            for (int c = 0; c < channels; ++c)
                out[i * std::size_t(channels) + std::size_t(c)] = static_cast<float>(
                    0.3 * std::sin(0.01 * at * (c + 1)) + 0.2 * std::sin(1.1 * at));
        }
        return true;
    };
    constexpr std::size_t TOTAL = 100000;
    constexpr std::size_t CHANGE = 50000;
    const auto width = std::size_t(channels);
    std::vector<float> whole(TOTAL * width);
    std::vector<float> pieces(TOTAL * width);
    QString error;
    TrackResampler a(source, channels);
    QVERIFY(a.start(123.456, 44100.0 / 48000, &error));
    QVERIFY(a.produce(whole.data(), CHANGE, &error));
    QVERIFY(a.set_step(44100.0 / 48000 * (1.0 + 20e-6), &error));
    QVERIFY(a.produce(whole.data() + CHANGE * width, TOTAL - CHANGE, &error));

    TrackResampler b(source, channels);
    QVERIFY(b.start(123.456, 44100.0 / 48000, &error));
    const std::size_t sizes[] = { 7, 1000, 1, 4096, 333, 17 };
    std::size_t made = 0;
    for (int i = 0; made < TOTAL; ++i) {
        if (made == CHANGE)
            QVERIFY(b.set_step(44100.0 / 48000 * (1.0 + 20e-6), &error));
        std::size_t n = std::min(sizes[i % 6], TOTAL - made);
        if (made < CHANGE)
            n = std::min(n, CHANGE - made);
        QVERIFY(b.produce(pieces.data() + made * width, n, &error));
        made += n;
    }
    QVERIFY(std::memcmp(whole.data(), pieces.data(), TOTAL * width * sizeof(float)) == 0);
    QCOMPARE(a.position(), b.position());
}

void TestResampler::a_step_out_of_range_is_refused()
{
    TrackResampler resampler([](std::int64_t, std::size_t count, float* out, QString*) {
        std::fill(out, out + count, 0.0f);
        return true;
    });
    QString error;
    float out[4];
    QVERIFY(!resampler.produce(out, 4, &error));
    for (double step : { 0.0, -1.0, TrackResampler::MOST_STEP * 1.01 }) {
        error.clear();
        QVERIFY(!resampler.start(0.0, step, &error));
        QVERIFY(!error.isEmpty());
    }
    QVERIFY2(resampler.start(0.0, 1.0, &error), qPrintable(error));
    QVERIFY2(resampler.produce(out, 4, &error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestResampler)
#include "tst_resampler.moc"
