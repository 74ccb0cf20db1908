#pragma once

#include "engine/level_meter.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

// Listens to sources while nothing records, so that their meters move before a recording begins
// and the user can check a microphone first. Each device is a CaptureUnit, opened by the rules a
// recording opens it by; a listening stream only measures what a recording would write (filter,
// level control, volume): nothing is queued or written anywhere.
//
// Who owns what, by thread:
// - The GUI thread (the owner) asks to listen, to stop and to change a volume, reads the meters
//   and receives opened() and open_failed(). None of that waits for the audio library.
// - The monitor's own thread opens, starts, stops and closes the streams, one request at a time
//   and in the order they were made (closes that come in a row side by side); it alone touches
//   the units' streams and their callback states. A stop that never returns is given up after
//   STOP_TIMEOUT_MS and its stream abandoned, as a recording does.
// - The audio threads run the listening callbacks, which only publish to the meters.
// Meters and volumes are made on the GUI thread the first time a device is listened to and kept
// for the life of the monitor, so a callback and the window may read them at any time.
class LevelMonitor : public QObject {
    Q_OBJECT

public:
    // The most a stop may take before its stream is abandoned. A sound server that delivers in
    // long bursts can take a burst's length to stop a stream, and nothing waits for these.
    static constexpr int STOP_TIMEOUT_MS = 4000;

    explicit LevelMonitor(QObject* parent = nullptr);
    // Closes every stream and ends the monitor's thread, waiting for the request it is working
    // on (an opening is bounded by the audio library's own time-outs).
    ~LevelMonitor() override;

    // Opens the device for listening at this volume in percent, off the GUI thread; opened() or
    // open_failed() tells how that went. Nothing when it is listened to already.
    void listen(int dev_idx, int volume_percent);
    // Closes the device's listening stream; nothing when it is not listened to.
    void stop(int dev_idx);
    void stop_all();
    // Takes effect with the stream's next block.
    void set_volume(int dev_idx, int percent);
    // Asked for by listen() and not stopped since (whether or not its stream opened).
    bool is_listening(int dev_idx) const;
    QList<int> listening() const;
    // The device's meter; nullptr for a device never listened to.
    LevelMeter* level_meter(int dev_idx) const;
    // Requests made so far are waiting or being carried out; false once every one has been
    // (its stream open, failed or closed).
    bool is_busy() const;

    // For another thread that wants the same devices (a recording's worker): waits until every
    // request made so far has been carried out and no listening stream is open, at most
    // timeout_ms; false on time-out. Never call it on the GUI thread. The function stays valid
    // after the monitor is gone (it then returns at once).
    std::function<bool(int timeout_ms)> releaser() const;

signals:
    // The device's listening stream is open and started; its meter moves from now on.
    void opened(int dev_idx);
    // The device could not be opened for listening; reason is the audio library's text.
    void open_failed(int dev_idx, const QString& reason);

private:
    struct Shared;
    struct Channel;
    struct Request;

    void _post(Request request);
    // Runs on the monitor's thread.
    void _run();
    // On the GUI thread: a result of the monitor's thread, unless a later request overtook it.
    void _on_opened(int dev_idx, unsigned serial, const QString& error);

    std::shared_ptr<Shared> _shared;
    std::thread _thread; // runs _run() from the constructor to the destructor
    // Made by listen(), kept until the monitor is destroyed; the GUI thread alone changes the
    // map, the monitor's thread reaches a channel only through the request that names it.
    std::map<int, std::unique_ptr<Channel>> _channels;
};
