#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

// Follows the sound server's sources while the program runs: a source that comes or goes is
// told at once, from the server's own change events, so the device list can follow the system
// and a recording can notice a source it records vanishing (the server would otherwise move the
// stream to another source, whose audio must not enter the track). Runs on a thread of its own;
// the signals cross to the receiver's thread. Does nothing where there is no such server.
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
    // A source was removed: its name as the server knew it, and steady_clock_ns() when the
    // event arrived.
    void source_removed(const QString& name, qint64 at_ns);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
