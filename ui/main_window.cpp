#include "ui/main_window.h"

#include "core/app_constants.h"
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/device_change_watch.h"
#include "engine/device_rules.h"
#include "engine/pulse_watch.h"
#include "session/device_list_controller.h"
#include "ui/global_shortcuts.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// How long the window waits for its first listing before it opens without it.
constexpr int FIRST_LISTING_WAIT_MS = 300;

// The window's first size where the screen allows it.
constexpr int FIRST_WIDTH = 780;
constexpr int FIRST_HEIGHT = 700;
// Left free above the window for the title bar a window manager adds.
constexpr int TITLE_BAR_ROOM = 48;
constexpr int MIN_HEIGHT = 360;

} // namespace

MainWindow::MainWindow()
    : QMainWindow(nullptr)
{
    setWindowTitle(QStringLiteral("%1 v%2").arg(APP_NAME, APP_VERSION));

    const QString icon_path = QDir(resource_dir()).filePath(QStringLiteral("icon.ico"));
    if (QFileInfo::exists(icon_path))
        setWindowIcon(QIcon(icon_path));

    // The width is bounded; the height is not: the source list gives up rows first, then the
    // whole page scrolls, so that the window fits any screen (1366 x 768, 1920 x 1080 at twice
    // the scale) and everything in it stays within reach.
    setMinimumWidth(740);
    setMaximumWidth(860);
    // Below what the widgets need the page scrolls; lower than this it would show too little.
    setMinimumHeight(MIN_HEIGHT);

    // The other state fields start at their declared values. Taking the defaults creates the
    // default save folder, at every start.
    settings = RecordingSettings::defaults();
    if (const auto store = open_settings_store()) {
        settings = load_settings(*store, settings);
        _stored_sources = load_sources(*store);
    }
    // A stored shortcut that names no keys counts as a bad value: its default instead.
    for (const auto& [text, fallback] :
        { std::pair<QString*, const char*> { &settings.record_shortcut, DEFAULT_RECORD_SHORTCUT },
            { &settings.pause_shortcut, DEFAULT_PAUSE_SHORTCUT } }) {
        if (text->isEmpty())
            continue; // cleared by the user
        const QKeySequence keys = shortcut_keys(*text);
        *text = keys.isEmpty() ? QLatin1String(fallback) : shortcut_text(keys);
    }

    _init_session();
    // Hidden files of saves that a crash cut off; their recordings are still in spool files.
    _session->saves()->remove_stale_files(settings.save_path);
    DeviceListController* const lister = _session->devices();
    connect(lister, &DeviceListController::listed, this, &MainWindow::_show_devices);
    _watch_server_sources();
    // After the rebuild, which the connection above makes.
    connect(lister, &DeviceListController::listed, this, &MainWindow::_update_tab_order);
    _init_ui();
    _init_listening();
    // Listed off the GUI thread like every listing. The window waits a moment for it, so that it
    // opens with its sources and the remembered ticks; a sound server that takes longer does not
    // hold the window up, and the sources show when they arrive.
    lister->request();
    _init_timer();
    if (lister->deliver_within(FIRST_LISTING_WAIT_MS)) {
        _restore_sources();
        _settings_ready = true;
    } else {
        // Nothing is stored before the remembered ticks are back.
        auto* const first = new QObject(this);
        connect(lister, &DeviceListController::listed, first, [this, first] {
            _restore_sources();
            _settings_ready = true;
            delete first;
        });
    }
    _init_desktop_controls();

    // 780 x 700 where the screen has room for it and a title bar; on a lower screen as high as
    // fits, never below what the widgets need.
    int height = FIRST_HEIGHT;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        height = std::min(height, screen->availableGeometry().height() - TITLE_BAR_ROOM);
    resize(FIRST_WIDTH, height);
}

namespace {

// A burst of the server's events (a device with several sources) makes one listing.
constexpr int SOURCE_RELIST_DELAY_MS = 300;

} // namespace

void MainWindow::_watch_server_sources()
{
    // The system's sources come and go by themselves. While idle the list follows them (a
    // burst of events makes one listing); under a recording it waits for the stop, and a source
    // that a recorded device records is gone ends that device's track where it went.
    auto* relist = new QTimer(this);
    relist->setSingleShot(true);
    relist->setInterval(SOURCE_RELIST_DELAY_MS);
    connect(relist, &QTimer::timeout, this, [this, relist] {
        if (is_recording)
            relist->start();
        else
            _refresh_devices();
    });
    auto* watch = new ServerSourceWatch(this);
    connect(watch, &ServerSourceWatch::sources_changed, relist, qOverload<>(&QTimer::start));
    // A device plugged in or out (Windows tells the window; the listing then starts the audio
    // library again to see it).
    auto* system = new DeviceChangeWatch(this);
    connect(system, &DeviceChangeWatch::devices_changed, relist, qOverload<>(&QTimer::start));
    // The recording is told where its own streams are, so that one the server moves to another
    // source (its source gone, under whatever name it was opened) is lost from then on too.
    connect(watch, &ServerSourceWatch::source_removed, this,
        [this](const QString& name, quint32 index, qint64 at_ns) {
            if (is_recording && recorder_thread)
                recorder_thread->source_removed(name, index, at_ns);
        });
    connect(watch, &ServerSourceWatch::stream_on_source, this,
        [this](quint32 stream, quint32 source, qint64 at_ns) {
            if (is_recording && recorder_thread)
                recorder_thread->stream_on_source(stream, source, at_ns);
        });
    connect(watch, &ServerSourceWatch::stream_removed, this, [this](quint32 stream, qint64 at_ns) {
        if (is_recording && recorder_thread)
            recorder_thread->stream_removed(stream, at_ns);
    });
    watch->start();
}

MainWindow::~MainWindow()
{
    // First, while the window is whole: a save is never cut off, and a running capture is ended
    // and waited for, however long that takes.
    delete _session;
    _session = nullptr;
}

int MainWindow::_detect_best_sample_rate(const QList<int>& device_indices, int desired_rate)
{
    return detect_best_sample_rate(device_indices, desired_rate);
}
