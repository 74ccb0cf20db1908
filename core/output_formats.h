#pragma once

#include <QString>
#include <QVector>

// A format a recording can be saved in. The one table of them: the window's combo boxes, the
// writer and the FFmpeg arguments all read it, so a format is added in one place.
struct OutputFormat {
    QString display_text;        // as the combo boxes show it, and as the settings keep it
    QString key;                 // what a save request names
    QString extension;           // of the saved file, without the dot
    QString codec;               // FFmpeg's audio encoder; empty for WAV, which is written directly
    bool takes_bit_rate = false; // FFmpeg is given the chosen bit rate
    // FFmpeg's container for the file: named, since its output is a descriptor of ours and has
    // no extension to tell it by. Empty for WAV.
    QString muxer;
};

// In the combo boxes' order.
const QVector<OutputFormat>& output_formats();

// The entry of a key, or nullptr when the table does not hold it.
const OutputFormat* output_format_for_key(const QString& key);
// The key of a display text, or an empty string when the table does not hold it.
QString format_key_for_text(const QString& display_text);
// The position of a display text in the table, or -1.
int format_index_for_text(const QString& display_text);
