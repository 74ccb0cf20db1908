#include "ui/stylesheet.h"

#include <QtCore/qglobal.h>

// Object-name rules (#btnRecord and the like) outrank QPushButton:disabled in Qt's cascade, so
// each named button has a :disabled rule of its own, or it would keep its colours when disabled.
// Qt stops drawing a combo or spin box's arrows once the sheet styles the box, so the sheet names
// arrow images of its own, built into the program.
// Message-box buttons carry "color: black;" of their own; the sheet gives them a face and edge.
const char STYLESHEET[] = R"css(
QMainWindow {
    background-color: #f0f4f8;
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
}
QCheckBox {
    font-size: 12px;
    spacing: 6px;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border-radius: 3px;
    border: 1px solid #cbd5e0;
}
QCheckBox::indicator:checked {
    background-color: #3182ce;
    border-color: #3182ce;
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
)css";

// The arrow images live in a resource of this library; registering them here, beside the sheet
// that names them, keeps them linked into every program that uses the sheet.
static int register_style_images()
{
    Q_INIT_RESOURCE(style_images);
    return 0;
}
static const int style_images_registered = register_style_images();
