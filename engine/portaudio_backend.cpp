#include "engine/portaudio_backend.h"
// TODO(engine): stubs until the backend lands.
PortAudioBackend::PortAudioBackend() { }
PortAudioBackend::~PortAudioBackend() { }
int PortAudioBackend::device_count(QString*) { return 0; }
std::optional<AudioDeviceInfo> PortAudioBackend::device_info(int) { return std::nullopt; }
std::optional<QString> PortAudioBackend::host_api_name(int) { return std::nullopt; }
bool PortAudioBackend::is_input_format_supported(int, int, double) { return false; }
AudioStreamHandle PortAudioBackend::open_input_stream(int, int, double, unsigned long, AudioInputCallback, void*, QString*) { return nullptr; }
bool PortAudioBackend::start_stream(AudioStreamHandle, QString*) { return false; }
bool PortAudioBackend::stop_stream(AudioStreamHandle) { return false; }
bool PortAudioBackend::close_stream(AudioStreamHandle) { return false; }
