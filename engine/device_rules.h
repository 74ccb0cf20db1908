#pragma once

#include "engine/audio_backend.h"

#include <QList>
#include <QString>

#include <optional>

// Device classification and rate negotiation. Every rule only queries the installed audio
// backend, opens no stream and swallows its failures.

// True when the name holds one of the words that mark a device carrying the computer's sound
// output: "stereo mix", "what u hear", "what you hear" (any case of ASCII letters) or
// "立体声混音". Both the engine's test below and the source panel's label read it.
bool has_computer_sound_keyword(const QString& name);
// The name in lower case, ASCII letters only (the words tested for are ASCII).
QString ascii_lower(const QString& s);

// True when a host API's name holds "wasapi" (any case).
bool is_wasapi_host_api(const QString& host_api_name);

// What recording a device needs to know of it, read from the backend in one go: a recording
// classifies each of its devices once, when it starts.
struct DeviceClass {
    std::optional<AudioDeviceInfo> info; // nothing when the device cannot be read
    bool wasapi = false;
    // Carries the computer's sound (is_loopback_device).
    bool computer_sound = false;
    // A WASAPI loopback capture delivers nothing at all while nothing plays; any other input
    // delivers all the time, and one that falls silent for good has gone.
    bool may_fall_silent() const { return wasapi && computer_sound; }
};
DeviceClass classify_device(int dev_idx);

// True when the device's host API name holds "wasapi" (any case).
bool is_wasapi_device(int dev_idx);
// True for a device that carries the computer's sound output: a sound server's monitor source;
// "loopback" in the name on WASAPI only; a computer-sound keyword on every host API.
bool is_loopback_device(int dev_idx);
// For a monitor source, the rate of the output device it monitors. Otherwise the default rate
// of the first output device of the loopback device's host API; 48000 if none.
int output_device_samplerate(int loopback_dev_idx);
// The first supported of negotiated_rate, 48000, 44100, 22050, 16000, 8000; else the device's
// default rate (untested), or 44100 when its info cannot be read.
int supported_sample_rate(int dev_idx, int channels, int negotiated_rate);
// The highest candidate that every tested device supports; 48000 when none does.
int detect_best_sample_rate(const QList<int>& device_indices, int desired_rate);
