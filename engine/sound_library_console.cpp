#include "engine/sound_library_console.h"

#include <QByteArray>
#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <alsa/asoundlib.h>
#ifdef VANTOREL_HAVE_JACK
#include <jack/jack.h>
#endif

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) { }

#ifdef VANTOREL_HAVE_JACK
void quiet_jack(const char*) { }
#endif

} // namespace
#endif

void quieten_sound_libraries()
{
#ifdef Q_OS_LINUX
    snd_lib_error_set_handler(&quiet_alsa);
    // Probing must never start a JACK server nor take the sound card from the desktop's one.
    qputenv("JACK_NO_START_SERVER", "1");
    if (!qEnvironmentVariableIsSet("JACK_NO_AUDIO_RESERVATION"))
        qputenv("JACK_NO_AUDIO_RESERVATION", "1");
#ifdef VANTOREL_HAVE_JACK
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
#endif
#endif
}
