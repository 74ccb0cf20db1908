#pragma once

#include <QString>

#include <cstdint>

// Below this much free space in the temporary folder or the save folder a recording does not
// start: spool files grow by about 5.5 MB a minute per channel at 48000 Hz, and the mixdown and
// the encoder need room of their own.
constexpr std::uint64_t MIN_FREE_BYTES = 200ull * 1024 * 1024;

// Why spool files cannot go into this folder (missing, not a folder, not writable, not an
// absolute path), or empty when they can. Never lets a relative path fall back on the working
// directory.
QString spool_folder_problem(const QString& folder);

// Why this folder has too little room for a recording (or its free space cannot be read), or
// empty. `what` names the folder in the text ("临时文件夹", "保存文件夹").
QString free_space_problem(const QString& folder, const QString& what);
