#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A small JSON file written beside the spool files when a recording starts, so that a recording
// whose program died (killed, crashed, power cut) can be found, mixed and saved at the next
// start. It names the spool files relative to its own folder.
struct RecoveryTrack {
    int dev_idx = -1;
    QString name;       // the device's name when it was recorded
    QString spool_file; // file name inside the manifest's folder
    int rate = 0;       // samples per second in the spool file
    int volume = 100;   // percent, as applied while recording
    // The device went away during the recording: its track is silence after its end and does
    // not shorten the mix. Manifests written before this was stored read as false.
    bool lost = false;
};

struct RecoveryManifest {
    QString path; // where the manifest lies; not stored in the file
    QString program_version;
    QDateTime start_time;
    QString format; // format key, also the file extension
    int channels = 1;
    int bit_rate = 0;    // kbit/s
    int sample_rate = 0; // the rate the spool files are mixed to
    qint64 pid = 0;
    // The system start the recording belongs to (Linux); empty where it cannot be told. After
    // a restart the pid may name another process.
    QString boot_id;
    std::vector<RecoveryTrack> tracks;

    // Full path of a track's spool file.
    QString spool_path(const RecoveryTrack& track) const;
    // Length of the mix in seconds, whole samples only: the shortest non-empty spool file of
    // a device that lasted to the end; when every device was lost, the longest one.
    double duration_seconds() const;
};

// File names of manifests start with this and end in ".json".
extern const QString MANIFEST_PREFIX;

// A manifest file name for a recording started at this many milliseconds since the epoch by
// this process.
QString manifest_file_name(qint64 start_ms, qint64 pid);

// Writes the manifest to manifest.path atomically: a reader finds the old file or the new
// one, never half of one. Whatever lay at the name (a symbolic link too) is replaced, never
// written through. False with *error on failure.
bool write_recovery_manifest(const RecoveryManifest& manifest, QString* error);

// Reads and checks a manifest; nothing with *error when it cannot be read or parsed, or (on
// POSIX) when it is not a regular file of this user.
std::optional<RecoveryManifest> read_recovery_manifest(const QString& path, QString* error);

// This system start's id (Linux); empty where there is none.
QString current_boot_id();

// True while the process that wrote the manifest may still run: a process with its id exists
// since the same system start (Linux) and was not created after the recording started
// (Windows). Also true when that cannot be told, so that a running recording is never offered
// for recovery.
bool recording_process_alive(const RecoveryManifest& manifest);

struct FoundRecording {
    QString path;
    std::optional<RecoveryManifest> manifest; // nothing when the file could not be parsed
    QString problem; // why it cannot be recovered (parse failure, missing spool files), or empty
};

// Manifests in the folder whose process no longer runs, oldest first. own_pid is the caller's
// process id, for use at start-up before it has recorded anything: a manifest carrying it was
// left by an earlier process that had the same id. On POSIX, manifests that are symbolic links
// or belong to another user are passed over, and spool files that are not this user's regular
// files make the recording a problem.
std::vector<FoundRecording> find_abandoned_recordings(const QString& folder, qint64 own_pid);

// Deletes the spool files and then the manifest; false with *error naming what stayed. On
// POSIX a symbolic link or a file of another user is never deleted.
bool delete_recording(const RecoveryManifest& manifest, QString* error);
