/*
 * Runs a queue of answers from a 5 ms timer: queuing an answer starts the timer, and each tick of
 * poll() looks for a visible active modal, records what it shows, then hands it to the oldest
 * queued action. A modal is answered once, because handled ones are remembered and skipped. The
 * timer runs only while answers are queued, and it needs an event loop, which the open modal
 * provides.
 */
#include "tests/support/modal_helper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

ModalHelper::ModalHelper()
{
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
}

ModalHelper::~ModalHelper() { m_timer.stop(); }

void ModalHelper::click_next(const QString& button_text)
{
    handle_next([button_text](QWidget* modal) { return click_button(modal, button_text); });
}

void ModalHelper::handle_next(Action action)
{
    m_actions.push_back(std::move(action));
    m_timer.start();
}

QAbstractButton* ModalHelper::button(QWidget* modal, const QString& button_text)
{
    const auto buttons = modal->findChildren<QAbstractButton*>();
    for (QAbstractButton* b : buttons) {
        if (b->text() == button_text && b->isEnabled())
            return b;
    }
    return nullptr;
}

bool ModalHelper::click_button(QWidget* modal, const QString& button_text)
{
    QAbstractButton* b = button(modal, button_text);
    if (b)
        b->click();
    return b != nullptr;
}

void ModalHelper::poll()
{
    if (m_actions.empty()) {
        m_timer.stop();
        return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    // A deleted modal's QPointer turns null, so a later dialog at the same address still counts as
    // new.
    for (const auto& done : qAsConst(m_handled)) {
        if (done == modal)
            return; // still closing after our answer
    }

    // Recorded before the action runs, since answering may destroy the modal.
    Seen seen;
    seen.class_name = QString::fromLatin1(modal->metaObject()->className());
    seen.title = modal->windowTitle();
    seen.parent = modal->parentWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.text = box->text();
        seen.text_format = box->textFormat();
        seen.icon = box->icon();
        const auto buttons = box->buttons();
        for (QAbstractButton* b : buttons) {
            seen.buttons << b->text();
            seen.button_styles << b->styleSheet();
            seen.button_roles << box->buttonRole(b);
        }
        if (box->defaultButton())
            seen.default_button = box->defaultButton()->text();
    }

    // Taken off the queue first, so an action may queue a further answer; the check at the end
    // then leaves the timer running.
    Action action = std::move(m_actions.front());
    m_actions.pop_front();
    m_handled.append(QPointer<QWidget>(modal));
    QPointer<QWidget> guard(modal);
    seen.answered = action(modal);
    m_seen.append(seen);
    // guard is null if the action got the modal deleted, and then nothing is left to dismiss.
    if (!seen.answered && guard) {
        if (auto* dialog = qobject_cast<QDialog*>(guard.data()))
            dialog->reject();
        else
            guard->close();
    }
    if (m_actions.empty())
        m_timer.stop();
}
