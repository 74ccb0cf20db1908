#include "ui/main_window.h"

#include "core/app_constants.h"
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/device_rules.h"
#include "ui/device_list_controller.h"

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

    _init_save_queue();
    // Hidden files of saves that a crash cut off; their recordings are still in spool files.
    _save_queue->remove_stale_files(settings.save_path);
    _device_lister = new DeviceListController(this);
    connect(_device_lister, &DeviceListController::listed, this, &MainWindow::_show_devices);
    _init_ui();
    _init_listening();
    // Listed here, before the window is first shown, so that it opens with its sources and the
    // remembered ticks; every later listing runs off the GUI thread.
    _show_devices(read_device_listing(audio_backend()));
    _restore_sources();
    _init_timer();
    _settings_ready = true;
}

MainWindow::~MainWindow()
{
    // A save is never cut off (the queue waits for it); it also still reads the worker.
    delete _save_queue;
    _save_queue = nullptr;
    // Workers are children of the window and would be destroyed with it; none may be
    // destroyed while its thread still runs, so end them first, however long that takes.
    const auto workers = findChildren<AudioRecorderThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (AudioRecorderThread* worker : workers) {
        if (worker->isRunning()) {
            worker->stop();
            worker->wait();
        }
    }
}

int MainWindow::_detect_best_sample_rate(const QList<int>& device_indices, int desired_rate)
{
    return detect_best_sample_rate(device_indices, desired_rate);
}
