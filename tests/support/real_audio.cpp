#include "tests/support/real_audio.h"

#include "engine/portaudio_backend.h"

RealAudio::RealAudio() = default;

RealAudio::~RealAudio() { remove(); }

bool RealAudio::install(QString* error)
{
    m_backend = std::make_unique<PortAudioBackend>();
    if (!m_backend->initialised()) {
        *error = m_backend->init_error();
        m_backend.reset();
        return false;
    }
    m_home = std::make_unique<QTemporaryDir>();
    m_temp = std::make_unique<QTemporaryDir>();
    if (!m_home->isValid() || !m_temp->isValid()) {
        *error = QStringLiteral("cannot make a temporary folder");
        remove();
        return false;
    }
    m_backend_guard.emplace(m_backend.get());
    m_home_guard.emplace(m_home->path());
    m_temp_guard.emplace(m_temp->path());
    return true;
}

void RealAudio::remove()
{
    m_temp_guard.reset();
    m_home_guard.reset();
    m_backend_guard.reset();
    m_backend.reset();
    m_temp.reset();
    m_home.reset();
}
