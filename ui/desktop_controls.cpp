#include "ui/global_shortcuts.h"
#include "ui/main_window.h"
#include "ui/status_styles.h"
#include "ui/tray_control.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

#include <utility>

void MainWindow::_init_desktop_controls()
{
    _tray = new TrayControl(windowIcon(), this);
    connect(_tray, &TrayControl::record_asked, this, [this] { _press_from_outside(btn_record); });
    connect(_tray, &TrayControl::pause_asked, this, [this] { _press_from_outside(btn_pause); });
    connect(_tray, &TrayControl::stop_asked, this, [this] { _press_from_outside(btn_stop); });
    connect(_tray, &TrayControl::show_asked, this, &MainWindow::_show_from_tray);
    connect(_tray, &TrayControl::quit_asked, this, [this] {
        // As the other entries: the open box is answered first.
        if (!QApplication::activeModalWidget())
            _quit_from_tray();
    });
    _show_tray_view();
    _tray->show_icon();
    // A tray that goes away (its program ended) takes the way back to a hidden window with it.
    // Qt says so only when asked.
    _tray_watch = new QTimer(this);
    _tray_watch->setInterval(TRAY_WATCH_MS);
    connect(_tray_watch, &QTimer::timeout, this, [this] {
        if (!isVisible() && !_tray->is_in_tray())
            _show_from_tray();
    });
#ifndef QT_NO_SESSIONMANAGER
    // Called while the desktop's session ends, before Qt closes the windows it can see.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager&) { _save_for_logout(); });
#endif

    _shortcuts = new GlobalShortcuts(this);
    // Ctrl+Alt+R is the record button (start, and stop while recording), as Ctrl+R is in the
    // window; Ctrl+Alt+P the pause button. Queued: the keys arrive inside the desktop's event
    // handling (a native event filter, a window procedure), where a click's questions and boxes
    // must not run.
    connect(
        _shortcuts, &GlobalShortcuts::activated, this,
        [this](ShortcutAction action) {
            _press_from_outside(action == ShortcutAction::record ? btn_record : btn_pause);
        },
        Qt::QueuedConnection);
    _apply_shortcuts();
}

void MainWindow::_press_from_outside(QPushButton* button)
{
    if (QApplication::activeModalWidget())
        return;
    // A disabled button ignores the click, as it ignores the mouse.
    button->click();
}

void MainWindow::_apply_shortcuts()
{
    QStringList notes;
    const std::pair<ShortcutAction, QString*> entries[] = {
        { ShortcutAction::record, &settings.record_shortcut },
        { ShortcutAction::pause, &settings.pause_shortcut },
    };
    GlobalShortcuts::Keys wanted;
    for (const auto& [action, text] : entries)
        wanted[action] = shortcut_keys(*text);
    // Both at once, so that keys swapped between them in the settings are free when taken.
    const GlobalShortcuts::Results results = _shortcuts->set_keys(wanted);
    for (const auto& [action, text] : entries) {
        const QKeySequence keys = wanted[action];
        switch (results.at(action)) {
        case GlobalShortcuts::Result::set:
        case GlobalShortcuts::Result::unavailable:
            continue;
        case GlobalShortcuts::Result::taken:
            notes << shortcut_taken_text(keys);
            break;
        case GlobalShortcuts::Result::unusable:
            notes << shortcut_unusable_text(keys);
            break;
        }
        // The settings show what works: nothing, until the user picks other keys.
        text->clear();
    }
    if (notes.isEmpty())
        return;
    _store_settings();
    _show_shortcut_notes(notes);
}

void MainWindow::_show_shortcut_notes(const QStringList& notes)
{
    // Shortcuts change only while idle (at the start and from the settings dialog). The saved
    // line stays, with the file's name: the notes go under it.
    const QString text = notes.join(QLatin1Char('\n'));
    const bool saved_shown = !_outcome_text.isEmpty() && status_label->text() == _outcome_text;
    status_label->setText(saved_shown ? _outcome_text + QLatin1Char('\n') + text : text);
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
    if (saved_shown)
        _outcome_text = status_label->text();
}

void MainWindow::_show_tray_view()
{
    if (!_tray)
        return;
    TrayView view;
    switch (_session->state()) {
    case SessionState::idle:
        view.phase = TrayView::Phase::idle;
        break;
    case SessionState::starting:
    case SessionState::recording:
        view.phase = TrayView::Phase::recording;
        break;
    case SessionState::paused:
        view.phase = TrayView::Phase::paused;
        break;
    case SessionState::stopping:
    case SessionState::saving:
        view.phase = TrayView::Phase::saving;
        break;
    }
    // "● 开始录音" is the record button while it starts a recording; while it stops one, the
    // tray's "⏹ 停止" does that.
    view.can_start = btn_record->isEnabled() && !is_recording;
    view.can_pause = btn_pause->isEnabled();
    view.can_stop = btn_stop->isEnabled();
    view.clock = timer_label->text();
    _tray->show_view(view);
}

void MainWindow::_hide_to_tray()
{
    hide();
    _listen_while_in_sight(false);
    _tray_watch->start();
}

void MainWindow::_show_from_tray()
{
    _tray_watch->stop();
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
    _listen_while_in_sight(true);
}

void MainWindow::_quit_from_tray()
{
    _quitting = true;
    close();
    // Still here when a question kept the window (or a save will close it): the close button
    // hides it again meanwhile.
    _quitting = false;
}

void MainWindow::_save_for_logout()
{
    // A window in sight is closed by the desktop with today's question; one hidden in the tray
    // has nobody to ask, and the end of the session would leave its recording behind. It is
    // stopped and saved, as "停止并保存" would.
    if (isVisible() || !is_recording)
        return;
    _session->stop();
}
