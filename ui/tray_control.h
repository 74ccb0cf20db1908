#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

// What the tray shows of the recording, as the window's buttons stand.
struct TrayView {
    enum class Phase { idle, recording, paused, saving };
    Phase phase = Phase::idle;
    // Each as the button that does the same is enabled.
    bool can_start = true;
    bool can_pause = false;
    bool can_stop = false;
    // The recorded time as the window's clock shows it ("00:12:34").
    QString clock;
};

// The program's icon in the desktop's tray, where it has one: its menu ("● 开始录音",
// "⏸ 暂停" / "▶ 继续", "⏹ 停止", "显示窗口", "退出"), a tool tip with the state
// and the recorded time, a red dot while recording and a pause mark while paused. It only shows and
// asks: what a click does is the window's (the signals), so the tray does exactly what its buttons
// do. Lives on the GUI thread; the menu and the icon are built even without a tray, for the tests.
class TrayControl : public QObject {
    Q_OBJECT

public:
    explicit TrayControl(const QIcon& program_icon, QObject* parent = nullptr);
    ~TrayControl() override;

    // Shows the icon where the desktop has a tray.
    void show_icon();
    // The icon is in a tray now: hiding the window to it leaves a way back.
    bool is_in_tray() const;
    void show_view(const TrayView& view);
    // A message beside the icon (a saved file, while the window is hidden).
    void show_message(const QString& text);

    QSystemTrayIcon* icon() const { return m_icon; }
    QMenu* menu() const { return m_menu.get(); }
    QString tool_tip() const;
    const TrayView& view() const { return m_view; }

    QAction* action_record = nullptr;
    QAction* action_pause = nullptr;
    QAction* action_stop = nullptr;
    QAction* action_show = nullptr;
    QAction* action_quit = nullptr;

    // The program's icon with the phase's mark (the same pixmaps each time a phase comes back).
    QIcon icon_for(TrayView::Phase phase) const;

signals:
    void record_asked();
    void pause_asked();
    void stop_asked();
    // "显示窗口", or a click on the icon.
    void show_asked();
    void quit_asked();

private:
    std::unique_ptr<QMenu> m_menu;     // a widget without a parent: the tray does not own it
    QSystemTrayIcon* m_icon = nullptr; // a child
    TrayView m_view;
    QIcon m_plain;
    QIcon m_recording;
    QIcon m_paused;
    bool m_drawn = false;
};
