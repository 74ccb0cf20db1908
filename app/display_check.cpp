/*
 * Works on plain strings, with no Qt application object, so main can test the result of
 * requested_platform with display_missing and exit before QApplication is built.
 */
#include "app/display_check.h"

const char NO_DISPLAY_MESSAGE[]
    = "no display: run this on a desktop, or set QT_QPA_PLATFORM=offscreen for a headless try";

QString requested_platform(const QStringList& arguments, const QString& env_platform)
{
    QString platform = env_platform;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // A flag in last place has no value and leaves the earlier choice standing; ++i steps over
        // the value so it isn't read as a flag.
        if ((arg == QLatin1String("-platform") || arg == QLatin1String("--platform"))
            && i + 1 < arguments.size())
            platform = arguments[++i];
    }
    return platform;
}

bool display_missing(
    const QString& platform, const QString& display, const QString& wayland_display)
{
    const bool has_x = !display.trimmed().isEmpty();
    const bool has_wayland = !wayland_display.trimmed().isEmpty();

    QStringList names;
    for (const QString& choice : platform.split(QLatin1Char(';'))) {
        // Options follow the name after a colon ("xcb:foo=bar").
        const QString name = choice.section(QLatin1Char(':'), 0, 0).trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    // Blank entries were dropped, so ";" counts as no choice, like an empty string.
    if (names.isEmpty())
        return !has_x && !has_wayland;
    // With "wayland;xcb" and only DISPLAY set, the first entry falls through and the second
    // returns false.
    for (const QString& name : qAsConst(names)) {
        if (name == QLatin1String("xcb")) {
            if (has_x)
                return false;
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (has_wayland)
                return false;
        } else {
            return false;
        }
    }
    return true;
}
