// Global shortcuts on X11: a passive key grab on the root window through Qt's own connection to
// the X server, one for each state of Num Lock and Caps Lock (a grab matches its modifiers
// exactly, and the locks are modifiers too). The key events reach Qt's native event filter.
#include "ui/global_shortcuts.h"

#ifdef Q_OS_LINUX

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QChar>
#include <QCoreApplication>
#include <QX11Info>
#include <QtGlobal>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace {

// X's names for keys that Qt names otherwise than by their Latin-1 character (X11/keysymdef.h).
constexpr xcb_keysym_t SYM_NUM_LOCK = 0xff7f;
constexpr xcb_keysym_t SYM_F1 = 0xffbe;
constexpr xcb_keysym_t SYM_KP_0 = 0xffb0;

struct NamedKey {
    Qt::Key key;
    xcb_keysym_t sym;
};

constexpr NamedKey NAMED_KEYS[] = {
    { Qt::Key_Escape, 0xff1b },
    { Qt::Key_Tab, 0xff09 },
    { Qt::Key_Backspace, 0xff08 },
    { Qt::Key_Return, 0xff0d },
    { Qt::Key_Enter, 0xff8d },
    { Qt::Key_Insert, 0xff63 },
    { Qt::Key_Delete, 0xffff },
    { Qt::Key_Pause, 0xff13 },
    { Qt::Key_Print, 0xff61 },
    { Qt::Key_ScrollLock, 0xff14 },
    { Qt::Key_Home, 0xff50 },
    { Qt::Key_Left, 0xff51 },
    { Qt::Key_Up, 0xff52 },
    { Qt::Key_Right, 0xff53 },
    { Qt::Key_Down, 0xff54 },
    { Qt::Key_PageUp, 0xff55 },
    { Qt::Key_PageDown, 0xff56 },
    { Qt::Key_End, 0xff57 },
    { Qt::Key_Menu, 0xff67 },
    { Qt::Key_MediaPlay, 0x1008ff14 },
    { Qt::Key_MediaStop, 0x1008ff15 },
    { Qt::Key_MediaPrevious, 0x1008ff16 },
    { Qt::Key_MediaNext, 0x1008ff17 },
    { Qt::Key_MediaRecord, 0x1008ff1c },
    { Qt::Key_MediaPause, 0x1008ff31 },
};

// The keypad's characters, as Qt names them with Qt::KeypadModifier; its digits after these.
constexpr NamedKey KEYPAD_KEYS[] = {
    { Qt::Key_Asterisk, 0xffaa },
    { Qt::Key_Plus, 0xffab },
    { Qt::Key_Comma, 0xffac },
    { Qt::Key_Minus, 0xffad },
    { Qt::Key_Period, 0xffae },
    { Qt::Key_Slash, 0xffaf },
    { Qt::Key_Equal, 0xffbd },
    { Qt::Key_Enter, 0xff8d },
};

// The modifiers a shortcut names; the other bits of a key event's state (locks, buttons, the
// third level) say nothing about which shortcut it is.
constexpr uint16_t SHORTCUT_MASKS
    = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

xcb_keysym_t keysym_for(Qt::Key key, bool keypad)
{
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9)
            return SYM_KP_0 + static_cast<xcb_keysym_t>(key - Qt::Key_0);
        for (const NamedKey& named : KEYPAD_KEYS) {
            if (named.key == key)
                return named.sym;
        }
        // The keypad's arrows and Home are the main keys' with Num Lock off; grabbing those
        // would take the main keys too.
        return 0;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return SYM_F1 + static_cast<xcb_keysym_t>(key - Qt::Key_F1);
    // Qt names a letter by its capital, X by the small letter its key types; the other Latin-1
    // characters are the same number in both.
    if (key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis)
        return QChar(static_cast<char16_t>(key)).toLower().unicode();
    for (const NamedKey& named : NAMED_KEYS) {
        if (named.key == key)
            return named.sym;
    }
    return 0;
}

uint16_t modifier_masks(Qt::KeyboardModifiers modifiers)
{
    uint16_t masks = 0;
    if (modifiers & Qt::ShiftModifier)
        masks |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        masks |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        masks |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        masks |= XCB_MOD_MASK_4;
    return masks;
}

// The key codes that type `sym` on the keyboard as it is mapped now.
std::vector<xcb_keycode_t> keycodes_for(xcb_key_symbols_t* symbols, xcb_keysym_t sym)
{
    std::vector<xcb_keycode_t> codes;
    xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, sym);
    for (xcb_keycode_t* code = found; code && *code != XCB_NO_SYMBOL; ++code)
        codes.push_back(*code);
    std::free(found);
    return codes;
}

// Where on its key `sym` lies: 0 unshifted, 1 with Shift (or, on the keypad, with Num Lock); -1
// on a level no modifier of a shortcut reaches (another group, AltGr's).
int level_of(xcb_key_symbols_t* symbols, xcb_keycode_t code, xcb_keysym_t sym)
{
    for (int column = 0; column < 2; ++column) {
        if (xcb_key_symbols_get_keysym(symbols, code, column) == sym)
            return column;
    }
    return -1;
}

// The modifier Num Lock sets: the one its key is mapped to, almost always Mod2.
uint16_t num_lock_mask(xcb_connection_t* connection, xcb_key_symbols_t* symbols)
{
    const std::vector<xcb_keycode_t> num_lock = keycodes_for(symbols, SYM_NUM_LOCK);
    uint16_t mask = XCB_MOD_MASK_2;
    xcb_get_modifier_mapping_reply_t* reply
        = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (!reply)
        return mask;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int per_modifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < per_modifier; ++i) {
            const xcb_keycode_t code = codes[modifier * per_modifier + i];
            for (xcb_keycode_t n : num_lock) {
                if (code != 0 && code == n)
                    mask = static_cast<uint16_t>(1u << modifier);
            }
        }
    }
    std::free(reply);
    return mask;
}

class X11Shortcuts final : public ShortcutPlatform, public QAbstractNativeEventFilter {
public:
    X11Shortcuts(xcb_connection_t* connection, xcb_window_t root)
        : m_connection(connection)
        , m_root(root)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~X11Shortcuts() override
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
        while (!m_held.empty())
            release(m_held.begin()->first);
    }

    Grab grab(int id, Qt::Key key, Qt::KeyboardModifiers modifiers) override
    {
        release(id);
        const bool keypad = modifiers & Qt::KeypadModifier;
        const xcb_keysym_t sym = keysym_for(key, keypad);
        if (sym == 0)
            return Grab::unsupported;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
        if (!symbols)
            return Grab::unsupported;
        const uint16_t masks = modifier_masks(modifiers);
        const uint16_t num_lock = num_lock_mask(m_connection, symbols);
        Held held;
        for (xcb_keycode_t code : keycodes_for(symbols, sym)) {
            const int level = level_of(symbols, code, sym);
            if (level < 0)
                continue;
            Code grabbed { code, masks, lock_states(num_lock) };
            if (level == 1 && xcb_is_keypad_key(sym)) {
                // A keypad digit is the second level of its key, which Num Lock picks: the
                // shortcut is the digit's, with Num Lock on, and the same key with it off (End,
                // say) stays the focused program's.
                grabbed.locks = { num_lock, static_cast<uint16_t>(num_lock | XCB_MOD_MASK_LOCK) };
            } else if (level == 1) {
                // "!" is Shift and the key of "1": without Shift that key types "1".
                grabbed.masks |= XCB_MOD_MASK_SHIFT;
            }
            held.codes.push_back(grabbed);
        }
        xcb_key_symbols_free(symbols);
        if (held.codes.empty())
            return Grab::unsupported;

        // Every grab is sent, then every answer read: one round trip, not eight.
        std::vector<xcb_void_cookie_t> cookies;
        for (const Code& code : held.codes) {
            for (uint16_t locks : code.locks)
                // Not owner_events: the keys come to the root window even while one of our own
                // windows has the focus, so the filter sees every press.
                cookies.push_back(xcb_grab_key_checked(m_connection, 0, m_root, code.masks | locks,
                    code.code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool refused = false;
        for (xcb_void_cookie_t cookie : cookies) {
            // BadAccess: another client grabbed the same keys first.
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                refused = true;
                std::free(error);
            }
        }
        if (refused) {
            // The combinations that were granted go again: half a shortcut would work only
            // with some locks on.
            ungrab(held);
            return Grab::taken;
        }
        m_held[id] = held;
        return Grab::ok;
    }

    void release(int id) override
    {
        const auto held = m_held.find(id);
        if (held == m_held.end())
            return;
        ungrab(held->second);
        m_held.erase(held);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, long*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t kind = event->response_type & 0x7f;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE)
            return false;
        // Press and release share their layout.
        const auto* key = static_cast<const xcb_key_press_event_t*>(message);
        // What a grab of ours delivers comes to the root window; a key typed into one of our
        // windows comes to that window, and is the window's.
        if (key->event != m_root)
            return false;
        for (auto& [id, held] : m_held) {
            const Code* code = held.find(key->detail);
            if (!code)
                continue;
            if (kind == XCB_KEY_RELEASE) {
                // The grab holds the keyboard until the key that set it off is released,
                // whatever became of the modifiers meanwhile. A release of a key that went down
                // without the grab is not ours to take.
                if (!held.down)
                    continue;
                held.down = false;
                return true;
            }
            if ((key->state & SHORTCUT_MASKS) != code->masks)
                continue;
            // A held key repeats; the shortcut acts once per press.
            const bool repeat = held.down;
            held.down = true;
            if (!repeat && pressed)
                pressed(id);
            return true;
        }
        return false;
    }

private:
    // One key code grabbed, with the modifiers it needs and the lock states it is grabbed in.
    struct Code {
        xcb_keycode_t code = 0;
        uint16_t masks = 0;
        std::vector<uint16_t> locks;
    };

    struct Held {
        std::vector<Code> codes;
        bool down = false; // pressed through the grab, not yet released

        const Code* find(xcb_keycode_t code) const
        {
            for (const Code& c : codes) {
                if (c.code == code)
                    return &c;
            }
            return nullptr;
        }
    };

    // Caps Lock and Num Lock (the modifier `num_lock`), each on or off.
    static std::vector<uint16_t> lock_states(uint16_t num_lock)
    {
        return { 0, XCB_MOD_MASK_LOCK, num_lock,
            static_cast<uint16_t>(num_lock | XCB_MOD_MASK_LOCK) };
    }

    void ungrab(const Held& held)
    {
        // Only this client's grabs go; another client's on the same keys stay.
        for (const Code& code : held.codes) {
            for (uint16_t locks : code.locks)
                xcb_ungrab_key(m_connection, code.code, m_root, code.masks | locks);
        }
        xcb_flush(m_connection);
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::map<int, Held> m_held;
};

} // namespace

bool global_shortcuts_available()
{
    return QX11Info::isPlatformX11() && QX11Info::connection()
        && !is_wayland_session(qgetenv("XDG_SESSION_TYPE"), qgetenv("WAYLAND_DISPLAY"));
}

std::unique_ptr<ShortcutPlatform> ShortcutPlatform::create()
{
    if (!global_shortcuts_available())
        return nullptr;
    return std::make_unique<X11Shortcuts>(QX11Info::connection(), QX11Info::appRootWindow());
}

#endif // Q_OS_LINUX
