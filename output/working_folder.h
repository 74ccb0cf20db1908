#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QDateTime;
class QTemporaryDir;

// The hidden folder a save makes its file in: ".录音_{stamp}_XXXXXX" in the save folder, with
// owner-only rights and a random part, so that no two saves share a file, nothing in it can be
// swapped or linked by anyone else who can write to the save folder, and the finished file
// takes its name with a move on the same volume. Held while the save runs, so that a later
// start can tell a folder left by a crash from a save still running. It goes with the save that
// made it: removed when the save ends, however it ends. Used from one thread.
class WorkingFolder {
public:
    WorkingFolder();
    ~WorkingFolder(); // remove()
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // Makes the folder in save_folder; false with *error.
    bool create(const QString& save_folder, const QString& stamp, QString* error);
    bool exists() const;
    QString path() const;
    QString file_path(const QString& name) const;
    // Removes the folder with the files in it, as the start-up clean-up would: only the plain
    // entries a save puts there, a link as a link (never what it points to), never a folder
    // inside, and never through a link put in the folder's place. Whatever writes into it must
    // have closed its files first: Windows deletes no file that is still open. A folder that
    // cannot be removed, or that keep_for_clean_up() marked, is let go of and left, with a
    // warning, to the start-up clean-up; false then.
    bool remove();
    // A child process that would not end may still write into the folder: it is not removed,
    // and stays for the clean-up at a later start, by when the child has ended with this
    // program.
    void keep_for_clean_up() { m_keep = true; }

private:
    void let_go();

    std::unique_ptr<QTemporaryDir> m_dir;
    int m_hold = -1;
    bool m_keep = false;
};

// The stamp that names a save's files: its local time as "yyyyMMdd_HHmmss".
QString recording_stamp(const QDateTime& local_time);

// Removes what saves cut off by a crash left in the save folder: working folders
// (".录音_{stamp}_XXXXXX") and the hidden WAV files that saves made before they had working
// folders (".录音_*.wav.part"), this user's own only, and only when no running save holds them;
// never anything through a link, never anything else. The recording itself is still in its
// spool files, so nothing of it is lost. Returns what was removed.
QStringList remove_stale_working_files(const QString& folder);
