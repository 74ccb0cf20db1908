// The global shortcuts on X11, on a virtual display of their own: the keys are grabbed on the root
// window, another client's window holds the focus, and keys pressed through XTest reach the
// program all the same, whatever Caps Lock and Num Lock say. Keys another client holds are
// refused, and nothing of a refused grab is left behind.

#include "tests/support/x_client.h"
#include "ui/global_shortcuts.h"
#include "ui/settings_dialog.h"

#include <QKeySequenceEdit>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

Q_DECLARE_METATYPE(ShortcutAction)

namespace {

// The modifier keys a person holds for a shortcut, by the names of its text.
QList<xcb_keysym_t> modifier_keys(const QString& names)
{
    QList<xcb_keysym_t> keys;
    for (const QString& name : names.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
        if (name == QLatin1String("Ctrl"))
            keys << keysym::control_l;
        else if (name == QLatin1String("Alt"))
            keys << keysym::alt_l;
        else if (name == QLatin1String("Shift"))
            keys << keysym::shift_l;
    }
    return keys;
}

// The four states of the two locks, as a grab must cover them (Num Lock is Mod2 on the test's
// server).
const uint16_t LOCK_STATES[]
    = { 0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK };

constexpr xcb_keysym_t SYM_P = 'p';
constexpr uint16_t CTRL_ALT = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

} // namespace

class TestGlobalShortcuts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keys_from_their_text_data();
    void keys_from_their_text();
    void keys_reach_the_program_while_another_window_has_the_focus_data();
    void keys_reach_the_program_while_another_window_has_the_focus();
    void keys_another_client_holds_are_refused_data();
    void keys_another_client_holds_are_refused();
    void keys_let_go_are_free_again();
    void settings_dialog_offers_the_shortcuts();

private:
    // Turns the locks of `locks` ("caps", "num", "both", "none") on, or off again with "off "
    // before it, and checks that the server says so.
    void set_locks(const QString& locks);
    // Whether another client may grab the key in every lock state (then it lets go again):
    // false while this program holds any of them.
    bool others_can_grab(xcb_keysym_t sym, uint16_t masks);

    XClient m_other;
};

void TestGlobalShortcuts::initTestCase()
{
    qRegisterMetaType<ShortcutAction>();
    QVERIFY(m_other.is_connected());
    QVERIFY(global_shortcuts_available());
}

bool TestGlobalShortcuts::others_can_grab(xcb_keysym_t sym, uint16_t masks)
{
    bool all = true;
    for (uint16_t locks : LOCK_STATES) {
        if (!m_other.grab(sym, masks | locks))
            all = false;
        m_other.ungrab(sym, masks | locks);
    }
    return all;
}

void TestGlobalShortcuts::keys_from_their_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("keys");
    QTest::newRow("default record") << "Ctrl+Alt+R"
                                    << "Ctrl+Alt+R";
    QTest::newRow("spelt in small letters") << "ctrl+alt+p"
                                            << "Ctrl+Alt+P";
    QTest::newRow("cleared") << ""
                             << "";
    QTest::newRow("two chords: the first") << "Ctrl+Alt+R, Ctrl+P"
                                           << "Ctrl+Alt+R";
    QTest::newRow("a modifier alone") << "Ctrl+Alt"
                                      << "";
    QTest::newRow("no key at all") << "loudly"
                                   << "";
}

void TestGlobalShortcuts::keys_from_their_text()
{
    QFETCH(QString, text);
    QFETCH(QString, keys);
    QCOMPARE(shortcut_text(shortcut_keys(text)), keys);
}

void TestGlobalShortcuts::keys_reach_the_program_while_another_window_has_the_focus_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<uint>("key");
    QTest::addColumn<QString>("locks");
    for (const char* locks : { "none", "caps", "num", "both" })
        QTest::addRow("Ctrl+Alt+R, locks %s", locks) << "Ctrl+Alt+R" << uint('r') << locks;
    QTest::newRow("a function key") << "Ctrl+Shift+F9" << uint(keysym::f1 + 8) << "num";
    QTest::newRow("a named key") << "Alt+Shift+Home" << uint(keysym::home) << "none";
    QTest::newRow("a digit") << "Ctrl+Alt+1" << uint('1') << "caps";
}

void TestGlobalShortcuts::keys_reach_the_program_while_another_window_has_the_focus()
{
    QFETCH(QString, keys);
    QFETCH(uint, key);
    QFETCH(QString, locks);

    GlobalShortcuts shortcuts;
    QVERIFY(shortcuts.is_available());
    QSignalSpy fired(&shortcuts, &GlobalShortcuts::activated);
    QCOMPARE(shortcuts.set_keys(ShortcutAction::pause, QKeySequence(keys)),
        GlobalShortcuts::Result::set);
    QCOMPARE(shortcuts.keys(ShortcutAction::pause), QKeySequence(keys));

    const xcb_window_t focus = m_other.focus_window();
    QVERIFY(focus != XCB_NONE);
    set_locks(locks);
    const auto locks_off
        = qScopeGuard([this, locks] { set_locks(QStringLiteral("off ") + locks); });

    const QString modifiers = keys.left(keys.lastIndexOf(QLatin1Char('+')));
    QList<xcb_keysym_t> held = modifier_keys(modifiers);
    // Without its last modifier the key is the focused window's; the server keeps the order, so
    // once the shortcut has come, this one would have come before it.
    m_other.press(held.mid(0, held.size() - 1), key);
    m_other.press(held, key);
    QTRY_COMPARE(fired.count(), 1);
    QCOMPARE(fired.first().first().value<ShortcutAction>(), ShortcutAction::pause);
    // Each press acts once, and the focus stays where it was.
    m_other.press(held, key);
    QTRY_COMPARE(fired.count(), 2);
    QCOMPARE(m_other.input_focus(), focus);
}

void TestGlobalShortcuts::set_locks(const QString& locks)
{
    const bool off = locks.startsWith(QLatin1String("off "));
    const QString which = off ? locks.mid(4) : locks;
    const bool caps = which == QLatin1String("caps") || which == QLatin1String("both");
    const bool num = which == QLatin1String("num") || which == QLatin1String("both");
    if (caps)
        m_other.toggle(keysym::caps_lock);
    if (num)
        m_other.toggle(keysym::num_lock);
    const uint16_t state = m_other.modifier_state();
    if (caps)
        QCOMPARE(bool(state & XCB_MOD_MASK_LOCK), !off);
    if (num)
        QCOMPARE(bool(state & XCB_MOD_MASK_2), !off);
}

// Another client holds Ctrl+Alt+P in one lock state or all: the program's grab is refused with
// "⚠ 快捷键 Ctrl+Alt+P 已被其他程序占用", the action holds nothing (not even the states that were
// free), and once the other lets go the keys can be had.
void TestGlobalShortcuts::keys_another_client_holds_are_refused_data()
{
    QTest::addColumn<uint>("held_with");
    QTest::newRow("held as they are") << uint(0);
    QTest::newRow("held only with Num Lock on") << uint(XCB_MOD_MASK_2);
    QTest::newRow("held only with both locks on") << uint(XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK);
}

void TestGlobalShortcuts::keys_another_client_holds_are_refused()
{
    QFETCH(uint, held_with);
    const auto masks = static_cast<uint16_t>(CTRL_ALT | held_with);
    QVERIFY(m_other.grab(SYM_P, masks));
    const auto let_go = qScopeGuard([&] { m_other.ungrab(SYM_P, masks); });

    GlobalShortcuts shortcuts;
    const QKeySequence keys(QStringLiteral("Ctrl+Alt+P"));
    QCOMPARE(shortcuts.set_keys(ShortcutAction::pause, keys), GlobalShortcuts::Result::taken);
    QVERIFY(shortcuts.keys(ShortcutAction::pause).isEmpty());
    QCOMPARE(shortcut_taken_text(keys), QStringLiteral("⚠ 快捷键 Ctrl+Alt+P 已被其他程序占用"));
    // Nothing of the refused grab is left: the other client can take every lock state.
    QVERIFY(others_can_grab(SYM_P, CTRL_ALT));

    QVERIFY(m_other.grab(SYM_P, masks));
    m_other.ungrab(SYM_P, masks);
    QCOMPARE(shortcuts.set_keys(ShortcutAction::pause, keys), GlobalShortcuts::Result::set);
    QVERIFY(!others_can_grab(SYM_P, CTRL_ALT));
}

// Keys cleared, changed or of a program that ends are let go of in every lock state; a key the
// desktop has no code for is refused as unusable.
void TestGlobalShortcuts::keys_let_go_are_free_again()
{
    const uint16_t ctrl_alt = CTRL_ALT;
    auto shortcuts = std::make_unique<GlobalShortcuts>();
    QCOMPARE(
        shortcuts->set_keys(ShortcutAction::record, QKeySequence(QStringLiteral("Ctrl+Alt+R"))),
        GlobalShortcuts::Result::set);
    QVERIFY(!others_can_grab('r', ctrl_alt));
    QCOMPARE(
        shortcuts->set_keys(ShortcutAction::record, QKeySequence()), GlobalShortcuts::Result::set);
    QVERIFY(others_can_grab('r', ctrl_alt));

    QCOMPARE(
        shortcuts->set_keys(ShortcutAction::record, QKeySequence(QStringLiteral("Ctrl+Alt+R"))),
        GlobalShortcuts::Result::set);
    QCOMPARE(
        shortcuts->set_keys(ShortcutAction::record, QKeySequence(QStringLiteral("Ctrl+Alt+S"))),
        GlobalShortcuts::Result::set);
    QVERIFY(others_can_grab('r', ctrl_alt));
    QVERIFY(!others_can_grab('s', ctrl_alt));
    QCOMPARE(shortcuts->set_keys(ShortcutAction::pause, QKeySequence(QStringLiteral("Ctrl+Alt+P"))),
        GlobalShortcuts::Result::set);
    shortcuts.reset();
    QVERIFY(others_can_grab('s', ctrl_alt));
    QVERIFY(others_can_grab(SYM_P, ctrl_alt));

    GlobalShortcuts unusable;
    const QKeySequence launch(Qt::CTRL | Qt::Key_Launch0);
    QCOMPARE(unusable.set_keys(ShortcutAction::record, launch), GlobalShortcuts::Result::unusable);
    QVERIFY(unusable.keys(ShortcutAction::record).isEmpty());
}

// Where the desktop has global shortcuts the dialog does not say it has none.
void TestGlobalShortcuts::settings_dialog_offers_the_shortcuts()
{
    SettingsDialog dialog { RecordingSettings {} };
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!dialog.lbl_shortcuts_unavailable->isVisible());
    QVERIFY(dialog.edit_record_shortcut->isVisible());
}

QTEST_MAIN(TestGlobalShortcuts)
#include "tst_global_shortcuts.moc"
