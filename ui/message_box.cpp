#include "ui/message_box.h"

#include <QPushButton>

QPushButton* add_box_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role)
{
    QPushButton* button = box.addButton(text, role);
    button->setStyleSheet(QStringLiteral("color: black;"));
    return button;
}

void show_plain_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(icon);
    add_box_button(box, QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
}

QString plain_tool_tip(const QString& text)
{
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}
