#include "app/main_window.h"

#include "app/app_constants.h"
#include "app/program_locations.h"
#include "engine/device_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QSettings>

MainWindow::MainWindow()
    : QMainWindow(nullptr)
{
    setWindowTitle(QStringLiteral("%1 v%2").arg(APP_NAME, APP_VERSION));

    const QString icon_path = QDir(resource_dir()).filePath(QStringLiteral("icon.ico"));
    if (QFileInfo::exists(icon_path))
        setWindowIcon(QIcon(icon_path));

    setMinimumSize(740, 700);
    setMaximumWidth(860);
    // Bounded by the minimum size: first shown 780 x 700.
    resize(780, 580);

    // The other state fields start at their declared values. Taking the defaults creates the
    // default save folder, at every start.
    settings = RecordingSettings::defaults();
    if (const auto store = open_settings_store()) {
        settings = load_settings(*store, settings);
        _stored_sources = load_sources(*store);
    }

    _init_ui();
    _refresh_devices();
    _restore_sources();
    _init_timer();
    _settings_ready = true;
}

int MainWindow::_detect_best_sample_rate(const QList<int>& device_indices, int desired_rate)
{
    return detect_best_sample_rate(device_indices, desired_rate);
}
