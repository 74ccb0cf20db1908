#include "app/main_window.h"

// TODO(window): stub until the layout lands.
void MainWindow::_init_ui() { _init_menu_bar(); }
void MainWindow::_init_menu_bar() { }
void MainWindow::_show_about_dialog() { }
void MainWindow::_open_usage_guide() { }
