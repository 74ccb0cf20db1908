/*
 * Turns stored shortcut texts into key chords and keeps each action's chord grabbed from the
 * desktop. set_keys() compares the wishes with m_held, lets go of what changes and grabs the rest
 * through the platform object. Since m_held records just the grabs that succeeded, releasing and
 * looking up both work from it. A key press comes back through the platform's callback and leaves
 * as activated().
 */
#include "ui/global_shortcuts.h"

#include <QCoreApplication>

#include <vector>

namespace {

constexpr Qt::KeyboardModifiers MODIFIER_KEYS
    = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

QKeySequence shortcut_keys(const QString& text)
{
    const QKeySequence parsed = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (parsed.isEmpty())
        return {};
    // Key and modifier bits share one int. Of "Ctrl+K, Ctrl+C" this keeps Ctrl+K.
    const int chord = parsed[0];
    // A modifier alone, or a name Qt could not read, is no key.
    const int key = chord & ~int(MODIFIER_KEYS | Qt::KeypadModifier);
    if (key == 0 || key == Qt::Key_unknown || key == Qt::Key_Shift || key == Qt::Key_Control
        || key == Qt::Key_Alt || key == Qt::Key_Meta)
        return {};
    return QKeySequence(chord);
}

QString shortcut_text(const QKeySequence& keys)
{
    return keys.toString(QKeySequence::PortableText);
}

bool is_wayland_session(const QByteArray& session_type, const QByteArray& wayland_display)
{
    // Either sign is enough: "x11" with a WAYLAND_DISPLAY set still counts as Wayland.
    return session_type.trimmed().toLower() == "wayland" || !wayland_display.isEmpty();
}

QString shortcut_taken_text(const QKeySequence& keys)
{
    return QCoreApplication::translate("GlobalShortcuts", "⚠ 快捷键 %1 已被其他程序占用")
        .arg(keys.toString(QKeySequence::NativeText));
}

QString shortcut_unusable_text(const QKeySequence& keys)
{
    return QCoreApplication::translate("GlobalShortcuts", "⚠ 快捷键 %1 无法在此桌面使用")
        .arg(keys.toString(QKeySequence::NativeText));
}

GlobalShortcuts::GlobalShortcuts(QObject* parent)
    : QObject(parent)
    , m_platform(ShortcutPlatform::create())
{
    // A queued connection copies the action by its metatype, so it must be registered.
    qRegisterMetaType<ShortcutAction>();
    if (m_platform)
        m_platform->pressed = [this](int id) { emit activated(static_cast<ShortcutAction>(id)); };
}

GlobalShortcuts::~GlobalShortcuts() { release_all(); }

GlobalShortcuts::Results GlobalShortcuts::set_keys(const Keys& asked)
{
    Results results;
    Keys wanted;
    // m_held stores single chords; an uncut longer sequence would never equal the held one and
    // would be grabbed anew at each call.
    for (const auto& [action, keys] : asked)
        wanted[action] = keys.isEmpty() ? QKeySequence() : QKeySequence(keys[0]);
    if (!m_platform) {
        for (const auto& [action, keys] : wanted)
            results[action] = keys.isEmpty() ? Result::set : Result::unavailable;
        return results;
    }
    // Keys that move from one action to another must be free before the other takes them: X
    // would let the second grab replace the first one's and the first's release then take both
    // away; Windows would refuse the second as held.
    std::vector<ShortcutAction> to_grab;
    for (const auto& [action, keys] : wanted) {
        // An action refused earlier holds nothing, so asking for the same keys again tries the
        // grab again.
        if (this->keys(action) == keys) {
            results[action] = Result::set;
            continue;
        }
        // The old keys go even if the new ones are then refused, which leaves the action with
        // none.
        release(action);
        if (keys.isEmpty())
            results[action] = Result::set;
        else
            to_grab.push_back(action);
    }
    for (ShortcutAction action : to_grab)
        results[action] = grab(action, wanted[action]);
    return results;
}

GlobalShortcuts::Result GlobalShortcuts::set_keys(ShortcutAction action, const QKeySequence& keys)
{
    // at() finds its entry because set_keys() gives each asked action a result.
    return set_keys(Keys { { action, keys } }).at(action);
}

void GlobalShortcuts::release_all()
{
    // release() erases the entry, so the loop takes the first one afresh instead of advancing an
    // iterator.
    while (!m_held.empty())
        release(m_held.begin()->first);
}

GlobalShortcuts::Result GlobalShortcuts::grab(ShortcutAction action, const QKeySequence& keys)
{
    // Needs a non-empty sequence, which set_keys() ensures. Ctrl+Alt+R, 0x0C000052, splits into
    // key 0x52 and modifiers 0x0C000000.
    const int chord = keys[0];
    const auto key = static_cast<Qt::Key>(chord & ~int(MODIFIER_KEYS | Qt::KeypadModifier));
    const Qt::KeyboardModifiers modifiers(chord & int(MODIFIER_KEYS | Qt::KeypadModifier));
    switch (m_platform->grab(static_cast<int>(action), key, modifiers)) {
    case ShortcutPlatform::Grab::ok:
        m_held[action] = keys;
        return Result::set;
    case ShortcutPlatform::Grab::taken:
        return Result::taken;
    case ShortcutPlatform::Grab::unsupported:
        break;
    }
    return Result::unusable;
}

void GlobalShortcuts::release(ShortcutAction action)
{
    const auto held = m_held.find(action);
    if (held == m_held.end())
        return;
    m_platform->release(static_cast<int>(action));
    m_held.erase(held);
}

QKeySequence GlobalShortcuts::keys(ShortcutAction action) const
{
    const auto held = m_held.find(action);
    return held == m_held.end() ? QKeySequence() : held->second;
}
