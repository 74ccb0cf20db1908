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
};

// Opens `path` for reading and writing, readable and writable by its owner only and never
// through a symbolic link, not inherited by child processes. A descriptor, or -1 with errno set.
int open_private_file(const QString& path, PrivateFile how);
// Opens `path` for reading, never through a symbolic link (on POSIX); -1 with errno set.
int open_read_nofollow(const QString& path);
// Opens `file` read-only on `path` as open_read_nofollow() does; false with *error set to the
// system's or Qt's reason.
bool open_file_nofollow(QFile& file, const QString& path, QString* error);
// Gives the file at `from` the name `to`, only when nothing is at `to`: atomically, so that two
// savers racing for one name can never replace each other's file. False with errno set (EEXIST
// when the name is taken).
bool rename_no_replace(const QString& from, const QString& to);
// As write(2): the bytes written, or -1 with errno set.
long write_fd(int fd, const void* data, std::size_t size);
int close_fd(int fd);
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
// Forces the file's contents, and on POSIX systems its entry in the folder, onto the disk.
bool flush_to_disk(const QString& path);
// The system's text for an errno value.
QString system_error_text(int err);

// A path as the user's system writes it (backslashes on Windows), for messages.
QString native_path(const QString& path);
