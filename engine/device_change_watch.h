#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

// Tells when the system's devices change, a headset plugged in or out. On Windows through the
// device-change message the system sends every top-level window; elsewhere it tells nothing (on
// Linux the sound server's own events serve). Lives on the GUI thread, which gets the messages.
class DeviceChangeWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit DeviceChangeWatch(QObject* parent = nullptr);
    ~DeviceChangeWatch() override;

    bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

signals:
    void devices_changed();
};
