#include "app/app_constants.h"
#include "app/main_window.h"
#include "ui/settings_dialog.h"

#include <QComboBox>

// TODO(settings): the dialog itself lands next.
void MainWindow::_show_settings() { }

void MainWindow::_on_format_changed(const QString& text)
{
    // A text that is not in the table counts as no format, so the bit rate stays selectable.
    if (format_key_for_text(text) == QLatin1String("wav")) {
        combo_br->setEnabled(false);
        combo_br->setToolTip(QStringLiteral("WAV为无损格式，无需设置比特率"));
    } else {
        combo_br->setEnabled(true);
        combo_br->setToolTip(QString());
    }
}
