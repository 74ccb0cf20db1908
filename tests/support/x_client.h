#pragma once

// Another program on the test's X display: a client with a connection of its own, which can hold
// the input focus with a window of its own, grab keys first, press keys through XTest (as a
// person at the keyboard would: the server delivers them to whoever holds the focus or the grab),
// and stand in for a desktop's tray (the owner of the tray's selection). Linux with xcb only.

#include <QByteArray>
#include <QList>
#include <QString>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <vector>

// X's names of the keys the tests press (X11/keysymdef.h).
namespace keysym {
constexpr xcb_keysym_t control_l = 0xffe3;
constexpr xcb_keysym_t alt_l = 0xffe9;
constexpr xcb_keysym_t shift_l = 0xffe1;
constexpr xcb_keysym_t caps_lock = 0xffe5;
constexpr xcb_keysym_t num_lock = 0xff7f;
constexpr xcb_keysym_t f1 = 0xffbe;
constexpr xcb_keysym_t home = 0xff50;
} // namespace keysym

class XClient {
public:
    XClient()
    {
        int screen_number = 0;
        m_connection = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screen_number && it.rem; ++i)
            xcb_screen_next(&it);
        m_screen = it.data;
        m_screen_number = screen_number;
        m_symbols = xcb_key_symbols_alloc(m_connection);
    }
    ~XClient()
    {
        if (m_symbols)
            xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_connection);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool is_connected() const { return !xcb_connection_has_error(m_connection) && m_screen; }
    xcb_window_t root() const { return m_screen->root; }

    // A window of this client, mapped, that takes the input focus; none on failure.
    xcb_window_t focus_window()
    {
        // Without a window manager the window is viewable once the server has taken the map.
        const xcb_window_t window = new_window(true);
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        return input_focus() == window ? window : XCB_NONE;
    }

    // Whoever holds the input focus now.
    xcb_window_t input_focus()
    {
        xcb_get_input_focus_reply_t* reply
            = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return focus;
    }

    // Grabs the key with exactly these modifier masks (XCB_MOD_MASK_...) on the root window,
    // as another program's shortcut would. False when the server refused it.
    bool grab(xcb_keysym_t sym, uint16_t masks)
    {
        bool all = true;
        for (xcb_keycode_t code : codes(sym)) {
            xcb_generic_error_t* error = xcb_request_check(m_connection,
                xcb_grab_key_checked(m_connection, 0, root(), masks, code, XCB_GRAB_MODE_ASYNC,
                    XCB_GRAB_MODE_ASYNC));
            if (error) {
                all = false;
                std::free(error);
            }
        }
        return all && !codes(sym).empty();
    }
    void ungrab(xcb_keysym_t sym, uint16_t masks)
    {
        for (xcb_keycode_t code : codes(sym))
            xcb_ungrab_key(m_connection, code, root(), masks);
        sync();
    }

    // Presses the modifiers, then the key, and lets go of them in reverse order.
    void press(const QList<xcb_keysym_t>& modifiers, xcb_keysym_t key)
    {
        for (xcb_keysym_t m : modifiers)
            fake(XCB_KEY_PRESS, m);
        fake(XCB_KEY_PRESS, key);
        fake(XCB_KEY_RELEASE, key);
        for (int i = modifiers.size() - 1; i >= 0; --i)
            fake(XCB_KEY_RELEASE, modifiers[i]);
        sync();
    }
    // A lock key pressed and let go: Caps Lock or Num Lock changes state.
    void toggle(xcb_keysym_t lock) { press({}, lock); }

    // The lock modifiers on now (XCB_MOD_MASK_LOCK, Num Lock's), from the pointer's state.
    uint16_t modifier_state()
    {
        xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(
            m_connection, xcb_query_pointer(m_connection, root()), nullptr);
        const uint16_t state = reply ? reply->mask : 0;
        std::free(reply);
        return state;
    }

    // Becomes the desktop's tray: the owner of the tray selection of its screen. A program
    // asking whether there is a tray finds this client; a dock request to it goes unanswered.
    bool own_tray()
    {
        const xcb_window_t window = new_window(false);
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(m_screen_number);
        const xcb_atom_t selection = atom(name);
        xcb_set_selection_owner(m_connection, window, selection, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, selection), nullptr);
        const bool owned = reply && reply->owner == window;
        std::free(reply);
        return owned;
    }

    void sync()
    {
        std::free(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

private:
    xcb_window_t new_window(bool map)
    {
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, root(), 400, 300, 320, 200, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, 0, nullptr);
        if (map)
            xcb_map_window(m_connection, window);
        sync();
        return window;
    }

    xcb_atom_t atom(const QByteArray& name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection,
            xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(name.size()), name.constData()),
            nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }

    std::vector<xcb_keycode_t> codes(xcb_keysym_t sym)
    {
        std::vector<xcb_keycode_t> found;
        xcb_keycode_t* list = xcb_key_symbols_get_keycode(m_symbols, sym);
        for (xcb_keycode_t* c = list; c && *c != XCB_NO_SYMBOL; ++c)
            found.push_back(*c);
        std::free(list);
        return found;
    }

    void fake(uint8_t type, xcb_keysym_t sym)
    {
        const std::vector<xcb_keycode_t> found = codes(sym);
        if (found.empty())
            return;
        xcb_test_fake_input(m_connection, type, found.front(), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
    int m_screen_number = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
};
