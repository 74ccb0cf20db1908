#pragma once

#include <QString>
#include <QStringList>

// The line printed when the window has nowhere to appear.
extern const char NO_DISPLAY_MESSAGE[];

// The platform plug-in Qt will load: the value of a "-platform" argument (the last one wins, as
// in Qt), else QT_QPA_PLATFORM as given in `env_platform`; empty means Qt's default.
QString requested_platform(const QStringList& arguments, const QString& env_platform);

// True when `platform` needs a display server and none is named: "xcb" needs DISPLAY, "wayland"
// needs WAYLAND_DISPLAY, the default either; "offscreen", "minimal" and the like need none. A
// list separated by ";" is tried in order, so it fails only when every entry would.
bool display_missing(
    const QString& platform, const QString& display, const QString& wayland_display);
