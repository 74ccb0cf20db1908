#include "core/app_constants.h"
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/recovery_manifest.h"
#include "session/recording_session.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/private_temp.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/test_signals.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr int STEP_MS = 250; // one block of the scripted capture
constexpr int STEP_FRAMES = RATE * STEP_MS / 1000;

const char* state_name(SessionState state)
{
    switch (state) {
    case SessionState::idle:
        return "idle";
    case SessionState::starting:
        return "starting";
    case SessionState::recording:
        return "recording";
    case SessionState::paused:
        return "paused";
    case SessionState::stopping:
        return "stopping";
    case SessionState::saving:
        return "saving";
    }
    return "?";
}

// Seconds of 16-bit mono audio in a WAV file made by the program (a 44-byte header).
double wav_seconds(const QString& path) { return (QFileInfo(path).size() - 44) / 2.0 / RATE; }

} // namespace

// The recording session without a window, on a clock the test moves: the steady clock that
// stamps the blocks and counts the recorded time, and a wall clock that can be set apart from it.
class TestRecordingSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void cleaning_choices_reach_the_manifest_data();
    void cleaning_choices_reach_the_manifest();
    void duration_stop_follows_the_steady_clock_data();
    void duration_stop_follows_the_steady_clock();
    void time_of_day_stop_follows_a_set_wall_clock_data();
    void time_of_day_stop_follows_a_set_wall_clock();
    void recovery_asked_for_while_recording_waits_for_the_stop();
    void source_ticked_while_recording_joins_it();
    void controls_in_every_state_data();
    void controls_in_every_state();
    void exit_while_recording_leaves_no_working_folder_data();
    void exit_while_recording_leaves_no_working_folder();

private:
    SessionStart start_for(const QString& stop_mode = QLatin1String(STOP_MANUAL)) const;
    // Records with timed blocks, STEP_MS at a time, until the session stops by itself or
    // `seconds` have passed; `jump` sets the wall clock once `jump_at` seconds have passed.
    // Returns the seconds of steady time after which it stopped, or -1.
    double record_until_stopped(double seconds, double jump_at, qint64 jump_ms);
    // Waits for the save's outcome; the file it made.
    QString wait_for_saved_file();
    QStringList saved_files() const { return QDir(m_save.path()).entryList(QDir::Files); }
    // Brings the session into `state` (idle, starting, recording, paused, saving).
    bool enter(const QString& state);

    QTemporaryDir m_temp;
    QTemporaryDir m_save;
    FakeClock m_clock;
    std::optional<ScopedClock> m_clock_guard;
    std::optional<ScopedTempDir> m_temp_guard;
    std::unique_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<ScopedAudioBackend> m_backend_guard;
    std::unique_ptr<RecordingSession> m_session;
    int m_mix = -1;
    // The capture's open waits for this while a test holds the start.
    std::shared_ptr<QSemaphore> m_open_gate;
    QList<SaveOutcome> m_outcomes;
    QList<QueuedSave> m_saves;
};

void TestRecordingSession::initTestCase()
{
    QVERIFY(m_temp.isValid() && m_save.isValid());
    m_clock_guard.emplace(&m_clock);
    m_temp_guard.emplace(m_temp.path());
}

void TestRecordingSession::cleanupTestCase()
{
    m_temp_guard.reset();
    m_clock_guard.reset();
}

void TestRecordingSession::init()
{
    m_clock.set(QDateTime(QDate(2024, 3, 7), QTime(10, 0, 30)));
    m_backend = std::make_unique<FakeAudioBackend>();
    m_backend_guard = std::make_unique<ScopedAudioBackend>(m_backend.get());
    const int mme = m_backend->add_host_api(QStringLiteral("MME"));
    // The computer's sound: a source that may deliver nothing for a while without being lost.
    m_mix = m_backend->add_device(QStringLiteral("Stereo Mix"), mme, 1, 0, RATE);
    m_backend->device(m_mix).supports_all = true;
    m_session = std::make_unique<RecordingSession>();
    m_outcomes.clear();
    m_saves.clear();
    connect(m_session.get(), &RecordingSession::saved, this,
        [this](const SaveOutcome& outcome, const QueuedSave& save) {
            m_outcomes << outcome;
            m_saves << save;
        });
}

void TestRecordingSession::cleanup()
{
    if (m_open_gate)
        m_open_gate->release(2000);
    m_backend->release_stops();
    m_session.reset();
    m_open_gate.reset();
    m_backend_guard.reset();
    m_backend.reset();
    QDir(m_save.path()).removeRecursively();
    QDir().mkpath(m_save.path());
    QDir(m_temp.path()).removeRecursively();
    QDir().mkpath(m_temp.path());
}

SessionStart TestRecordingSession::start_for(const QString& stop_mode) const
{
    SessionStart start;
    start.devices = { m_mix };
    start.volumes = { { m_mix, 100 } };
    start.desired_rate = RATE;
    start.channels = 1;
    start.choices.format_key = QStringLiteral("wav");
    start.choices.channels = 1;
    start.choices.save_folder = m_save.path();
    start.settings = RecordingSettings::defaults();
    start.settings.stop_mode = stop_mode;
    start.settings.save_path = m_save.path();
    return start;
}

double TestRecordingSession::record_until_stopped(double seconds, double jump_at, qint64 jump_ms)
{
    FakeAudioBackend::Stream* stream = m_backend->stream_for_device(m_mix);
    if (!stream)
        return -2.0;
    const std::vector<float> block(STEP_FRAMES, 0.25f);
    bool jumped = false;
    for (int step = 1; step * STEP_MS <= seconds * 1000; ++step) {
        m_clock.advance_ms(STEP_MS);
        const double at = step * STEP_MS / 1000.0;
        if (!jumped && jump_at >= 0.0 && at >= jump_at) {
            m_clock.jump_wall_ms(jump_ms);
            jumped = true;
        }
        AudioBlockTime time;
        time.arrival_ns = m_clock.steady_ns();
        m_backend->deliver(stream, block, time);
        m_session->tick();
        if (!m_session->is_recording())
            return at;
    }
    return -1.0;
}

QString TestRecordingSession::wait_for_saved_file()
{
    if (!QTest::qWaitFor([this] { return m_session->state() == SessionState::idle; }, 30000))
        return QStringLiteral("(still %1)").arg(state_name(m_session->state()));
    if (m_outcomes.isEmpty())
        return QStringLiteral("(no outcome)");
    return m_outcomes.last().file_path;
}

// A wall clock set forward or back while recording (a time sync, a user's correction) moves
// neither the recorded time nor a stop after a duration: the file keeps its length.
void TestRecordingSession::duration_stop_follows_the_steady_clock_data()
{
    QTest::addColumn<qint64>("jump_ms");
    QTest::newRow("wall clock left alone") << qint64(0);
    QTest::newRow("set forward 60 s three seconds in") << qint64(60'000);
    QTest::newRow("set back 60 s three seconds in") << qint64(-60'000);
    QTest::newRow("set forward a day") << qint64(86'400'000);
}

void TestRecordingSession::duration_stop_follows_the_steady_clock()
{
    QFETCH(qint64, jump_ms);
    SessionStart start = start_for(QLatin1String(STOP_DURATION));
    start.settings.stop_duration = 20;
    QVERIFY(m_session->start(start));
    QTRY_COMPARE(state_name(m_session->state()), "recording");

    const double stopped = record_until_stopped(30.0, 3.0, jump_ms);
    QCOMPARE(stopped, 20.0);
    QCOMPARE(m_session->recorded_seconds(), 20.0);
    const QString file = wait_for_saved_file();
    QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    QVERIFY2(
        std::abs(wav_seconds(file) - 20.0) < 0.01, qPrintable(QString::number(wav_seconds(file))));
}

// A stop at a time of day stays one: the wall clock set forward past it stops the recording at
// once, set back it holds the recording until the wall clock reads that time.
void TestRecordingSession::time_of_day_stop_follows_a_set_wall_clock_data()
{
    QTest::addColumn<qint64>("jump_ms");
    QTest::addColumn<double>("stops_at");
    // Started at 10:00:30 to stop at 10:01.
    QTest::newRow("wall clock left alone") << qint64(0) << 30.0;
    QTest::newRow("set forward past the stop") << qint64(60'000) << 3.0;
    QTest::newRow("set forward 20 s") << qint64(20'000) << 10.0;
    QTest::newRow("set back 60 s") << qint64(-60'000) << 90.0;
}

void TestRecordingSession::time_of_day_stop_follows_a_set_wall_clock()
{
    QFETCH(qint64, jump_ms);
    QFETCH(double, stops_at);
    SessionStart start = start_for(QLatin1String(STOP_SCHEDULED));
    start.settings.stop_time = QStringLiteral("10:01");
    QVERIFY(m_session->start(start));
    QTRY_COMPARE(state_name(m_session->state()), "recording");
    QCOMPARE(m_session->stop_deadline(), QDateTime(QDate(2024, 3, 7), QTime(10, 1)));

    QCOMPARE(record_until_stopped(120.0, 3.0, jump_ms), stops_at);
    const QString file = wait_for_saved_file();
    QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    QVERIFY2(std::abs(wav_seconds(file) - stops_at) < 0.3,
        qPrintable(QString::number(wav_seconds(file))));
}

// A recording recovered while another runs waits for that one's stop: the recording's controls
// stay as they are, and both are saved after it, each into a file of its own.
void TestRecordingSession::recovery_asked_for_while_recording_waits_for_the_stop()
{
    // A recording left behind: one spool file of a second, no time line.
    const QString spool = QDir(m_temp.path()).filePath(QStringLiteral("rec_dev_left.pcm"));
    {
        QFile f(spool);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray samples(RATE * 2, '\x10');
        QCOMPARE(f.write(samples), qint64(samples.size()));
    }
    Recording left;
    left.sample_rate = RATE;
    left.channels = 1;
    left.format = QStringLiteral("wav");
    left.start_time = QDateTime(QDate(2024, 3, 6), QTime(9, 0));
    RecordedTrack track;
    track.dev_idx = 0;
    track.name = QStringLiteral("Mic");
    track.spool_path = spool;
    track.rate = RATE;
    left.tracks.push_back(track);

    QVERIFY(m_session->start(start_for()));
    QTRY_COMPARE(state_name(m_session->state()), "recording");
    QStringList seen;
    connect(m_session.get(), &RecordingSession::changed, this,
        [&] { seen << state_name(m_session->state()); });

    QueuedSave recovered;
    recovered.request = spool_save_request(left, m_save.path(), m_clock.local_now(), 192);
    m_session->save(recovered);
    QCOMPARE(state_name(m_session->state()), "recording");
    QVERIFY(!m_session->is_saving());
    QVERIFY(m_session->is_recording());
    m_session->pause();
    QCOMPARE(state_name(m_session->state()), "paused");
    m_session->resume();
    QCOMPARE(state_name(m_session->state()), "recording");
    QVERIFY(!seen.contains(QStringLiteral("saving")));
    QCOMPARE(record_until_stopped(2.0, -1.0, 0), -1.0);
    QVERIFY(saved_files().isEmpty());

    m_session->stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_session->state() == SessionState::idle, 30000);
    QCOMPARE(m_outcomes.size(), 2);
    for (const SaveOutcome& outcome : qAsConst(m_outcomes))
        QCOMPARE(int(outcome.kind), int(SaveOutcome::Kind::Saved));
    QVERIFY(m_outcomes[0].file_path != m_outcomes[1].file_path);
    // The running recording first, then the one left behind.
    QVERIFY(std::abs(wav_seconds(m_outcomes[0].file_path) - 2.0) < 0.01);
    QVERIFY(std::abs(wav_seconds(m_outcomes[1].file_path) - 1.0) < 0.01);
    QCOMPARE(saved_files().size(), 2);
    QVERIFY(!QFileInfo::exists(spool));
}

// A source ticked while recording joins the recording from that moment: the saved file has its
// track, silent before it joined, and the recording keeps its length. One the recording cannot
// take is refused, so the window does not show it ticked.
void TestRecordingSession::source_ticked_while_recording_joins_it()
{
    const int other = m_backend->add_device(QStringLiteral("What U Hear"), 0, 1, 0, RATE);
    m_backend->device(other).supports_all = true;
    QVERIFY(!m_session->add_source(other, 100)); // nothing records
    QVERIFY(m_session->start(start_for()));
    QTRY_COMPARE(state_name(m_session->state()), "recording");
    FakeAudioBackend::Stream* first = m_backend->stream_for_device(m_mix);
    QVERIFY(first);

    // Tones, not steady levels: the capture's filter takes a steady level out.
    const std::vector<float> quiet = test_signals::sine_wave(RATE, 10.0, 440.0, -26.0);
    const std::vector<float> loud = test_signals::sine_wave(RATE, 10.0, 440.0, -14.0);
    auto slice = [](const std::vector<float>& tone, int step) {
        const auto from = tone.begin() + (step - 1) * STEP_FRAMES;
        return std::vector<float>(from, from + STEP_FRAMES);
    };
    FakeAudioBackend::Stream* joined = nullptr;
    for (int step = 1; step <= 40; ++step) { // 10 s
        m_clock.advance_ms(STEP_MS);
        AudioBlockTime time;
        time.arrival_ns = m_clock.steady_ns();
        m_backend->deliver(first, slice(quiet, step), time);
        if (step == 20) {
            QVERIFY(m_session->add_source(other, 100));
            QVERIFY(m_session->records(other));
            // Opened by the capture's own thread.
            QTRY_VERIFY((joined = m_backend->stream_for_device(other)) && joined->started);
        } else if (joined) {
            m_backend->deliver(joined, slice(loud, step), time);
        }
        m_session->tick();
    }
    m_session->stop();
    const QString file = wait_for_saved_file();
    QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    QCOMPARE(m_saves.last().request.recording.tracks.size(), std::size_t(2));
    QVERIFY(std::abs(wav_seconds(file) - 10.0) < 0.01);

    // The level of each second: the joined source is heard from the sixth on only.
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll().mid(44);
    const auto* samples = reinterpret_cast<const qint16*>(bytes.constData());
    auto rms = [&](int second) {
        double sum = 0.0;
        for (int i = second * RATE; i < (second + 1) * RATE; ++i)
            sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / RATE) / 32768.0;
    };
    const double before = rms(3);
    const double after = rms(7);
    QVERIFY2(before > 0.01 && after > before * 2.0,
        qPrintable(QStringLiteral("%1 then %2").arg(before).arg(after)));
}

bool TestRecordingSession::enter(const QString& state)
{
    if (state == QLatin1String("idle"))
        return true;
    if (state == QLatin1String("starting")) {
        // The capture's open waits until the test lets it go. The fake holds its lock
        // meanwhile, so the test only looks at the gate.
        m_open_gate = std::make_shared<QSemaphore>();
        m_backend->set_open_hook([gate = m_open_gate](int) {
            gate->release(1000); // "opening"
            gate->tryAcquire(1001, 20000);
        });
    }
    if (state == QLatin1String("saving"))
        m_backend->device(m_mix).hang_stop = true; // the save waits for the capture's end
    if (!m_session->start(start_for()))
        return false;
    if (state == QLatin1String("starting"))
        return QTest::qWaitFor([this] { return m_open_gate->available() >= 1000; }, 10000)
            && m_session->state() == SessionState::starting;
    if (!QTest::qWaitFor([this] { return m_session->state() == SessionState::recording; }, 10000))
        return false;
    if (state == QLatin1String("paused")) {
        m_session->pause();
        return m_session->state() == SessionState::paused;
    }
    if (state == QLatin1String("saving")) {
        m_clock.advance_ms(1000);
        m_session->stop();
        return m_session->state() == SessionState::saving;
    }
    return state == QLatin1String("recording");
}

// Every control in every state: what it does, and that the state stays one the controls can
// show. "ends" is a stop by itself, saved with a notice saying why.
void TestRecordingSession::controls_in_every_state_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("after");
    const QStringList states { "idle", "starting", "recording", "paused", "saving" };
    const QMap<QString, QStringList> after {
        { "pause", { "idle", "paused", "paused", "paused", "saving" } },
        { "resume", { "idle", "starting", "recording", "recording", "saving" } },
        { "stop", { "idle", "saving", "saving", "saving", "saving" } },
        { "stop asked for", { "idle", "saving", "saving", "saving", "saving" } },
        { "stop asked for at once", { "idle", "starting", "recording", "paused", "saving" } },
        { "start", { "starting", "starting", "recording", "paused", "saving" } },
        { "every device lost", { "", "", "ends", "ends", "" } },
    };
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        for (int i = 0; i < states.size(); ++i) {
            if (it.value()[i].isEmpty())
                continue;
            QTest::addRow("%s, %s", qPrintable(states[i]), qPrintable(it.key()))
                << states[i] << it.key() << it.value()[i];
        }
    }
}

void TestRecordingSession::controls_in_every_state()
{
    QFETCH(QString, state);
    QFETCH(QString, action);
    QFETCH(QString, after);
    QVERIFY2(enter(state), state_name(m_session->state()));

    if (action != QLatin1String("stop asked for at once"))
        m_clock.advance_ms(1000); // past the half second of a double click
    if (action == QLatin1String("pause"))
        m_session->pause();
    else if (action == QLatin1String("resume"))
        m_session->resume();
    else if (action == QLatin1String("stop"))
        m_session->stop();
    else if (action.startsWith(QLatin1String("stop asked for")))
        m_session->request_stop();
    else if (action == QLatin1String("start"))
        QCOMPARE(m_session->start(start_for()), state == QLatin1String("idle"));
    else if (action == QLatin1String("every device lost"))
        m_backend->fail_stream(m_backend->stream_for_device(m_mix));

    if (after == QLatin1String("ends")) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_outcomes.isEmpty(), 15000);
        QVERIFY(!m_session->is_recording());
        QVERIFY2(m_saves.last().stop_notice.contains(QStringLiteral("所有录音设备均已断开")),
            qPrintable(m_saves.last().stop_notice));
        return;
    }
    QCOMPARE(state_name(m_session->state()), qPrintable(after));
    // The controls follow the state: a recording under way is one of three states.
    QCOMPARE(m_session->is_recording(),
        after == QLatin1String("starting") || after == QLatin1String("recording")
            || after == QLatin1String("paused"));
    QCOMPARE(m_session->is_paused(), after == QLatin1String("paused"));
    if (after == QLatin1String("saving")) {
        // It ends, and nothing is left recording.
        if (m_open_gate)
            m_open_gate->release(2000);
        m_backend->release_stops();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->state() == SessionState::idle, 30000);
        QVERIFY(!m_session->worker() || m_session->worker()->wait(10000));
    }
}

// The program exits while recording, its live file given up (its encoder died) or still being
// made: the session's end takes the live file's working folder with it, once its encoder has
// ended, and keeps the recording for the next start's recovery.
void TestRecordingSession::exit_while_recording_leaves_no_working_folder_data()
{
    QTest::addColumn<bool>("encoder_dies");
    QTest::newRow("live file given up") << true;
    QTest::newRow("live file still being made") << false;
}

void TestRecordingSession::exit_while_recording_leaves_no_working_folder()
{
    QFETCH(bool, encoder_dies);
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString pid_file = bin.filePath(QStringLiteral("encoder.pid"));
    QStringList script { QStringLiteral("probe exit 0"),
        QStringLiteral("run write-pid ") + pid_file };
    // One that dies leaves the empty file FFmpeg makes as it starts; one that works takes the
    // samples until its input ends.
    if (encoder_dies)
        script << QStringLiteral("run write-output") << QStringLiteral("run exit 1");
    else
        script << QStringLiteral("run copy-stdin-to-output");
    const QString ffmpeg = install_fake_ffmpeg(bin.filePath(QStringLiteral("ffmpeg")), script);
    QVERIFY(!ffmpeg.isEmpty());
    const ScopedFfmpeg ffmpeg_guard(ffmpeg);

    SessionStart start = start_for();
    start.choices.format_key = QStringLiteral("mp3");
    QVERIFY(m_session->start(start));
    QTRY_COMPARE(state_name(m_session->state()), "recording");
    FakeAudioBackend::Stream* stream = m_backend->stream_for_device(m_mix);
    QVERIFY(stream);
    const auto hidden = [this] {
        return QDir(m_save.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // Recorded until the live file's encoder has run, and (when it dies) the live file has
    // been given up and its folder is gone.
    const std::vector<float> block(STEP_FRAMES, 0.25f);
    const auto live_as_wanted = [&] {
        if (QFileInfo(pid_file).size() == 0)
            return false;
        return encoder_dies ? hidden().isEmpty() : hidden().size() == 1;
    };
    for (int step = 0; step < 2000 && !live_as_wanted(); ++step) {
        m_clock.advance_ms(STEP_MS);
        AudioBlockTime time;
        time.arrival_ns = m_clock.steady_ns();
        m_backend->deliver(stream, block, time);
        m_session->tick();
        QTest::qWait(10);
    }
    QVERIFY2(live_as_wanted(), qPrintable(hidden().join(QLatin1Char(' '))));
    QVERIFY(m_session->is_recording());
    QFile pid_in(pid_file);
    QVERIFY(pid_in.open(QIODevice::ReadOnly));
    const qint64 encoder = pid_in.readAll().trimmed().toLongLong();
    QVERIFY(encoder > 0);
    QCOMPARE(process_ended(encoder), encoder_dies);

    m_session.reset();
    QVERIFY(process_ended(encoder));
    QCOMPARE(hidden(), QStringList());
    // The recording waits for the next start, whole.
    const std::vector<FoundRecording> found
        = find_abandoned_recordings(m_temp.path(), QCoreApplication::applicationPid());
    QCOMPARE(found.size(), std::size_t(1));
    QVERIFY(found.front().manifest.has_value());
    QVERIFY2(found.front().problem.isEmpty(), qPrintable(found.front().problem));
    const RecoveryManifest& left = *found.front().manifest;
    QCOMPARE(left.format, QStringLiteral("mp3"));
    QCOMPARE(left.tracks.size(), std::size_t(1));
    QVERIFY(QFileInfo(left.tracks.front().spool_path).size() > 0);
}

// What the save's choices say of the microphones is what the manifest of the recording says, so a
// recovery cleans them alike; the manifest also names the device that carries the computer's
// sound.
void TestRecordingSession::cleaning_choices_reach_the_manifest_data()
{
    QTest::addColumn<bool>("echo");
    QTest::addColumn<bool>("noise");
    QTest::newRow("echo, no noise") << true << false;
    QTest::newRow("noise, no echo") << false << true;
}

void TestRecordingSession::cleaning_choices_reach_the_manifest()
{
    QFETCH(bool, echo);
    QFETCH(bool, noise);
    const int mme = m_backend->add_host_api(QStringLiteral("MME"));
    const int mic = m_backend->add_device(QStringLiteral("Headset Microphone"), mme, 1, 0, RATE);
    SessionStart start = start_for();
    start.devices = { m_mix, mic };
    start.volumes = { { m_mix, 100 }, { mic, 100 } };
    start.choices.echo_cancel = echo;
    start.choices.noise_suppress = noise;
    QVERIFY(m_session->start(start));
    QTRY_COMPARE(state_name(m_session->state()), "recording");
    QStringList manifests;
    QTRY_VERIFY(
        (manifests = QDir(spool_folder_in(m_temp.path()))
                         .entryList({ MANIFEST_PREFIX + QStringLiteral("*.json") }, QDir::Files))
            .size()
        == 1);
    QString error;
    const auto manifest = read_recovery_manifest(
        QDir(spool_folder_in(m_temp.path())).filePath(manifests.front()), &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(manifest->echo_cancel, echo);
    QCOMPARE(manifest->noise_suppress, noise);
    QCOMPARE(manifest->tracks.size(), std::size_t(2));
    QVERIFY(manifest->tracks[0].computer_sound);
    QVERIFY(!manifest->tracks[1].computer_sound);
}

QTEST_GUILESS_MAIN(TestRecordingSession)
#include "tst_recording_session.moc"
