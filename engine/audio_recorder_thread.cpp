#include "engine/audio_recorder_thread.h"
// TODO(engine): stubs until the worker lands.
AudioRecorderThread::AudioRecorderThread(QList<int> d, int sr, int ch, QMap<int, int> v, QObject* parent)
    : QThread(parent), device_indices(std::move(d)), sample_rate(sr), channels(ch), device_volumes(std::move(v)) { }
AudioRecorderThread::~AudioRecorderThread() = default;
void AudioRecorderThread::start() { is_running = true; QThread::start(); }
void AudioRecorderThread::stop() { is_running = false; wait(3000); }
void AudioRecorderThread::pause() { is_paused = true; }
void AudioRecorderThread::resume() { is_paused = false; }
int AudioRecorderThread::get_actual_sample_rate() const { return _actual_stream_rate.value_or(sample_rate); }
void AudioRecorderThread::run() { }
