// Crash recovery, on the GUI thread: the scan of the temporary folder and every deletion run in
// RecoveryJobs' thread; this file only asks, shows what comes back and queues the saves.
#include "core/clock.h"
#include "core/program_locations.h"
#include "engine/recovery_manifest.h"
#include "output/recording_writer.h"
#include "session/recovery_jobs.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/recovery_dialog.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace {

// Translated where it is shown: a constant is made before any translator is installed.
const char* const TITLE = QT_TRANSLATE_NOOP("Recovery", "恢复录音");

QString title() { return QCoreApplication::translate("Recovery", TITLE); }

void plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    show_plain_box(parent, icon, title(), text);
}

// A box names a few items one line each and counts the rest, so that it fits on any screen
// however many there are.
QString bounded_lines(const QStringList& first, int total)
{
    QStringList lines;
    for (const QString& item : first)
        lines.append(item.section(QLatin1Char('\n'), 0, 0));
    if (total > lines.size())
        lines.append(QCoreApplication::translate("Recovery", "等 %1 个").arg(total));
    return lines.join(QLatin1Char('\n'));
}

// The question asked since the first version when one recording is found.
RecoveryAnswer ask_about_one(QWidget* parent, const RecoverableRecording& recording)
{
    QMessageBox box(parent);
    box.setWindowTitle(title());
    box.setTextFormat(Qt::PlainText);
    box.setText(
        QCoreApplication::translate("Recovery", "发现上次未保存的录音 (%1, %2)，是否恢复？")
            .arg(recording.manifest.start_time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                clock_text(recording.seconds)));
    box.setIcon(QMessageBox::Question);
    QPushButton* recover = add_box_button(
        box, QCoreApplication::translate("Recovery", "恢复"), QMessageBox::AcceptRole);
    QPushButton* discard = add_box_button(
        box, QCoreApplication::translate("Recovery", "丢弃"), QMessageBox::DestructiveRole);
    // A message box without a rejecting button cannot be closed at all; this one is never
    // shown and only receives the close.
    QPushButton* later = box.addButton(QMessageBox::Cancel);
    later->hide();
    box.setEscapeButton(later);
    box.setDefaultButton(recover);
    box.exec();
    if (box.clickedButton() == recover)
        return RecoveryAnswer::recover;
    if (box.clickedButton() != discard)
        return RecoveryAnswer::later;
    // Deleting cannot be undone: asked once more, "否" the default. A "否" decides nothing, and
    // the recording is offered again at the next start.
    QMessageBox sure(parent);
    sure.setWindowTitle(title());
    sure.setText(QCoreApplication::translate("Recovery", "确定要永久删除这段录音吗？"));
    sure.setIcon(QMessageBox::Warning);
    QPushButton* yes
        = add_box_button(sure, QCoreApplication::translate("Recovery", "是"), QMessageBox::YesRole);
    QPushButton* no
        = add_box_button(sure, QCoreApplication::translate("Recovery", "否"), QMessageBox::NoRole);
    sure.setDefaultButton(no);
    sure.setEscapeButton(no);
    sure.exec();
    return sure.clickedButton() == yes ? RecoveryAnswer::discard : RecoveryAnswer::later;
}

} // namespace

// For start-up only: a manifest carrying this process's id is then an earlier process's.
void MainWindow::_offer_recovery()
{
    RecoveryJobs* const jobs = _session->recovery_jobs();
    // Connected once, however often the offer is made.
    connect(
        jobs, &RecoveryJobs::scanned, this, &MainWindow::_show_recoveries, Qt::UniqueConnection);
    connect(
        jobs, &RecoveryJobs::discarded, this, &MainWindow::_show_discarded, Qt::UniqueConnection);
    // The folder is read here: the seam belongs to the GUI thread.
    jobs->scan(temp_dir(), QCoreApplication::applicationPid());
}

void MainWindow::_show_recoveries(const RecoveryScanResult& found)
{
    if (found.problem_count > 0) {
        plain_box(this, QMessageBox::Warning,
            tr("以下未保存的录音无法恢复，相关文件已保留：\n%1")
                .arg(bounded_lines(found.problems, found.problem_count)));
    }
    if (found.recoverable.empty())
        return;

    RecoveryAnswer answer = RecoveryAnswer::later;
    std::vector<bool> chosen(found.recoverable.size(), true);
    if (found.recoverable.size() == 1) {
        answer = ask_about_one(this, found.recoverable.front());
    } else {
        RecoveryDialog dialog(found.recoverable, this);
        answer = dialog.ask();
        chosen = dialog.chosen();
    }
    // Closing the question decides nothing: the recordings wait for the next start, as do those
    // left unticked.
    if (answer == RecoveryAnswer::recover) {
        for (std::size_t i = 0; i < found.recoverable.size(); ++i) {
            if (i < chosen.size() && chosen[i])
                _recover_recording(found.recoverable[i].manifest);
        }
    } else if (answer == RecoveryAnswer::discard) {
        std::vector<RecoveryManifest> manifests;
        manifests.reserve(found.recoverable.size());
        for (const RecoverableRecording& r : found.recoverable)
            manifests.push_back(r.manifest);
        _session->recovery_jobs()->discard(std::move(manifests));
    }
}

void MainWindow::_show_discarded(const DiscardResult& result)
{
    if (result.failed > 0)
        plain_box(this, QMessageBox::Warning, bounded_lines(result.errors, result.failed));
}

// Mixed and saved exactly as a normal stop would, with the format the recording was made for,
// into the folder the window saves to now; the spool files and the manifest go only once the
// saved file is proven. A recording that runs meanwhile is saved first.
void MainWindow::_recover_recording(const RecoveryManifest& manifest)
{
    _session->recover({ manifest }, settings.save_path, settings.bitrate);
}
