// Global shortcuts on Windows: RegisterHotKey for the GUI thread, with no window of its own. The
// system posts WM_HOTKEY to the thread's queue, where Qt's event dispatcher hands it to the
// native event filter.
#include "ui/global_shortcuts.h"

#ifdef Q_OS_WIN

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include <windows.h>

#include <set>

#ifndef MOD_NOREPEAT
#define MOD_NOREPEAT 0x4000
#endif

namespace {

struct NamedKey {
    Qt::Key key;
    UINT vk;
};

constexpr NamedKey NAMED_KEYS[] = {
    { Qt::Key_Space, VK_SPACE },
    { Qt::Key_Escape, VK_ESCAPE },
    { Qt::Key_Tab, VK_TAB },
    { Qt::Key_Backspace, VK_BACK },
    { Qt::Key_Return, VK_RETURN },
    { Qt::Key_Enter, VK_RETURN },
    { Qt::Key_Insert, VK_INSERT },
    { Qt::Key_Delete, VK_DELETE },
    { Qt::Key_Pause, VK_PAUSE },
    { Qt::Key_Print, VK_SNAPSHOT },
    { Qt::Key_ScrollLock, VK_SCROLL },
    { Qt::Key_Home, VK_HOME },
    { Qt::Key_Left, VK_LEFT },
    { Qt::Key_Up, VK_UP },
    { Qt::Key_Right, VK_RIGHT },
    { Qt::Key_Down, VK_DOWN },
    { Qt::Key_PageUp, VK_PRIOR },
    { Qt::Key_PageDown, VK_NEXT },
    { Qt::Key_End, VK_END },
    { Qt::Key_Menu, VK_APPS },
    { Qt::Key_MediaPlay, VK_MEDIA_PLAY_PAUSE },
    { Qt::Key_MediaTogglePlayPause, VK_MEDIA_PLAY_PAUSE },
    { Qt::Key_MediaStop, VK_MEDIA_STOP },
    { Qt::Key_MediaPrevious, VK_MEDIA_PREV_TRACK },
    { Qt::Key_MediaNext, VK_MEDIA_NEXT_TRACK },
};

UINT virtual_key_for(Qt::Key key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return VK_F1 + static_cast<UINT>(key - Qt::Key_F1);
    // Letters and digits are their own virtual keys (Qt names a letter by its capital).
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<UINT>(key);
    for (const NamedKey& named : NAMED_KEYS) {
        if (named.key == key)
            return named.vk;
    }
    // Punctuation lies where the keyboard layout puts it.
    if (key > Qt::Key_Space && key <= Qt::Key_ydiaeresis) {
        const SHORT scan = VkKeyScanW(static_cast<WCHAR>(key));
        if (scan != -1)
            return static_cast<UINT>(scan & 0xff);
    }
    return 0;
}

UINT modifier_flags(Qt::KeyboardModifiers modifiers)
{
    // A held key repeats; the shortcut acts once per press.
    UINT flags = MOD_NOREPEAT;
    if (modifiers & Qt::ShiftModifier)
        flags |= MOD_SHIFT;
    if (modifiers & Qt::ControlModifier)
        flags |= MOD_CONTROL;
    if (modifiers & Qt::AltModifier)
        flags |= MOD_ALT;
    if (modifiers & Qt::MetaModifier)
        flags |= MOD_WIN;
    return flags;
}

// Hot key ids of an application lie in 0x0000 .. 0xBFFF; ours are the action's number plus one.
int hot_key_id(int id) { return id + 1; }

class WinShortcuts final : public ShortcutPlatform, public QAbstractNativeEventFilter {
public:
    WinShortcuts() { QCoreApplication::instance()->installNativeEventFilter(this); }

    ~WinShortcuts() override
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
        while (!m_held.empty())
            release(*m_held.begin());
    }

    Grab grab(int id, Qt::Key key, Qt::KeyboardModifiers modifiers) override
    {
        release(id);
        const UINT vk = virtual_key_for(key);
        if (vk == 0)
            return Grab::unsupported;
        // Caps Lock and Num Lock do not count for a hot key: one registration covers them.
        if (!RegisterHotKey(nullptr, hot_key_id(id), modifier_flags(modifiers), vk))
            // ERROR_HOTKEY_ALREADY_REGISTERED: another program holds the keys.
            return Grab::taken;
        m_held.insert(id);
        return Grab::ok;
    }

    void release(int id) override
    {
        if (m_held.erase(id) > 0)
            UnregisterHotKey(nullptr, hot_key_id(id));
    }

    bool nativeEventFilter(const QByteArray& type, void* message, long*) override
    {
        // A message posted to the thread, not a window, comes as the dispatcher's.
        if (type != "windows_dispatcher_MSG" && type != "windows_generic_MSG")
            return false;
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_HOTKEY || msg->hwnd != nullptr)
            return false;
        const int id = static_cast<int>(msg->wParam) - 1;
        if (m_held.count(id) == 0)
            return false;
        if (pressed)
            pressed(id);
        return true;
    }

private:
    std::set<int> m_held;
};

} // namespace

// On the offscreen platform (the tests) nothing is taken from the desktop.
bool global_shortcuts_available()
{
    return QGuiApplication::platformName() == QLatin1String("windows");
}

std::unique_ptr<ShortcutPlatform> ShortcutPlatform::create()
{
    if (!global_shortcuts_available())
        return nullptr;
    return std::make_unique<WinShortcuts>();
}

#endif // Q_OS_WIN
