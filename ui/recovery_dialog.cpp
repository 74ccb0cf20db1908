/*
 * Shows the recordings found as a list of ticked rows and turns the user's click into one
 * RecoveryAnswer. The constructor builds the widgets and adds a row per recording in the order
 * given, so row i stands for element i of the vector. ask() then runs the dialog until a button or
 * a close ends it, and chosen() reads the ticks back by row. Recover and discard pass through
 * _answer(), while every other way out leaves the answer at later.
 */
#include "ui/recovery_dialog.h"

#include "core/clock.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A light face of its own, as message-box buttons have: the sheet's default face is blue. The
// edge comes from the application's sheet, which thickens it for the focus.
const char* const BUTTON_SHEET
    = "color: black; background-color: #e2e8f0; padding: 6px 16px; font-size: 13px;";

QPushButton* make_button(const QString& text, const QString& object_name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    button->setStyleSheet(QString::fromLatin1(BUTTON_SHEET));
    return button;
}

} // namespace

QString recovery_line(const RecoverableRecording& recording)
{
    const RecoveryManifest& m = recording.manifest;
    QStringList devices;
    for (const RecordedTrack& t : m.tracks)
        devices.append(t.name);
    // One arg() call fills all three places in a single pass, so a device name that contains "%1"
    // stays as it is.
    return QStringLiteral("%1  %2  %3")
        .arg(m.start_time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            clock_text(recording.seconds),
            devices.join(QCoreApplication::translate("RecoveryDialog", "、")));
}

RecoveryDialog::RecoveryDialog(const std::vector<RecoverableRecording>& recordings, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QCoreApplication::translate("RecoveryDialog", "恢复录音"));
    auto* column = new QVBoxLayout(this);

    lbl_found
        = new QLabel(QCoreApplication::translate("RecoveryDialog", "发现 %1 个上次未保存的录音：")
                         .arg(int(recordings.size())),
            this);
    lbl_found->setObjectName(QStringLiteral("lbl_found"));
    lbl_found->setTextFormat(Qt::PlainText);
    column->addWidget(lbl_found);

    list_recordings = new QListWidget(this);
    list_recordings->setObjectName(QStringLiteral("list_recordings"));
    list_recordings->setSelectionMode(QAbstractItemView::NoSelection);
    // A device name can be long; the line scrolls sideways rather than widen the dialog.
    list_recordings->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The rows are filled before itemChanged is connected: its handler uses btn_recover_selected,
    // which is still null here.
    for (const RecoverableRecording& r : recordings) {
        // Giving the list as parent both appends the row and hands the item over to the list.
        auto* item = new QListWidgetItem(recovery_line(r), list_recordings);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    column->addWidget(list_recordings, 1);

    auto* buttons = new QHBoxLayout;
    btn_recover_selected = make_button(QCoreApplication::translate("RecoveryDialog", "恢复所选"),
        QStringLiteral("btn_recover_selected"), this);
    btn_discard_all = make_button(QCoreApplication::translate("RecoveryDialog", "全部丢弃"),
        QStringLiteral("btn_discard_all"), this);
    btn_later = make_button(QCoreApplication::translate("RecoveryDialog", "以后再说"),
        QStringLiteral("btn_later"), this);
    buttons->addStretch(1);
    buttons->addWidget(btn_recover_selected);
    buttons->addWidget(btn_discard_all);
    buttons->addWidget(btn_later);
    column->addLayout(buttons);
    btn_recover_selected->setDefault(true);

    // Nothing ticked, nothing to recover.
    connect(list_recordings, &QListWidget::itemChanged, this, [this] {
        // Every row is read again at each change, so no count of ticks has to be kept in step.
        const std::vector<bool> ticked = chosen();
        btn_recover_selected->setEnabled(
            std::find(ticked.begin(), ticked.end(), true) != ticked.end());
    });
    connect(btn_recover_selected, &QPushButton::clicked, this,
        [this] { _answer(RecoveryAnswer::recover); });
    connect(
        btn_discard_all, &QPushButton::clicked, this, [this] { _answer(RecoveryAnswer::discard); });
    // reject() leaves _chosen alone, as Escape and the window's close button do, so ask() returns
    // later.
    connect(btn_later, &QPushButton::clicked, this, &QDialog::reject);

    // The list, not the dialog, grows with the number of recordings; on a small screen the
    // dialog is smaller still, so that its buttons stay reachable.
    QSize size(620, 420);
    // geometry() is in screen coordinates only for a top-level parent. screenAt() gives null for a
    // point on no screen, and the primary screen is used then.
    const QScreen* screen
        = parent ? QGuiApplication::screenAt(parent->geometry().center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    resize(size);
}

RecoveryAnswer RecoveryDialog::ask()
{
    // Reset for each call, or a dialog asked twice and closed the second time would return its
    // first answer.
    _chosen = RecoveryAnswer::later;
    exec();
    return _chosen;
}

std::vector<bool> RecoveryDialog::chosen() const
{
    std::vector<bool> ticked;
    for (int i = 0; i < list_recordings->count(); ++i)
        ticked.push_back(list_recordings->item(i)->checkState() == Qt::Checked);
    return ticked;
}

void RecoveryDialog::_answer(RecoveryAnswer answer)
{
    // accept() gives the same dialog result for recover and discard; only this field tells them
    // apart once exec() returns.
    _chosen = answer;
    accept();
}
