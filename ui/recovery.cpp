#include "core/clock.h"
#include "core/program_locations.h"
#include "engine/recovery_manifest.h"
#include "output/recording_writer.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <cmath>

namespace {

const QString TITLE = QStringLiteral("恢复录音");

void plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    show_plain_box(parent, icon, TITLE, text);
}

} // namespace

// For start-up only: a manifest carrying this process's id is then an earlier process's.
void MainWindow::_offer_recovery()
{
    const std::vector<FoundRecording> found
        = find_abandoned_recordings(temp_dir(), QCoreApplication::applicationPid());

    QStringList problems;
    for (const FoundRecording& rec : found) {
        if (rec.problem.isEmpty())
            continue;
        const QString marker = rec.path + REPORTED_SUFFIX;
        if (QFileInfo::exists(marker))
            continue;
        problems.append(rec.problem);
        // Created exclusively: in the shared folder a link at this name must not be followed.
        QFile mark(marker);
        if (mark.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            mark.close();
    }
    if (!problems.isEmpty()) {
        plain_box(this, QMessageBox::Warning,
            QStringLiteral("以下未保存的录音无法恢复，相关文件已保留：\n%1")
                .arg(problems.join(QLatin1Char('\n'))));
    }

    for (const FoundRecording& rec : found) {
        if (!rec.problem.isEmpty() || !rec.manifest)
            continue;
        const RecoveryManifest& m = *rec.manifest;
        QMessageBox box(this);
        box.setWindowTitle(TITLE);
        box.setTextFormat(Qt::PlainText);
        box.setText(QStringLiteral("发现上次未保存的录音 (%1, %2)，是否恢复？")
                        .arg(m.start_time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                            clock_text(m.duration_seconds())));
        box.setIcon(QMessageBox::Question);
        QPushButton* recover = add_box_button(box, QStringLiteral("恢复"), QMessageBox::AcceptRole);
        QPushButton* discard
            = add_box_button(box, QStringLiteral("丢弃"), QMessageBox::DestructiveRole);
        // A message box without a rejecting button cannot be closed at all; this one is never
        // shown and only receives the close.
        QPushButton* later = box.addButton(QMessageBox::Cancel);
        later->hide();
        box.setEscapeButton(later);
        box.setDefaultButton(recover);
        box.exec();

        // Closing the box decides nothing: the recording waits for the next start.
        if (box.clickedButton() == recover) {
            _recover_recording(m);
        } else if (box.clickedButton() == discard) {
            QString error;
            if (!delete_recording(m, &error))
                plain_box(this, QMessageBox::Warning, error);
        }
    }
}

// Mixed and saved exactly as a normal stop would, with the format the recording was made for,
// into the folder the window saves to now; the spool files and the manifest go only once the
// saved file is proven.
void MainWindow::_recover_recording(const RecoveryManifest& manifest)
{
    _start_save(spool_save_request(
        manifest, settings.save_path, app_clock().local_now(), settings.bitrate));
}
