#include "app/main_window.h"

// TODO(writer): stub until the writer lands.
void MainWindow::_save_audio(const QByteArray&, std::optional<int>) { }
