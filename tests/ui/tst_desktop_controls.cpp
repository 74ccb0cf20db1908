// The window with its tray icon and global shortcuts on a virtual X display, beside another X
// client that holds the focus, presses keys and, from the middle of the run on, stands in for the
// desktop's tray (it owns the tray's selection). The recordings come from the fake backend.

#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/window_test_case.h"
#include "tests/support/x_client.h"
#include "ui/global_shortcuts.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/tray_control.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

#include <memory>

namespace {

const QList<xcb_keysym_t> CTRL_ALT = { keysym::control_l, keysym::alt_l };
const QString WARNING_STYLE = QStringLiteral("color: #dd6b20; font-size: 13px;");

QDateTime local(int h, int mi, int s = 0) { return QDateTime(QDate(2024, 3, 7), QTime(h, mi, s)); }

// The texts of the message shown beside the tray icon now.
QStringList tray_message()
{
    QStringList texts;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || QByteArray(w->metaObject()->className()) != "QBalloonTip")
            continue;
        for (QLabel* label : w->findChildren<QLabel*>())
            texts << label->text();
    }
    return texts;
}

} // namespace

class TestDesktopControls : public WindowTestCase {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Before the stand-in for a tray comes.
    void without_a_tray_the_close_button_closes();
    void keys_press_the_buttons_while_another_window_has_the_focus();
    void keys_another_program_holds_are_said_and_unset();
    void keys_swapped_in_the_settings_both_work();
    void held_keys_can_be_typed_into_the_settings_data();
    void held_keys_can_be_typed_into_the_settings();
    // From here on the display has a tray.
    void close_button_hides_to_the_tray_only_when_asked_data();
    void close_button_hides_to_the_tray_only_when_asked();
    void hidden_window_quits_with_the_usual_question_and_tells_the_save();
    void logout_saves_a_recording_hidden_in_the_tray_data();
    void logout_saves_a_recording_hidden_in_the_tray();
    // Takes the tray away again.
    void hidden_window_comes_back_when_the_tray_goes();

private:
    void tick_microphone();
    // Once the recording's own stream (opened after the first `listening` streams) has
    // started, gives it samples to save.
    void deliver_to_the_recording(std::size_t listening);
    // Becomes the display's tray, for the rest of the run.
    void bring_a_tray();
    QStringList saved_files() const { return QDir(m_save.path()).entryList(QDir::Files); }

    XClient m_other;
    std::unique_ptr<XClient> m_tray_host;
    int m_mic = -1;
};

void TestDesktopControls::initTestCase()
{
    QVERIFY(take_seams());
    QVERIFY(m_other.is_connected());
}

void TestDesktopControls::cleanupTestCase()
{
    m_tray_host.reset();
    give_back_seams();
}

void TestDesktopControls::init()
{
    m_clock.set(local(10, 0));
    const int mme = new_backend().add_host_api(QStringLiteral("MME"));
    m_mic = m_backend->add_device(QStringLiteral("Mic A"), mme, 2, 0, 48000.0);
    m_backend->device(m_mic).supports_all = true;
    open_window();
    m_window->combo_format->setCurrentIndex(1); // WAV
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestDesktopControls::cleanup() { drop_window(); }

void TestDesktopControls::tick_microphone()
{
    QVERIFY(m_window->device_checks.contains(m_mic));
    m_window->device_checks[m_mic]->setChecked(true);
    QVERIFY(wait_for_listening(*m_window));
}

void TestDesktopControls::deliver_to_the_recording(std::size_t listening)
{
    QTRY_COMPARE(m_backend->started_stream_count_since(listening), 1);
    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 10);
}

void TestDesktopControls::bring_a_tray()
{
    if (m_tray_host)
        return;
    m_tray_host = std::make_unique<XClient>();
    QVERIFY(m_tray_host->own_tray());
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
}

// No tray on the display: Qt says so, and the close button closes the window (the program ends)
// even with "关闭窗口时最小化到托盘" on, for a window hidden now could not be found again.
void TestDesktopControls::without_a_tray_the_close_button_closes()
{
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    m_window->settings.minimize_to_tray = true;
    QVERIFY(!m_window->_tray->is_in_tray());
    QSignalSpy closed(m_window.get(), &MainWindow::closed);
    QVERIFY(m_window->close());
    QVERIFY(!m_window->isVisible());
    QCOMPARE(closed.count(), 1);
}

// Ctrl+Alt+R and Ctrl+Alt+P while another program's window has the focus do what the record
// and pause buttons do: a start, a pause, a resume, a stop ignored within half a second of the
// start (the button's rule), a stop, and the file the button would have saved.
void TestDesktopControls::keys_press_the_buttons_while_another_window_has_the_focus()
{
    tick_microphone();
    const xcb_window_t focus = m_other.focus_window();
    QVERIFY(focus != XCB_NONE);

    const std::size_t listening = m_backend->streams().size();
    m_other.press(CTRL_ALT, 'r');
    QTRY_VERIFY(m_window->is_recording);
    deliver_to_the_recording(listening);

    m_other.press(CTRL_ALT, 'p');
    QTRY_VERIFY(m_window->is_paused);
    QCOMPARE(m_window->status_label->text(), QStringLiteral("⏸ 已暂停"));
    m_other.press(CTRL_ALT, 'p');
    QTRY_VERIFY(!m_window->is_paused);

    // At once: the second click of a double click, as on the button. A press of Ctrl+Alt+P
    // after it shows the key was read (the server keeps their order).
    m_other.press(CTRL_ALT, 'r');
    m_other.press(CTRL_ALT, 'p');
    QTRY_VERIFY(m_window->is_paused);
    QVERIFY(m_window->is_recording);
    m_other.press(CTRL_ALT, 'p');
    QTRY_VERIFY(!m_window->is_paused);

    m_clock.set(local(10, 0, 3));
    m_other.press(CTRL_ALT, 'r');
    QTRY_VERIFY(!m_window->is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    const QStringList files = saved_files();
    QVERIFY2(files.size() == 1, qPrintable(m_window->status_label->text()));
    QVERIFY2(files.first().startsWith(QStringLiteral("录音_"))
            && files.first().endsWith(QStringLiteral(".wav")),
        qPrintable(files.first()));
    QVERIFY2(
        m_window->status_label->text().startsWith(QStringLiteral("✓ 已保存: ") + files.first()),
        qPrintable(m_window->status_label->text()));
    // The window never took the focus from the other program.
    QCOMPARE(m_other.input_focus(), focus);
}

// A shortcut another program holds when the window starts, or when the settings dialog asks for
// it: "⚠ 快捷键 Ctrl+Alt+P 已被其他程序占用" in the status line and the setting unset, as the
// dialog then shows it; the other shortcut works. Once the other program lets go it can be set
// again.
void TestDesktopControls::keys_another_program_holds_are_said_and_unset()
{
    m_window.reset();
    const uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    QVERIFY(m_other.grab('p', ctrl_alt));
    m_window = std::make_unique<MainWindow>();
    m_window->settings.save_path = m_save.path();
    m_window->show();

    const QString held = QStringLiteral("⚠ 快捷键 Ctrl+Alt+P 已被其他程序占用");
    QCOMPARE(m_window->status_label->text(), held);
    QCOMPARE(m_window->status_label->styleSheet(), WARNING_STYLE);
    QCOMPARE(m_window->settings.pause_shortcut, QString());
    QCOMPARE(m_window->settings.record_shortcut, QStringLiteral("Ctrl+Alt+R"));
    tick_microphone();
    m_other.focus_window();
    m_other.press(CTRL_ALT, 'r');
    QTRY_VERIFY(m_window->is_recording);
    m_clock.advance_ms(600);
    m_window->btn_stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);

    // The dialog shows it unset; asked for again while still held, it is refused again.
    QString shown = QStringLiteral("-");
    ModalHelper modal;
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        shown = d->edit_pause_shortcut->keySequence().toString();
        d->edit_pause_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+P")));
        return ModalHelper::click_button(d, QStringLiteral("是"));
    });
    m_window->btn_settings->click();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(shown, QString());
    QVERIFY2(
        m_window->status_label->text().endsWith(held), qPrintable(m_window->status_label->text()));
    QCOMPARE(m_window->settings.pause_shortcut, QString());

    m_other.ungrab('p', ctrl_alt);
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        d->edit_pause_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+P")));
        return ModalHelper::click_button(d, QStringLiteral("是"));
    });
    const QString before = m_window->status_label->text();
    m_window->btn_settings->click();
    QCOMPARE(m_window->settings.pause_shortcut, QStringLiteral("Ctrl+Alt+P"));
    QCOMPARE(m_window->status_label->text(), before);
    QVERIFY(!m_other.grab('p', ctrl_alt));
}

// The settings dialog swaps the two shortcuts: neither is said to be held by another program,
// and each key presses its new button.
void TestDesktopControls::keys_swapped_in_the_settings_both_work()
{
    tick_microphone();
    ModalHelper modal;
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        d->edit_record_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+P")));
        d->edit_pause_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+R")));
        return ModalHelper::click_button(d, QStringLiteral("是"));
    });
    const QString before = m_window->status_label->text();
    m_window->btn_settings->click();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(m_window->status_label->text(), before);
    QCOMPARE(m_window->settings.record_shortcut, QStringLiteral("Ctrl+Alt+P"));
    QCOMPARE(m_window->settings.pause_shortcut, QStringLiteral("Ctrl+Alt+R"));

    QVERIFY(m_other.focus_window() != XCB_NONE);
    const std::size_t listening = m_backend->streams().size();
    m_other.press(CTRL_ALT, 'p');
    QTRY_VERIFY(m_window->is_recording);
    deliver_to_the_recording(listening);
    m_other.press(CTRL_ALT, 'r');
    QTRY_VERIFY(m_window->is_paused);
    m_other.press(CTRL_ALT, 'r');
    QTRY_VERIFY(!m_window->is_paused);
    m_clock.set(local(10, 0, 3));
    m_other.press(CTRL_ALT, 'p');
    QTRY_VERIFY(!m_window->is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QCOMPARE(saved_files().size(), 1);
}

// The program's own Ctrl+Alt+R, typed into the dialog's pause box, reaches the box (the grabs are
// let go of while the dialog is open). "是" keeps it for the pause button; "否" keeps the keys as
// they were. Either way the program holds its keys again afterwards.
void TestDesktopControls::held_keys_can_be_typed_into_the_settings_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("kept") << "是";
    QTest::newRow("dropped") << "否";
}

void TestDesktopControls::held_keys_can_be_typed_into_the_settings()
{
    QFETCH(QString, answer);
    const QKeySequence r(QStringLiteral("Ctrl+Alt+R"));
    QKeySequence typed;
    ModalHelper modal;
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        d->activateWindow();
        if (!QTest::qWaitForWindowActive(d))
            return false;
        d->edit_record_shortcut->clear();
        d->edit_pause_shortcut->setFocus();
        m_other.press(CTRL_ALT, 'r');
        if (!QTest::qWaitFor([&] { return d->edit_pause_shortcut->keySequence() == r; }))
            qWarning("the keys did not reach the box");
        typed = d->edit_pause_shortcut->keySequence();
        return ModalHelper::click_button(d, answer);
    });
    m_window->btn_settings->click();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(typed, r);

    const bool kept = answer == QStringLiteral("是");
    QCOMPARE(m_window->settings.record_shortcut, kept ? QString() : QStringLiteral("Ctrl+Alt+R"));
    QCOMPARE(m_window->settings.pause_shortcut,
        kept ? QStringLiteral("Ctrl+Alt+R") : QStringLiteral("Ctrl+Alt+P"));
    const uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    QVERIFY(!m_other.grab('r', ctrl_alt));
    QCOMPARE(m_other.grab('p', ctrl_alt), kept);
    m_other.ungrab('p', ctrl_alt);
}

// With a tray: the close button hides the window only with "关闭窗口时最小化到托盘" on (off, it
// closes as always); hidden, a click on the icon or "显示窗口" brings it back and "退出" closes it.
void TestDesktopControls::close_button_hides_to_the_tray_only_when_asked_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<QString>("back_by");
    QTest::newRow("setting off") << false << "";
    QTest::newRow("setting on, back by a click on the icon") << true << "click";
    QTest::newRow("setting on, back by the menu") << true << "menu";
}

void TestDesktopControls::close_button_hides_to_the_tray_only_when_asked()
{
    QFETCH(bool, setting);
    QFETCH(QString, back_by);
    // A window made before the tray came is given one again.
    drop_window();
    bring_a_tray();
    init();

    m_window->settings.minimize_to_tray = setting;
    QVERIFY(m_window->_tray->is_in_tray());
    QSignalSpy closed(m_window.get(), &MainWindow::closed);
    m_window->close();
    QVERIFY(!m_window->isVisible());
    if (!setting) {
        QCOMPARE(closed.count(), 1);
        return;
    }
    QCOMPARE(closed.count(), 0);
    QVERIFY(m_window->_tray->is_in_tray());

    if (back_by == QLatin1String("click"))
        emit m_window->_tray->icon()->activated(QSystemTrayIcon::Trigger);
    else
        m_window->_tray->action_show->trigger();
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_window->isMinimized());
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    m_window->_tray->action_quit->trigger();
    QVERIFY(!m_window->isVisible());
    QCOMPARE(closed.count(), 1);
}

// Hidden in the tray while recording, "退出" asks today's question: "取消" keeps the recording
// going, hidden; "停止并保存" saves it, says the saved line beside the tray icon, then closes.
void TestDesktopControls::hidden_window_quits_with_the_usual_question_and_tells_the_save()
{
    drop_window();
    bring_a_tray();
    init();
    m_window->settings.minimize_to_tray = true;
    tick_microphone();
    const std::size_t listening = m_backend->streams().size();
    m_window->btn_record->click();
    deliver_to_the_recording(listening);
    m_window->close();
    QVERIFY(!m_window->isVisible());
    QVERIFY(m_window->is_recording);
    QSignalSpy closed(m_window.get(), &MainWindow::closed);

    ModalHelper modal;
    modal.click_next(QStringLiteral("取消"));
    m_window->_tray->action_quit->trigger();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(modal.seen().first().title, QStringLiteral("确认退出"));
    QCOMPARE(modal.seen().first().text, QStringLiteral("正在录音中，确定要退出吗？"));
    QVERIFY(m_window->is_recording);
    QVERIFY(!m_window->isVisible());
    QCOMPARE(closed.count(), 0);
    // "退出" asked once: the close button hides it again.
    m_window->close();
    QCOMPARE(modal.seen().size(), 1);
    QVERIFY(m_window->is_recording);

    m_clock.set(local(10, 0, 5));
    modal.click_next(QStringLiteral("停止并保存"));
    m_window->_tray->action_quit->trigger();
    QCOMPARE(modal.seen().size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 15000);
    const QStringList files = saved_files();
    QVERIFY2(files.size() == 1, qPrintable(m_window->status_label->text()));
    // The saved line, without the warnings under it.
    const QString line = m_window->status_label->text().section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(line.startsWith(QStringLiteral("✓ 已保存: ") + files.first()), qPrintable(line));
    const QStringList message = tray_message();
    QVERIFY2(message.contains(QStringLiteral("Vantorel")), qPrintable(message.join('|')));
    QVERIFY2(message.contains(line), qPrintable(line + QStringLiteral(" / ") + message.join('|')));
}

// The desktop's session ends while a recording runs: hidden in the tray, nobody is there to be
// asked, so it is stopped and saved (and the saved line said beside the icon); in sight, the
// desktop closes the window with today's question, and the recording is left to that.
void TestDesktopControls::logout_saves_a_recording_hidden_in_the_tray_data()
{
    QTest::addColumn<bool>("hidden");
    QTest::newRow("hidden in the tray") << true;
    QTest::newRow("in sight") << false;
}

void TestDesktopControls::logout_saves_a_recording_hidden_in_the_tray()
{
    QFETCH(bool, hidden);
    drop_window();
    bring_a_tray();
    init();
    m_window->settings.minimize_to_tray = true;
    tick_microphone();
    const std::size_t listening = m_backend->streams().size();
    m_window->btn_record->click();
    deliver_to_the_recording(listening);
    if (hidden) {
        m_window->close();
        QVERIFY(!m_window->isVisible());
    }
    QSignalSpy closed(m_window.get(), &MainWindow::closed);
    m_clock.set(local(10, 0, 5));
    m_window->_save_for_logout();
    if (!hidden) {
        QVERIFY(m_window->is_recording);
        return;
    }
    QVERIFY(!m_window->is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    const QStringList files = saved_files();
    QVERIFY2(files.size() == 1, qPrintable(m_window->status_label->text()));
    const QString line = m_window->status_label->text().section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(line.startsWith(QStringLiteral("✓ 已保存: ") + files.first()), qPrintable(line));
    QVERIFY2(tray_message().contains(line), qPrintable(tray_message().join('|')));
    // The program stays until the desktop ends it (another program may still cancel the logout).
    QCOMPARE(closed.count(), 0);
}

// The tray's program ends while the window is hidden in it: the window comes back, for the icon
// is gone with the tray; from then on the close button closes.
void TestDesktopControls::hidden_window_comes_back_when_the_tray_goes()
{
    drop_window();
    bring_a_tray();
    init();
    m_window->settings.minimize_to_tray = true;
    m_window->close();
    QVERIFY(!m_window->isVisible());

    m_tray_host.reset();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 10000);
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QSignalSpy closed(m_window.get(), &MainWindow::closed);
    m_window->close();
    QVERIFY(!m_window->isVisible());
    QCOMPARE(closed.count(), 1);
}

QTEST_MAIN(TestDesktopControls)
#include "tst_desktop_controls.moc"
