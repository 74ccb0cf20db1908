#pragma once

#include "engine/file_owner.h"
#include "engine/mixdown.h"
#include "engine/timeline_placer.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// A recording as its spool files hold it: what the capture worker made of a stop, and what a
// recovery manifest describes after a crash. Both are saved from this one value, so every normal
// stop goes through the data that a recovery would read.

struct RecordedTrack {
    int dev_idx = -1;
    QString name;       // the device's name when it was recorded
    QString spool_path; // 16-bit little-endian samples, `channels` interleaved
    int rate = 0;       // samples per second in the spool file
    int volume = 100;   // percent, as the recording started (the window may change it later)
    // The device went away during the recording: its track is silence after its end and does
    // not shorten the mix.
    bool lost = false;
    // When each block of the spool file was captured; empty when the capture kept no times.
    QString timing_path {};
    int channels = 1; // in the spool file: 1 or 2
    // The device carries the computer's sound: the reference a microphone's echo is taken
    // out against. Every other device counts as a microphone.
    bool computer_sound = false;
};

struct Recording {
    // The recovery manifest that describes the recording; empty when none was written.
    QString manifest_path;
    QDateTime start_time;
    QString format = QStringLiteral("mp3"); // format key, also the file extension
    int channels = 1;
    int bit_rate = 0;                  // kbit/s
    int sample_rate = 0;               // the rate the spool files are mixed to
    std::vector<RecordedTrack> tracks; // device order
    // Where every track lies in time; not valid for a recording made without times, whose
    // tracks all start at their first sample.
    Timeline timeline;
    // Each source is saved to a file of its own beside the mix too.
    bool separate_tracks = false;
    // The microphones' tracks are cleaned of the computer's sound (where the recording has
    // some) and of their steady noise, in the mix and in their own files. Only for placed
    // tracks; a recording described without these choices has neither.
    bool echo_cancel = false;
    bool noise_suppress = false;

    // The spool files as the mixdown reads them.
    std::vector<MixTrack> mix_tracks() const;
    // The tracks as the time line places them.
    std::vector<PlacedTrackFiles> placed_track_files() const;
    // The spool files as a placed mix reads them, with what each is cleaned of.
    std::vector<PlacedMix::Spool> placed_spools() const;
    // Length of the mix in whole frames at sample_rate, by the mixdown's own rule.
    std::int64_t mix_frames() const;
    double duration_seconds() const;
    // The same, worked out only while give_up() says false: nothing once it said stop.
    std::optional<double> duration_seconds_within(const std::function<bool()>& give_up) const;
    // The longest spool file at its rate: what the recording holds at most, without reading
    // a timing file.
    double longest_track_seconds() const;
};

// Places every track of the recording on its time line; see place_tracks in timeline.h.
std::vector<MixTrack> place_tracks(const Recording& recording);

// Beside a manifest that could not be used, so that it is reported at one start only.
extern const QString REPORTED_SUFFIX;

// Removes one spool file (or a manifest), and only this user's regular file: a symbolic link or
// someone else's file at the name is never removed. A file that is not there counts as removed.
// False with *error naming the file that stayed.
bool remove_recording_file(const QString& path, QString* error);

// Everything the recording left on disk: the spool files, then the manifest (and a marker left
// beside it), the manifest last so that while a spool file stays it is still described. When a
// link or someone else's file lies at one of the names, nothing at all is removed. False with
// *error naming what stayed.
bool delete_recording_files(const Recording& recording, QString* error);
