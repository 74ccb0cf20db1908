#include "ui/capture_faults.h"

#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/capture_checks.h"
#include "ui/main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QStringList>

namespace {

// A save folder is made when the first file is saved; until then its nearest existing parent
// decides where the file will land.
QString existing_ancestor(const QString& folder)
{
    QFileInfo info(folder);
    QDir dir(info.absoluteFilePath());
    while (!dir.exists() && !dir.isRoot()) {
        if (!dir.cdUp())
            break;
    }
    return dir.absolutePath();
}

} // namespace

QString unopened_device_warning(const QString& name)
{
    return QCoreApplication::translate("CaptureFaults", "⚠ 设备 %1 无法打开，未录制此设备")
        .arg(name);
}

QString dropped_blocks_notice(const CaptureReport& report)
{
    QStringList lines;
    for (const DroppedAudio& d : report.dropped) {
        // In seconds, which a user can weigh; a block count means nothing to anyone.
        if (d.blocks > 0)
            lines.append(QCoreApplication::translate(
                "CaptureFaults", "⚠ 部分音频丢失: 设备 %1 丢失约 %2 秒音频")
                             .arg(d.device, QString::number(d.seconds, 'f', 2)));
    }
    return lines.join(QLatin1Char('\n'));
}

QString capture_report_notice(const CaptureReport& report)
{
    QStringList lines;
    if (report.cut_short)
        lines.append(QCoreApplication::translate("CaptureFaults", "⚠ 录音被截断: %1")
                         .arg(report.cut_short_reason));
    for (const QString& name : report.unopened_devices)
        lines.append(unopened_device_warning(name));
    for (const QString& name : report.lost_devices)
        lines.append(QCoreApplication::translate(
            "CaptureFaults", "⚠ 设备 %1 在录音中断开，只保存了断开前的音频")
                         .arg(name));
    for (const QString& name : report.unresponsive_devices)
        lines.append(QCoreApplication::translate(
            "CaptureFaults", "⚠ 设备 %1 未响应停止请求，已保存此前录到的音频")
                         .arg(name));
    const QString drops = dropped_blocks_notice(report);
    if (!drops.isEmpty())
        lines.append(drops);
    return lines.join(QLatin1Char('\n'));
}

QString capture_start_refusal(const QString& temp_folder, const QString& save_folder)
{
    QString problem = spool_folder_problem(temp_folder);
    if (problem.isEmpty())
        problem = free_space_problem(
            temp_folder, QCoreApplication::translate("CaptureFaults", "临时文件夹"));
    if (problem.isEmpty() && !save_folder.trimmed().isEmpty())
        problem = free_space_problem(existing_ancestor(save_folder),
            QCoreApplication::translate("CaptureFaults", "保存文件夹"));
    return problem.isEmpty() ? QString() : recording_error_text(problem);
}

QString MainWindow::_capture_start_refusal()
{
    return capture_start_refusal(temp_dir(), settings.save_path);
}

void MainWindow::_watch_capture(AudioRecorderThread* worker)
{
    _capture_notice.clear();
    _lost_names.clear();
    _unopened_names.clear();
    _audio_dropped = false;
    _spool_files_removed = false;
    _manifest_failed = false;
    // The manifest records what the saver would use, so a crash loses none of the choices.
    const SaveChoices choices = _save_choices_from_controls();
    worker->set_output_format(choices.format_key, choices.bitrate_kbps);
    // Queued: the worker emits from its own thread.
    connect(worker, &AudioRecorderThread::device_lost, this, &MainWindow::_on_device_lost,
        Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::all_devices_lost, this, &MainWindow::_on_all_devices_lost,
        Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::capture_failed, this, &MainWindow::_on_capture_failed,
        Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::device_open_failed, this,
        &MainWindow::_on_device_open_failed, Qt::QueuedConnection);
    // Warnings that stay in the status line until the stop.
    connect(
        worker, &AudioRecorderThread::audio_dropped, this,
        [this, worker] { _raise_recording_warning(worker, &_audio_dropped); },
        Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::spool_files_removed, this,
        [this, worker] { _raise_recording_warning(worker, &_spool_files_removed); },
        Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::manifest_failed, this,
        [this, worker] { _raise_recording_warning(worker, &_manifest_failed); },
        Qt::QueuedConnection);
}

void MainWindow::_on_device_lost(const QString& name)
{
    // A signal still queued from a finished recording says nothing about the current one.
    if (!is_recording || sender() != recorder_thread)
        return;
    if (!_lost_names.contains(name))
        _lost_names << name;
    // While paused the line says so; the warning comes back with the resume.
    if (!is_paused)
        _show_recording_status();
}

void MainWindow::_on_device_open_failed(const QString& name, const QString&)
{
    if (!is_recording || sender() != recorder_thread)
        return;
    if (!_unopened_names.contains(name))
        _unopened_names << name;
    if (!is_paused)
        _show_recording_status();
}

void MainWindow::_raise_recording_warning(const QObject* from, bool* flag)
{
    // A signal still queued from a finished recording says nothing about the current one.
    if (!is_recording || from != recorder_thread)
        return;
    *flag = true;
    // While paused the line says so; the warning comes back with the resume.
    if (!is_paused)
        _show_recording_status();
}

void MainWindow::_on_all_devices_lost()
{
    if (!is_recording || sender() != recorder_thread)
        return;
    _capture_notice = tr("⚠ 所有录音设备均已断开，录音已自动停止，已保存断开前的音频");
    _stop_record();
}

void MainWindow::_on_capture_failed(const QString& message)
{
    if (!is_recording || sender() != recorder_thread)
        return;
    _capture_notice = message;
    _stop_record();
}
