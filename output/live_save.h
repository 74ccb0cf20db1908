#pragma once

#include "engine/capture_progress.h"
#include "output/recording_writer.h"

#include <QString>

#include <memory>
#include <optional>

// Makes the recording file while the recording runs, so that it is there the moment the
// recording stops: a thread of its own places and mixes what every device has spooled, a stretch
// at a time a few seconds behind the capture, by the very rules of the save at the stop, and
// writes it into a hidden folder of its own in the save folder (WAV), or feeds it to FFmpeg
// there. The spool files stay the truth: whenever this cannot finish the file (FFmpeg dies or
// stalls, the disk fills, it falls behind), it gives up, removes what it made, and the save at
// the stop makes the file from the spool files as it always did.

struct LiveSaveTuning {
    int poll_ms = 250;
    int ffmpeg_probe_ms = 5000;
    // An encoder that takes nothing for this long, or gives no progress report at the end.
    int ffmpeg_stall_ms = 10000;
    // Further behind the capture than this, it gives up.
    double most_behind_s = 180.0;
};

class LiveSave {
public:
    // choices: the recording's format, channels, rate and bit rate, and the save folder as the
    // recording starts; the file is published only when the save at the stop asks for the same.
    LiveSave(std::shared_ptr<const CaptureProgress> capture, SaveChoices choices,
        LiveSaveTuning tuning = {});
    ~LiveSave();
    LiveSave(const LiveSave&) = delete;
    LiveSave& operator=(const LiveSave&) = delete;

    // Begins following the capture; its streams must be open (the capture's started() is set).
    void start();
    // For the save at the stop, once the capture has ended and closed its files: mixes what is
    // left, finishes the file, proves it as a save from the spool files would, and puts it in
    // place; then the spool files go. Nothing when the live file did not make it: the caller
    // saves from the spool files, which are all still there.
    std::optional<SaveOutcome> finish(
        const SpoolSaveRequest& request, const SaveProgress& progress);
    // Seconds of the recording in the file so far; any thread.
    double made_seconds() const;
    // Why the live file was given up; empty while it runs or once it is saved.
    QString failure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The save at a recording's stop: the file made while recording when it made it all the way and
// the spool files say the same, else the save from the spool files. live may be null.
SaveOutcome save_at_stop(
    const SpoolSaveRequest& request, LiveSave* live, const SaveProgress& progress = {});
