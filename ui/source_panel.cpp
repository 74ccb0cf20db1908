#include "app/main_window.h"

// TODO(window): stub until the source panel lands.
void MainWindow::_refresh_devices() { }
void MainWindow::_on_device_toggled(int) { }
void MainWindow::_show_volume() { }
