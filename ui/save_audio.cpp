#include "ui/main_window.h"

#include "core/app_constants.h"
#include "core/clock.h"
#include "core/output_formats.h"
#include "output/recording_writer.h"
#include "ui/capture_faults.h"
#include "ui/message_box.h"
#include "ui/save_queue.h"
#include "ui/save_status.h"
#include "ui/status_styles.h"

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
    _save_queue->enqueue(std::move(save));
}

void MainWindow::_init_save_queue()
{
    _save_queue = new SaveQueue(this);
    connect(_save_queue, &SaveQueue::started, this, &MainWindow::_on_save_started);
    connect(_save_queue, &SaveQueue::progress, this, &MainWindow::_show_save_progress);
    connect(_save_queue, &SaveQueue::finished, this, &MainWindow::_on_save_finished);
    connect(_save_queue, &SaveQueue::drained, this, [this] {
        if (_save_queue->close_after_save()) {
            _save_queue->set_close_after_save(false);
            close();
        }
    });
}

void MainWindow::_on_save_started()
{
    btn_record->setEnabled(false);
    btn_pause->setEnabled(false);
    btn_stop->setEnabled(false);
    _disable_settings(true);
}

void MainWindow::_show_save_progress()
{
    QString text = tr("正在保存... %1%").arg(_save_queue->permille() / 10);
    if (_save_queue->close_after_save())
        text += tr(" (保存完成后退出)");
    status_label->setText(text);
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
}

void MainWindow::_on_save_finished(const SaveOutcome& outcome, const QueuedSave& request)
{
    btn_record->setEnabled(true);
    _disable_settings(false);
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
        return;
    }
    // The status area keeps its height: lines beyond its room scroll, nothing below moves.
    status_label->setText(line.text + QLatin1Char('\n') + warnings.join(QLatin1Char('\n')));
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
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
        _show_outcome_status(saved_status_line(outcome), request.warnings);
        _show_open_folder(outcome.file_path);
        _explain_stop(outcome, request);
        return;
    case SaveOutcome::Kind::EncodeFailed:
        // The box explains; the status line says that a file was kept all the same.
        _report_save_failure(outcome.error);
        _show_outcome_status(saved_status_line(outcome), request.warnings);
        _show_open_folder(outcome.file_path);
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
        _save_queue->retry_in(folder, app_clock().local_now());
}

void MainWindow::_report_save_failure(const QString& reason)
{
    show_plain_box(this, QMessageBox::Critical, tr(SAVE_FAILED_TITLE), save_failure_text(reason));
    // The style stays as the caller left it.
    status_label->setText(tr(SAVE_FAILED_STATUS));
}
