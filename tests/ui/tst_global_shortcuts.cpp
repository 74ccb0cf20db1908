// The global shortcuts on X11, on a virtual display of their own: the keys are grabbed on the root
// window, another client's window holds the focus, and keys pressed through XTest reach the
// program all the same, whatever Caps Lock and Num Lock say. Keys another client holds are
// refused, and nothing of a refused grab is left behind. Keys typed into the program's own
// window are the window's, and a Wayland session has no global shortcuts.

#include "tests/support/x_client.h"
#include "ui/global_shortcuts.h"
#include "ui/settings_dialog.h"

#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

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
constexpr xcb_keysym_t SYM_KP_1 = 0xffb1;
constexpr uint16_t CTRL_ALT = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Pressed after the keys under test: once its action has come, so has everything pressed before
// it (the server and Qt keep the order). Not a function key: Ctrl+Alt with one of those switches
// the server's screen, which takes the key.
const QKeySequence MARKER(QStringLiteral("Ctrl+Alt+M"));
constexpr xcb_keysym_t SYM_MARKER = 'm';

QList<ShortcutAction> actions_of(const QSignalSpy& fired)
{
    QList<ShortcutAction> actions;
    for (const QList<QVariant>& arguments : fired)
        actions << arguments.first().value<ShortcutAction>();
    return actions;
}

// A widget of the program that keeps the keys it is given.
class KeyLog : public QWidget {
public:
    KeyLog() { setFocusPolicy(Qt::StrongFocus); }
    QList<QPair<QEvent::Type, int>> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.append({ event->type(), event->key() }); }
    void keyReleaseEvent(QKeyEvent* event) override
    {
        keys.append({ event->type(), event->key() });
    }
};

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
    void actions_swap_their_keys();
    void keys_typed_into_our_window_reach_it_data();
    void keys_typed_into_our_window_reach_it();
    void wayland_sessions_have_no_shortcuts_data();
    void wayland_sessions_have_no_shortcuts();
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

// Each shortcut fires from another program's window, once per press, in every lock state; a
// character typed with Shift needs Shift held, and a keypad key is not the main row's. Before the
// shortcut come the same key without the shortcut's last modifier and, where a row names one, a
// look-alike (the main row's "1" for the keypad's): neither fires.
void TestGlobalShortcuts::keys_reach_the_program_while_another_window_has_the_focus_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("held");
    QTest::addColumn<uint>("key");
    QTest::addColumn<uint>("look_alike");
    QTest::addColumn<QString>("locks");
    for (const char* locks : { "none", "caps", "num", "both" })
        QTest::addRow("Ctrl+Alt+R, locks %s", locks) << "Ctrl+Alt+R"
                                                     << "Ctrl+Alt" << uint('r') << uint(0) << locks;
    QTest::newRow("a function key") << "Ctrl+Shift+F9"
                                    << "Ctrl+Shift" << uint(keysym::f1 + 8) << uint(0) << "num";
    QTest::newRow("a named key") << "Alt+Shift+Home"
                                 << "Alt+Shift" << uint(keysym::home) << uint(0) << "none";
    QTest::newRow("a digit") << "Ctrl+Alt+1"
                             << "Ctrl+Alt" << uint('1') << uint(0) << "caps";
    // "!" is Shift and the key of "1".
    QTest::newRow("a character typed with Shift")
        << "Ctrl+Alt+!"
        << "Ctrl+Alt+Shift" << uint('1') << uint(0) << "none";
    for (const char* locks : { "num", "both" })
        QTest::addRow("a keypad digit, locks %s", locks)
            << "Ctrl+Alt+Num+1"
            << "Ctrl+Alt" << SYM_KP_1 << uint('1') << locks;
}

void TestGlobalShortcuts::keys_reach_the_program_while_another_window_has_the_focus()
{
    QFETCH(QString, keys);
    QFETCH(QString, held);
    QFETCH(uint, key);
    QFETCH(uint, look_alike);
    QFETCH(QString, locks);

    GlobalShortcuts shortcuts;
    QVERIFY(shortcuts.is_available());
    QSignalSpy fired(&shortcuts, &GlobalShortcuts::activated);
    const QKeySequence sequence(keys);
    QVERIFY2(!sequence.isEmpty() && sequence.toString() == keys, qPrintable(sequence.toString()));
    QCOMPARE(shortcuts.set_keys(ShortcutAction::pause, sequence), GlobalShortcuts::Result::set);
    QCOMPARE(shortcuts.keys(ShortcutAction::pause), sequence);
    QCOMPARE(shortcuts.set_keys(ShortcutAction::record, MARKER), GlobalShortcuts::Result::set);

    const xcb_window_t focus = m_other.focus_window();
    QVERIFY(focus != XCB_NONE);
    set_locks(locks);
    const auto locks_off
        = qScopeGuard([this, locks] { set_locks(QStringLiteral("off ") + locks); });

    const QList<xcb_keysym_t> modifiers = modifier_keys(held);
    m_other.press(modifiers.mid(0, modifiers.size() - 1), key);
    if (look_alike != 0)
        m_other.press(modifiers, look_alike);
    m_other.press(modifiers, key);
    // Each press acts once.
    m_other.press(modifiers, key);
    m_other.press({ keysym::control_l, keysym::alt_l }, SYM_MARKER);
    QTRY_VERIFY(!fired.isEmpty() && actions_of(fired).last() == ShortcutAction::record);
    QCOMPARE(actions_of(fired),
        (QList<ShortcutAction> {
            ShortcutAction::pause, ShortcutAction::pause, ShortcutAction::record }));
    // The focus stays where it was.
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

// The two actions swap their keys in one step: both are set (neither finds the other's keys
// held), and each key fires its new action.
void TestGlobalShortcuts::actions_swap_their_keys()
{
    const QKeySequence r(QStringLiteral("Ctrl+Alt+R"));
    const QKeySequence p(QStringLiteral("Ctrl+Alt+P"));
    GlobalShortcuts shortcuts;
    QSignalSpy fired(&shortcuts, &GlobalShortcuts::activated);
    const GlobalShortcuts::Results first
        = shortcuts.set_keys({ { ShortcutAction::record, r }, { ShortcutAction::pause, p } });
    QCOMPARE(first.at(ShortcutAction::record), GlobalShortcuts::Result::set);
    QCOMPARE(first.at(ShortcutAction::pause), GlobalShortcuts::Result::set);

    const GlobalShortcuts::Results swapped
        = shortcuts.set_keys({ { ShortcutAction::record, p }, { ShortcutAction::pause, r } });
    QCOMPARE(swapped.at(ShortcutAction::record), GlobalShortcuts::Result::set);
    QCOMPARE(swapped.at(ShortcutAction::pause), GlobalShortcuts::Result::set);
    QCOMPARE(shortcuts.keys(ShortcutAction::record), p);
    QCOMPARE(shortcuts.keys(ShortcutAction::pause), r);
    QVERIFY(!others_can_grab('r', CTRL_ALT));
    QVERIFY(!others_can_grab(SYM_P, CTRL_ALT));

    QVERIFY(m_other.focus_window() != XCB_NONE);
    const QList<xcb_keysym_t> ctrl_alt = { keysym::control_l, keysym::alt_l };
    m_other.press(ctrl_alt, SYM_P);
    m_other.press(ctrl_alt, 'r');
    QTRY_COMPARE(fired.count(), 2);
    QCOMPARE(actions_of(fired),
        (QList<ShortcutAction> { ShortcutAction::record, ShortcutAction::pause }));
}

// With Ctrl+Alt+R grabbed, the program's own focused widget still gets the R it is typed, with
// other modifiers or none: the press and the release.
void TestGlobalShortcuts::keys_typed_into_our_window_reach_it_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("no modifier") << "";
    QTest::newRow("Shift") << "Shift";
    QTest::newRow("Ctrl") << "Ctrl";
}

void TestGlobalShortcuts::keys_typed_into_our_window_reach_it()
{
    QFETCH(QString, held);
    GlobalShortcuts shortcuts;
    QSignalSpy fired(&shortcuts, &GlobalShortcuts::activated);
    QCOMPARE(shortcuts.set_keys(ShortcutAction::record, QKeySequence(QStringLiteral("Ctrl+Alt+R"))),
        GlobalShortcuts::Result::set);

    KeyLog log;
    log.resize(200, 100);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&log));
    log.setFocus();
    QCOMPARE(m_other.input_focus(), static_cast<xcb_window_t>(log.winId()));

    m_other.press(modifier_keys(held), 'r');
    const QPair<QEvent::Type, int> release { QEvent::KeyRelease, Qt::Key_R };
    QTRY_VERIFY(log.keys.contains(release));
    QVERIFY(log.keys.contains(qMakePair(QEvent::KeyPress, int(Qt::Key_R))));
    QCOMPARE(fired.count(), 0);
}

// XDG_SESSION_TYPE=wayland or a WAYLAND_DISPLAY: the X display is XWayland's, and the program
// says it has no global shortcuts (the settings say so) instead of grabbing keys that would
// come only from X programs.
void TestGlobalShortcuts::wayland_sessions_have_no_shortcuts_data()
{
    QTest::addColumn<QByteArray>("session_type");
    QTest::addColumn<QByteArray>("wayland_display");
    QTest::addColumn<bool>("wayland");
    QTest::newRow("an X session") << QByteArray("x11") << QByteArray() << false;
    QTest::newRow("nothing said") << QByteArray() << QByteArray() << false;
    QTest::newRow("a text console") << QByteArray("tty") << QByteArray() << false;
    QTest::newRow("Wayland by its session type") << QByteArray("wayland") << QByteArray() << true;
    QTest::newRow("Wayland by its display") << QByteArray() << QByteArray("wayland-0") << true;
    QTest::newRow("both") << QByteArray("wayland") << QByteArray("wayland-1") << true;
}

void TestGlobalShortcuts::wayland_sessions_have_no_shortcuts()
{
    QFETCH(QByteArray, session_type);
    QFETCH(QByteArray, wayland_display);
    QFETCH(bool, wayland);
    QCOMPARE(is_wayland_session(session_type, wayland_display), wayland);

    const auto restore = qScopeGuard([] {
        qunsetenv("XDG_SESSION_TYPE");
        qunsetenv("WAYLAND_DISPLAY");
    });
    for (const auto& [name, value] :
        { std::pair<const char*, QByteArray> { "XDG_SESSION_TYPE", session_type },
            { "WAYLAND_DISPLAY", wayland_display } }) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QCOMPARE(global_shortcuts_available(), !wayland);
    GlobalShortcuts shortcuts;
    QCOMPARE(shortcuts.is_available(), !wayland);
    const QKeySequence keys(QStringLiteral("Ctrl+Alt+R"));
    QCOMPARE(shortcuts.set_keys(ShortcutAction::record, keys),
        wayland ? GlobalShortcuts::Result::unavailable : GlobalShortcuts::Result::set);
    QCOMPARE(others_can_grab('r', CTRL_ALT), wayland);
    SettingsDialog dialog { RecordingSettings {} };
    QCOMPARE(dialog.lbl_shortcuts_unavailable->isVisibleTo(&dialog), wayland);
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
