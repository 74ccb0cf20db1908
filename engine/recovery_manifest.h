#pragma once

#include "engine/recording.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A small JSON file written beside the spool files when a recording starts, so that a recording
// whose program died (killed, crashed, power cut) can be found, mixed and saved at the next
// start. It is the file form of the recording itself (manifest_path is where it lies) and names
// the spool files relative to its own folder, where they must lie.
struct RecoveryManifest : Recording {
    QString program_version;
    qint64 pid = 0;
    // The system start the recording belongs to (Linux); empty where it cannot be told. After
    // a restart the pid may name another process.
    QString boot_id;
    // When the recording process started, as the system counts it (Linux: clock ticks since
    // boot); empty where it cannot be told. A live process with this id but another start is
    // not the recorder: the id was given again.
    QString process_start;
};

// File names of manifests start with this and end in ".json".
extern const QString MANIFEST_PREFIX;

// A manifest file name for a recording started at this many milliseconds since the epoch by
// this process, with a random part that nobody can foresee: a new name at every call.
QString manifest_file_name(qint64 start_ms, qint64 pid);

// Writes the manifest to manifest.manifest_path atomically: a reader finds the old file or the new
// one, never half of one. Whatever lay at the name (a symbolic link too) is replaced, never
// written through. False with *error on failure.
bool write_recovery_manifest(const RecoveryManifest& manifest, QString* error);

// Reads and checks a manifest; nothing with *error when it cannot be read or parsed, or (on
// POSIX) when it is not a regular file of this user.
std::optional<RecoveryManifest> read_recovery_manifest(const QString& path, QString* error);

// This system start's id (Linux); empty where there is none.
QString current_boot_id();
// When the process with this id started (Linux: field 22 of /proc/PID/stat); empty when that
// cannot be told.
QString process_start_time(qint64 pid);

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

// Deletes the spool files and then the manifest (delete_recording_files); false with *error
// naming what stayed. On POSIX a symbolic link or a file of another user is never deleted.
bool delete_recording(const RecoveryManifest& manifest, QString* error);
