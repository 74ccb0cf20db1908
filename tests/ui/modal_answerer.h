#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers the next modal window from inside its own event loop: polls for
// QApplication::activeModalWidget(), hands it to `answer` once, and stops. If `answer` leaves the
// window open, it is rejected so that a failing test cannot hang in exec().
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QWidget*)> answer)
        : m_answer(std::move(answer))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    // How many modal windows were answered (0 or 1).
    int answered() const { return m_answered; }

    // The button of `box` (a child at any depth) whose text is `text`, or nullptr.
    static QAbstractButton* button(QWidget* box, const QString& text)
    {
        const auto buttons = box->findChildren<QAbstractButton*>();
        for (QAbstractButton* b : buttons) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        m_timer.stop();
        ++m_answered;
        QPointer<QWidget> guard(modal);
        m_answer(modal);
        if (guard && guard->isVisible()) {
            if (auto* dialog = qobject_cast<QDialog*>(guard.data()))
                dialog->reject();
            else
                guard->close();
        }
    }

    std::function<void(QWidget*)> m_answer;
    QTimer m_timer;
    int m_answered = 0;
};
