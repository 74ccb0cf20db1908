#pragma once

#include <QString>

// Whose file lies at a name in the shared temporary folder: on POSIX only a regular file of this
// user with no other name (no hard link) is ours, never what a symbolic link points to; the
// per-user temporary folder of Windows holds only this user's files. Everything that reads or
// removes a recording's files asks this first.
enum class FileOwner { missing, own, foreign };
FileOwner recording_file_owner(const QString& path);
