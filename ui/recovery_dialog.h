#pragma once

#include "session/recovery_jobs.h"

#include <QDialog>
#include <QString>

#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

// What the user chose for the recordings offered: closing the question decides nothing, and
// the recordings wait for the next start.
enum class RecoveryAnswer { recover, discard, later };

// One line of the offer: start time, length ("HH:MM:SS") and the devices recorded.
QString recovery_line(const RecoverableRecording& recording);

// The offer of two or more recordings at once, each with its own tick (all ticked at first):
// "恢复所选" recovers the ticked ones and leaves the others for the next start. However many
// there are, the dialog keeps its size and the list scrolls.
class RecoveryDialog : public QDialog {
    Q_OBJECT

public:
    RecoveryDialog(const std::vector<RecoverableRecording>& recordings, QWidget* parent = nullptr);

    // Shows the dialog modally and returns the choice.
    RecoveryAnswer ask();
    // After a recover: which of the recordings were ticked, in the order given.
    std::vector<bool> chosen() const;

    // Widgets, owned by the dialog's layout.
    QLabel* lbl_found = nullptr;
    QListWidget* list_recordings = nullptr;
    QPushButton* btn_recover_selected = nullptr;
    QPushButton* btn_discard_all = nullptr;
    QPushButton* btn_later = nullptr;

private:
    void _answer(RecoveryAnswer answer);
    RecoveryAnswer _chosen = RecoveryAnswer::later;
};
