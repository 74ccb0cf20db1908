// Desktops where a program cannot take keys from the others: Wayland, and every build without
// the X11 pieces. The shortcuts are only remembered.
#include "ui/global_shortcuts.h"

bool global_shortcuts_available() { return false; }

std::unique_ptr<ShortcutPlatform> ShortcutPlatform::create() { return nullptr; }
