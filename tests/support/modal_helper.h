#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

// Answers modal dialogs the way a user would: arm it with what to do to the next modal that
// opens (typically click the button with a given text), then run the code that opens it. The
// modal is found through QApplication::activeModalWidget() by a timer that runs inside the
// dialog's own event loop. What each answered message box showed is kept for the test.
class ModalHelper {
public:
    // What was seen of one modal.
    struct Seen {
        QString class_name; // e.g. "QMessageBox", "QFileDialog"
        QString title;
        QWidget* parent = nullptr;      // the modal's parent widget when it opened; only to compare
        QString text;                   // QMessageBox text
        int text_format = Qt::AutoText; // QMessageBox text format
        int icon = 0;                   // QMessageBox::Icon
        QStringList buttons;            // texts of the box's buttons, in the box's order
        QStringList button_styles;
        QList<int> button_roles; // QMessageBox::ButtonRole of each button
        QString default_button;
        bool answered = false; // the action found what it needed (e.g. the button existed)
    };

    // Returns true when it answered the modal; a false return makes the helper reject the modal
    // so that a test never hangs on a box it did not expect.
    using Action = std::function<bool(QWidget*)>;

    ModalHelper();
    ~ModalHelper();
    ModalHelper(const ModalHelper&) = delete;
    ModalHelper& operator=(const ModalHelper&) = delete;

    // Queues an answer for the next modal that opens.
    void click_next(const QString& button_text);
    void handle_next(Action action);

    // Every modal handled so far, in order.
    const QList<Seen>& seen() const { return m_seen; }
    // Number of queued answers not used yet.
    int pending() const { return static_cast<int>(m_actions.size()); }

    // The enabled button (a child at any depth) whose text is button_text, or nullptr.
    static QAbstractButton* button(QWidget* modal, const QString& button_text);
    // Clicks the button with this text in a message box or dialog button box.
    static bool click_button(QWidget* modal, const QString& button_text);

private:
    void poll();

    QTimer m_timer;
    std::deque<Action> m_actions;
    QList<QPointer<QWidget>> m_handled;
    QList<Seen> m_seen;
};
