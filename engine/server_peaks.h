#pragma once

#include "engine/audio_backend.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct pa_context;
struct pa_threaded_mainloop;

// Meters of the sound server's sources, read from the server's own peak detection: a stream of
// this many values a second, each the largest magnitude of each channel since the one before.
// A meter needs nothing else, and a stream of all the samples wakes this process for every few
// milliseconds the server hands over, which costs far more than the samples themselves.
//
// One connection, made at the first open and again after the server has gone, serves every
// stream. Each open waits at most the timeout given; a stream's callback runs on the
// connection's own thread, with blocks of interleaved float peaks and no block time. A stream
// whose source goes away ends (the server is told not to move it elsewhere). Not copyable; the
// calls may come from any thread.
class ServerPeakStreams {
public:
    static constexpr int PEAKS_PER_SECOND = 25;
    // A property every meter stream carries, so that a listing of this program's capture
    // streams can leave them out.
    static constexpr const char* METER_PROPERTY = "vantorel.meter";

    explicit ServerPeakStreams(int timeout_ms);
    ~ServerPeakStreams();
    ServerPeakStreams(const ServerPeakStreams&) = delete;
    ServerPeakStreams& operator=(const ServerPeakStreams&) = delete;

    struct Stream;
    // A stream of `channels` (1 or 2, the server mixing the source's channels down to them) on
    // the named source, not yet started; null with *error.
    Stream* open(const QByteArray& source, int channels, AudioInputCallback callback,
        void* user_data, QString* error);
    bool start(Stream* stream, QString* error);
    bool stop(Stream* stream);
    // Started, and not ended by the server since.
    bool active(Stream* stream);
    // No callback runs once this has returned.
    void close(Stream* stream);

private:
    // Under the loop's lock; false with *error when no connection is ready within the timeout.
    bool _connected(QString* error);
    void _disconnect();

    const int m_timeout_ms;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
};
