#pragma once

#include <QMessageBox>
#include <QString>

class QDialogButtonBox;
class QPushButton;

// The program's message boxes: texts from workers, files and the system are shown as they are,
// never read as markup, and every button is one of ours with its Chinese label.

// Adds a button with the look the box buttons share.
QPushButton* add_box_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role);

// A tool tip that shows a path or a name as it is: Qt reads a tool tip that looks like markup
// as markup, so a folder called "<b>x</b>" would turn bold.
QString plain_tool_tip(const QString& text);

// The "是" / "否" pair of the program's dialogs, "是" accepting and drawn as the main button.
QDialogButtonBox* make_yes_no_buttons(QWidget* parent = nullptr);

// A modal box with a single "确定".
void show_plain_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
