#include "app/main_window.h"

#include "app/app_constants.h"
#include "app/clock.h"
#include "output/recording_writer.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

// Reads the parameter controls as they stand, lets the writer make the file and reports the
// outcome. Runs on the GUI thread and returns once the file is written or the failure shown.
void MainWindow::_save_audio(PcmBuffer audio_data, std::optional<int> actual_sr)
{
    SaveRequest request;
    // Moved, not copied: the buffer may be gigabytes long.
    request.pcm = std::move(audio_data);
    const QString key = format_key_for_text(combo_format->currentText());
    request.format_key = key.isEmpty() ? QStringLiteral("mp3") : key;
    request.channels = combo_ch->currentIndex() == 0 ? 1 : 2;
    const int br_index = combo_br->currentIndex();
    request.bitrate_kbps = br_index >= 0 && br_index < BIT_RATES_MP3.size()
        ? BIT_RATES_MP3[br_index]
        : settings.bitrate;
    request.sample_rate = actual_sr.value_or(0) != 0 ? *actual_sr : actual_sample_rate;
    request.save_folder = settings.save_path;
    request.local_time = app_clock().local_now();

    const SaveOutcome outcome = save_recording(request);
    if (outcome.kind != SaveOutcome::Kind::Failed) {
        status_label->setText(outcome.status_text);
        status_label->setStyleSheet(outcome.status_style);
        _show_open_folder(outcome.file_path);
        return;
    }

    _report_save_failure(outcome.error);
}

void MainWindow::_report_save_failure(const QString& reason)
{
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("保存失败"));
    // Paths and system texts are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("保存音频文件失败:\n%1").arg(reason));
    box.setIcon(QMessageBox::Critical);
    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    ok->setStyleSheet(QStringLiteral("color: black;"));
    box.exec();
    // The style stays as the caller left it.
    status_label->setText(QStringLiteral("✗ 保存失败"));
}
