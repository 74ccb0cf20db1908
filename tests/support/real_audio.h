#pragma once

#include "tests/support/scoped_seams.h"
#include "tests/support/virtual_audio.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

class PortAudioBackend;

// What an end-to-end recording test stands on: the private sound server, the real PortAudio
// backend installed as the program's, home and temporary folders of its own, and the two
// virtual devices as the backend lists them. Start it with VANTOREL_START_VIRTUAL_AUDIO.
class RealAudio {
public:
    explicit RealAudio(VirtualAudio::Devices devices = VirtualAudio::Devices::NamedPcms);
    ~RealAudio();
    RealAudio(const RealAudio&) = delete;
    RealAudio& operator=(const RealAudio&) = delete;

    // The server first (PortAudio reads ALSA's configuration once), then the backend and the
    // folders. False with error() set; tool_missing() as for VirtualAudio.
    bool start();
    // Everything start() set up, in reverse order. Idempotent.
    void stop();
    QString error() const { return m_error; }
    bool tool_missing() const { return audio.tool_missing(); }

    QString home_path() const { return m_home ? m_home->path() : QString(); }
    QString temp_path() const { return m_temp ? m_temp->path() : QString(); }

    VirtualAudio audio;
    // Backend indices of the device that carries the computer's sound (the null sink's monitor)
    // and of the one that stands for a microphone (the sine source), and of the microphone that
    // hears what VirtualAudio::play_on_voice() plays.
    int computer_sound = -1;
    int microphone = -1;
    int voice = -1;

private:
    bool fail(const QString& message);

    QString m_error;
    std::unique_ptr<PortAudioBackend> m_backend;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::optional<ScopedAudioBackend> m_backend_guard;
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedTempDir> m_temp_guard;
};
