/*
 * Builds the test's audio surroundings in steps, each relying on the ones before: server, backend,
 * folders, the guards that install them, then the device lookup. A failure after the server is up
 * goes through fail(), which undoes whatever was built, so start() leaves either everything or
 * nothing in place.
 */
#include "tests/support/real_audio.h"

#include "engine/portaudio_backend.h"

RealAudio::RealAudio(VirtualAudio::Devices devices)
    : audio(devices)
{
}

RealAudio::~RealAudio() { stop(); }

bool RealAudio::fail(const QString& message)
{
    // Copied before stop() destroys the backend the message may come from; stop() leaves m_error
    // alone.
    m_error = message;
    stop();
    return false;
}

bool RealAudio::start()
{
    if (!audio.start()) {
        m_error = audio.error();
        return false;
    }
    m_backend = std::make_unique<PortAudioBackend>();
    if (!m_backend->initialised())
        return fail(m_backend->init_error());
    m_home = std::make_unique<QTemporaryDir>();
    m_temp = std::make_unique<QTemporaryDir>();
    if (!m_home->isValid() || !m_temp->isValid())
        return fail(QStringLiteral("cannot make a temporary folder"));
    m_backend_guard.emplace(m_backend.get());
    m_home_guard.emplace(m_home->path());
    m_temp_guard.emplace(m_temp->path());

    const bool named = audio.devices() == VirtualAudio::Devices::NamedPcms;
    const QString sound
        = named ? VirtualAudio::loopback_pcm_name() : VirtualAudio::monitor_description();
    const QString mic
        = named ? VirtualAudio::microphone_pcm_name() : VirtualAudio::source_description();
    const QString voice_name
        = named ? VirtualAudio::voice_pcm_name() : VirtualAudio::voice_description();
    computer_sound = VirtualAudio::find_device(sound);
    microphone = VirtualAudio::find_device(mic);
    voice = VirtualAudio::find_device(voice_name);
    // A negative index means not found; one missing device fails the whole start.
    if (computer_sound < 0 || microphone < 0 || voice < 0)
        return fail(QStringLiteral("the backend does not list \"%1\", \"%2\" and \"%3\"")
                        .arg(sound, mic, voice_name));
    return true;
}

void RealAudio::stop()
{
    // The guards go before what they point at: the backend must outlive its guard, and the folders
    // are deleted only once no override names them.
    m_temp_guard.reset();
    m_home_guard.reset();
    m_backend_guard.reset();
    m_backend.reset();
    m_temp.reset();
    m_home.reset();
    computer_sound = -1;
    microphone = -1;
    voice = -1;
    audio.stop();
}
