#include "session/device_list_controller.h"

#include <QThread>

#include <utility>

DeviceListing read_device_listing(AudioBackend& backend)
{
    DeviceListing listing;
    // A sound server's sources come and go (a headset unplugged); the others keep their index.
    listing.vanished = backend.refresh_devices();

    const int count = backend.device_count(&listing.error);
    if (count < 0) {
        listing.failed = true;
        return listing;
    }
    for (int i = 0; i < count; ++i) {
        const std::optional<AudioDeviceInfo> info = backend.device_info(i);
        if (!info || info->maxInputChannels <= 0)
            continue;
        listing.inputs.append(
            { i, *info, backend.host_api_name(info->hostApi).value_or(QString()) });
    }
    return listing;
}

DeviceListController::DeviceListController(QObject* parent)
    : QObject(parent)
{
}

DeviceListController::~DeviceListController()
{
    if (_thread) {
        _thread->wait();
        delete _thread;
    }
}

void DeviceListController::request()
{
    if (_thread) {
        _again = true;
        return;
    }
    _start();
}

void DeviceListController::_start()
{
    // The backend in use now; a test may install another one later, and this listing stays
    // with the one it was asked of.
    AudioBackend* backend = &audio_backend();
    auto result = std::make_shared<DeviceListing>();
    _result = result;
    _thread = QThread::create([backend, result] { *result = read_device_listing(*backend); });
    // Emitted on the listing's thread, delivered on this object's. The news of a listing whose
    // result was handed out already (deliver_within) may still be on its way: only the running
    // listing's counts.
    const int serial = ++_serial;
    connect(_thread, &QThread::finished, this, [this, serial] {
        if (serial == _serial && _thread)
            _on_thread_finished();
    });
    _thread->start();
}

bool DeviceListController::deliver_within(int ms)
{
    if (!_thread || !_thread->wait(static_cast<unsigned long>(ms)))
        return false;
    _on_thread_finished();
    return true;
}

void DeviceListController::_on_thread_finished()
{
    // finished() comes just before the thread's last steps; the wait covers those.
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    const DeviceListing listing = std::move(*_result);
    _result.reset();
    if (_again) {
        _again = false;
        _start();
    }
    emit listed(listing);
}
