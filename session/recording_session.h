#pragma once

#include "core/recording_settings.h"
#include "engine/audio_recorder_thread.h"
#include "output/recording_writer.h"
#include "session/save_queue.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DeviceListController;
class LiveSave;
class QThread;
class QTimer;
class RecoveryJobs;
struct RecoveryManifest;

// Where a recording is in its life. Only RecordingSession moves it.
enum class SessionState {
    idle,      // nothing records and nothing is saved
    starting,  // record was pressed: the folders and the rates are being checked, or the
               // worker is opening its streams
    recording, // the time line runs
    paused,    // the time line runs, nothing of it is kept
    stopping,  // the recording has ended; its save is about to begin
    saving,    // a recording (or a recovered one) is being saved
};

// What a start needs, read from the window's controls when record is pressed.
struct SessionStart {
    QList<int> devices; // ticked, in the order they were ticked
    QMap<int, int> volumes;
    int desired_rate = 48000;
    int channels = 2;
    // Format, bit rate and save folder; the rate and channels are the recording's own.
    SaveChoices choices;
    // The stop mode, duration and time of day in force for this recording.
    RecordingSettings settings;
    CaptureTuning tuning;
    // Runs on the GUI thread just before the worker opens the devices (the window lets go of
    // the streams it listens to).
    std::function<void()> before_capture;
};

// Owns one recording from the click to the saved file, on the GUI thread and without a widget:
// the start (the checks of the folders and the rate probe run off the GUI thread), pause and
// resume, every stop (asked for, after a duration, at a time of day, after a fault), the faults
// and warnings gathered on the way, the file made while recording and the save at the stop.
// Recovered recordings wait in the same queue until nothing records. The window draws state()
// and the texts in one place whenever changed() is emitted.
//
// Time is counted on one clock: the recording's time line on the program's steady clock
// (app_clock().steady_ns()). A wall clock set forward or back changes neither the recorded time
// nor a stop after a duration; a stop at a time of day is turned into a steady deadline and
// worked out again whenever the wall clock jumps.
class RecordingSession : public QObject {
    Q_OBJECT

public:
    // A stop asked for this soon after the start is the second click of a double click.
    static constexpr double STOP_GRACE_SECONDS = 0.5;
    // The wall clock counts as set when it strays this far from the steady clock.
    static constexpr double WALL_JUMP_SECONDS = 2.0;
    // How often the automatic stops are looked at.
    static constexpr int TICK_MS = 100;

    explicit RecordingSession(QObject* parent = nullptr);
    // A save is never cut off (the queue waits for it); a running capture is ended and waited
    // for, however long that takes.
    ~RecordingSession() override;

    SessionState state() const { return m_state; }
    // Starting, recording or paused: a recording is under way.
    bool is_recording() const;
    bool is_paused() const { return m_state == SessionState::paused; }
    bool is_saving() const { return m_saves->is_saving(); }
    // The running recording's worker, or the last one's (finished); null before the first.
    AudioRecorderThread* worker() const { return m_worker; }
    // The rate the recording records at: the probe's, then the streams'.
    int sample_rate() const { return m_rate; }
    // Recorded seconds, pauses left out: the time line on the steady clock.
    double recorded_seconds() const;
    // Seconds spent paused so far, and the wall time the running pause began (0 when none).
    double paused_seconds() const;
    double pause_started_wall() const { return m_pause_started_wall; }
    // Wall time and local time of the click that started the recording: for showing and for
    // naming, never for counting time.
    double started_wall() const { return m_started_wall; }
    QDateTime started_local() const { return m_started_local; }
    // The local time at which a recording with a stop at a time of day stops.
    QDateTime stop_deadline() const { return m_deadline_local; }
    // The running recording's status: its warnings, in the order the window shows them, or none.
    QStringList warnings() const;
    // Why the last recording ended by itself; empty otherwise.
    QString capture_notice() const { return m_capture_notice; }
    // Progress of the running save, 0 .. 1000.
    int save_permille() const { return m_saves->permille(); }
    SaveQueue* saves() const { return m_saves; }
    DeviceListController* devices() const { return m_devices; }

    // A start refused at once (no source ticked) returns false; the rest is told through
    // changed() and refused(). Ignored unless idle.
    bool start(SessionStart start);
    void pause();
    void resume();
    // A stop asked for by the user: ignored within STOP_GRACE_SECONDS of the start, where it
    // is the second click of a double click. Automatic stops never wait.
    void request_stop();
    // Ends the recording now and hands it to the save. Nothing while idle or saving.
    void stop();
    // The window goes away with the recording unsaved: its spool files stay for a recovery.
    void abandon();
    // Looks at the automatic stops now; the session's own timer does so every TICK_MS.
    void tick();

    // A source ticked during a recording joins it from that moment; one the recording holds is
    // heard again at this volume. False when nothing records.
    bool add_source(int dev_idx, int volume);
    // Mutes (0) or sets the volume of a source the recording holds.
    void set_source_volume(int dev_idx, int percent);
    // Whether the running recording holds the device (or will open it, while the start's
    // checks run).
    bool records(int dev_idx) const;
    // The meter of a device the running recording has opened; null otherwise.
    LevelMeter* level_meter(int dev_idx) const;
    // Whether the running recording lost the device (it went away, or fell silent for good).
    bool is_lost(int dev_idx) const { return is_recording() && m_lost_devices.contains(dev_idx); }

    // A source clipped too often; named in the status until the next start.
    void note_clipping(const QString& name);
    QString clip_warning() const;

    // Saves recordings left behind by a process that died, one after another, once nothing
    // records: into folder, with the format each was made for.
    void recover(const std::vector<RecoveryManifest>& manifests, const QString& folder,
        int fallback_bitrate_kbps);
    // A recording's save, queued behind the others.
    void save(QueuedSave save);
    // The last save again, into another folder.
    void retry_in(const QString& folder);
    // Crash recovery's disk work (the scan, a discard); made on first use.
    RecoveryJobs* recovery_jobs();
    // A scan or a discard runs or waits; false once its result has been handed out.
    bool is_scanning_recoveries() const;

signals:
    // The state or one of the texts changed: the window draws everything again.
    void changed();
    // A start was refused or a worker failed; the text is for an error box.
    void error(const QString& message);
    // A save has ended; the window shows its outcome.
    void saved(const SaveOutcome& outcome, const QueuedSave& save);
    // The capture's streams are closed: the devices are free for listening again.
    void capture_closed();
    // Every save has ended and nothing waits.
    void drained();

private:
    void _set_state(SessionState state);
    void _begin_capture(int serial, const QString& refusal, int rate);
    void _watch(AudioRecorderThread* worker);
    void _on_streams_opened(int rate);
    void _on_start_failed();
    void _on_device_lost(const QString& name, int dev_idx);
    void _on_device_open_failed(const QString& name);
    void _on_timing_unavailable(const QString& name);
    void _raise(bool* flag);
    void _stop_by_itself(const QString& notice);
    void _stop(std::optional<double> limit);
    void _retire(AudioRecorderThread* worker);
    // Gives the file made while recording up, off the GUI thread.
    void _drop_live();
    void _on_save_finished(const SaveOutcome& outcome, const QueuedSave& save);
    void _on_drained();
    void _queue_waiting_recoveries();
    // The steady deadline of a stop at a time of day, from the time of day and the clocks now.
    void _aim_deadline();
    // Whether the running thing is this session's current worker (a finished one may still
    // report).
    bool _is_current(const QObject* sender) const;

    SessionState m_state = SessionState::idle;
    SaveQueue* m_saves = nullptr;              // a child
    DeviceListController* m_devices = nullptr; // a child
    RecoveryJobs* m_recovery_jobs = nullptr;   // a child, made on first use
    QTimer* m_timer = nullptr;                 // a child; runs while a recording does
    AudioRecorderThread* m_worker = nullptr;   // a child
    int m_start_serial = 0; // of the last start; the checks of an earlier one are passed over
    std::shared_ptr<LiveSave> m_live;
    SessionStart m_start;
    int m_rate = 48000;
    bool m_stop_asked_while_starting = false;

    // The clocks at the click; the wall clock as the steady clock last vouched for it.
    std::int64_t m_started_steady_ns = 0;
    double m_started_wall = 0.0;
    QDateTime m_started_local;
    double m_pause_started_wall = 0.0;
    std::int64_t m_pause_started_steady_ns = 0; // while paused
    std::int64_t m_wall_checked_steady_ns = 0;
    double m_wall_checked = 0.0;
    QDateTime m_deadline_local;
    std::int64_t m_deadline_steady_ns = 0; // 0: no stop at a time of day

    // What the running recording has gathered.
    QStringList m_lost_names;
    // Devices capturing the computer's sound while the default output device changed.
    QStringList m_output_kept_names;
    QSet<int> m_lost_devices;
    QStringList m_unopened_names;
    QStringList m_untimed_names; // recorded without block times
    QStringList m_clipped_names;
    bool m_audio_dropped = false;
    bool m_spool_files_removed = false;
    bool m_manifest_failed = false;
    QString m_capture_notice;

    // Recovered recordings waiting for the recording to end.
    std::vector<QueuedSave> m_waiting_recoveries;
};
