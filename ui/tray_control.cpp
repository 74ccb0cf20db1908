#include "ui/tray_control.h"

#include "core/app_constants.h"

#include <QAction>
#include <QColor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

constexpr int ICON_SIZE = 64;
// The mark sits in the lower right quarter, over the program's icon.
constexpr int MARK_SIZE = 30;
const QColor RECORDING_RED(0xe5, 0x3e, 0x3e);
const QColor PAUSED_ORANGE(0xdd, 0x6b, 0x20);

QPixmap base_pixmap(const QIcon& program_icon)
{
    QPixmap pixmap(ICON_SIZE, ICON_SIZE);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!program_icon.isNull()) {
        program_icon.paint(&painter, pixmap.rect());
    } else {
        // Without the icon file (a build run from elsewhere) the tray still shows something of
        // the window's blue.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x31, 0x82, 0xce));
        painter.drawRoundedRect(QRectF(4, 4, ICON_SIZE - 8, ICON_SIZE - 8), 12, 12);
    }
    return pixmap;
}

QIcon marked(const QPixmap& base, const QColor& colour, bool pause_bars)
{
    QPixmap pixmap = base;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF mark(ICON_SIZE - MARK_SIZE - 1, ICON_SIZE - MARK_SIZE - 1, MARK_SIZE, MARK_SIZE);
    // A white ring keeps the mark apart from an icon of the same colour.
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(colour);
    painter.drawEllipse(mark);
    if (pause_bars) {
        // Two bars with the mark's colour between them at its centre.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const QPointF c = mark.center();
        painter.drawRect(QRectF(c.x() - 7, c.y() - 7, 4, 14));
        painter.drawRect(QRectF(c.x() + 3, c.y() - 7, 4, 14));
    }
    painter.end();
    return QIcon(pixmap);
}

} // namespace

TrayControl::TrayControl(const QIcon& program_icon, QObject* parent)
    : QObject(parent)
    , m_menu(std::make_unique<QMenu>())
{
    const QPixmap base = base_pixmap(program_icon);
    m_plain = QIcon(base);
    m_recording = marked(base, RECORDING_RED, false);
    m_paused = marked(base, PAUSED_ORANGE, true);

    m_menu->setObjectName(QStringLiteral("trayMenu"));
    action_record = m_menu->addAction(tr("● 开始录音"));
    action_pause = m_menu->addAction(tr("⏸ 暂停"));
    action_stop = m_menu->addAction(tr("⏹ 停止"));
    m_menu->addSeparator();
    action_show = m_menu->addAction(tr("显示窗口"));
    action_quit = m_menu->addAction(tr("退出"));
    connect(action_record, &QAction::triggered, this, &TrayControl::record_asked);
    connect(action_pause, &QAction::triggered, this, &TrayControl::pause_asked);
    connect(action_stop, &QAction::triggered, this, &TrayControl::stop_asked);
    connect(action_show, &QAction::triggered, this, &TrayControl::show_asked);
    connect(action_quit, &QAction::triggered, this, &TrayControl::quit_asked);

    m_icon = new QSystemTrayIcon(m_plain, this);
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // A left click (or a double click); the right one opens the menu by itself.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                emit show_asked();
        });
    show_view(m_view);
}

TrayControl::~TrayControl()
{
    // The icon leaves the tray before the menu it points at goes.
    delete m_icon;
    m_icon = nullptr;
}

void TrayControl::show_icon() { m_icon->show(); }

bool TrayControl::is_in_tray() const
{
    return m_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayControl::icon_for(TrayView::Phase phase) const
{
    switch (phase) {
    case TrayView::Phase::recording:
        return m_recording;
    case TrayView::Phase::paused:
        return m_paused;
    case TrayView::Phase::idle:
    case TrayView::Phase::saving:
        break;
    }
    return m_plain;
}

QString TrayControl::tool_tip() const
{
    QString state;
    switch (m_view.phase) {
    case TrayView::Phase::idle:
        state = tr("就绪");
        break;
    case TrayView::Phase::recording:
        state = tr("正在录音 %1").arg(m_view.clock);
        break;
    case TrayView::Phase::paused:
        state = tr("已暂停 %1").arg(m_view.clock);
        break;
    case TrayView::Phase::saving:
        state = tr("正在保存...");
        break;
    }
    return QStringLiteral("%1 — %2").arg(APP_NAME, state);
}

void TrayControl::show_view(const TrayView& view)
{
    const bool phase_changed = !m_drawn || view.phase != m_view.phase;
    const QString tip_before = m_drawn ? tool_tip() : QString();
    m_view = view;
    m_drawn = true;
    action_record->setEnabled(view.can_start);
    action_pause->setEnabled(view.can_pause);
    action_pause->setText(view.phase == TrayView::Phase::paused ? tr("▶ 继续") : tr("⏸ 暂停"));
    action_stop->setEnabled(view.can_stop);
    if (phase_changed)
        m_icon->setIcon(icon_for(view.phase));
    // The window's clock is drawn ten times a second; the tool tip changes once a second.
    const QString tip = tool_tip();
    if (tip != tip_before)
        m_icon->setToolTip(tip);
}

void TrayControl::show_message(const QString& text)
{
    m_icon->showMessage(APP_NAME, text, QSystemTrayIcon::Information);
}
