#pragma once

#include "core/clock.h"
#include "core/program_locations.h"
#include "core/settings_store.h"
#include "engine/audio_backend.h"
#include "output/recording_writer.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The program keeps a few process-wide settings that tests replace: the clock, the folders it
// uses, the FFmpeg it runs, the audio library. Time limits and sizes that belong to one
// recording, one mix or one save are fields of it instead. A guard sets one
// for its lifetime and puts the program's own back when it ends, also when a failed check leaves
// the test function early, so no test runs with what the one before it left behind.
//
// A seam set for a whole test class lives in a std::optional<guard> member that init() or
// initTestCase() emplaces and cleanup() or cleanupTestCase() resets.

// Calls `Set(value)` now and `Set` with an empty value (empty text, nullptr, 0: the program's
// own) when the guard ends.
template <typename Value, void (*Set)(Value)>
class ScopedSeam {
public:
    explicit ScopedSeam(Value value) { Set(value); }
    ~ScopedSeam() { Set(std::decay_t<Value> {}); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;
};

// Clock (not owned; it must outlive the guard).
using ScopedClock = ScopedSeam<const Clock*, set_app_clock>;
// Folders: the resources beside the program, the user's home and the temporary folder.
using ScopedResourceDir = ScopedSeam<const QString&, set_resource_dir_override>;
using ScopedHomeDir = ScopedSeam<const QString&, set_home_dir_override>;
using ScopedTempDir = ScopedSeam<const QString&, set_temp_dir_override>;
// What the program remembers between runs (state_dir()).
using ScopedStateDir = ScopedSeam<const QString&, set_state_dir_override>;
// The settings file (ScopedSettingsFile makes a fresh one in a folder of its own).
using ScopedSettingsFilePath = ScopedSeam<const QString&, set_settings_file_override>;
// The FFmpeg program run for the compressed formats.
using ScopedFfmpeg = ScopedSeam<const QString&, set_ffmpeg_override>;
// Audio library (not owned; it must outlive the guard).
using ScopedAudioBackend = ScopedSeam<AudioBackend*, set_audio_backend>;
