#include "engine/device_change_watch.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <windows.h>
// After windows.h, which it needs.
#include <dbt.h>
#endif

DeviceChangeWatch::DeviceChangeWatch(QObject* parent)
    : QObject(parent)
{
#ifdef Q_OS_WIN
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(this);
#endif
}

DeviceChangeWatch::~DeviceChangeWatch()
{
#ifdef Q_OS_WIN
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
#endif
}

bool DeviceChangeWatch::nativeEventFilter(const QByteArray& event_type, void* message, long*)
{
#ifdef Q_OS_WIN
    if (event_type == "windows_generic_MSG" && message) {
        const MSG* msg = static_cast<const MSG*>(message);
        // A device node came or went; the arrival and removal of a device interface say the
        // same more precisely where they are sent.
        const WPARAM what = msg->wParam;
        if (msg->message == WM_DEVICECHANGE
            && (what == static_cast<WPARAM>(DBT_DEVNODES_CHANGED)
                || what == static_cast<WPARAM>(DBT_DEVICEARRIVAL)
                || what == static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE)))
            emit devices_changed();
    }
#else
    Q_UNUSED(event_type)
    Q_UNUSED(message)
#endif
    // Never taken away from Qt: the window handles the message as it always does.
    return false;
}
