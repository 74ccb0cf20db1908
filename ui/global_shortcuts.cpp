#include "ui/global_shortcuts.h"

#include <QCoreApplication>

namespace {

constexpr Qt::KeyboardModifiers MODIFIER_KEYS
    = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

QKeySequence shortcut_keys(const QString& text)
{
    const QKeySequence parsed = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (parsed.isEmpty())
        return {};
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
    if (m_platform)
        m_platform->pressed = [this](int id) { emit activated(static_cast<ShortcutAction>(id)); };
}

GlobalShortcuts::~GlobalShortcuts()
{
    if (!m_platform)
        return;
    for (const auto& held : m_held)
        m_platform->release(static_cast<int>(held.first));
}

GlobalShortcuts::Result GlobalShortcuts::set_keys(ShortcutAction action, const QKeySequence& keys)
{
    const QKeySequence wanted = keys.isEmpty() ? QKeySequence() : QKeySequence(keys[0]);
    if (!m_platform)
        return wanted.isEmpty() ? Result::set : Result::unavailable;
    const int id = static_cast<int>(action);
    const auto held = m_held.find(action);
    if (held != m_held.end()) {
        if (held->second == wanted)
            return Result::set;
        m_platform->release(id);
        m_held.erase(held);
    }
    if (wanted.isEmpty())
        return Result::set;

    const int chord = wanted[0];
    const auto key = static_cast<Qt::Key>(chord & ~int(MODIFIER_KEYS | Qt::KeypadModifier));
    const Qt::KeyboardModifiers modifiers(chord & int(MODIFIER_KEYS));
    switch (m_platform->grab(id, key, modifiers)) {
    case ShortcutPlatform::Grab::ok:
        m_held[action] = wanted;
        return Result::set;
    case ShortcutPlatform::Grab::taken:
        return Result::taken;
    case ShortcutPlatform::Grab::unsupported:
        break;
    }
    return Result::unusable;
}

QKeySequence GlobalShortcuts::keys(ShortcutAction action) const
{
    const auto held = m_held.find(action);
    return held == m_held.end() ? QKeySequence() : held->second;
}
