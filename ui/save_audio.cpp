#include "ui/main_window.h"

#include "core/app_constants.h"
#include "core/clock.h"
#include "core/output_formats.h"
#include "output/recording_writer.h"
#include "ui/capture_faults.h"
#include "ui/message_box.h"
#include "ui/save_status.h"
#include "ui/status_styles.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <exception>
#include <new>

SpoolSaveRequest MainWindow::_save_request_from_controls() const
{
    SpoolSaveRequest request;
    const QString key = format_key_for_text(combo_format->currentText());
    request.format_key = key.isEmpty() ? QStringLiteral("mp3") : key;
    request.channels = combo_ch->currentIndex() == 0 ? 1 : 2;
    const int br_index = combo_br->currentIndex();
    request.bitrate_kbps = br_index >= 0 && br_index < BIT_RATES_MP3.size()
        ? BIT_RATES_MP3[br_index]
        : settings.bitrate;
    request.sample_rate = actual_sample_rate;
    request.save_folder = settings.save_path;
    request.local_time = app_clock().local_now();
    return request;
}

// Reads the parameter controls as they stand, lets the writer make the file and reports the
// outcome. Runs on the GUI thread and returns once the file is written or the failure shown;
// for a buffer already in memory, which is short by nature.
void MainWindow::_save_audio(PcmBuffer audio_data, std::optional<int> actual_sr)
{
    const SpoolSaveRequest controls = _save_request_from_controls();
    SaveRequest request;
    // Moved, not copied: the buffer may be long.
    request.pcm = std::move(audio_data);
    request.format_key = controls.format_key;
    request.channels = controls.channels;
    request.bitrate_kbps = controls.bitrate_kbps;
    request.sample_rate = actual_sr.value_or(0) != 0 ? *actual_sr : actual_sample_rate;
    request.save_folder = controls.save_folder;
    request.local_time = controls.local_time;

    _shown_request = SpoolSaveRequest();
    _show_save_outcome(save_recording(request));
}

void MainWindow::_start_save(SpoolSaveRequest request) { _run_save(std::move(request), {}); }

void MainWindow::_run_save(SpoolSaveRequest request, std::function<void(SpoolSaveRequest&)> prepare)
{
    if (_save_thread) {
        // One save at a time; the next (say, a second recovered recording) waits its turn.
        _queued_saves.push_back({ std::move(request), std::move(prepare) });
        return;
    }

    btn_record->setEnabled(false);
    btn_pause->setEnabled(false);
    btn_stop->setEnabled(false);
    _disable_settings(true);

    _save_permille = std::make_shared<std::atomic<int>>(0);
    auto permille = _save_permille;
    _save_thread = QThread::create(
        [this, request = std::move(request), prepare = std::move(prepare), permille]() mutable {
            SaveOutcome outcome;
            try {
                if (prepare)
                    prepare(request);
                outcome = save_spooled_recording(request, [permille](double fraction) {
                    permille->store(static_cast<int>(fraction * 1000.0));
                });
            } catch (...) {
                // Nothing may escape into the event loop; the spool files are still in place.
                outcome = SaveOutcome();
                outcome.kind = SaveOutcome::Kind::Failed;
                outcome.spool_kept = true;
                try {
                    std::rethrow_exception(std::current_exception());
                } catch (const std::bad_alloc&) {
                    outcome.error = QStringLiteral("内存不足；录音临时文件已保留");
                } catch (...) {
                    outcome.error = QStringLiteral("未知错误；录音临时文件已保留");
                }
            }
            QMetaObject::invokeMethod(
                this, [this, outcome, request] { _on_save_finished(outcome, request); },
                Qt::QueuedConnection);
        });

    if (!_save_progress_timer) {
        _save_progress_timer = new QTimer(this);
        _save_progress_timer->setInterval(100);
        connect(_save_progress_timer, &QTimer::timeout, this, &MainWindow::_show_save_progress);
    }
    _show_save_progress();
    _save_progress_timer->start();
    _save_thread->start();
}

void MainWindow::_show_save_progress()
{
    const int percent = _save_permille ? _save_permille->load() / 10 : 0;
    QString text = QStringLiteral("正在保存... %1%").arg(percent);
    if (_close_after_save)
        text += QStringLiteral(" (保存完成后退出)");
    status_label->setText(text);
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
}

void MainWindow::_on_save_finished(const SaveOutcome& outcome, const SpoolSaveRequest& request)
{
    _save_progress_timer->stop();
    if (_save_thread) {
        _save_thread->wait(); // its last act was to send this result
        delete _save_thread;
        _save_thread = nullptr;
    }
    _save_permille.reset();

    btn_record->setEnabled(true);
    _disable_settings(false);
    status_label->setText(QStringLiteral("就绪"));
    status_label->setStyleSheet(IDLE_STATUS_STYLE);

    _shown_request = request;
    _show_save_outcome(outcome);

    if (!_save_thread && !_queued_saves.empty()) {
        auto next = std::move(_queued_saves.front());
        _queued_saves.pop_front();
        _run_save(std::move(next.first), std::move(next.second));
        return;
    }
    if (_close_after_save && !_save_thread) {
        _close_after_save = false;
        close();
    }
}

void MainWindow::_show_save_outcome(const SaveOutcome& outcome)
{
    // What went wrong while recording is said after the outcome itself, in the orange of a
    // warning, whatever the save's own colour was.
    const QString warnings = _shown_request.warnings.join(QLatin1Char('\n'));
    const auto show_status = [this, &warnings](const StatusLine& line) {
        if (warnings.isEmpty()) {
            status_label->setText(line.text);
            status_label->setStyleSheet(line.style);
        } else {
            status_label->setText(line.text + QLatin1Char('\n') + warnings);
            status_label->setStyleSheet(WARNING_STATUS_STYLE);
            // The extra lines must not squeeze the panels below: the window grows by what the
            // line needs beyond the room it has.
            const int extra = status_label->sizeHint().height() - status_label->height();
            if (extra > 0)
                resize(width(), height() + extra);
        }
    };
    // Why the recording stopped by itself, and where its audio is now.
    const auto explain_stop = [this, &outcome] {
        if (_shown_request.stop_notice.isEmpty())
            return;
        QString where;
        if (!outcome.file_path.isEmpty())
            where = QStringLiteral("录音已保存到: %1")
                        .arg(QDir::toNativeSeparators(outcome.file_path));
        else if (outcome.kind == SaveOutcome::Kind::NothingRecorded)
            where = QStringLiteral("没有录到任何音频");
        else
            where = outcome.error;
        show_plain_box(this, QMessageBox::Warning, QStringLiteral("录音已自动停止"),
            _shown_request.stop_notice + QLatin1Char('\n') + where);
    };

    switch (outcome.kind) {
    case SaveOutcome::Kind::NothingRecorded:
        explain_stop();
        return;
    case SaveOutcome::Kind::Saved:
    case SaveOutcome::Kind::WavFallback:
        show_status(saved_status_line(outcome));
        _show_open_folder(outcome.file_path);
        explain_stop();
        return;
    case SaveOutcome::Kind::EncodeFailed:
        // The box explains; the status line says that a file was kept all the same.
        _report_save_failure(outcome.error);
        show_status(saved_status_line(outcome));
        _show_open_folder(outcome.file_path);
        explain_stop();
        return;
    case SaveOutcome::Kind::Failed:
        break;
    }
    explain_stop();

    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("保存失败"));
    // Paths and system texts are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("保存音频文件失败:\n%1").arg(outcome.error));
    box.setIcon(QMessageBox::Critical);
    QPushButton* other = nullptr;
    const bool can_retry = outcome.spool_kept && !_shown_request.tracks.empty();
    if (can_retry) {
        other = add_box_button(box, QStringLiteral("选择其他文件夹"), QMessageBox::ActionRole);
    }
    QPushButton* ok = add_box_button(box, QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.exec();
    // The style stays as the caller left it.
    status_label->setText(QStringLiteral("✗ 保存失败"));
    if (!warnings.isEmpty())
        status_label->setText(status_label->text() + QLatin1Char('\n') + warnings);

    if (!other || box.clickedButton() != other)
        return; // the spool files stay for a later recovery
    // The picker opens at the nearest folder that still exists; the failed one may be gone.
    QString start = QDir::cleanPath(QDir(_shown_request.save_folder).absolutePath());
    while (!QFileInfo(start).isDir() && QFileInfo(start).absolutePath() != start)
        start = QFileInfo(start).absolutePath();
    const QString folder
        = QFileDialog::getExistingDirectory(this, QStringLiteral("选择保存目录"), start);
    if (folder.isEmpty())
        return;
    SpoolSaveRequest retry = _shown_request;
    retry.save_folder = folder;
    retry.local_time = app_clock().local_now();
    _start_save(std::move(retry));
}

void MainWindow::_report_save_failure(const QString& reason)
{
    show_plain_box(this, QMessageBox::Critical, QStringLiteral("保存失败"),
        QStringLiteral("保存音频文件失败:\n%1").arg(reason));
    // The style stays as the caller left it.
    status_label->setText(QStringLiteral("✗ 保存失败"));
}
