#include "app/main_window.h"

#include <QCloseEvent>

// TODO(control): stub until recording control lands.
MainWindow::~MainWindow() = default;
void MainWindow::_init_timer() { }
void MainWindow::_toggle_record() { }
void MainWindow::_start_record() { }
void MainWindow::_toggle_pause() { }
void MainWindow::_stop_record() { }
void MainWindow::_disable_settings(bool) { }
void MainWindow::_on_error(const QString&) { }
void MainWindow::_update_timer() { }
void MainWindow::_retire_worker(AudioRecorderThread*) { }
void MainWindow::closeEvent(QCloseEvent* event) { event->accept(); }
