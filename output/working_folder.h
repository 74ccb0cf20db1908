#pragma once

#include "core/file_io.h"

#include <QString>
#include <QStringList>

class QDateTime;

// The hidden folder a save makes its file in: ".录音_{stamp}_XXXXXX" in the save folder, with
// owner-only rights and a random part, so that no two saves share a file, nothing in it can be
// swapped or linked by anyone else who can write to the save folder, and the finished file
// takes its name with a move on the same volume. Once made it is reached through the open
// folder alone (its files made, sized, moved and removed through it), never by its path: in a
// save folder others can rename entries in, that path may lead elsewhere a moment later. Its
// device and inode are recorded in the user's own state when it is made, so that the start-up
// clean-up removes only folders this program made. Held while the save runs, so that a later
// start can tell a folder left by a crash from a save still running. It goes with the save that
// made it: removed when the save ends, however it ends. Used from one thread.
class WorkingFolder {
public:
    WorkingFolder();
    ~WorkingFolder(); // remove()
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // Makes the folder in save_folder; false with *error. In a save folder others can rename
    // entries in (others_can_rename_in()) it is made in the program's private folder in the
    // temporary folder instead, and the finished file goes to the save folder only when it is
    // published.
    bool create(const QString& save_folder, const QString& stamp, QString* error);
    // The folder was made in the private temporary folder, out of a shared save folder.
    bool kept_private() const { return m_private.is_open(); }
    bool exists() const;
    QString path() const;
    // Where `name` lies, for messages and for what can only be given a path (Windows' FFmpeg).
    QString file_path(const QString& name) const;
    // The folder as it was made, and the save folder as it was opened when it was.
    const OpenFolder& folder() const { return m_work; }
    const OpenFolder& save_folder() const { return m_save; }
    // Creates `name` in it exclusively (OpenFolder::create_file(), with the rights any saved
    // file gets): a descriptor, or -1 with *error.
    int create_file(const QString& name, QString* error) const;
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

    OpenFolder m_save;
    OpenFolder m_private; // the private temporary folder it was made in, if it was
    OpenFolder m_work;
    QString m_name;
    FileIdentity m_identity;
    int m_hold = -1; // Windows: WORKING_FOLDER_HOLD inside it; POSIX: the lock on m_work
    bool m_keep = false;
};

// The stamp that names a save's files: its local time as "yyyyMMdd_HHmmss".
QString recording_stamp(const QDateTime& local_time);

// Removes the working folders (".录音_{stamp}_XXXXXX") that saves cut off by a crash left in
// the save folder: only folders this program recorded as made (their device and inode), still
// this user's with owner-only rights, holding nothing but plain files of the names a save
// gives them, each with no other name, and only when no running save holds them; never
// anything through a link, never anything else. A folder of anyone's renamed to that pattern is
// left as it is. The recording itself is still in its spool files, so nothing of it is lost.
// Returns what was removed.
QStringList remove_stale_working_files(const QString& folder);
