#pragma once

#include <QMessageBox>
#include <QString>

class QPushButton;

// The program's message boxes: texts from workers, files and the system are shown as they are,
// never read as markup, and every button is one of ours with its Chinese label.

// Adds a button with the look the box buttons share.
QPushButton* add_box_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role);

// A tool tip that shows a path or a name as it is: Qt reads a tool tip that looks like markup
// as markup, so a folder called "<b>x</b>" would turn bold.
QString plain_tool_tip(const QString& text);

// A modal box with a single "确定".
void show_plain_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
