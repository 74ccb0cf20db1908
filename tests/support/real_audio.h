#pragma once

#include "tests/support/scoped_seams.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

class PortAudioBackend;

// What an end-to-end recording test stands on once its private sound server runs: the real
// PortAudio backend installed as the program's, and home and temporary folders of its own.
// PortAudio reads ALSA's configuration once, so install() comes after the server has started;
// remove() undoes it in reverse order.
class RealAudio {
public:
    RealAudio();
    ~RealAudio();
    RealAudio(const RealAudio&) = delete;
    RealAudio& operator=(const RealAudio&) = delete;

    // False with *error when PortAudio cannot start or a folder cannot be made.
    bool install(QString* error);
    void remove();

    QString home_path() const { return m_home ? m_home->path() : QString(); }
    QString temp_path() const { return m_temp ? m_temp->path() : QString(); }

private:
    std::unique_ptr<PortAudioBackend> m_backend;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::optional<ScopedAudioBackend> m_backend_guard;
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedTempDir> m_temp_guard;
};
