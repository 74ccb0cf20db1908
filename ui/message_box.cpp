/*
 * Builds the buttons, boxes and tool tip markup that the dialogs share. show_plain_box takes its
 * button from add_box_button, so it matches the boxes callers assemble themselves.
 */
#include "ui/message_box.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>

QPushButton* add_box_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role)
{
    QPushButton* button = box.addButton(text, role);
    button->setStyleSheet(QStringLiteral("color: black;"));
    // The box owns the button, so the pointer is good only while the box lives; ask_exit compares
    // it with clickedButton().
    return button;
}

QDialogButtonBox* make_yes_no_buttons(QWidget* parent)
{
    // Nothing is connected here: the caller handles accepted() and rejected().
    auto* buttons = new QDialogButtonBox(parent);
    QPushButton* yes = buttons->addButton(
        QCoreApplication::translate("MessageBox", "是"), QDialogButtonBox::AcceptRole);
    yes->setStyleSheet(QStringLiteral("color: black; background-color: #3182ce; padding: 6px 20px; "
                                      "font-size: 13px; font-weight: bold; border-radius: 5px;"));
    QPushButton* no = buttons->addButton(
        QCoreApplication::translate("MessageBox", "否"), QDialogButtonBox::RejectRole);
    // Named for the sheet, which draws its focus edge dark on the light face.
    no->setObjectName(QStringLiteral("btnNo"));
    no->setStyleSheet(QStringLiteral("color: black; background-color: #e2e8f0; padding: 6px 20px; "
                                     "font-size: 13px; border-radius: 5px;"));
    return buttons;
}

void show_plain_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(icon);
    add_box_button(box, QCoreApplication::translate("MessageBox", "确定"), QMessageBox::AcceptRole);
    // Blocks until the box is closed, so the box can live on the stack.
    box.exec();
}

QString plain_tool_tip(const QString& text)
{
    // The paragraph tag makes Qt read the whole as markup, so the escapes turn back into
    // characters: "<b>" becomes "&lt;b&gt;" and shows as "<b>".
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}
