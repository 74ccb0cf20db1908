#pragma once

#include "output/recording_writer.h"

#include <QString>
#include <QStringList>

// How a save's outcome reads in the status line.
struct StatusLine {
    QString text;
    QString style;
};

// A size in KiB with one decimal, "93.8".
QString size_kb_text(qint64 bytes);

// The line after a save that left a file (Saved, WavFallback, WavNoAnswer, EncodeFailed): its name
// and size, green when it is what was asked for, orange when it is the WAV kept instead. Empty for
// the other kinds, which the window explains otherwise.
// With separate tracks the number of them saved follows the name: "(+2 个单独音轨)".
StatusLine saved_status_line(const SaveOutcome& outcome);

// The warnings after a save that left a file: each device whose samples had to go in the order
// they were recorded, audio kept back in the spool files, and each separate track that could not
// be saved or was kept as WAV while the recording itself was encoded.
QStringList save_warning_lines(const SaveOutcome& outcome);
