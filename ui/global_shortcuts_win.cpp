// Global shortcuts on Windows: RegisterHotKey for a message-only window of our own, whose window
// procedure reads WM_HOTKEY. A hot key posted to the thread instead would be lost in every modal
// loop that is not Qt's (a native file dialog, a window being moved): they dispatch messages to
// windows, never to a thread.
#include "ui/global_shortcuts.h"

#ifdef Q_OS_WIN

#include <QGuiApplication>

#include <windows.h>

#include <set>

#ifndef MOD_NOREPEAT
#define MOD_NOREPEAT 0x4000
#endif
#ifndef ERROR_HOTKEY_ALREADY_REGISTERED
#define ERROR_HOTKEY_ALREADY_REGISTERED 1409L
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

// The keypad's keys, as Qt names them with Qt::KeypadModifier; its digits are VK_NUMPAD0 on.
constexpr NamedKey KEYPAD_KEYS[] = {
    { Qt::Key_Asterisk, VK_MULTIPLY },
    { Qt::Key_Plus, VK_ADD },
    { Qt::Key_Minus, VK_SUBTRACT },
    { Qt::Key_Period, VK_DECIMAL },
    { Qt::Key_Comma, VK_DECIMAL }, // where the decimal key types a comma
    { Qt::Key_Slash, VK_DIVIDE },
};

// A key as the system names it: its virtual key, and the modifiers its character needs beyond
// the shortcut's ("!" is Shift and the key of "1" on most layouts). A vk of 0: no such key.
struct VirtualKey {
    UINT vk = 0;
    UINT modifiers = 0;
};

VirtualKey virtual_key_for(Qt::Key key, bool keypad)
{
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9)
            return { VK_NUMPAD0 + static_cast<UINT>(key - Qt::Key_0), 0 };
        for (const NamedKey& named : KEYPAD_KEYS) {
            if (named.key == key)
                return { named.vk, 0 };
        }
        // The keypad's Enter, arrows and Home share their virtual keys with the main ones:
        // registering those would take the main keys too.
        return {};
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return { VK_F1 + static_cast<UINT>(key - Qt::Key_F1), 0 };
    // Letters and digits are their own virtual keys (Qt names a letter by its capital).
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return { static_cast<UINT>(key), 0 };
    for (const NamedKey& named : NAMED_KEYS) {
        if (named.key == key)
            return { named.vk, 0 };
    }
    // Punctuation lies where the keyboard layout puts it, with the shift state that types it
    // in the high byte: 1 Shift, 2 Ctrl, 4 Alt (Ctrl and Alt together are AltGr).
    if (key > Qt::Key_Space && key <= Qt::Key_ydiaeresis) {
        const SHORT scan = VkKeyScanW(static_cast<WCHAR>(key));
        if (scan == -1)
            return {};
        const UINT shift_state = (static_cast<UINT>(scan) >> 8) & 0xff;
        if (shift_state & ~0x07u)
            return {}; // a state of its own (Kana, say) that no hot key names
        VirtualKey found { static_cast<UINT>(scan) & 0xff, 0 };
        if (shift_state & 1)
            found.modifiers |= MOD_SHIFT;
        if (shift_state & 2)
            found.modifiers |= MOD_CONTROL;
        if (shift_state & 4)
            found.modifiers |= MOD_ALT;
        return found;
    }
    return {};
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

const wchar_t WINDOW_CLASS[] = L"VantorelGlobalShortcuts";

class WinShortcuts final : public ShortcutPlatform {
public:
    WinShortcuts()
    {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW window_class {};
        window_class.lpfnWndProc = &WinShortcuts::window_procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = WINDOW_CLASS;
        // A second instance of this class (a test's) finds the class registered already.
        RegisterClassW(&window_class);
        m_window = CreateWindowExW(
            0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (m_window)
            SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    ~WinShortcuts() override
    {
        while (!m_held.empty())
            release(*m_held.begin());
        if (m_window)
            DestroyWindow(m_window);
    }

    WinShortcuts(const WinShortcuts&) = delete;
    WinShortcuts& operator=(const WinShortcuts&) = delete;

    bool has_window() const { return m_window != nullptr; }

    Grab grab(int id, Qt::Key key, Qt::KeyboardModifiers modifiers) override
    {
        release(id);
        const VirtualKey found = virtual_key_for(key, modifiers & Qt::KeypadModifier);
        if (found.vk == 0)
            return Grab::unsupported;
        // Caps Lock and Num Lock do not count for a hot key: one registration covers them.
        if (!RegisterHotKey(
                m_window, hot_key_id(id), modifier_flags(modifiers) | found.modifiers, found.vk))
            return GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED ? Grab::taken
                                                                     : Grab::unsupported;
        m_held.insert(id);
        return Grab::ok;
    }

    void release(int id) override
    {
        if (m_held.erase(id) > 0)
            UnregisterHotKey(m_window, hot_key_id(id));
    }

private:
    static LRESULT CALLBACK window_procedure(
        HWND window, UINT message, WPARAM w_param, LPARAM l_param)
    {
        if (message == WM_HOTKEY) {
            auto* self = reinterpret_cast<WinShortcuts*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            const int id = static_cast<int>(w_param) - 1;
            if (self && self->m_held.count(id) > 0 && self->pressed)
                self->pressed(id);
            return 0;
        }
        return DefWindowProcW(window, message, w_param, l_param);
    }

    HWND m_window = nullptr;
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
    auto shortcuts = std::make_unique<WinShortcuts>();
    if (!shortcuts->has_window())
        return nullptr;
    return shortcuts;
}

#endif // Q_OS_WIN
