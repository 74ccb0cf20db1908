// The file made while recording: scripted devices through the real capture worker, a live save
// following it, and the save at the stop. The live file must be the very file the save at the stop
// makes from the same spool files, and an encoder that dies or stalls must cost nothing but time.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "output/live_save.h"
#include "output/recording_writer.h"
#include "tests/support/block_script.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/script_player.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <vector>

using namespace block_script;

namespace {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a scripted recording left: the recording and the live save that followed it.
struct Recorded {
    Recording recording;
    std::shared_ptr<LiveSave> live;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<DeviceScript>)

class TestLiveSave : public ScriptedCaptureTest {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void live_file_is_the_file_saved_at_the_stop_data();
    void live_file_is_the_file_saved_at_the_stop();
    void encoder_fed_while_recording_data();
    void encoder_fed_while_recording();

private:
    // Runs the devices' script through a capture worker with a live save into `folder`; a pause
    // from pause_from to pause_to, the second device lost at lose_at (all < 0: none).
    Recorded record(const std::vector<DeviceScript>& devices, double seconds, double pause_from,
        double pause_to, double lose_at, const SaveChoices& choices,
        const LiveSaveTuning& tuning = {});
    // The spool and timing files copied beside, and the recording that names the copies.
    Recording copied(const Recording& recording);
    SpoolSaveRequest request_for(const Recording& recording, const QString& folder,
        const QString& format = QStringLiteral("wav"));
    QString fake_ffmpeg(const QString& when_piped);

    std::optional<ScopedFfmpeg> m_ffmpeg_guard;
};

void TestLiveSave::init() { QVERIFY(set_up_capture(QStringLiteral("spool"))); }

void TestLiveSave::cleanup()
{
    m_ffmpeg_guard.reset();
    tear_down_capture();
}

Recorded TestLiveSave::record(const std::vector<DeviceScript>& devices, double seconds,
    double pause_from, double pause_to, double lose_at, const SaveChoices& choices,
    const LiveSaveTuning& tuning)
{
    QList<int> indices;
    const int mme = m_fake->add_host_api(QStringLiteral("MME"));
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const int dev
            = m_fake->add_device(QStringLiteral("Stereo Mix %1").arg(d), mme, 1, 0, double(RATE));
        m_fake->device(dev).supports_all = true;
        indices << dev;
    }
    AudioRecorderThread worker(indices, RATE, 1);
    worker.set_output_format(choices.format_key, choices.bitrate_kbps);
    m_clock.now_ns = ORIGIN_NS;
    worker.start();
    [&] { QTRY_VERIFY(worker.progress()->started().has_value()); }();
    Recorded out;
    SaveChoices live_choices = choices;
    live_choices.sample_rate = RATE;
    live_choices.channels = 1;
    out.live = std::make_shared<LiveSave>(worker.progress(), live_choices, tuning);
    out.live->start();

    bool lost = false;
    ScriptEvents events;
    events.pause_from = pause_from;
    events.pause_to = pause_to;
    events.before = [&](const Block& b) {
        if (lose_at >= 0.0 && !lost && b.arrival_s >= lose_at) {
            m_fake->fail_stream(m_fake->stream_for_device(indices[1]));
            lost = true;
        }
        return !(lost && b.device == 1);
    };
    play_script(*m_fake, indices, worker, m_clock, devices, seconds, events);
    // The file grows while the recording runs, before anything is stopped.
    [&] { QTRY_VERIFY2(out.live->made_seconds() > 0.0, qPrintable(out.live->failure())); }();
    m_clock.now_ns = ns_at(seconds);
    worker.stop();
    [&] { QVERIFY(worker.wait(10000)); }();
    if (lost)
        [&] { QVERIFY(worker.finished_recording().tracks[1].lost); }();
    out.recording = worker.finished_recording();
    return out;
}

Recording TestLiveSave::copied(const Recording& recording)
{
    const QString folder = m_tmp->filePath(QStringLiteral("copies"));
    QDir().mkpath(folder);
    Recording copy = recording;
    copy.manifest_path.clear();
    for (RecordedTrack& t : copy.tracks) {
        for (QString* path : { &t.spool_path, &t.timing_path }) {
            const QString to = QDir(folder).filePath(QFileInfo(*path).fileName());
            if (!QFile::copy(*path, to))
                qWarning("could not copy %s", qPrintable(*path));
            *path = to;
        }
    }
    return copy;
}

SpoolSaveRequest TestLiveSave::request_for(
    const Recording& recording, const QString& folder, const QString& format)
{
    Recording r = recording;
    r.format = format;
    return spool_save_request(
        r, m_tmp->filePath(folder), QDateTime(QDate(2026, 12, 15), QTime(10, 0)), 192);
}

QString TestLiveSave::fake_ffmpeg(const QString& when_piped)
{
#ifdef Q_OS_WIN
    // It passes what it is not told to fail at on to the real FFmpeg through a shell, and
    // Windows has none; the fake FFmpeg of the other tests cannot stand in, as it encodes nothing.
    Q_UNUSED(when_piped);
    return {};
#else
    const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString path = m_tmp->filePath(QStringLiteral("ffmpeg"));
    QFile f(path);
    if (real.isEmpty() || !f.open(QIODevice::WriteOnly))
        return {};
    // Fed through a pipe (while recording) it fails as told; given a file (the save at the
    // stop) it is the real one.
    f.write(QStringLiteral("#!/bin/sh\n"
                           "for a in \"$@\"; do [ \"$a\" = pipe:0 ] && piped=1; done\n"
                           "if [ -n \"$piped\" ]; then\n:\n%1\nfi\n"
                           "exec '%2' \"$@\"\n")
                .arg(when_piped, real)
                .toUtf8());
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return path;
#endif
}

void TestLiveSave::live_file_is_the_file_saved_at_the_stop_data()
{
    QTest::addColumn<std::vector<DeviceScript>>("devices");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("pause_from");
    QTest::addColumn<double>("pause_to");
    QTest::addColumn<double>("lose_at");

    DeviceScript fast;
    fast.start_s = 0.120;
    fast.ppm = 100.0;
    DeviceScript slow;
    slow.start_s = 0.157;
    slow.ppm = -1000.0;
    DeviceScript stalls = slow;
    stalls.stall_from_s = 20.0;
    stalls.stall_to_s = 23.0;
    QTest::newRow("two clocks apart, a stall")
        << std::vector<DeviceScript> { fast, stalls } << 70.0 << -1.0 << -1.0 << -1.0;
    QTest::newRow("a pause") << std::vector<DeviceScript> { fast, slow } << 50.0 << 12.345 << 31.0
                             << -1.0;
    QTest::newRow("a device lost")
        << std::vector<DeviceScript> { fast, slow } << 50.0 << -1.0 << -1.0 << 27.5;
}

void TestLiveSave::live_file_is_the_file_saved_at_the_stop()
{
    QFETCH(std::vector<DeviceScript>, devices);
    QFETCH(double, seconds);
    QFETCH(double, pause_from);
    QFETCH(double, pause_to);
    QFETCH(double, lose_at);

    const SaveChoices wav = request_for({}, QStringLiteral("live"));
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    const Recorded r = record(devices, seconds, pause_from, pause_to, lose_at, wav, quick);
    const Recording at_stop = copied(r.recording);

    const SaveOutcome made
        = save_at_stop(request_for(r.recording, QStringLiteral("live")), r.live.get());
    QCOMPARE(int(made.kind), int(SaveOutcome::Kind::Saved));
    QVERIFY2(r.live->failure().isEmpty(), qPrintable(r.live->failure()));
    // Taken as it was: the spool files went once it was in place, and no working folder stays.
    QVERIFY(!QFileInfo::exists(r.recording.tracks[0].spool_path));
    QCOMPARE(QDir(m_tmp->filePath(QStringLiteral("live")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QFileInfo(made.file_path).fileName() });

    const SaveOutcome saved = save_spooled_recording(request_for(at_stop, QStringLiteral("stop")));
    QCOMPARE(int(saved.kind), int(SaveOutcome::Kind::Saved));
    const QByteArray live_bytes = read_all(made.file_path);
    const QByteArray stop_bytes = read_all(saved.file_path);
    QVERIFY(stop_bytes.size() > 44);
    QCOMPARE(live_bytes.size(), stop_bytes.size());
    QVERIFY(live_bytes == stop_bytes);
    // The length the time line gives: the recording less its pause.
    const double paused = pause_from >= 0.0 ? pause_to - pause_from : 0.0;
    QVERIFY(std::abs((stop_bytes.size() - 44) / 2.0 / RATE - (seconds - paused)) < 0.01);
}

// The MP3 made while recording is taken as it is; one whose FFmpeg dies or stalls is given up
// while still recording, and the save at the stop makes the whole file from the spool files.
void TestLiveSave::encoder_fed_while_recording_data()
{
    QTest::addColumn<QString>("when_piped");
    QTest::addColumn<bool>("taken");
    QTest::newRow("encodes") << QString() << true;
    // Takes a little of the samples, then dies.
    QTest::newRow("dies") << QStringLiteral("head -c 200000 >/dev/null; exit 1") << false;
    // Takes nothing and never ends.
    QTest::newRow("stalls") << QStringLiteral("exec sleep 600") << false;
}

void TestLiveSave::encoder_fed_while_recording()
{
    QFETCH(QString, when_piped);
    QFETCH(bool, taken);
    const QString ffmpeg = fake_ffmpeg(when_piped);
    if (ffmpeg.isEmpty())
        QSKIP("FFmpeg is not installed");
    m_ffmpeg_guard.emplace(ffmpeg);

    DeviceScript mic;
    mic.start_s = 0.1;
    const double seconds = 40.0;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    quick.ffmpeg_stall_ms = 2000;
    const Recorded r = record(
        { mic }, seconds, -1.0, -1.0, -1.0, request_for({}, QStringLiteral("out"), "mp3"), quick);
    if (!taken) {
        // Given up while still recording, with the encoder gone.
        QTRY_VERIFY(!r.live->failure().isEmpty());
        QVERIFY2(
            r.live->failure().contains(QStringLiteral("FFmpeg")), qPrintable(r.live->failure()));
    }

    const SaveOutcome saved = save_at_stop(
        request_for(r.recording, QStringLiteral("out"), QStringLiteral("mp3")), r.live.get());
    QCOMPARE(int(saved.kind), int(SaveOutcome::Kind::Saved));
    QCOMPARE(r.live->failure().isEmpty(), taken);
    QVERIFY(saved.file_path.endsWith(QStringLiteral(".mp3")));
    QVERIFY(saved.size > 0);
    // The whole recording is in it: 40 s of MP3 at 192 kbit/s is some 960 kB.
    QVERIFY2(saved.size > 0.9 * seconds * 192000 / 8, qPrintable(QString::number(saved.size)));
    QCOMPARE(QDir(m_tmp->filePath(QStringLiteral("out")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QFileInfo(saved.file_path).fileName() });
}

QTEST_GUILESS_MAIN(TestLiveSave)
#include "tst_live_save.moc"
