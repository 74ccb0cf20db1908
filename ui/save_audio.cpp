#include "ui/main_window.h"

#include "core/app_constants.h"
#include "core/clock.h"
#include "core/output_formats.h"
#include "output/recording_writer.h"
#include "session/capture_faults.h"
#include "session/save_queue.h"
#include "ui/message_box.h"
#include "ui/save_status.h"
#include "ui/status_styles.h"
#include "ui/tray_control.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace {

// The "保存失败" box's title, text and the status line after it, for every failed save.
// Translated where they are shown: a constant is made before any translator is installed.
const char* const SAVE_FAILED_TITLE = QT_TRANSLATE_NOOP("MainWindow", "保存失败");
const char* const SAVE_FAILED_STATUS = QT_TRANSLATE_NOOP("MainWindow", "✗ 保存失败");

QString save_failure_text(const QString& reason)
{
    return QCoreApplication::translate("SaveAudio", "保存音频文件失败:\n%1").arg(reason);
}

} // namespace

SaveChoices MainWindow::_save_choices_from_controls() const
{
    SaveChoices choices;
    const QString key = format_key_for_text(combo_format->currentText());
    choices.format_key = key.isEmpty() ? QStringLiteral("mp3") : key;
    choices.channels = combo_ch->currentIndex() == 0 ? 1 : 2;
    const int br_index = combo_br->currentIndex();
    choices.bitrate_kbps = br_index >= 0 && br_index < BIT_RATES_MP3.size()
        ? BIT_RATES_MP3[br_index]
        : settings.bitrate;
    choices.sample_rate = actual_sample_rate;
    choices.save_folder = settings.save_path;
    choices.separate_tracks = settings.separate_tracks;
    choices.echo_cancel = settings.echo_cancel;
    choices.noise_suppress = settings.noise_suppress;
    choices.local_time = app_clock().local_now();
    return choices;
}

// Reads the parameter controls as they stand, lets the writer make the file and reports the
// outcome. Runs on the GUI thread and returns once the file is written or the failure shown;
// for a buffer already in memory, which is short by nature.
void MainWindow::_save_audio(PcmBuffer audio_data, std::optional<int> actual_sr)
{
    SaveRequest request;
    static_cast<SaveChoices&>(request) = _save_choices_from_controls();
    // Moved, not copied: the buffer may be long.
    request.pcm = std::move(audio_data);
    if (actual_sr.value_or(0) != 0)
        request.sample_rate = *actual_sr;
    _show_save_outcome(save_recording(request));
}

void MainWindow::_start_save(SpoolSaveRequest request)
{
    QueuedSave save;
    save.request = std::move(request);
    _session->save(std::move(save));
}

void MainWindow::_init_session()
{
    _session = new RecordingSession(this);
    connect(_session, &RecordingSession::changed, this, &MainWindow::_show_session);
    connect(_session, &RecordingSession::error, this, &MainWindow::_on_error);
    connect(_session, &RecordingSession::saved, this, &MainWindow::_on_save_finished);
    // Once the recording's streams are closed, the ticked sources are listened to again.
    connect(_session, &RecordingSession::capture_closed, this, &MainWindow::_update_listening);
    connect(_session, &RecordingSession::drained, this, [this] {
        SaveQueue* const saves = _session->saves();
        if (saves->close_after_save()) {
            saves->set_close_after_save(false);
            // Asked for as a quit: the window closes, hidden in the tray or not.
            _quitting = true;
            close();
            _quitting = false;
        }
    });
}

void MainWindow::_show_save_progress()
{
    SaveQueue* const saves = _session->saves();
    QString text = tr("正在保存... %1%").arg(saves->permille() / 10);
    if (saves->close_after_save())
        text += tr(" (保存完成后退出)");
    status_label->setText(text);
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
}

void MainWindow::_on_save_finished(const SaveOutcome& outcome, const QueuedSave& request)
{
    // The controls come back with the session's state once every save has ended.
    status_label->setText(tr("就绪"));
    status_label->setStyleSheet(IDLE_STATUS_STYLE);
    _show_save_outcome(outcome, request);
}

void MainWindow::_show_outcome_status(const StatusLine& line, const QStringList& warnings)
{
    // What went wrong while recording is said after the outcome itself, in the orange of a
    // warning, whatever the save's own colour was.
    if (warnings.isEmpty()) {
        status_label->setText(line.text);
        status_label->setStyleSheet(line.style);
        _outcome_text = line.text;
        return;
    }
    // The status area keeps its height: lines beyond its room scroll, nothing below moves.
    status_label->setText(line.text + QLatin1Char('\n') + warnings.join(QLatin1Char('\n')));
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
    _outcome_text = status_label->text();
}

void MainWindow::_show_saved_in_tray(const SaveOutcome& outcome)
{
    // Hidden in the tray, the window's status line is out of sight.
    if (!isVisible() && _tray && _tray->is_in_tray())
        _tray->show_message(saved_status_line(outcome).text);
}

void MainWindow::_explain_stop(const SaveOutcome& outcome, const QueuedSave& request)
{
    // Why the recording stopped by itself, and where its audio is now.
    if (request.stop_notice.isEmpty())
        return;
    QString where;
    if (!outcome.file_path.isEmpty())
        where = tr("录音已保存到: %1").arg(QDir::toNativeSeparators(outcome.file_path));
    else if (outcome.kind == SaveOutcome::Kind::NothingRecorded)
        where = tr("没有录到任何音频");
    else
        where = outcome.error;
    show_plain_box(this, QMessageBox::Warning, tr("录音已自动停止"),
        request.stop_notice + QLatin1Char('\n') + where);
}

void MainWindow::_show_save_outcome(const SaveOutcome& outcome, const QueuedSave& request)
{
    switch (outcome.kind) {
    case SaveOutcome::Kind::NothingRecorded:
        _explain_stop(outcome, request);
        return;
    case SaveOutcome::Kind::Saved:
    case SaveOutcome::Kind::WavFallback:
    case SaveOutcome::Kind::WavNoAnswer:
        _show_outcome_status(
            saved_status_line(outcome), save_warning_lines(outcome) + request.warnings);
        _show_open_folder(outcome.file_path);
        _show_saved_in_tray(outcome);
        _explain_stop(outcome, request);
        return;
    case SaveOutcome::Kind::EncodeFailed:
        // The box explains; the status line says that a file was kept all the same.
        _report_save_failure(outcome.error);
        _show_outcome_status(
            saved_status_line(outcome), save_warning_lines(outcome) + request.warnings);
        _show_open_folder(outcome.file_path);
        _show_saved_in_tray(outcome);
        _explain_stop(outcome, request);
        return;
    case SaveOutcome::Kind::Failed:
        break;
    }
    _explain_stop(outcome, request);
    _offer_save_elsewhere(outcome, request);
}

// Nothing could be kept in the save folder: the box says why, and where the spool files still
// are the recording can be saved into another folder at once.
void MainWindow::_offer_save_elsewhere(const SaveOutcome& outcome, const QueuedSave& request)
{
    QMessageBox box(this);
    box.setWindowTitle(tr(SAVE_FAILED_TITLE));
    // Paths and system texts are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(save_failure_text(outcome.error));
    box.setIcon(QMessageBox::Critical);
    QPushButton* other = nullptr;
    if (outcome.spool_kept && !request.request.recording.tracks.empty())
        other = add_box_button(box, tr("选择其他文件夹"), QMessageBox::ActionRole);
    QPushButton* ok = add_box_button(box, tr("确定"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.exec();
    // The style stays as the caller left it.
    status_label->setText(tr(SAVE_FAILED_STATUS));
    if (!request.warnings.isEmpty())
        status_label->setText(
            status_label->text() + QLatin1Char('\n') + request.warnings.join(QLatin1Char('\n')));

    if (!other || box.clickedButton() != other)
        return; // the spool files stay for a later recovery
    // The picker opens at the nearest folder that still exists; the failed one may be gone.
    QString start = QDir::cleanPath(QDir(request.request.save_folder).absolutePath());
    while (!QFileInfo(start).isDir() && QFileInfo(start).absolutePath() != start)
        start = QFileInfo(start).absolutePath();
    const QString folder = QFileDialog::getExistingDirectory(this, tr("选择保存目录"), start);
    if (!folder.isEmpty())
        _session->retry_in(folder);
}

void MainWindow::_report_save_failure(const QString& reason)
{
    show_plain_box(this, QMessageBox::Critical, tr(SAVE_FAILED_TITLE), save_failure_text(reason));
    // The style stays as the caller left it.
    status_label->setText(tr(SAVE_FAILED_STATUS));
}
