#include "ui/main_window.h"

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/device_rules.h"
#include "engine/level_meter.h"
#include "engine/level_monitor.h"
#include "session/device_list_controller.h"
#include "ui/level_meter_widget.h"
#include "ui/message_box.h"
#include "ui/status_styles.h"
#include "ui/volume_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalBlocker>
#include <QTimer>
#include <QVariant>

#include <vector>

namespace {

const int NAME_CHARS = 20;

// How long a recording's worker waits for the listening streams to close before it tries a device
// that did not open once more; the streams stop side by side, and a stop that never returns is
// given up after LevelMonitor::STOP_TIMEOUT_MS.
constexpr int LISTEN_RELEASE_MS = LevelMonitor::STOP_TIMEOUT_MS + 1000;

// The panel's own labelling rule; the engine decides how to open a device by a different test
// (a "loopback" name off WASAPI that also holds a keyword is labelled as system sound here).
bool is_system_sound(const AudioDeviceInfo& info, const QString& name, const QString& hostapi_name)
{
    return info.isMonitor
        || (ascii_lower(name).contains(QLatin1String("loopback"))
            && is_wasapi_host_api(hostapi_name))
        || has_computer_sound_keyword(name);
}

// Without the invisible characters that reorder text: a description that holds them could make
// a microphone's row read as "[系统声音]", or hide a part of its name.
QString without_bidi_controls(QString text)
{
    static const QString controls = QStringLiteral(
        "\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069");
    text.remove(QRegularExpression(QStringLiteral("[%1]").arg(controls)));
    return text;
}

// A name as a row shows it, in NAME_CHARS characters at most: whole, or cut where it ends
// (`at` 0), in the middle (1) or where it begins (2), with "…" where the cut is.
QString cut_name(const QString& name, int at = 0)
{
    const QVector<uint> chars = name.toUcs4();
    const int n = chars.size();
    if (n <= NAME_CHARS)
        return name;
    const QString ellipsis(QChar(0x2026));
    const auto part = [&chars](int from, int count) {
        return QString::fromUcs4(chars.constData() + from, count);
    };
    const int kept = NAME_CHARS - 1;
    if (at == 0)
        return part(0, kept) + ellipsis;
    if (at == 1)
        return part(0, kept * 2 / 5) + ellipsis
            + part(n - (kept - kept * 2 / 5), kept - kept * 2 / 5);
    return ellipsis + part(n - kept, kept);
}

// A source's row: its kind, its name as shown and the tag after it.
struct SourceRow {
    bool system_sound = false;
    QString name; // without what reorders text, and for the computer's sound without "(loopback)"
    QString tag;  // "系统声音", "WASAPI" or the host API's name

    QString label(int cut = 0) const
    {
        if (system_sound)
            return QCoreApplication::translate("SourcePanel", "🔊 %1 [系统声音]")
                .arg(cut_name(name, cut));
        return QStringLiteral("🎤 %1 [%2]").arg(cut_name(name, cut), tag);
    }
};

SourceRow source_row(
    const AudioDeviceInfo& info, const QString& raw_name, const QString& raw_hostapi_name)
{
    SourceRow row;
    const QString name = without_bidi_controls(raw_name);
    const QString hostapi_name = without_bidi_controls(raw_hostapi_name);
    if (is_system_sound(info, name, hostapi_name)) {
        QString clean = name;
        // Only these two spellings are removed; "(LOOPBACK)" stays in the label.
        clean.remove(QStringLiteral("(loopback)"));
        clean.remove(QStringLiteral("(Loopback)"));
        row.system_sound = true;
        row.name = clean.trimmed();
        row.tag = QCoreApplication::translate("SourcePanel", "系统声音");
        return row;
    }
    row.name = name;
    row.tag = is_wasapi_host_api(hostapi_name) ? QStringLiteral("WASAPI") : hostapi_name;
    return row;
}

// Where each row's name is cut (see cut_name): where it ends, unless two different names would
// then read alike; those rows are cut in the middle instead, or where they begin, whichever
// tells them apart.
std::vector<int> source_cuts(const std::vector<SourceRow>& rows)
{
    std::vector<int> cuts(rows.size(), 0);
    QStringList labels;
    for (const SourceRow& row : rows)
        labels << row.label();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::size_t> alike { i };
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            if (labels[int(j)] == labels[int(i)] && rows[j].name != rows[i].name)
                alike.push_back(j);
        }
        if (alike.size() < 2)
            continue;
        for (int cut : { 1, 2 }) {
            QStringList tried;
            for (std::size_t k : alike)
                tried << rows[k].label(cut);
            if (tried.removeDuplicates() > 0)
                continue;
            for (std::size_t k = 0; k < alike.size(); ++k) {
                labels[int(alike[k])] = tried[int(k)];
                cuts[alike[k]] = cut;
            }
            break;
        }
    }
    return cuts;
}

} // namespace

void MainWindow::_refresh_devices()
{
    // Devices plugged in since the start show only with no stream of ours open: listening lets
    // go until the list is in.
    if (audio_backend().refresh_needs_streams_closed() && !_listening_paused_for_listing) {
        _listening_paused_for_listing = true;
        _update_listening();
    }
    // A sound server that does not answer holds the listing up; the window stays live meanwhile.
    _session->devices()->request();
}

bool MainWindow::is_listing_devices() const { return _session->devices()->is_busy(); }

void MainWindow::_show_devices(const DeviceListing& listing)
{
    // Deleted at once rather than later, so that no old box or label lingers as a child of the
    // panel until the event loop runs. The selection maps are left alone.
    for (QCheckBox* box : qAsConst(device_checks)) {
        _dev_grid->removeWidget(box);
        delete box;
    }
    device_checks.clear();
    for (QLabel* label : qAsConst(device_open_errors)) {
        _dev_grid->removeWidget(label);
        delete label;
    }
    device_open_errors.clear();
    // The old meters go once the new ones have taken over their ballistics.
    const QMap<int, LevelMeterWidget*> old_meters = device_meters;
    for (LevelMeterWidget* meter : old_meters)
        _dev_grid->removeWidget(meter);
    device_meters.clear();
    _device_keys.clear();
    if (_dev_message_label) {
        _dev_grid->removeWidget(_dev_message_label);
        delete _dev_message_label;
        _dev_message_label = nullptr;
    }

    QWidget* panel = _dev_grid->parentWidget();
    auto show_message = [&](const QString& text) {
        _dev_message_label = new QLabel(text, panel);
        // The library's error text is shown as it is, never read as markup.
        _dev_message_label->setTextFormat(Qt::PlainText);
        _dev_message_label->setStyleSheet(QStringLiteral("color: #e53e3e;"));
        _dev_grid->addWidget(_dev_message_label, 0, 0);
    };

    if (listing.failed) {
        qDeleteAll(old_meters);
        show_message(tr("获取设备列表失败: %1").arg(listing.error));
        return;
    }

    std::vector<SourceRow> rows;
    for (const ListedDevice& device : listing.inputs) {
        const QString name
            = device.info.name.isEmpty() ? tr("设备 %1").arg(device.index) : device.info.name;
        rows.push_back(source_row(device.info, name, device.host_api_name));
    }
    const std::vector<int> cuts = source_cuts(rows);
    // The names as the rows showed them, for a note on those that are gone.
    const QMap<int, QString> shown_before = _shown_names;
    _shown_names.clear();

    int row = 0;
    int col = 0;
    for (int r = 0; r < listing.inputs.size(); ++r) {
        const ListedDevice& device = listing.inputs[r];
        const int i = device.index;
        const QString name = device.info.name.isEmpty() ? tr("设备 %1").arg(i) : device.info.name;
        const QString& hostapi_name = device.host_api_name;

        const SourceRow& source = rows[std::size_t(r)];
        const QString label = source.label(cuts[std::size_t(r)]);
        _shown_names.insert(i, cut_name(source.name, cuts[std::size_t(r)]));
        auto* box = new QCheckBox(label, panel);
        box->setProperty("dev_index", i);
        // The row may cut a long name: the full name, with the row's tag, is in the tool tip.
        const QString full_name
            = QStringLiteral("%1 [%2]").arg(without_bidi_controls(name), source.tag);
        box->setProperty("full_name", full_name);
        box->setToolTip(full_name);
        // A screen reader gets the name without the pictograph, and the kind it shows in words.
        const QString spoken = label.section(QLatin1Char(' '), 1);
        box->setAccessibleName(spoken);
        box->setAccessibleDescription(
            label.startsWith(QStringLiteral("🔊")) ? tr("系统声音") : tr("麦克风"));
        connect(box, &QCheckBox::stateChanged, this, &MainWindow::_on_device_toggled);
        // Ticked after connecting, so the tick handler re-reads the device's info into the
        // selection, in the same place and with the same volume. A device that was unticked
        // because it went away is ticked again when it is back.
        if (selected_devices.contains(i) || _unticked_when_gone.remove(i))
            box->setChecked(true);

        device_checks.insert(i, box);
        _device_keys.insert(i, { device.info.name, hostapi_name });
        _dev_grid->addWidget(box, row, col * 2);

        // Beside its box; shown while the device is listened to or recorded.
        auto* meter = new LevelMeterWidget(panel);
        meter->setProperty("dev_index", i);
        meter->setAccessibleName(tr("%1 电平").arg(spoken));
        // Hidden, it keeps its room: the column beside it does not move when it shows.
        QSizePolicy keeps_room = meter->sizePolicy();
        keeps_room.setRetainSizeWhenHidden(true);
        meter->setSizePolicy(keeps_room);
        meter->setVisible(false);
        device_meters.insert(i, meter);
        _dev_grid->addWidget(meter, row, col * 2 + 1);

        if (++col == 2) {
            col = 0;
            ++row;
        }
    }

    if (device_checks.isEmpty())
        show_message(tr("未检测到输入设备"));
    _show_meters();
    for (auto it = old_meters.cbegin(); it != old_meters.cend(); ++it) {
        if (LevelMeterWidget* meter = device_meters.value(it.key()))
            meter->continue_from(*it.value());
    }
    qDeleteAll(old_meters);

    // A ticked device that is gone would be handed to the next recording and silently left out
    // of it; untick it (its volume stays) and say so.
    QStringList gone;
    for (int idx : listing.vanished) {
        if (!selected_devices.contains(idx))
            continue;
        gone.append(shown_before.value(
            idx, cut_name(without_bidi_controls(selected_devices.value(idx).name))));
        selected_devices.remove(idx);
        _unticked_when_gone.insert(idx);
    }
    if (!gone.isEmpty()) {
        _store_settings();
        // While recording or saving the line is theirs; the capture reports a lost device.
        if (!is_recording && !is_saving()) {
            const QString note = tr("⚠ 设备已断开，已取消勾选: %1").arg(gone.join(tr("、")));
            // The saved line stays, with the file's name: the note goes under it.
            const bool saved_shown
                = !_outcome_text.isEmpty() && status_label->text() == _outcome_text;
            status_label->setText(saved_shown ? _outcome_text + QLatin1Char('\n') + note : note);
            status_label->setStyleSheet(WARNING_STATUS_STYLE);
            if (saved_shown)
                _outcome_text = status_label->text();
        }
    }
    // A source that could not be opened for listening is tried again with the new listing; one
    // that vanished is no longer listened to.
    for (auto it = _listen_errors.cbegin(); it != _listen_errors.cend(); ++it)
        _level_monitor->stop(it.key());
    _listen_errors.clear();
    // Another listing may still be on its way; listening waits for the last.
    if (!_session->devices()->is_busy())
        _listening_paused_for_listing = false;
    _update_listening();
}

void MainWindow::_on_device_toggled(int state)
{
    auto* box = qobject_cast<QCheckBox*>(sender());
    if (!box)
        return;
    const int idx = box->property("dev_index").toInt();

    if (state == Qt::Checked) {
        const std::optional<AudioDeviceInfo> info = audio_backend().device_info(idx);
        if (!info) {
            // Every selected device needs an info record. A device already selected keeps its
            // old one and its tick; a new one is not taken and its box is unticked again.
            if (!selected_devices.contains(idx)) {
                const QSignalBlocker blocker(box);
                box->setChecked(false);
            }
            return;
        }
        selected_devices.insert(idx, *info);
        if (!device_volumes.contains(idx))
            device_volumes.insert(idx, 100);
    } else {
        // The volume stays, so a device ticked again gets it back.
        selected_devices.remove(idx);
    }
    // During a recording a source ticked joins it from that moment; one it holds is muted from
    // the moment it is unticked and heard again when ticked. Its track keeps its length.
    if (is_recording) {
        if (!selected_devices.contains(idx)) {
            _session->set_source_volume(idx, 0);
        } else if (!_session->add_source(idx, device_volumes.value(idx, 100))) {
            // Not taken: a tick would claim a source that is not being recorded.
            selected_devices.remove(idx);
            const QSignalBlocker blocker(box);
            box->setChecked(false);
        }
    }
    _update_listening();
    _store_settings();
    _show_ready_line();
}

void MainWindow::_show_ready_line()
{
    // Only where the line says the window is ready: what a save or a fault said stays.
    const QString ready = tr("就绪");
    const QString choose = tr("就绪 - 请选择输入设备后开始录音");
    const QString now = status_label->text();
    if (now != ready && now != choose)
        return;
    status_label->setText(selected_devices.isEmpty() ? choose : ready);
}

void MainWindow::_show_volume()
{
    if (selected_devices.isEmpty()) {
        show_plain_box(this, QMessageBox::Information, tr("提示"), tr("请先选择至少一个输入设备"));
        return;
    }

    VolumeDialog dialog(selected_devices, device_volumes, this);
    if (dialog.exec() == QDialog::Accepted) {
        device_volumes = dialog.get_volumes();
        _apply_volumes();
        _store_settings();
    }
}

void MainWindow::_apply_volumes()
{
    if (is_recording) {
        // An unticked source of the recording stays muted.
        for (int idx : selected_devices.keys())
            _session->set_source_volume(idx, device_volumes.value(idx, 100));
        return;
    }
    for (int idx : _level_monitor->listening())
        _level_monitor->set_volume(idx, device_volumes.value(idx, 100));
}

void MainWindow::_restore_sources()
{
    // Ticked in the remembered order, so the recording's device order survives too.
    for (const SourceMatch& match : match_stored_sources(_stored_sources, _device_keys)) {
        device_volumes.insert(match.dev_idx, match.volume);
        if (match.ticked && device_checks.contains(match.dev_idx))
            device_checks[match.dev_idx]->setChecked(true);
    }
}

void MainWindow::_store_settings()
{
    if (!_settings_ready)
        return;
    const auto store = open_settings_store();
    if (!store)
        return;

    const QList<StoredSource> sources
        = merge_sources(_device_keys, selected_devices.keys(), device_volumes, _stored_sources);
    save_settings(*store, settings);
    save_sources(*store, sources);
    store->sync();
    // Nothing recorded is at stake, so no box; but say once why choices are not remembered.
    // Only an access error means the file was not written: a format error is about what was
    // read before, which this write has just replaced.
    static bool warned = false;
    if (store->status() == QSettings::AccessError && !warned) {
        warned = true;
        qWarning("settings could not be saved to %s", qUtf8Printable(store->fileName()));
    }
}

void MainWindow::_init_listening()
{
    _level_monitor = new LevelMonitor(this);
    connect(_level_monitor, &LevelMonitor::open_failed, this, &MainWindow::_on_listen_failed);
    _meter_timer = new QTimer(this);
    _meter_timer->setInterval(100);
    connect(_meter_timer, &QTimer::timeout, this, [this] {
        // While recording, the clock's tick reads the recording's meters.
        if (!is_recording)
            _update_meters();
    });
    _minimised_timer = new QTimer(this);
    _minimised_timer->setObjectName(QStringLiteral("listenMinimisedTimer"));
    _minimised_timer->setSingleShot(true);
    _minimised_timer->setInterval(LISTEN_MINIMISED_MS);
    connect(_minimised_timer, &QTimer::timeout, this, [this] {
        _listening_paused = true;
        _update_listening();
    });
}

CaptureTuning MainWindow::_capture_tuning() const
{
    CaptureTuning tuning;
    // The listening streams are asked to close before the worker starts. The worker opens the
    // devices at once (most can be opened by two streams), and waits for the listening streams
    // to close only to try again a device that did not open.
    tuning.release_devices = [release = _level_monitor->releaser()] { release(LISTEN_RELEASE_MS); };
    return tuning;
}

void MainWindow::_update_listening()
{
    // Listening goes on while a start is being checked, and ends when the recording opens the
    // devices. A stopped recording's worker may still be closing its streams; listening resumes
    // when its thread has finished.
    const bool idle = !(recorder_thread && (is_recording || recorder_thread->isRunning()))
        && !_listening_paused && !_listening_paused_for_listing;
    const QList<int> wanted = idle ? selected_devices.keys() : QList<int>();
    for (int idx : _level_monitor->listening()) {
        if (!wanted.contains(idx))
            _level_monitor->stop(idx);
    }
    for (int idx : wanted) {
        if (_level_monitor->is_listening(idx))
            continue;
        // Tried afresh: a source that failed before may open now.
        _listen_errors.remove(idx);
        if (LevelMeterWidget* meter = device_meters.value(idx))
            meter->reset();
        _level_monitor->listen(idx, device_volumes.value(idx, 100));
    }
    for (auto it = _listen_errors.begin(); it != _listen_errors.end();) {
        if (wanted.contains(it.key()))
            ++it;
        else
            it = _listen_errors.erase(it);
    }
    if (wanted.isEmpty())
        _meter_timer->stop();
    else if (!_meter_timer->isActive())
        _meter_timer->start();
    _show_source_rows();
}

void MainWindow::_on_listen_failed(int dev_idx, const QString& reason)
{
    if (!_level_monitor->is_listening(dev_idx))
        return;
    _listen_errors.insert(dev_idx, reason);
    _show_source_rows();
}

void MainWindow::_show_source_rows()
{
    for (auto it = device_meters.cbegin(); it != device_meters.cend(); ++it) {
        const int idx = it.key();
        LevelMeterWidget* meter = it.value();
        const bool recorded = _session->records(idx);
        QString error;
        bool show_meter = false;
        if (is_recording) {
            show_meter = recorded;
        } else if (_level_monitor->is_listening(idx)) {
            error = _listen_errors.value(idx);
            show_meter = error.isNull();
        }
        meter->setVisible(show_meter);

        QLabel* label = device_open_errors.value(idx);
        if (error.isNull() && label) {
            _dev_grid->removeWidget(label);
            delete label;
            device_open_errors.remove(idx);
        } else if (!error.isNull()) {
            if (!label) {
                // In the meter's cell, in its place.
                int row = 0;
                int col = 0;
                int row_span = 0;
                int col_span = 0;
                _dev_grid->getItemPosition(
                    _dev_grid->indexOf(meter), &row, &col, &row_span, &col_span);
                label = new QLabel(tr("⚠ 无法打开"), _dev_grid->parentWidget());
                label->setObjectName(QStringLiteral("openError"));
                label->setStyleSheet(QStringLiteral("color: #e53e3e; font-size: 11px;"));
                label->setProperty("dev_index", idx);
                device_open_errors.insert(idx, label);
                _dev_grid->addWidget(label, row, col);
                label->setVisible(true);
            }
            // The audio library's text, as it is.
            label->setToolTip(error.toHtmlEscaped());
        }
    }
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    _listen_while_in_sight(!isMinimized());
}

void MainWindow::_listen_while_in_sight(bool in_sight)
{
    if (!in_sight) {
        _minimised_timer->start();
        return;
    }
    _minimised_timer->stop();
    if (_listening_paused) {
        _listening_paused = false;
        _update_listening();
    }
}

void MainWindow::_show_meters()
{
    // Called when a recording starts or stops and when the panel is rebuilt: every meter starts
    // afresh.
    for (LevelMeterWidget* meter : qAsConst(device_meters))
        meter->reset();
    _show_source_rows();
}

void MainWindow::_update_meters()
{
    const double now = app_clock().wall_seconds();

    for (auto it = device_meters.cbegin(); it != device_meters.cend(); ++it) {
        LevelMeter* level = nullptr;
        if (is_recording)
            level = _session->level_meter(it.key());
        else if (_level_monitor->is_listening(it.key()))
            level = _level_monitor->level_meter(it.key());
        if (!level)
            continue;
        // A source the recording lost sends nothing more: its bar says so instead of holding
        // the last level it showed.
        if (is_recording && _session->is_lost(it.key())) {
            level->take();
            it.value()->show_gone();
            continue;
        }
        // Only a recording's clipping is reported; while listening the bar's red says enough.
        if (!it.value()->show_reading(level->take(), now) || !is_recording)
            continue;
        // Named in the status line until the next start, and after the save.
        _session->note_clipping(_device_keys.value(it.key()).name);
    }
}

QString MainWindow::_clip_warning() const { return _session->clip_warning(); }
