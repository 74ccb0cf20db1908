// A microphone reached through a PCM of ALSA's pulse plugin that is named by hand, not after the
// server's source it records (the test's .asoundrc: "Microphone (Virtual Sine)" is
// `type pulse device "vantorel_sine"`). When the server moves that stream to another source (the
// null sink's monitor, with a 1000 Hz tone), by hand or because it unloads the source, the
// recording counts the microphone as lost from then on, as it does a server source opened by its
// own name: the window says so, and the saved file holds nothing of the source the stream was
// moved to. Records through the window with real PortAudio, the pulse plugin and the real writer.

#include "engine/audio_backend.h"
#include "tests/support/real_audio.h"
#include "tests/support/test_signals.h"
#include "tests/support/virtual_audio.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int TONE_HZ = 1000;

// The share of the power of samples [from, from + seconds) that lies in a sine of `hz`: about 1
// for a pure tone, near 0 for one that is absent. Whole seconds, so whole-hertz tones fill the
// window exactly.
double tone_share(const std::vector<int16_t>& x, std::size_t from, int seconds, int hz, int rate)
{
    const std::size_t n = std::size_t(seconds) * std::size_t(rate);
    if (from + n > x.size())
        return 0.0;
    const std::vector<int16_t> part(
        x.begin() + std::ptrdiff_t(from), x.begin() + std::ptrdiff_t(from + n));
    const double rms = test_signals::rms_of(part) * 32767.0;
    if (rms <= 0.0)
        return 0.0;
    const double amplitude = test_signals::tone_amplitude(part, 0, n, hz, rate);
    return (amplitude * amplitude / 2.0) / (rms * rms);
}

void ignore_block(const float*, unsigned long, const AudioBlockTime&, void*) { }

} // namespace

class TestE2eMovedStreams : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void lister_finds_this_process_streams_only();
    // Its last row unloads the sine source.
    void moved_stream_counts_as_lost_data();
    void moved_stream_counts_as_lost();

private:
    // This process's source outputs as pactl lists them: (index, source index).
    QList<QPair<quint32, quint32>> own_outputs();
    // The server's index of the source of this name; -1 when it has none.
    qint64 source_index(const QString& name);

    RealAudio m_real { VirtualAudio::Devices::NamedPcms };
    int m_voice = -1;
};

void TestE2eMovedStreams::initTestCase()
{
    VANTOREL_START_VIRTUAL_AUDIO(m_real);
    QVERIFY2(m_real.audio.play_tone(TONE_HZ), qPrintable(m_real.audio.error()));
    // Where the server moves a stream whose source goes.
    QVERIFY(m_real.audio.pactl({ QStringLiteral("set-default-source"),
        VirtualAudio::sink_name() + QStringLiteral(".monitor") }));
    m_voice = m_real.voice;
    // Named by hand: nothing in the device says which source it reaches.
    const auto mic = audio_backend().device_info(m_real.microphone);
    QVERIFY(mic);
    QCOMPARE(mic->name, VirtualAudio::microphone_pcm_name());
    QVERIFY(mic->deviceString.isEmpty());
}

void TestE2eMovedStreams::cleanupTestCase() { m_real.stop(); }

QList<QPair<quint32, quint32>> TestE2eMovedStreams::own_outputs()
{
    QString out;
    if (!m_real.audio.pactl({ QStringLiteral("list"), QStringLiteral("source-outputs") }, &out))
        return {};
    const QString pid = QString::number(QCoreApplication::applicationPid());
    QList<QPair<quint32, quint32>> found;
    quint32 index = 0;
    quint32 source = 0;
    for (const QString& raw : out.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("Source Output #")))
            index = line.mid(15).toUInt();
        else if (line.startsWith(QLatin1String("Source: ")))
            source = line.mid(8).toUInt();
        else if (line == QStringLiteral("application.process.id = \"%1\"").arg(pid))
            found.append({ index, source });
    }
    return found;
}

qint64 TestE2eMovedStreams::source_index(const QString& name)
{
    QString out;
    if (!m_real.audio.pactl(
            { QStringLiteral("list"), QStringLiteral("sources"), QStringLiteral("short") }, &out))
        return -1;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields[1] == name)
            return fields[0].toLongLong();
    }
    return -1;
}

// The lister names this process's streams and nobody else's: another program records the same
// source meanwhile.
void TestE2eMovedStreams::lister_finds_this_process_streams_only()
{
    const QString pacat = QStandardPaths::findExecutable(QStringLiteral("pacat"));
    QVERIFY2(!pacat.isEmpty(), "pacat is missing (Debian package pulseaudio-utils)");
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    other.setProcessEnvironment(env);
    other.setStandardOutputFile(QProcess::nullDevice());
    other.start(pacat,
        { QStringLiteral("--record"), QStringLiteral("--raw"),
            QStringLiteral("--device=%1").arg(VirtualAudio::source_name()) });
    QVERIFY(other.waitForStarted(5000));
    const qint64 sine = source_index(VirtualAudio::source_name());
    QVERIFY(sine >= 0);
    const auto others_on_sine = [&] {
        QString out;
        m_real.audio.pactl(
            { QStringLiteral("list"), QStringLiteral("source-outputs"), QStringLiteral("short") },
            &out);
        int n = 0;
        for (const QString& line : out.split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            n += fields.size() > 3 && fields[1].toLongLong() == sine
                && fields[3] == QLatin1String("protocol-native.c");
        }
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(others_on_sine(), 1, 10000);

    QString error;
    AudioStreamHandle stream = audio_backend().open_input_stream(
        m_real.microphone, 1, 48000, 1024, &ignore_block, nullptr, &error);
    QVERIFY2(stream, qPrintable(error));
    QVERIFY2(audio_backend().start_stream(stream, &error), qPrintable(error));

    std::unique_ptr<ServerStreamLister> lister = audio_backend().server_stream_lister();
    QVERIFY(lister);
    const auto listed = lister->list();
    QVERIFY(listed);
    QCOMPARE(int(listed->size()), 1);
    QCOMPARE(qint64(listed->front().source), sine);
    QCOMPARE(others_on_sine(), 2);
    const QList<QPair<quint32, quint32>> seen = own_outputs();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().first, listed->front().index);

    QVERIFY(audio_backend().stop_stream(stream));
    QVERIFY(audio_backend().close_stream(stream));
    const auto after = lister->list();
    QVERIFY(after);
    QVERIFY(after->empty());
    other.kill();
    other.waitForFinished(5000);
}

void TestE2eMovedStreams::moved_stream_counts_as_lost_data()
{
    QTest::addColumn<bool>("unload");
    QTest::newRow("moved by hand") << false;
    QTest::newRow("its source unloaded") << true;
}

void TestE2eMovedStreams::moved_stream_counts_as_lost()
{
    QFETCH(bool, unload);

    const qint64 sine = source_index(VirtualAudio::source_name());
    QVERIFY(sine >= 0);
    QTemporaryDir save;
    QVERIFY(save.isValid());
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.settings.save_path = save.path();
    window.show();
    window.combo_format->setCurrentIndex(1); // WAV
    // The microphone, and a voice microphone that hears nothing: after the loss the file holds
    // what the first would have let in.
    for (int dev : { m_real.microphone, m_voice }) {
        QVERIFY(window.device_checks.contains(dev));
        window.device_checks[dev]->setChecked(true);
    }
    QVERIFY(wait_for_listening(window));
    QElapsedTimer clock;
    clock.start();
    window.btn_record->click();
    QVERIFY(window.is_recording);
    // The recording's stream alone, once it has started and the listening ones have closed.
    QTRY_VERIFY_WITH_TIMEOUT(
        window._session->state() == SessionState::recording && !window._level_monitor->is_busy(),
        10000);
    const auto on_sine = [&] {
        QList<quint32> streams;
        for (const auto& o : own_outputs()) {
            if (qint64(o.second) == sine)
                streams.append(o.first);
        }
        return streams;
    };
    QTRY_COMPARE_WITH_TIMEOUT(on_sine().size(), 1, 10000);
    const quint32 stream = on_sine().first();
    QTest::qWait(2500);

    const double acted_s = clock.nsecsElapsed() / 1e9;
    if (unload) {
        QVERIFY2(m_real.audio.unload_source(VirtualAudio::source_name()),
            qPrintable(m_real.audio.error()));
    } else {
        QVERIFY(m_real.audio.pactl({ QStringLiteral("move-source-output"), QString::number(stream),
            VirtualAudio::sink_name() + QStringLiteral(".monitor") }));
    }
    const QString lost_note = QStringLiteral("⚠ 设备已断开: %1，其余设备继续录音")
                                  .arg(VirtualAudio::microphone_pcm_name());
    QTRY_VERIFY_WITH_TIMEOUT(window.status_label->text().contains(lost_note), 10000);
    // The stream runs on, on the other source.
    QVERIFY(!on_sine().contains(stream));
    QTest::qWait(2000);
    window.btn_stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);
    const QString saved_note = window.status_label->text();
    qInfo("after the save: %s", qPrintable(saved_note));
    QVERIFY2(saved_note.contains(VirtualAudio::microphone_pcm_name()), qPrintable(saved_note));

    const QStringList files = QDir(save.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile file(QDir(save.path()).filePath(files.first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() > 44);
    const auto* h = reinterpret_cast<const uchar*>(bytes.constData());
    const int channels = qFromLittleEndian<quint16>(h + 22);
    const int rate = int(qFromLittleEndian<quint32>(h + 24));
    std::vector<int16_t> left;
    for (int i = 44; i + 2 * channels <= bytes.size(); i += 2 * channels)
        left.push_back(qFromLittleEndian<qint16>(h + i));

    // Before: the sine, from a second in (the streams take up to about one to deliver).
    const double before
        = tone_share(left, std::size_t(rate), 1, VirtualAudio::microphone_frequency(), rate);
    // Not a sample of the other source's tone anywhere, and nothing at all in the last 1.5 s.
    std::size_t last_sound = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != 0)
            last_sound = i;
    }
    const double tail_from = double(left.size()) / rate - 1.5;
    int loudest_tail = 0;
    for (std::size_t i = std::size_t(tail_from * rate); i < left.size(); ++i)
        loudest_tail = std::max(loudest_tail, std::abs(int(left[i])));
    const QString what = QStringLiteral("%1 s of file, acted at %2 s, last sound at %3 s, "
                                        "%4 Hz share before %5, loudest of the tail %6")
                             .arg(double(left.size()) / rate, 0, 'f', 3)
                             .arg(acted_s, 0, 'f', 3)
                             .arg(double(last_sound) / rate, 0, 'f', 3)
                             .arg(VirtualAudio::microphone_frequency())
                             .arg(before, 0, 'f', 3)
                             .arg(loudest_tail);
    qInfo("%s", qPrintable(what));
    QVERIFY2(before > 0.7, qPrintable(what));
    QVERIFY2(loudest_tail == 0, qPrintable(what));
    // The track ends at the move, not long before it, and the second before its end holds the
    // sine alone: the cut allows for the news' delay, so none of the other source's tone got in.
    QVERIFY2(double(last_sound) / rate > acted_s - 0.6, qPrintable(what));
    QVERIFY(last_sound + 1 > std::size_t(rate));
    const std::size_t last_second = last_sound + 1 - std::size_t(rate);
    const double other = tone_share(left, last_second, 1, TONE_HZ, rate);
    const double sine_at_end
        = tone_share(left, last_second, 1, VirtualAudio::microphone_frequency(), rate);
    qInfo("the last second before the cut: %d Hz share %.4f, %d Hz share %.4f", TONE_HZ, other,
        VirtualAudio::microphone_frequency(), sine_at_end);
    QVERIFY(other < 0.01);
    QVERIFY(sine_at_end > 0.7);
}

QTEST_MAIN(TestE2eMovedStreams)
#include "tst_e2e_moved_streams.moc"
