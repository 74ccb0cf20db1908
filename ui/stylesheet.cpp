#include "ui/stylesheet.h"

#include <QtCore/qglobal.h>

// Object-name rules (#btnRecord and the like) outrank QPushButton:disabled in Qt's cascade, so
// each named button has a :disabled rule of its own, or it would keep its colours when disabled.
// Qt stops drawing a combo or spin box's arrows once the sheet styles the box, so the sheet names
// arrow images of its own, built into the program; the tick and the radio dot are images too.
// Message-box buttons carry "color: black;" of their own; the sheet gives them a face and edge.
// Every rule that sets a background sets the text colour with it, and dialogs, item views, tool
// tips and menus get both: the system palette (a dark one, say) must never show through, or its
// light text would land on the sheet's white boxes.
// "combobox-popup: 0" gives every platform the list popup that Windows has; the menu-like popup
// of other styles draws its frame and scroll arrows in the system palette's colours.
// Keyboard focus is an edge of its own. A button keeps two pixels of margin that its focus
// frame fills, dark blue around whatever its face is; combo and spin boxes thicken their blue
// edge, with a pixel less padding so the text stays where it was. A button whose own sheet set a
// border would hide the frame, so such edges are set here.
const char STYLESHEET[] = R"css(
QMainWindow {
    background-color: #f0f4f8;
    color: #2d3748;
}
QGroupBox {
    font-size: 13px;
    font-weight: bold;
    color: #1a365d;
    border: 1px solid #bee3f8;
    border-radius: 8px;
    margin-top: 12px;
    padding-top: 18px;
    background-color: white;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 12px;
    padding: 0 6px;
}
QPushButton {
    border-radius: 6px;
    padding: 8px 18px;
    font-size: 13px;
    font-weight: bold;
    border: none;
    color: white;
    background-color: #3182ce;
    margin: 2px;
}
QPushButton:disabled {
    background-color: #a0aec0;
    color: #e2e8f0;
}
QPushButton#btnRecord {
    background-color: #e53e3e;
    min-width: 80px;
    min-height: 38px;
    font-size: 15px;
}
QPushButton#btnRecord:hover {
    background-color: #c53030;
}
QPushButton#btnPause {
    background-color: #dd6b20;
    min-width: 80px;
    min-height: 38px;
    font-size: 15px;
}
QPushButton#btnPause:hover {
    background-color: #c05621;
}
QPushButton#btnStop {
    background-color: #4a5568;
    min-width: 80px;
    min-height: 38px;
    font-size: 15px;
}
QPushButton#btnStop:hover {
    background-color: #2d3748;
}
QPushButton#btnSettings {
    background-color: #3182ce;
    min-width: 80px;
    min-height: 38px;
}
QPushButton#btnSettings:hover {
    background-color: #2b6cb0;
}
QLabel {
    color: #2d3748;
    font-size: 12px;
}
QLabel#titleLabel {
    font-size: 20px;
    font-weight: bold;
    color: #1a365d;
}
QLabel#timerLabel {
    font-size: 32px;
    font-weight: bold;
    color: #e53e3e;
    font-family: Consolas, monospace;
}
QLabel#statusLabel {
    font-size: 13px;
    color: #718096;
}
QComboBox {
    border: 1px solid #cbd5e0;
    border-radius: 5px;
    padding: 5px 10px;
    background: white;
    font-size: 12px;
    min-width: 120px;
    color: #2d3748;
    combobox-popup: 0;
}
QComboBox:hover {
    border-color: #3182ce;
}
QComboBox::drop-down {
    border: none;
    width: 24px;
}
QSpinBox {
    border: 1px solid #cbd5e0;
    border-radius: 5px;
    padding: 4px 8px;
    background: white;
    font-size: 12px;
    color: #2d3748;
}
QKeySequenceEdit QLineEdit {
    border: 1px solid #cbd5e0;
    border-radius: 5px;
    padding: 4px 8px;
    background: white;
    font-size: 12px;
    color: #2d3748;
    selection-background-color: #bee3f8;
    selection-color: #1a365d;
}
QCheckBox {
    font-size: 12px;
    spacing: 6px;
    color: #2d3748;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border-radius: 3px;
    border: 1px solid #718096;
    background-color: white;
}
QCheckBox::indicator:checked {
    background-color: #3182ce;
    border-color: #3182ce;
    image: url(:/vantorel/check.png);
}
QSlider::groove:horizontal {
    height: 6px;
    background: #e2e8f0;
    border-radius: 3px;
}
QSlider::handle:horizontal {
    background: #3182ce;
    width: 16px;
    height: 16px;
    margin: -5px 0;
    border-radius: 8px;
}
QSlider::sub-page:horizontal {
    background: #3182ce;
    border-radius: 3px;
}
QPushButton#btnRecord:disabled {
    background-color: #a0aec0;
    color: #e2e8f0;
}
QPushButton#btnPause:disabled {
    background-color: #a0aec0;
    color: #e2e8f0;
}
QPushButton#btnStop:disabled {
    background-color: #a0aec0;
    color: #e2e8f0;
}
QPushButton#btnSettings:disabled {
    background-color: #a0aec0;
    color: #e2e8f0;
}
QComboBox:disabled {
    background: #edf2f7;
    color: #a0aec0;
}
QComboBox::down-arrow {
    image: url(:/vantorel/arrow_down.png);
    width: 10px;
    height: 5px;
}
QComboBox::down-arrow:disabled {
    image: url(:/vantorel/arrow_down_disabled.png);
}
QSpinBox:disabled {
    background: #edf2f7;
    color: #a0aec0;
}
QSpinBox::up-button {
    subcontrol-origin: border;
    subcontrol-position: top right;
    width: 18px;
    border: none;
}
QSpinBox::down-button {
    subcontrol-origin: border;
    subcontrol-position: bottom right;
    width: 18px;
    border: none;
}
QSpinBox::up-arrow {
    image: url(:/vantorel/arrow_up.png);
    width: 8px;
    height: 4px;
}
QSpinBox::up-arrow:disabled {
    image: url(:/vantorel/arrow_up_disabled.png);
}
QSpinBox::down-arrow {
    image: url(:/vantorel/arrow_down.png);
    width: 10px;
    height: 5px;
}
QSpinBox::down-arrow:disabled {
    image: url(:/vantorel/arrow_down_disabled.png);
}
QMessageBox QPushButton {
    background-color: #e2e8f0;
    color: #1a202c;
    border: 1px solid #a0aec0;
    min-width: 64px;
    padding: 6px 16px;
}
QMessageBox QPushButton:hover {
    background-color: #cbd5e0;
}
QMessageBox QPushButton:default {
    border: 1px solid #3182ce;
}
QDialog {
    background-color: #f0f4f8;
    color: #2d3748;
}
QComboBox:focus {
    border: 2px solid #2b6cb0;
    padding: 4px 9px;
}
QSpinBox:focus {
    border: 2px solid #2b6cb0;
    padding: 3px 7px;
}
QKeySequenceEdit QLineEdit:focus {
    border: 2px solid #2b6cb0;
    padding: 3px 7px;
}
QPushButton:focus {
    margin: 0px;
    border: 2px solid #1a365d;
}
QPushButton#btnRefresh {
    border: 1px solid #cbd5e0;
}
RecoveryDialog QPushButton {
    border: 1px solid #a0aec0;
}
QMessageBox QPushButton:focus {
    margin: 1px;
    border: 2px solid #1a365d;
}
QPushButton#btnRefresh:focus {
    margin: 1px;
    border: 2px solid #1a365d;
}
RecoveryDialog QPushButton:focus {
    margin: 1px;
    border: 2px solid #1a365d;
}
QCheckBox:focus {
    outline: 1px solid #2b6cb0;
}
QRadioButton:focus {
    outline: 1px solid #2b6cb0;
}
QRadioButton {
    font-size: 12px;
    spacing: 6px;
    color: #2d3748;
}
QRadioButton::indicator {
    width: 14px;
    height: 14px;
    border-radius: 8px;
    border: 1px solid #718096;
    background-color: white;
}
QRadioButton::indicator:checked {
    border-color: #3182ce;
    image: url(:/vantorel/radio_dot.png);
}
QAbstractItemView {
    background-color: white;
    color: #2d3748;
    selection-background-color: #bee3f8;
    selection-color: #1a365d;
}
QComboBox QAbstractItemView {
    border: 1px solid #cbd5e0;
}
QScrollBar:vertical {
    background: #f0f4f8;
    width: 10px;
    border-radius: 5px;
}
QScrollBar:horizontal {
    background: #f0f4f8;
    height: 10px;
    border-radius: 5px;
}
QScrollBar::handle {
    background: #a0aec0;
    border-radius: 5px;
    min-height: 20px;
    min-width: 20px;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}
QTextEdit {
    background-color: white;
    color: #2d3748;
}
QToolTip {
    background-color: white;
    color: #2d3748;
    border: 1px solid #cbd5e0;
    padding: 4px;
}
QMenu {
    background-color: white;
    color: #2d3748;
    border: 1px solid #bee3f8;
}
QMenu::item:selected {
    background-color: #bee3f8;
    color: #1a365d;
}
QMenu::item:disabled {
    color: #a0aec0;
}
)css";

// The arrow images live in a resource of this library; registering them here, beside the sheet
// that names them, keeps them linked into every program that uses the sheet.
static int register_style_images()
{
    Q_INIT_RESOURCE(style_images);
    return 0;
}
static const int style_images_registered = register_style_images();
