#pragma once

#include <QString>

#include <functional>

// The last step of every save: a finished, proven file in the working folder becomes the
// recording under the first free name "录音_{stamp}[_n].{ext}" in the save folder, moved there
// without ever replacing anything or following a link; once it is on the disk itself, what the
// recording came from (its spool files) may go.
class RecordingPublisher {
public:
    // on_proven (may be empty) runs once a published file is flushed to the disk: it removes
    // what the recording no longer needs.
    RecordingPublisher(QString save_folder, QString stamp, std::function<void()> on_proven = {});

    // Moves `from` (size bytes) into place and checks its size there; false with *error, and
    // *dest the name it last tried. A file that cannot be flushed is still the recording, but
    // on_proven does not run, so its sources are kept.
    bool publish(
        const QString& from, const QString& ext, qint64 size, QString* dest, QString* error) const;

private:
    QString m_folder;
    QString m_stamp;
    std::function<void()> m_on_proven;
};

// "录音_{stamp}.{ext}" in folder, or the first of "录音_{stamp}_2.{ext}", "_3", ... at which
// nothing exists yet (not even a dangling symbolic link).
QString free_recording_path(const QString& folder, const QString& stamp, const QString& ext);
