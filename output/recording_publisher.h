#pragma once

#include <QString>

#include <functional>

class FileTarget;
class WorkingFolder;

// The last step of every save: a finished, proven file in the working folder becomes the
// recording under the first free name "{stem}[_n].{ext}" in the save folder (the stem of a
// recording is "录音_{stamp}"), moved there without ever replacing anything or following a link;
// once it is on the disk itself, what the recording came from (its spool files) may go.
class RecordingPublisher {
public:
    // on_proven (may be empty) runs once a published file is flushed to the disk: what the
    // recording came from is no longer needed for it.
    RecordingPublisher(QString save_folder, QString stem, std::function<void()> on_proven = {});

    // Moves the target's finished file from its working folder into place, through the folders
    // as they were opened, and checks its size through the descriptor it was made with; false
    // with *error, and *dest the name it last tried. A working folder on another volume (one
    // kept out of a save folder others can rename entries in) is copied into a file created
    // exclusively at the name instead, never through a link. The file is flushed through its
    // descriptor, never opened again by name; one that cannot be flushed is still the
    // recording, but on_proven does not run, so its sources are kept.
    bool publish(
        const WorkingFolder& work, const FileTarget& target, QString* dest, QString* error) const;

private:
    QString m_folder;
    QString m_stem;
    std::function<void()> m_on_proven;
};

// "{stem}.{ext}" in folder, or the first of "{stem}_2.{ext}", "_3", ... at which nothing exists
// yet (not even a dangling symbolic link).
QString free_recording_path(const QString& folder, const QString& stem, const QString& ext);

// The stem of a recording's file: "录音_{stamp}".
QString recording_stem(const QString& stamp);

// The stem of source n's own file (n from 1) beside the recording whose file has the stem
// recording_stem: "{recording_stem}_{n}_{source}", with the source's name made safe for a file
// name by safe_name_part().
QString track_stem(const QString& recording_stem, int n, const QString& source);

// A name as part of a file name on Windows and Linux alike: cut to 40 characters, with every
// character that a file name there cannot hold (/ \ : * ? " < > |, control characters) and the
// leading and trailing dots and spaces replaced by "_". Never empty.
QString safe_name_part(const QString& name);
