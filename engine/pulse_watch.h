#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

// Follows the sound server's sources while the program runs, and this process's own capture
// streams on it: a source that comes or goes is told at once, from the server's own change
// events, so the device list can follow the system; a recording learns when a source it records
// vanishes or the server moves one of its streams to another source (it would otherwise record
// that other source's audio, under whatever name its device was opened). Runs on a thread of its
// own; the signals cross to the receiver's thread. Does nothing where there is no such server.
class ServerSourceWatch : public QObject {
    Q_OBJECT

public:
    explicit ServerSourceWatch(QObject* parent = nullptr);
    ~ServerSourceWatch() override;

    // Connects to the server of this session without starting one; false when there is none to
    // follow (no server, or built without the server's library). Events follow from then on.
    bool start();

signals:
    // A source came or went.
    void sources_changed();
    // A source was removed: its name and index as the server knew them, and steady_clock_ns()
    // when the event arrived.
    void source_removed(const QString& name, quint32 index, qint64 at_ns);
    // A capture stream of this process (a source output whose application.process.id is this
    // process's: the program's own streams, through ALSA's pulse plugin) is on this source:
    // it is new, or the server moved it there. Told again only when its source changes. The
    // stream's and the source's indices as the server knows them, and steady_clock_ns() when the
    // event arrived.
    void stream_on_source(quint32 stream, quint32 source, qint64 at_ns);
    // Such a stream is gone.
    void stream_removed(quint32 stream, qint64 at_ns);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
