#pragma once

#include <QString>

class QFile;

#include <cstddef>
#include <cstdint>

// The raw file operations the program needs where QFile is not enough: files only their owner
// may read, written through a descriptor with the system's own error codes, and flushed to the
// disk. The only place that knows how each platform spells them.

enum class PrivateFile {
    // A file already at the name is emptied and reused; a symbolic link there fails the open.
    Truncate,
    // Whatever is at the name is removed first (a link itself, never its target); the file is
    // then created exclusively, so nothing that appears in between is written through.
    Replace,
    // Created exclusively: anything at the name (a file, a link, a folder) fails the open with
    // EEXIST and stays as it is.
    Exclusive,
};

// Opens `path` for reading and writing, readable and writable by its owner only and never
// through a symbolic link, not inherited by child processes. A descriptor, or -1 with errno set.
int open_private_file(const QString& path, PrivateFile how);
// Opens `path` for reading, never through a symbolic link (on POSIX); -1 with errno set.
int open_read_nofollow(const QString& path);
// Opens `file` read-only on `path` as open_read_nofollow() does; false with *error set to the
// system's or Qt's reason.
bool open_file_nofollow(QFile& file, const QString& path, QString* error);
// As write(2): the bytes written, or -1 with errno set.
long write_fd(int fd, const void* data, std::size_t size);
int close_fd(int fd);
// A second descriptor of the same open file, not inherited by child processes; -1 with errno.
int dup_fd(int fd);
// Cuts the file back to `size` bytes; false with errno set.
bool truncate_fd(int fd, std::uint64_t size);
// True once the open file has no name left in any folder (someone deleted it while we hold it
// open): what is written to it from then on reaches no file anyone can open. Never on Windows,
// where an open file cannot be deleted.
bool fd_unlinked(int fd);
// Copies the first `bytes` bytes of the file open at `from` to the end of the file open at
// `to`; false with errno set.
bool copy_fd(int from, int to, std::uint64_t bytes);
// Takes an exclusive advisory lock on the open file or folder without waiting: true when it is
// ours now, false when someone else holds it. Held until the descriptor is closed. Windows has
// no such lock (an open file cannot be deleted there anyway): always true.
bool try_lock_fd(int fd);
// Opens a folder for locking, never through a symbolic link; -1 with errno set.
int open_folder_fd(const QString& path);
// Holds a save's working folder for as long as the returned descriptor stays open, so that
// another start's clean-up leaves it alone: a lock on the folder itself on POSIX systems; on
// Windows, which has no such lock, WORKING_FOLDER_HOLD inside it, which cannot be deleted while
// open. Close it before removing the folder. -1 when it cannot be held.
int hold_working_folder(const QString& path);
extern const QString WORKING_FOLDER_HOLD;
// The system's text for an errno value.
QString system_error_text(int err);

// The program's own folder in the temporary folder `temp`, for spool, timing and manifest
// files: "vantorel-{uid}" (on Windows, whose temporary folder is the user's own, "vantorel"),
// made readable, writable and enterable by this user alone; when someone else holds that name
// (a link, a folder not ours), a new one with a random part ("vantorel-{uid}-XXXXXX"). Empty
// with *error when none can be made.
QString private_temp_dir(const QString& temp, QString* error);
// Every such folder of this user's in `temp` that is private as made: where a recovery looks.
QStringList private_temp_dirs(const QString& temp);

class OpenFolder;

// Someone other than this user (and the system's administrator) can rename or remove entries of
// ours in `folder`: it is another user's, or others may write to it without the sticky bit that
// would keep them to their own entries. Windows: never said (its folders' rights are lists this
// program does not read).
bool others_can_rename_in(const QString& folder);
// The same, of the folder open as `folder`, so the answer is of the folder in hand.
bool others_can_rename_in(const OpenFolder& folder);
// A folder owned by `owner` with mode bits `mode` is fit for our work: ours, and nobody else may
// write in it. Reading is let be: file systems without POSIX modes (FAT, most CIFS mounts) show
// every folder as readable by all, and refusing those would refuse every save on them.
bool is_owner_only_writable(unsigned owner, unsigned mode);

// A path as the user's system writes it (backslashes on Windows), for messages.
QString native_path(const QString& path);

// What names one file or folder on its volume, whatever its path: a folder found at a name
// later is the same one only when these agree.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// A folder held open, whose entries are reached through it and never through its path again:
// in a folder others can rename entries in, the path may lead somewhere else a moment later,
// the open folder cannot. POSIX: a descriptor of the folder, and every entry by openat() and
// its kin. Windows: a handle that does not let the folder be renamed or deleted while it is
// held, so that its path keeps naming it, and entries opened without following a reparse
// point. Used from one thread at a time; moves, never copies.
class OpenFolder {
public:
    OpenFolder() = default;
    ~OpenFolder();
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Opens the folder at `path`, following links on the way to it (the user chose it); false
    // with errno set.
    bool open(const QString& path);
    // Makes the folder `name` in this one, readable, writable and enterable by its owner only,
    // and opens it as *made, never through a link: false with errno set (EEXIST when the name
    // is taken) or, when what was opened is not the folder just made for this user, EPERM.
    bool make_private(const QString& name, OpenFolder* made) const;
    // Opens the folder `name` in this one, never through a link; false with errno set.
    bool open_in(const OpenFolder& parent, const QString& name);
    void close();

    bool is_open() const;
    QString path() const { return m_path; }
    QString file_path(const QString& name) const;
    FileIdentity identity() const;
#ifndef Q_OS_WIN
    int fd() const { return m_fd; }
#endif

    // Creates the file `name` in it exclusively (nothing may be there, not even a link), for
    // reading and writing, not inherited by child processes; private: readable and writable
    // by its owner alone, else as the process's umask gives any file. A descriptor, or -1
    // with errno set.
    int create_file(const QString& name, bool private_file) const;
    // Removes the file `name` (a link as a link); false with errno set.
    bool remove_file(const QString& name) const;
    // The size of the plain file `name` (never through a link), or -1.
    qint64 file_size(const QString& name) const;
    // Forces its entries (a name just made or moved) onto the disk; nothing on Windows, where
    // the file system keeps its own.
    bool sync() const;

private:
#ifdef Q_OS_WIN
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    QString m_path;
};

// Gives the file `from` in folder `from_dir` the name `to` in `to_dir`, only when nothing is
// there, atomically: never replacing, never through a link. False with errno set: EEXIST when
// the name is taken, EXDEV when the folders lie on different volumes.
bool move_no_replace(
    const OpenFolder& from_dir, const QString& from, const OpenFolder& to_dir, const QString& to);
// Forces the open file's contents onto the disk; false with errno set.
bool sync_fd(int fd);
// The identity and size of the open file; false with errno set.
bool fd_identity(int fd, FileIdentity* identity, qint64* size = nullptr);
