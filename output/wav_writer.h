#pragma once

#include "app/pcm_buffer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// 16-bit PCM WAV files: the canonical 44-byte RIFF header, or RF64 when the data is too large
// for the 32-bit size fields.

enum class WavCreate {
    // Fails when anything already exists at the path, so no earlier recording is overwritten.
    NewFile,
    // Replaces whatever is at the path without following a symbolic link planted there, and
    // creates the file readable and writable by the owner only.
    PrivateReplace,
};

// The header for data_bytes bytes of interleaved 16-bit samples.
QByteArray wav_header(std::uint64_t data_bytes, int sample_rate, int channels);

// Writes the header and the PCM buffer byte for byte. False with *error naming the file.
bool write_wav_file(const QString& path, const PcmBuffer& pcm, int sample_rate, int channels,
    WavCreate mode, QString* error);

// From this many data bytes on, the file is written as RF64: RIFF's 32-bit size would overflow.
// Tests lower it to cover that form with small data; 0 restores the default.
void set_rf64_threshold_override(std::uint64_t data_bytes);
std::uint64_t rf64_threshold();
