#pragma once

#include <QByteArray>
#include <QKeySequence>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

// What a global shortcut does: what the window's record or pause button does.
enum class ShortcutAction { record, pause };
Q_DECLARE_METATYPE(ShortcutAction)

// The keys of a stored shortcut text (Qt's portable spelling, "Ctrl+Alt+R"): its first chord,
// or an empty sequence for an empty text or one that names no key.
QKeySequence shortcut_keys(const QString& text);
// The stored spelling of keys; empty for none.
QString shortcut_text(const QKeySequence& keys);

// Whether this desktop lets a program take keys while another one has the focus: Windows, and
// Linux on X11 (a build with the X11 pieces). Wayland, the offscreen platform and the rest do
// not.
bool global_shortcuts_available();

// Whether the session is Wayland's, by its variables XDG_SESSION_TYPE and WAYLAND_DISPLAY. There
// an X display is XWayland's, whose key grabs see only the keys typed into X programs: they
// would seem to work and miss every key pressed in the others.
bool is_wayland_session(const QByteArray& session_type, const QByteArray& wayland_display);

// "⚠ 快捷键 {keys} 已被其他程序占用", with the keys as the desktop spells them.
QString shortcut_taken_text(const QKeySequence& keys);
// A key this desktop has no code for (grabbing it would take nothing).
QString shortcut_unusable_text(const QKeySequence& keys);

// One platform's key grabs. Each platform's file (global_shortcuts_x11.cpp,
// global_shortcuts_win.cpp, global_shortcuts_none.cpp; the build picks one) defines create().
class ShortcutPlatform {
public:
    enum class Grab {
        ok,
        taken,       // another program holds the keys
        unsupported, // a key the desktop has no code for
    };

    virtual ~ShortcutPlatform() = default;
    // Takes the key with exactly these modifiers (Qt::ShiftModifier and so on) for `id`, whatever
    // locks are on. A character typed with Shift (or AltGr) needs it held as well; with
    // Qt::KeypadModifier the key is the keypad's, never the main row's. A refused grab leaves
    // nothing behind.
    virtual Grab grab(int id, Qt::Key key, Qt::KeyboardModifiers modifiers) = 0;
    // Lets go of what grab() took for `id`; nothing when it took nothing.
    virtual void release(int id) = 0;

    // Called on the GUI thread with the id of the keys pressed.
    std::function<void(int id)> pressed;

    // This desktop's grabs, or null where the desktop offers none.
    static std::unique_ptr<ShortcutPlatform> create();
};

// Keys that reach the program while another program has the focus. Lives on the GUI thread;
// lets go of every key it took when it goes.
class GlobalShortcuts : public QObject {
    Q_OBJECT

public:
    enum class Result {
        set,         // the keys are the action's now (or nothing, for an empty sequence)
        taken,       // another program holds them; the action has none
        unusable,    // a key the desktop cannot grab; the action has none
        unavailable, // this desktop offers no global shortcuts; the keys are only remembered
    };

    explicit GlobalShortcuts(QObject* parent = nullptr);
    ~GlobalShortcuts() override;

    using Keys = std::map<ShortcutAction, QKeySequence>;
    using Results = std::map<ShortcutAction, Result>;

    bool is_available() const { return m_platform != nullptr; }
    // Gives each action its keys (the first chord), letting go of the ones it had; an empty
    // sequence only lets go. Keys an action already has are kept as they are. Every action whose
    // keys change lets go before any takes new ones, so two actions can swap their keys.
    Results set_keys(const Keys& wanted);
    Result set_keys(ShortcutAction action, const QKeySequence& keys);
    // Lets go of every key: while the settings dialog is open its boxes must get the keys typed
    // into them. set_keys() takes them again.
    void release_all();
    // What the action holds now; empty when it holds nothing.
    QKeySequence keys(ShortcutAction action) const;

signals:
    // From inside the desktop's event handling (a native event filter, a window procedure):
    // connect with Qt::QueuedConnection to act once that has returned.
    void activated(ShortcutAction action);

private:
    Result grab(ShortcutAction action, const QKeySequence& keys);
    void release(ShortcutAction action);

    std::unique_ptr<ShortcutPlatform> m_platform;
    std::map<ShortcutAction, QKeySequence> m_held;
};
