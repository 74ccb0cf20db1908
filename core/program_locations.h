#pragma once

#include <QString>

// The program's fixed locations. Each can be overridden so that tests run in folders of
// their own; overrides are set before the window or a worker is created.

// The folder that holds the running executable.
QString base_dir();
// The folder of the program's own installed files (the window icon).
QString resource_dir();
// The user's home folder.
QString home_dir();
// The system's temporary folder (spool files, the temporary WAV file). A TMPDIR that names a
// folder that does not exist is returned as named, not as an empty path.
QString temp_dir();
// The user's own folder for what the program remembers between runs beside its settings (the
// working folders its saves made); created with owner-only rights when missing.
QString state_dir();
// Full path of the FFmpeg program. On Windows "bin/ffmpeg.exe" beside the executable; elsewhere
// "bin/ffmpeg" beside the executable when it exists, else the "ffmpeg" found on the PATH.
QString FFMPEG();

// An empty text removes the override.
void set_resource_dir_override(const QString& path);
void set_home_dir_override(const QString& path);
void set_temp_dir_override(const QString& path);
void set_ffmpeg_override(const QString& path);
void set_state_dir_override(const QString& path);

// "桌面" (else "Desktop") under the home folder, then "录音文件"; created with its parents.
// Throws std::runtime_error when the folder cannot be created.
QString get_default_save_path();
