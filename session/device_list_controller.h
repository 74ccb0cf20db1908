#pragma once

#include "engine/audio_backend.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

// One device with input channels, as a listing read it.
struct ListedDevice {
    int index = -1;
    AudioDeviceInfo info;
    QString host_api_name; // empty when the library names none
};

// What one listing read from the audio library: plain values, for the panel to show.
struct DeviceListing {
    // Indices that named a device before this listing and name none now.
    QList<int> vanished;
    // The list could not be read; `error` holds the library's text.
    bool failed = false;
    QString error;
    // In index order.
    QList<ListedDevice> inputs;
};

// Reads the devices again and lists those with input channels. Blocks for as long as a sound
// server takes to answer, so it runs on the GUI thread only before the window is shown.
DeviceListing read_device_listing(AudioBackend& backend);

// Runs the listings of the source panel off the GUI thread. Lives on the GUI thread: request()
// and listed() happen there; only read_device_listing() runs on the listing's own thread,
// which touches nothing but the backend and a result that no one else reads until it ends.
class DeviceListController : public QObject {
    Q_OBJECT

public:
    explicit DeviceListController(QObject* parent = nullptr);
    // Waits for a listing that is still running: it reads the backend, which may go away once
    // its user has. The backend's own time-out bounds the wait.
    ~DeviceListController() override;

    // Starts a listing; one asked for while another runs starts once that one has ended, so
    // the panel ends up showing what the library holds after the last request.
    void request();
    // A listing runs or is waiting to; false once the last one's result has been handed out.
    bool is_busy() const { return _thread != nullptr; }
    // Waits at most ms for the running listing and hands its result out at once when it is in
    // time (listed() is emitted before this returns); false when it is still running, and then
    // listed() comes later as usual.
    bool deliver_within(int ms);

signals:
    void listed(const DeviceListing& listing);

private:
    void _start();
    void _on_thread_finished();

    QThread* _thread = nullptr;             // owned; the running listing
    std::shared_ptr<DeviceListing> _result; // written by the listing's thread until it ends
    bool _again = false;                    // asked for while one ran
    int _serial = 0;                        // of the running listing
};
