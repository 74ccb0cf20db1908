#include "engine/audio_recorder_thread.h"
// TODO(mixdown): stubs until the mixdown lands.
QByteArray AudioRecorderThread::get_all_data(QString*) { return {}; }
std::vector<double> AudioRecorderThread::_resample(const std::vector<double>& audio, int, int) { return audio; }
