#include "app/main_window.h"

// TODO(settings): stub until the settings dialog lands.
void MainWindow::_show_settings() { }
void MainWindow::_on_format_changed(const QString&) { }
