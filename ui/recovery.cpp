#include "app/main_window.h"
#include "app/program_locations.h"
#include "engine/recovery_manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <cmath>

namespace {

const QString TITLE = QStringLiteral("恢复录音");
const QString BOX_BUTTON_STYLE = QStringLiteral("color: black;");
// Beside a manifest that could not be used, so that it is reported at one start only and the
// files themselves stay exactly as they were found.
const QString REPORTED_SUFFIX = QStringLiteral(".reported");

QString duration_text(double seconds)
{
    const auto t = static_cast<qint64>(std::floor(std::max(0.0, seconds)));
    const QChar zero(QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(t / 3600, 2, 10, zero)
        .arg((t % 3600) / 60, 2, 10, zero)
        .arg(t % 60, 2, 10, zero);
}

void plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    QMessageBox box(parent);
    box.setWindowTitle(TITLE);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(icon);
    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    ok->setStyleSheet(BOX_BUTTON_STYLE);
    box.exec();
}

} // namespace

void MainWindow::_offer_recovery()
{
    const std::vector<FoundRecording> found = find_abandoned_recordings(temp_dir());

    QStringList problems;
    for (const FoundRecording& rec : found) {
        if (rec.problem.isEmpty())
            continue;
        const QString marker = rec.path + REPORTED_SUFFIX;
        if (QFileInfo::exists(marker))
            continue;
        problems.append(rec.problem);
        QFile mark(marker);
        if (mark.open(QIODevice::WriteOnly))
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
                            duration_text(m.duration_seconds())));
        box.setIcon(QMessageBox::Question);
        QPushButton* recover = box.addButton(QStringLiteral("恢复"), QMessageBox::AcceptRole);
        QPushButton* discard = box.addButton(QStringLiteral("丢弃"), QMessageBox::DestructiveRole);
        recover->setStyleSheet(BOX_BUTTON_STYLE);
        discard->setStyleSheet(BOX_BUTTON_STYLE);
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

// INTEGRATION POINT: mix the manifest's spool files with the normal mixdown and save them with
// the manifest's format into the current save folder, then delete the spool files and the
// manifest after the save proved good. Until then nothing is touched, so nothing is lost.
void MainWindow::_recover_recording(const RecoveryManifest& manifest)
{
    plain_box(this, QMessageBox::Information,
        QStringLiteral("暂时无法恢复录音；录音临时文件已保留在 %1")
            .arg(QDir::toNativeSeparators(QFileInfo(manifest.path).absolutePath())));
}
