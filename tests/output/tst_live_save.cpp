// The file made while recording: scripted devices through the real capture worker, a live save
// following it, and the save at the stop. The live file must be the very file the save at the stop
// makes from the same spool files, and an encoder that dies or stalls must cost nothing but time.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/recovery_manifest.h"
#include "output/live_save.h"
#include "output/recording_writer.h"
#include "tests/support/block_script.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/script_player.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <unistd.h>
#endif

using namespace block_script;

namespace {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The samples of a plain 16-bit WAV file.
std::vector<std::int16_t> wav_samples(const QString& path)
{
    const QByteArray bytes = read_all(path).mid(44);
    std::vector<std::int16_t> out(static_cast<std::size_t>(bytes.size() / 2));
    std::memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}

QStringList entries(const QString& folder)
{
    QStringList names
        = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Whether a live save follows the recording, and whether it must have made some of its file by
// the stop or may have given up by then.
// Started: nothing is waited for (a device that never delivers holds the time line back).
enum class Live { None, Grows, MayGiveUp, Started };

// What a scripted recording left: the recording and the live save that followed it.
struct Recorded {
    Recording recording;
    std::shared_ptr<LiveSave> live;
};

bool all_exist(const Recording& r)
{
    for (const RecordedTrack& t : r.tracks)
        if (!QFile::exists(t.spool_path))
            return false;
    return true;
}

bool none_exist(const Recording& r)
{
    for (const RecordedTrack& t : r.tracks)
        if (QFile::exists(t.spool_path))
            return false;
    return true;
}

// A faulty FFmpeg, or none, against the save. The fake FFmpeg's script (fake_ffmpeg.h); none:
// no program at FFmpeg's place.
enum class Fault { FfmpegMissing, FfmpegHangs, ShortFile, FullDisk };

// How a recording with a live save ends: its stop saves into the folder the recording started
// with, or into another one; or the program exits before any stop.
enum class Ending { Stop, StopElsewhere, Exit };

// A fake FFmpeg's script that encodes (it hands back what it is fed, and says it took all of
// it), writing its process id to pid_file when there is one.
QStringList encoding_ffmpeg(const QString& pid_file = {})
{
    QStringList script { QStringLiteral("probe exit 0") };
    if (!pid_file.isEmpty())
        script << QStringLiteral("run write-pid ") + pid_file;
    return script << QStringLiteral("run copy-stdin-to-output")
                  << QStringLiteral("run print out_time_us=99000000\\nprogress=end\\n");
}

} // namespace

Q_DECLARE_METATYPE(std::vector<DeviceScript>)
Q_DECLARE_METATYPE(SaveOutcome::Kind)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Ending)

class TestLiveSave : public ScriptedCaptureTest {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void live_file_is_the_file_saved_at_the_stop_data();
    void live_file_is_the_file_saved_at_the_stop();
    void a_cleaned_microphone_is_saved_alike_data();
    void a_cleaned_microphone_is_saved_alike();
    void an_idle_computer_sound_leaves_the_saves_alike_data();
    void an_idle_computer_sound_leaves_the_saves_alike();
    void encoder_fed_while_recording_data();
    void encoder_fed_while_recording();
    void a_track_whose_encoder_dies_is_made_at_the_stop();
    void a_timing_file_short_of_its_spool_file_leaves_the_save_to_the_spool_files_data();
    void a_timing_file_short_of_its_spool_file_leaves_the_save_to_the_spool_files();
    void faults_cost_nothing_whichever_producer_data();
    void faults_cost_nothing_whichever_producer();
    void working_folder_goes_with_the_live_save_data();
    void working_folder_goes_with_the_live_save();

private:
    // Runs the devices' script through a capture worker with a live save into `folder`; a pause
    // from pause_from to pause_to, the second device lost at lose_at (all < 0: none).
    Recorded record(const std::vector<DeviceScript>& devices, double seconds, double pause_from,
        double pause_to, double lose_at, const SaveChoices& choices,
        const LiveSaveTuning& tuning = {}, Live live = Live::Grows, const QStringList& names = {});
    // The spool and timing files copied beside, and the recording that names the copies.
    Recording copied(const Recording& recording, const QString& into = QStringLiteral("copies"));
    SpoolSaveRequest request_for(const Recording& recording, const QString& folder,
        const QString& format = QStringLiteral("wav"));
    // FFmpeg, which does `while_recording` until the recording has stopped (while m_recording_mark
    // exists), and is the real one after it.
    QString fake_ffmpeg(const QString& while_recording);
    QString m_recording_mark;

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
    const LiveSaveTuning& tuning, Live live, const QStringList& names)
{
    QList<int> indices;
    const int mme = m_fake->add_host_api(QStringLiteral("MME"));
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const QString name
            = int(d) < names.size() ? names[int(d)] : QStringLiteral("Stereo Mix %1").arg(d);
        const int dev = m_fake->add_device(name, mme, devices[d].channels, 0, double(RATE));
        m_fake->device(dev).supports_all = true;
        indices << dev;
    }
    AudioRecorderThread worker(indices, RATE, 1);
    worker.set_output_format(choices.format_key, choices.bitrate_kbps, choices.separate_tracks);
    worker.set_mic_cleaning(choices.echo_cancel, choices.noise_suppress);
    m_clock.now_ns = ORIGIN_NS;
    worker.start();
    [&] { QTRY_VERIFY(worker.progress()->started().has_value()); }();
    Recorded out;
    SaveChoices live_choices = choices;
    live_choices.sample_rate = RATE;
    live_choices.channels = 1;
    if (live != Live::None) {
        out.live = std::make_shared<LiveSave>(worker.progress(), live_choices, tuning);
        out.live->start();
    }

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
    // The file grows while the recording runs, before anything is stopped; one that may give
    // up is given the time to do either.
    if (live == Live::Grows)
        [&] { QTRY_VERIFY2(out.live->made_seconds() > 0.0, qPrintable(out.live->failure())); }();
    else if (live == Live::MayGiveUp)
        [&] { QTRY_VERIFY(out.live->made_seconds() > 0.0 || !out.live->failure().isEmpty()); }();
    request_stop_at(worker, m_clock, seconds);
    worker.stop();
    [&] { QVERIFY(worker.wait(10000)); }();
    if (lost)
        [&] { QVERIFY(worker.finished_recording().tracks[1].lost); }();
    out.recording = worker.finished_recording();
    return out;
}

Recording TestLiveSave::copied(const Recording& recording, const QString& into)
{
    const QString folder = m_tmp->filePath(into);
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

QString TestLiveSave::fake_ffmpeg(const QString& while_recording)
{
#ifdef Q_OS_WIN
    // It passes what it is not told to fail at on to the real FFmpeg through a shell, and
    // Windows has none; the fake FFmpeg of the other tests cannot stand in, as it encodes nothing.
    Q_UNUSED(while_recording);
    return {};
#else
    const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString path = m_tmp->filePath(QStringLiteral("ffmpeg"));
    m_recording_mark = m_tmp->filePath(QStringLiteral("recording"));
    QFile f(path);
    QFile mark(m_recording_mark);
    if (real.isEmpty() || !f.open(QIODevice::WriteOnly) || !mark.open(QIODevice::WriteOnly))
        return {};
    // Both saves feed FFmpeg alike: it fails as told while the recording runs (the live save),
    // and is the real one once it has stopped (the save at the stop). The probe passes.
    f.write(QStringLiteral("#!/bin/sh\n"
                           "if [ \"$1\" != -version ] && [ -e '%1' ]; then\n:\n%2\nfi\n"
                           "exec '%3' \"$@\"\n")
                .arg(m_recording_mark, while_recording, real)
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
    DeviceScript stereo = slow;
    stereo.channels = 2;
    QTest::newRow("a stereo device 1000 ppm off")
        << std::vector<DeviceScript> { fast, stereo } << 50.0 << -1.0 << -1.0 << -1.0;
}

void TestLiveSave::live_file_is_the_file_saved_at_the_stop()
{
    QFETCH(std::vector<DeviceScript>, devices);
    QFETCH(double, seconds);
    QFETCH(double, pause_from);
    QFETCH(double, pause_to);
    QFETCH(double, lose_at);

    // Each source's own file is made beside the mix, by both producers alike.
    SaveChoices wav = request_for({}, QStringLiteral("live"));
    wav.separate_tracks = true;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    const Recorded r = record(devices, seconds, pause_from, pause_to, lose_at, wav, quick);
    QVERIFY(r.recording.separate_tracks);
    const Recording at_stop = copied(r.recording);

    QList<double> progress;
    const SaveOutcome made = save_at_stop(request_for(r.recording, QStringLiteral("live")),
        r.live.get(), [&](double f) { progress << f; });
    QCOMPARE(int(made.kind), int(SaveOutcome::Kind::Saved));
    QVERIFY2(r.live->failure().isEmpty(), qPrintable(r.live->failure()));
    QVERIFY(made.proven);
    // The bar never goes back, and is full once everything is saved.
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QVERIFY(!progress.isEmpty() && progress.last() == 1.0);
    // Named after the mix, the source's place and its name, and every one proven: the spool
    // files went once all of them were in place, and no working folder stays.
    QCOMPARE(made.tracks.size(), std::size_t(2));
    QCOMPARE(made.tracks_saved(), 2);
    QStringList names { QFileInfo(made.file_path).fileName() };
    for (int i = 0; i < 2; ++i) {
        const TrackSave& t = made.tracks[std::size_t(i)];
        QVERIFY(t.proven);
        QCOMPARE(t.index, i);
        QCOMPARE(QFileInfo(t.file_path).fileName(),
            QStringLiteral("录音_20261215_100000_%1_Stereo Mix %2.wav").arg(i + 1).arg(i));
        names << QFileInfo(t.file_path).fileName();
    }
    QVERIFY(!QFileInfo::exists(r.recording.tracks[0].spool_path));
    QVERIFY(!QFileInfo::exists(r.recording.tracks[1].spool_path));
    names.sort();
    QCOMPARE(entries(m_tmp->filePath(QStringLiteral("live"))), names);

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

    // The tracks made while recording are the ones the save from the spool files makes, each as
    // long as the mix; the mix is their average, each rounded on its own.
    QCOMPARE(saved.tracks_saved(), 2);
    std::vector<std::vector<std::int16_t>> tracks;
    for (int i = 0; i < 2; ++i) {
        const QByteArray live_track = read_all(made.tracks[std::size_t(i)].file_path);
        QCOMPARE(live_track.size(), live_bytes.size());
        QVERIFY(live_track == read_all(saved.tracks[std::size_t(i)].file_path));
        tracks.push_back(wav_samples(made.tracks[std::size_t(i)].file_path));
    }
    const std::vector<std::int16_t> mix = wav_samples(made.file_path);
    // Both devices count from their first blocks, in the first fifth of a second.
    for (std::size_t k = RATE / 4; k < mix.size(); ++k) {
        const double average = (tracks[0][k] + tracks[1][k]) / 2.0;
        if (std::abs(mix[k] - average) >= 2.0)
            QFAIL(qPrintable(QStringLiteral("frame %1: mix %2, tracks %3 and %4")
                                 .arg(k)
                                 .arg(mix[k])
                                 .arg(tracks[0][k])
                                 .arg(tracks[1][k])));
    }
    // Each track carries its source at its own level, and the one lost is silent from its loss
    // on while the other goes on.
    const auto peak = [](const std::vector<std::int16_t>& t, std::size_t from, std::size_t to) {
        int most = 0;
        for (std::size_t k = from; k < to && k < t.size(); ++k)
            most = std::max(most, std::abs(int(t[k])));
        return most;
    };
    for (const auto& t : tracks)
        QVERIFY(peak(t, RATE, 10 * RATE) > 2 * peak(mix, RATE, 10 * RATE) / 3);
    if (lose_at >= 0.0) {
        const auto after = std::size_t((lose_at + 1.0) * RATE);
        QCOMPARE(peak(tracks[1], after, tracks[1].size()), 0);
        QVERIFY(peak(tracks[0], after, tracks[0].size()) > 0);
    }
}

// A microphone beside the computer's sound, cleaned of it (and of its noise): the file and the
// microphone's own track made while recording are the ones the save from the spool files makes,
// stretch by stretch against all at once, and the microphone's track is not what it recorded.
void TestLiveSave::a_cleaned_microphone_is_saved_alike_data()
{
    QTest::addColumn<bool>("noise");
    QTest::addColumn<double>("pause_from");
    QTest::addColumn<double>("pause_to");
    QTest::addColumn<int>("mic_channels");

    QTest::newRow("echo") << false << -1.0 << -1.0 << 1;
    QTest::newRow("echo and noise, a pause") << true << 9.876 << 21.0 << 1;
    QTest::newRow("a stereo microphone") << true << -1.0 << -1.0 << 2;
}

void TestLiveSave::a_cleaned_microphone_is_saved_alike()
{
    QFETCH(bool, noise);
    QFETCH(double, pause_from);
    QFETCH(double, pause_to);
    QFETCH(int, mic_channels);

    DeviceScript speakers;
    speakers.start_s = 0.120;
    speakers.ppm = 100.0;
    DeviceScript mic;
    mic.start_s = 0.157;
    mic.ppm = -1000.0;
    mic.channels = mic_channels;
    SaveChoices wav = request_for({}, QStringLiteral("live"));
    wav.separate_tracks = true;
    wav.echo_cancel = true;
    wav.noise_suppress = noise;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    const Recorded r = record({ speakers, mic }, 40.0, pause_from, pause_to, -1.0, wav, quick,
        Live::Grows, { QStringLiteral("Stereo Mix"), QStringLiteral("Microphone") });
    QVERIFY(r.recording.echo_cancel);
    QCOMPARE(r.recording.noise_suppress, noise);
    QVERIFY(r.recording.tracks[0].computer_sound);
    QVERIFY(!r.recording.tracks[1].computer_sound);
    const Recording at_stop = copied(r.recording);
    Recording plain = copied(r.recording, QStringLiteral("plain copies"));
    // As a crash would have left it: the manifest written while recording, which names the
    // choices and which device is the computer's sound.
    QString error;
    const std::optional<RecoveryManifest> manifest
        = read_recovery_manifest(r.recording.manifest_path, &error);
    QVERIFY2(manifest, qPrintable(error));
    QVERIFY(manifest->echo_cancel);
    QCOMPARE(manifest->noise_suppress, noise);
    QVERIFY(manifest->tracks[0].computer_sound);
    QVERIFY(!manifest->tracks[1].computer_sound);
    const Recording recovered = copied(*manifest, QStringLiteral("recovered copies"));

    const SaveOutcome made
        = save_at_stop(request_for(r.recording, QStringLiteral("live")), r.live.get());
    QCOMPARE(int(made.kind), int(SaveOutcome::Kind::Saved));
    QVERIFY2(r.live->failure().isEmpty(), qPrintable(r.live->failure()));
    QCOMPARE(made.tracks_saved(), 2);
    const SaveOutcome saved = save_spooled_recording(request_for(at_stop, QStringLiteral("stop")));
    QCOMPARE(int(saved.kind), int(SaveOutcome::Kind::Saved));
    QCOMPARE(saved.tracks_saved(), 2);
    const QByteArray live_bytes = read_all(made.file_path);
    QVERIFY(live_bytes.size() > 44);
    QVERIFY(live_bytes == read_all(saved.file_path));
    for (std::size_t i = 0; i < 2; ++i)
        QVERIFY2(read_all(made.tracks[i].file_path) == read_all(saved.tracks[i].file_path),
            qPrintable(QString::number(i)));

    // The same spool files saved without cleaning: the computer's sound is as it was, the
    // microphone is not.
    plain.echo_cancel = false;
    plain.noise_suppress = false;
    const SaveOutcome raw = save_spooled_recording(request_for(plain, QStringLiteral("plain")));
    QCOMPARE(raw.tracks_saved(), 2);
    QVERIFY(read_all(raw.tracks[0].file_path) == read_all(saved.tracks[0].file_path));
    QVERIFY(read_all(raw.tracks[1].file_path) != read_all(saved.tracks[1].file_path));

    // Recovered from the manifest alone, the microphone is cleaned as it was: its track is the
    // one saved at the stop, but for the end, which a recording that never stopped places
    // by its last audio.
    const SaveOutcome again
        = save_spooled_recording(request_for(recovered, QStringLiteral("recovered")));
    QCOMPARE(again.tracks_saved(), 2);
    const QByteArray recovered_mic = read_all(again.tracks[1].file_path);
    const QByteArray stopped_mic = read_all(saved.tracks[1].file_path);
    const int common = std::min(recovered_mic.size(), stopped_mic.size()) - 2 * 2 * RATE;
    QVERIFY(common > 20 * 2 * RATE);
    // The headers differ by the length.
    QVERIFY(recovered_mic.mid(44, common) == stopped_mic.mid(44, common));
}

void TestLiveSave::an_idle_computer_sound_leaves_the_saves_alike_data()
{
    QTest::addColumn<bool>("noise");

    QTest::newRow("echo") << false;
    QTest::newRow("echo and noise") << true;
}

// A computer-sound device that opened but never delivered a block (nothing played): its spool
// file is empty, which the save at the stop does not read at all, and the save made while
// recording reads as silence.
void TestLiveSave::an_idle_computer_sound_leaves_the_saves_alike()
{
    QFETCH(bool, noise);

    DeviceScript speakers;
    speakers.start_s = 0.120;
    speakers.stall_from_s = 0.0;
    speakers.stall_to_s = 100.0;
    DeviceScript mic;
    mic.start_s = 0.157;
    mic.ppm = -1000.0;
    SaveChoices wav = request_for({}, QStringLiteral("live"));
    wav.separate_tracks = true;
    wav.echo_cancel = true;
    wav.noise_suppress = noise;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    const Recorded r = record({ speakers, mic }, 12.0, -1.0, -1.0, -1.0, wav, quick, Live::Started,
        { QStringLiteral("Stereo Mix"), QStringLiteral("Microphone") });
    QVERIFY(r.recording.tracks[0].computer_sound);
    QCOMPARE(QFileInfo(r.recording.tracks[0].spool_path).size(), 0);
    const Recording at_stop = copied(r.recording);
    Recording plain = copied(r.recording, QStringLiteral("plain copies"));

    const SaveOutcome made
        = save_at_stop(request_for(r.recording, QStringLiteral("live")), r.live.get());
    QCOMPARE(int(made.kind), int(SaveOutcome::Kind::Saved));
    QVERIFY2(r.live->failure().isEmpty(), qPrintable(r.live->failure()));
    const SaveOutcome saved = save_spooled_recording(request_for(at_stop, QStringLiteral("stop")));
    QCOMPARE(int(saved.kind), int(SaveOutcome::Kind::Saved));
    const QByteArray live_bytes = read_all(made.file_path);
    QVERIFY(live_bytes.size() > 44);
    QVERIFY(live_bytes == read_all(saved.file_path));

    // Nothing of the computer can be in the microphone: without noise suppression it is saved
    // as recorded.
    plain.echo_cancel = false;
    plain.noise_suppress = false;
    const SaveOutcome raw = save_spooled_recording(request_for(plain, QStringLiteral("plain")));
    QCOMPARE(int(raw.kind), int(SaveOutcome::Kind::Saved));
    QCOMPARE(read_all(raw.file_path) == live_bytes, !noise);
}

// The MP3 made while recording is taken as it is; one whose FFmpeg dies or stalls is given up
// while still recording, and the save at the stop makes the whole file from the spool files.
void TestLiveSave::encoder_fed_while_recording_data()
{
    QTest::addColumn<QString>("while_recording");
    QTest::addColumn<bool>("taken");
    QTest::newRow("encodes") << QString() << true;
    // Takes a little of the samples, then dies.
    QTest::newRow("dies") << QStringLiteral("head -c 200000 >/dev/null; exit 1") << false;
    // Takes nothing and never ends.
    QTest::newRow("stalls") << QStringLiteral("exec sleep 600") << false;
}

void TestLiveSave::encoder_fed_while_recording()
{
    QFETCH(QString, while_recording);
    QFETCH(bool, taken);
    const QString ffmpeg = fake_ffmpeg(while_recording);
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
    QVERIFY(QFile::remove(m_recording_mark));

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

// The encoder of the second source's own file dies while recording: that track alone is given
// up, the mix and the other track are taken as made, and the save at the stop makes the second
// track from the spool files; the spool files go once all three are in place.
void TestLiveSave::a_track_whose_encoder_dies_is_made_at_the_stop()
{
    const QString ffmpeg = fake_ffmpeg(
        // Its output is a descriptor handed down: the file it leads to names the track.
        QStringLiteral("for a; do out=$a; done; case \"$(readlink \"$out\")\" in *音轨_2*) "
                       "head -c 100000 >/dev/null; exit 1;; esac"));
    if (ffmpeg.isEmpty())
        QSKIP("FFmpeg is not installed");
    m_ffmpeg_guard.emplace(ffmpeg);

    DeviceScript mic;
    mic.start_s = 0.1;
    DeviceScript other = mic;
    other.ppm = 300.0;
    const double seconds = 30.0;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    SaveChoices mp3 = request_for({}, QStringLiteral("out"), QStringLiteral("mp3"));
    mp3.separate_tracks = true;
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(
            QStringLiteral("^The track of Stereo Mix 1 is made at the stop instead")));
    const Recorded r = record({ mic, other }, seconds, -1.0, -1.0, -1.0, mp3, quick);
    QVERIFY(QFile::remove(m_recording_mark));

    const SaveOutcome saved = save_at_stop(
        request_for(r.recording, QStringLiteral("out"), QStringLiteral("mp3")), r.live.get());
    QCOMPARE(int(saved.kind), int(SaveOutcome::Kind::Saved));
    QVERIFY2(r.live->failure().isEmpty(), qPrintable(r.live->failure()));
    QCOMPARE(saved.tracks_saved(), 2);
    QStringList names { QFileInfo(saved.file_path).fileName() };
    for (const TrackSave& t : saved.tracks) {
        QVERIFY(t.proven);
        QVERIFY(!t.kept_as_wav);
        QVERIFY(t.file_path.endsWith(QStringLiteral(".mp3")));
        // The whole recording is in it: 30 s of MP3 at 192 kbit/s is some 720 kB.
        QVERIFY2(QFileInfo(t.file_path).size() > 0.9 * seconds * 192000 / 8,
            qPrintable(QString::number(QFileInfo(t.file_path).size())));
        names << QFileInfo(t.file_path).fileName();
    }
    names.sort();
    QCOMPARE(entries(m_tmp->filePath(QStringLiteral("out"))), names);
    QVERIFY(none_exist(r.recording));
}

void TestLiveSave::a_timing_file_short_of_its_spool_file_leaves_the_save_to_the_spool_files_data()
{
    QTest::addColumn<double>("late_s"); // one more record, arriving this long after the stop
    QTest::addColumn<bool>("refused");
    QTest::newRow("its second half lost") << 0.0 << false;
    // A record the save from the finished files refuses, which the stretches decided while
    // recording never read: a dropped block days of frames further on.
    QTest::newRow("a record days of frames on") << -1.0 << true;
    // Blocks keep coming through the stop, however late it comes (a stalled window): the end
    // cuts them, and the file made while recording stands.
    QTest::newRow("a record an hour after the stop") << 3600.0 << false;
}

// A timing file that lost its end (its writes failed while the samples' went through), or says
// what the recording's files cannot hold, no longer says where the samples that the file made
// while recording placed lie: that file is given up, and the save from the spool files places
// every sample in the order it was recorded.
void TestLiveSave::a_timing_file_short_of_its_spool_file_leaves_the_save_to_the_spool_files()
{
    QFETCH(double, late_s);
    QFETCH(bool, refused);
    SaveChoices wav = request_for({}, QStringLiteral("live"));
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    DeviceScript first;
    first.start_s = 0.1;
    DeviceScript second;
    second.start_s = 0.2;
    second.ppm = 50.0;
    const double seconds = 40.0;
    const Recorded r = record({ first, second }, seconds, -1.0, -1.0, -1.0, wav, quick);
    QVERIFY(r.live->made_seconds() > 0.0);
    QFile timing(r.recording.tracks[1].timing_path);
    const qint64 stamps = (timing.size() - qint64(TIMING_HEADER_BYTES)) / qint64(STAMP_BYTES);
    QVERIFY(stamps > 100);
    if (late_s != 0.0) {
        BlockStamp late;
        late.arrival_ns = r.recording.timeline.end_ns + std::int64_t(late_s * 1e9);
        late.device_frame = std::uint64_t(RATE) * 3600 * 24 * 3;
        late.frames = 1024;
        late.flags = BlockStamp::PUSHED | BlockStamp::DROPPED;
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(late, bytes);
        QVERIFY(timing.open(QIODevice::Append));
        QCOMPARE(
            timing.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES), qint64(STAMP_BYTES));
        timing.close();
    } else {
        QVERIFY(timing.resize(qint64(TIMING_HEADER_BYTES) + stamps / 2 * qint64(STAMP_BYTES)));
    }
    const Recording at_stop = copied(r.recording);

    const SaveOutcome made
        = save_at_stop(request_for(r.recording, QStringLiteral("live")), r.live.get());
    QCOMPARE(int(made.kind), int(SaveOutcome::Kind::Saved));
    const bool kept = late_s > 0.0;
    QCOMPARE(r.live->failure().isEmpty(), kept);
    const QStringList named { QStringLiteral("Stereo Mix 1") };
    QCOMPARE(made.timing_incomplete, refused || kept ? QStringList() : named);
    QCOMPARE(made.timing_refused, refused ? named : QStringList());
    QVERIFY(made.audio_left_in.isEmpty());
    QVERIFY(none_exist(r.recording));

    const SaveOutcome saved = save_spooled_recording(request_for(at_stop, QStringLiteral("stop")));
    QCOMPARE(int(saved.kind), int(SaveOutcome::Kind::Saved));
    const QByteArray live_bytes = read_all(made.file_path);
    QVERIFY(live_bytes == read_all(saved.file_path));
    QVERIFY(std::abs((live_bytes.size() - 44) / 2.0 / RATE - seconds) < 0.05);
}

// Either producer, the save from the spool files or the live save with the save at the stop,
// against a missing, hanging or short-writing FFmpeg and a full save disk: the outcome is the
// one the row names and never a success after a failure, the spool files go only once a
// recording file is in place, and nothing of the save's own is left in the save folder.
void TestLiveSave::faults_cost_nothing_whichever_producer_data()
{
    QTest::addColumn<bool>("live"); // else the save from the spool files alone
    QTest::addColumn<QString>("format");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<SaveOutcome::Kind>("kind");
    QTest::addColumn<QString>("reason"); // in the outcome's message, when it has one
    using K = SaveOutcome::Kind;
    struct Row {
        const char* name;
        const char* format;
        Fault fault;
        K kind;
        const char* reason;
    };
    const Row rows[] = {
        // WAV is written without FFmpeg, so what FFmpeg does changes nothing.
        { "wav, FFmpeg missing: saved as WAV all the same", "wav", Fault::FfmpegMissing, K::Saved,
            "" },
        { "wav, FFmpeg hangs: never asked", "wav", Fault::FfmpegHangs, K::Saved, "" },
        { "wav, FFmpeg leaves a short file: never asked", "wav", Fault::ShortFile, K::Saved, "" },
        { "wav, full disk: nothing saved", "wav", Fault::FullDisk, K::Failed, "录音未丢失" },
        { "mp3, FFmpeg missing: saved as WAV", "mp3", Fault::FfmpegMissing, K::WavFallback, "" },
        { "mp3, FFmpeg hangs: kept as WAV", "mp3", Fault::FfmpegHangs, K::EncodeFailed,
            "没有进展" },
        { "mp3, FFmpeg leaves a short file: kept as WAV", "mp3", Fault::ShortFile, K::EncodeFailed,
            "不完整" },
        { "mp3, full disk: nothing saved", "mp3", Fault::FullDisk, K::Failed, "录音未丢失" },
    };
    for (const bool live : { false, true }) {
        for (const Row& row : rows) {
            const QString name = QStringLiteral("%1, %2").arg(
                live ? QStringLiteral("live") : QStringLiteral("spool"),
                QString::fromUtf8(row.name));
            QTest::newRow(name.toUtf8().constData())
                << live << QString::fromLatin1(row.format) << row.fault << row.kind
                << QString::fromUtf8(row.reason);
        }
    }
}

void TestLiveSave::faults_cost_nothing_whichever_producer()
{
    QFETCH(bool, live);
    QFETCH(QString, format);
    QFETCH(Fault, fault);
    QFETCH(SaveOutcome::Kind, kind);
    QFETCH(QString, reason);

    QString folder = QStringLiteral("out");
#ifdef Q_OS_LINUX
    struct Unmount {
        QByteArray path;
        ~Unmount()
        {
            if (!path.isEmpty())
                ::umount2(path.constData(), MNT_DETACH);
        }
    } unmount;
#endif
    if (fault == Fault::FullDisk) {
#ifndef Q_OS_LINUX
        QSKIP("a full disk is a small tmpfs, which neither Windows nor Wine has");
#else
        if (::geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        folder = QStringLiteral("small_disk");
        const QString where = m_tmp->filePath(folder);
        QVERIFY(QDir().mkpath(where));
        const QByteArray native = QFile::encodeName(where);
        // Far less than the recording: the first 100 kB fit, the rest does not.
        if (::mount("tmpfs", native.constData(), "tmpfs", 0, "size=100k") != 0)
            QSKIP("cannot mount a tmpfs here");
        unmount.path = native;
#endif
    }

    QStringList script { QStringLiteral("probe exit 0") };
    if (fault == Fault::FfmpegHangs)
        script << QStringLiteral("run sleep 600");
    else if (fault == Fault::ShortFile)
        script << QStringLiteral("run read-stdin") << QStringLiteral("run write-output short")
               << QStringLiteral("run print out_time_us=500000\\nprogress=end\\n");
    else
        script << QStringLiteral("run copy-stdin-to-output")
               << QStringLiteral("run print out_time_us=99000000\\nprogress=end\\n");
    const QString ffmpeg = fault == Fault::FfmpegMissing
        ? m_tmp->filePath(QStringLiteral("bin/ffmpeg"))
        : install_fake_ffmpeg(m_tmp->filePath(QStringLiteral("bin/ffmpeg")), script);
    QVERIFY(!ffmpeg.isEmpty());
    m_ffmpeg_guard.emplace(ffmpeg);

    DeviceScript mic;
    mic.start_s = 0.1;
    // Long enough for the live save to place stretches before the stop (it keeps some seconds
    // behind the capture), and for more samples than the process runner keeps waiting for
    // FFmpeg.
    const double seconds = 40.0;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    quick.ffmpeg_stall_ms = 3000; // long beside a busy machine's pauses; a hang still ends
    const Recorded r = record({ mic }, seconds, -1.0, -1.0, -1.0, request_for({}, folder, format),
        quick, live ? Live::MayGiveUp : Live::None);
    QVERIFY(all_exist(r.recording));

    SpoolSaveRequest request = request_for(r.recording, folder, format);
    request.ffmpeg_stall_ms = 3000;
    const SaveOutcome out
        = live ? save_at_stop(request, r.live.get()) : save_spooled_recording(request);
    QVERIFY2(
        out.kind == kind, qPrintable(QStringLiteral("%1: %2").arg(int(out.kind)).arg(out.error)));
    if (!reason.isEmpty())
        QVERIFY2(out.error.contains(reason), qPrintable(out.error));
    // The file made while recording is taken exactly when it is the recording as asked.
    if (live)
        QCOMPARE(r.live->failure().isEmpty(), kind == SaveOutcome::Kind::Saved);

    const QStringList left = QDir(m_tmp->filePath(folder))
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (kind == SaveOutcome::Kind::Failed) {
        // Nothing was proven, so nothing was published and every spool file is still there, in
        // the place the message names.
        QVERIFY(out.file_path.isEmpty());
        QVERIFY(out.spool_kept);
        QVERIFY(all_exist(r.recording));
        QVERIFY2(
            out.error.contains(QDir::toNativeSeparators(m_tmp->filePath(QStringLiteral("spool")))),
            qPrintable(out.error));
        QCOMPARE(left, QStringList());
        return;
    }
    // One recording file and nothing beside it: no working folder, no part file.
    QCOMPARE(left, QStringList { QFileInfo(out.file_path).fileName() });
    QVERIFY(none_exist(r.recording));
    QCOMPARE(QFileInfo(out.file_path).size(), out.size);
    QCOMPARE(QFileInfo(out.file_path).suffix(),
        kind == SaveOutcome::Kind::Saved ? format : QStringLiteral("wav"));
    if (kind == SaveOutcome::Kind::EncodeFailed)
        QVERIFY2(
            out.error.contains(QDir::toNativeSeparators(out.file_path)), qPrintable(out.error));
    // The whole recording is in the WAV file.
    QVERIFY2(std::abs((out.size - 44) / 2.0 / RATE - seconds) < 0.01,
        qPrintable(QString::number(out.size)));
}

// The live save's working folder goes with it, however it ends, and only once its encoder has
// ended: given up while recording (at once, not at the stop), finished and taken at the stop,
// given up at the stop, or ended by the program's exit before any stop. Nothing of it is left in
// the save folder for the next start's clean-up, and a recording the exit cut off stays whole
// in its spool files for a recovery.
void TestLiveSave::working_folder_goes_with_the_live_save_data()
{
    QTest::addColumn<bool>("encoder_dies");
    QTest::addColumn<Ending>("ending");
    QTest::newRow("finished, taken at the stop") << false << Ending::Stop;
    QTest::newRow("its encoder died, then the stop") << true << Ending::Stop;
    QTest::newRow("given up at the stop, which asks for another folder")
        << false << Ending::StopElsewhere;
    QTest::newRow("its encoder died, then the program exits") << true << Ending::Exit;
    QTest::newRow("still running as the program exits") << false << Ending::Exit;
}

void TestLiveSave::working_folder_goes_with_the_live_save()
{
    QFETCH(bool, encoder_dies);
    QFETCH(Ending, ending);
    const QString pid_file = m_tmp->filePath(QStringLiteral("encoder.pid"));
    const QString ffmpeg_path = m_tmp->filePath(QStringLiteral("bin/ffmpeg"));
    // One that dies leaves the empty file FFmpeg makes as it starts, before it takes a sample.
    const QStringList dies { QStringLiteral("probe exit 0"),
        QStringLiteral("run write-pid ") + pid_file, QStringLiteral("run write-output"),
        QStringLiteral("run exit 1") };
    const QString ffmpeg
        = install_fake_ffmpeg(ffmpeg_path, encoder_dies ? dies : encoding_ffmpeg(pid_file));
    QVERIFY(!ffmpeg.isEmpty());
    m_ffmpeg_guard.emplace(ffmpeg);

    DeviceScript mic;
    mic.start_s = 0.1;
    LiveSaveTuning quick;
    quick.poll_ms = 10;
    const QString out = m_tmp->filePath(QStringLiteral("out"));
    Recorded r = record({ mic }, 40.0, -1.0, -1.0, -1.0,
        request_for({}, QStringLiteral("out"), QStringLiteral("mp3")), quick,
        encoder_dies ? Live::MayGiveUp : Live::Grows);
    QVERIFY(all_exist(r.recording));
    // Its encoder was started, in its working folder.
    QTRY_VERIFY(QFileInfo(pid_file).size() > 0);
    QFile pid_in(pid_file);
    QVERIFY(pid_in.open(QIODevice::ReadOnly));
    const qint64 encoder = pid_in.readAll().trimmed().toLongLong();
    QVERIFY(encoder > 0);
    if (encoder_dies) {
        // Given up while still recording: its folder goes then, not at the stop.
        QTRY_VERIFY(!r.live->failure().isEmpty());
        QTRY_COMPARE(entries(out), QStringList());
        QVERIFY(process_ended(encoder));
        // The save at the stop, or the recovery, has an FFmpeg that works.
        QVERIFY(!install_fake_ffmpeg(ffmpeg_path, encoding_ffmpeg()).isEmpty());
    } else {
        // Running: its folder, with FFmpeg's file in it, is the only thing in the save folder.
        const QStringList running = entries(out);
        QCOMPARE(running.size(), 1);
        QVERIFY2(running.front().startsWith(QStringLiteral(".录音_")), qPrintable(running.front()));
        QVERIFY(!process_ended(encoder));
    }

    if (ending == Ending::Exit) {
        // The program goes before any stop: the live save goes with it.
        r.live.reset();
        QVERIFY(process_ended(encoder));
        QCOMPARE(entries(out), QStringList());
        // The recording is kept for a recovery, which saves it whole.
        QVERIFY(all_exist(r.recording));
        QVERIFY(QFileInfo::exists(r.recording.manifest_path));
        const SaveOutcome recovered = save_spooled_recording(
            request_for(r.recording, QStringLiteral("out"), QStringLiteral("mp3")));
        QVERIFY2(recovered.kind == SaveOutcome::Kind::Saved, qPrintable(recovered.error));
        QCOMPARE(entries(out), QStringList { QFileInfo(recovered.file_path).fileName() });
        QVERIFY(none_exist(r.recording));
        return;
    }

    const QString folder
        = ending == Ending::StopElsewhere ? QStringLiteral("elsewhere") : QStringLiteral("out");
    const SaveOutcome saved
        = save_at_stop(request_for(r.recording, folder, QStringLiteral("mp3")), r.live.get());
    QVERIFY2(saved.kind == SaveOutcome::Kind::Saved, qPrintable(saved.error));
    // Taken exactly when it was made whole and is the file asked for.
    QCOMPARE(r.live->failure().isEmpty(), !encoder_dies && ending == Ending::Stop);
    QVERIFY(process_ended(encoder));
    QCOMPARE(
        entries(m_tmp->filePath(folder)), QStringList { QFileInfo(saved.file_path).fileName() });
    if (ending == Ending::StopElsewhere)
        QCOMPARE(entries(out), QStringList());
    QVERIFY(none_exist(r.recording));
}

QTEST_GUILESS_MAIN(TestLiveSave)
#include "tst_live_save.moc"
