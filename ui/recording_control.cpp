#include "app/main_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>

// TODO(control): stub until recording control lands.
MainWindow::~MainWindow() = default;
void MainWindow::_init_timer() { }
void MainWindow::_toggle_record() { }
void MainWindow::_start_record() { }
void MainWindow::_toggle_pause() { }
void MainWindow::_stop_record() { }
void MainWindow::_on_error(const QString&) { }
void MainWindow::_update_timer() { }
void MainWindow::_retire_worker(AudioRecorderThread*) { }
void MainWindow::closeEvent(QCloseEvent* event) { event->accept(); }

void MainWindow::_disable_settings(bool disabled)
{
    // Re-enabling ignores the format on purpose: the WAV rule acts again only when the format
    // text next changes, and the tool tip is left as it was.
    for (QWidget* w : { static_cast<QWidget*>(combo_format), static_cast<QWidget*>(combo_sr),
             static_cast<QWidget*>(combo_br), static_cast<QWidget*>(combo_ch),
             static_cast<QWidget*>(btn_settings) })
        w->setEnabled(!disabled);
}
