#include "core/app_constants.h"
#include "core/output_formats.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

Q_DECLARE_METATYPE(RecordingSettings)

namespace {

RecordingSettings record(const QString& mode, int duration, const QString& time)
{
    RecordingSettings s;
    s.stop_mode = mode;
    s.stop_duration = duration;
    s.stop_time = time;
    s.save_path = QStringLiteral("/rec/folder");
    return s;
}

// Answers a folder picker with `folder`; false for any other modal.
bool choose_folder(QWidget* modal, const QString& folder)
{
    auto* fd = qobject_cast<QFileDialog*>(modal);
    if (!fd)
        return false;
    fd->setDirectory(folder);
    static_cast<QDialog*>(fd)->accept(); // QFileDialog::accept, as its Choose button does
    return true;
}

} // namespace

class TestSettingsDialog : public WindowTestCase {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void builds_groups_and_buttons();
    void prefills_stop_mode_data();
    void prefills_stop_mode();
    void prefills_output_and_path_data();
    void prefills_output_and_path();
    void saves_checked_mode_only_data();
    void saves_checked_mode_only();
    void browse_starts_at_path_and_keeps_it_when_cancelled();

    void accepted_dialog_updates_record_combos_and_lines_data();
    void accepted_dialog_updates_record_combos_and_lines();
    void old_duration_is_kept_but_not_shown_after_manual();
    void refused_dialog_changes_nothing_data();
    void refused_dialog_changes_nothing();
    void accepted_wav_disables_bitrate_combo_with_dialog_bitrate();
    void dialog_shows_direct_combo_changes_and_keeps_them_data();
    void dialog_shows_direct_combo_changes_and_keeps_them();
    void accepted_dialog_changes_all_four_combos();
    void wav_rule_data();
    void wav_rule();

private:
    // Opens the window's settings dialog, lets `edit` change it, then clicks `button`.
    void run_settings(const std::function<void(SettingsDialog*)>& edit, const QString& button);
};

void TestSettingsDialog::initTestCase() { QVERIFY(take_seams()); }

void TestSettingsDialog::init()
{
    new_backend();
    m_window = std::make_unique<MainWindow>();
}

void TestSettingsDialog::cleanup() { drop_window(); }

void TestSettingsDialog::cleanupTestCase() { give_back_seams(); }

void TestSettingsDialog::run_settings(
    const std::function<void(SettingsDialog*)>& edit, const QString& button)
{
    ModalHelper modal;
    bool found_dialog = false;
    modal.handle_next([&](QWidget* w) {
        auto* dialog = qobject_cast<SettingsDialog*>(w);
        if (!dialog)
            return false;
        found_dialog = true;
        edit(dialog);
        return ModalHelper::click_button(dialog, button);
    });
    m_window->btn_settings->click();
    QVERIFY(found_dialog);
    QCOMPARE(modal.seen().size(), 1);
    QVERIFY2(modal.seen().first().answered, qPrintable(button));
}

void TestSettingsDialog::builds_groups_and_buttons()
{
    SettingsDialog dialog(RecordingSettings {});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("录音设置"));
    QCOMPARE(dialog.minimumWidth(), 400);

    struct Spin {
        QSpinBox* spin;
        int max;
        const char* suffix;
    };
    const Spin spins[] = {
        { dialog.spin_hours, 99, " 小时" },
        { dialog.spin_minutes, 59, " 分钟" },
        { dialog.spin_seconds, 59, " 秒" },
        { dialog.spin_stop_hour, 23, " 时" },
        { dialog.spin_stop_minute, 59, " 分" },
    };
    for (const Spin& s : spins) {
        QCOMPARE(s.spin->minimum(), 0);
        QCOMPARE(s.spin->maximum(), s.max);
        QCOMPARE(s.spin->suffix(), QString::fromUtf8(s.suffix));
    }

    QCOMPARE(dialog.combo_format->count(), output_formats().size());
    QCOMPARE(dialog.combo_format->itemText(1), QStringLiteral("WAV (.wav)"));
    QCOMPARE(dialog.combo_sample_rate->itemText(3), QStringLiteral("44100 Hz"));
    QCOMPARE(dialog.combo_bitrate->itemText(5), QStringLiteral("320 kbps"));
    QCOMPARE(dialog.combo_channels->itemText(0), QStringLiteral("单声道 (Mono)"));
    QCOMPARE(dialog.combo_channels->itemText(1), QStringLiteral("立体声 (Stereo)"));

    QVERIFY(dialog.lbl_path->wordWrap());
    QCOMPARE(dialog.btn_browse->text(), QStringLiteral("浏览..."));
    QCOMPARE(dialog.btn_browse->styleSheet(),
        QStringLiteral("background-color: #3182ce; padding: 5px 12px;"));

    auto* box = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(box);
    const auto buttons = box->buttons();
    QCOMPARE(buttons.size(), 2);
    QAbstractButton* yes = nullptr;
    for (QAbstractButton* b : buttons) {
        if (b->text() == QStringLiteral("是"))
            yes = b;
    }
    QVERIFY(yes);
    QCOMPARE(box->buttonRole(yes), QDialogButtonBox::AcceptRole);
    QCOMPARE(yes->styleSheet(),
        QStringLiteral("color: black; background-color: #3182ce; padding: 6px 20px; font-size: "
                       "13px; font-weight: bold; border-radius: 5px;"));
    QAbstractButton* no = buttons.first() == yes ? buttons.last() : buttons.first();
    QCOMPARE(no->text(), QStringLiteral("否"));
    QCOMPARE(box->buttonRole(no), QDialogButtonBox::RejectRole);
    QCOMPARE(no->styleSheet(),
        QStringLiteral("color: black; background-color: #e2e8f0; padding: 6px 20px; font-size: "
                       "13px; border-radius: 5px;"));
}

void TestSettingsDialog::prefills_stop_mode_data()
{
    QTest::addColumn<RecordingSettings>("settings");
    QTest::addColumn<QString>("checked");
    QTest::addColumn<QList<int>>("spins"); // hours, minutes, seconds, stop hour, stop minute

    QTest::newRow("duration 3725 s") << record("duration", 3725, "07:05")
                                     << "录制固定时长后自动停止" << QList<int> { 1, 2, 5, 0, 0 };
    QTest::newRow("duration at the top")
        << record("duration", 99 * 3600 + 59 * 60 + 59, "07:05") << "录制固定时长后自动停止"
        << QList<int> { 99, 59, 59, 0, 0 };
    QTest::newRow("scheduled 07:05") << record("scheduled", 3725, "07:05") << "到指定时间自动停止"
                                     << QList<int> { 0, 0, 0, 7, 5 };
    QTest::newRow("scheduled 23:59") << record("scheduled", 3725, "23:59") << "到指定时间自动停止"
                                     << QList<int> { 0, 0, 0, 23, 59 };
    QTest::newRow("manual shows zeros")
        << record("manual", 3725, "07:05") << "手动停止录音" << QList<int> { 0, 0, 0, 0, 0 };
    QTest::newRow("unknown mode is manual")
        << record("later", 3725, "07:05") << "手动停止录音" << QList<int> { 0, 0, 0, 0, 0 };
}

void TestSettingsDialog::prefills_stop_mode()
{
    QFETCH(RecordingSettings, settings);
    QFETCH(QString, checked);
    QFETCH(QList<int>, spins);

    SettingsDialog dialog(settings);
    const QList<QRadioButton*> radios
        = { dialog.radio_manual, dialog.radio_duration, dialog.radio_scheduled };
    for (QRadioButton* r : radios)
        QCOMPARE(r->isChecked(), r->text() == checked);

    const QList<int> shown
        = { dialog.spin_hours->value(), dialog.spin_minutes->value(), dialog.spin_seconds->value(),
              dialog.spin_stop_hour->value(), dialog.spin_stop_minute->value() };
    QCOMPARE(shown, spins);
}

void TestSettingsDialog::prefills_output_and_path_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("sample_rate");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QList<int>>("indices"); // format, sample rate, bit rate, channels

    QTest::newRow("defaults") << "MP3 (.mp3)" << 48000 << 192 << 2 << QList<int> { 0, 4, 3, 1 };
    QTest::newRow("wav mono") << "WAV (.wav)" << 44100 << 320 << 1 << QList<int> { 1, 3, 5, 0 };
    QTest::newRow("last entries") << "OGG (.ogg)" << 96000 << 64 << 2 << QList<int> { 4, 5, 0, 1 };
    // Values the tables do not hold fall back to the first item; a channel count other than 1
    // counts as stereo.
    QTest::newRow("unknown values") << "wav" << 12345 << 100 << 6 << QList<int> { 0, 0, 0, 1 };
}

void TestSettingsDialog::prefills_output_and_path()
{
    QFETCH(QString, format);
    QFETCH(int, sample_rate);
    QFETCH(int, bitrate);
    QFETCH(int, channels);
    QFETCH(QList<int>, indices);

    RecordingSettings s;
    s.format = format;
    s.sample_rate = sample_rate;
    s.bitrate = bitrate;
    s.channels = channels;
    s.save_path = QStringLiteral("/home/user/<b>录音</b>");
    SettingsDialog dialog(s);
    const QList<int> shown
        = { dialog.combo_format->currentIndex(), dialog.combo_sample_rate->currentIndex(),
              dialog.combo_bitrate->currentIndex(), dialog.combo_channels->currentIndex() };
    QCOMPARE(shown, indices);
    QCOMPARE(dialog.lbl_path->text(), s.save_path);
    // A folder name with angle brackets is a name, not markup.
    QCOMPARE(dialog.lbl_path->textFormat(), Qt::PlainText);
}

void TestSettingsDialog::saves_checked_mode_only_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("duration");
    QTest::addColumn<QString>("time");

    // Every box holds a value; only the checked mode's values are written, the other field
    // keeps the record's value (3725 s, "23:59").
    QTest::newRow("manual") << "manual"
                            << "manual" << 3725 << "23:59";
    QTest::newRow("duration") << "duration"
                              << "duration" << (2 * 3600 + 3 * 60 + 4) << "23:59";
    QTest::newRow("scheduled") << "scheduled"
                               << "scheduled" << 3725 << "07:05";
}

void TestSettingsDialog::saves_checked_mode_only()
{
    QFETCH(QString, radio);
    QFETCH(QString, mode);
    QFETCH(int, duration);
    QFETCH(QString, time);

    SettingsDialog dialog(record("duration", 3725, "23:59"));
    dialog.spin_hours->setValue(2);
    dialog.spin_minutes->setValue(3);
    dialog.spin_seconds->setValue(4);
    dialog.spin_stop_hour->setValue(7);
    dialog.spin_stop_minute->setValue(5);
    if (radio == "manual")
        dialog.radio_manual->setChecked(true);
    else if (radio == "duration")
        dialog.radio_duration->setChecked(true);
    else
        dialog.radio_scheduled->setChecked(true);
    QVERIFY(!(dialog.radio_manual->isChecked() && dialog.radio_duration->isChecked()));

    dialog.combo_format->setCurrentIndex(2);
    dialog.combo_sample_rate->setCurrentIndex(0);
    dialog.combo_bitrate->setCurrentIndex(5);
    dialog.combo_channels->setCurrentIndex(0);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    ModalHelper::click_button(&dialog, QStringLiteral("是"));

    QCOMPARE(accepted.count(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const RecordingSettings s = dialog.get_settings();
    QCOMPARE(s.stop_mode, mode);
    QCOMPARE(s.stop_duration, duration);
    QCOMPARE(s.stop_time, time);
    QCOMPARE(s.format, QStringLiteral("FLAC (.flac)"));
    QCOMPARE(s.sample_rate, 8000);
    QCOMPARE(s.bitrate, 320);
    QCOMPARE(s.channels, 1);
    QCOMPARE(s.save_path, QStringLiteral("/rec/folder"));
}

void TestSettingsDialog::browse_starts_at_path_and_keeps_it_when_cancelled()
{
    QTemporaryDir start;
    QTemporaryDir picked;
    RecordingSettings s;
    s.save_path = start.path();
    SettingsDialog dialog(s);

    ModalHelper modal;
    QString caption;
    QString start_folder;
    modal.handle_next([&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        if (!fd)
            return false;
        caption = fd->windowTitle();
        start_folder = fd->directory().absolutePath();
        fd->reject();
        return true;
    });
    dialog.btn_browse->click();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(caption, QStringLiteral("选择保存目录"));
    QCOMPARE(start_folder, QDir(start.path()).absolutePath());
    QCOMPARE(dialog.lbl_path->text(), start.path());

    modal.handle_next([&](QWidget* w) { return choose_folder(w, picked.path()); });
    dialog.btn_browse->click();
    QCOMPARE(modal.seen().size(), 2);
    QCOMPARE(QDir(dialog.lbl_path->text()).absolutePath(), QDir(picked.path()).absolutePath());
    // Only the dialog's "是" hands the folder on.
    QCOMPARE(dialog.get_settings().save_path, start.path());
}

void TestSettingsDialog::accepted_dialog_updates_record_combos_and_lines_data()
{
    QTest::addColumn<RecordingSettings>("before");
    QTest::addColumn<QString>("change"); // what the user does in the dialog
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("duration");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("line");

    QTest::newRow("duration unchanged") << record("duration", 3725, "23:59") << ""
                                        << "duration" << 3725 << "23:59"
                                        << "停止模式: 录制 1时2分5秒 后自动停止";
    QTest::newRow("scheduled unchanged") << record("scheduled", 300, "07:05") << ""
                                         << "scheduled" << 300 << "07:05"
                                         << "停止模式: 到 07:05 自动停止";
    QTest::newRow("duration with zeros") << record("manual", 300, "23:59") << "duration"
                                         << "duration" << 0 << "23:59"
                                         << "停止模式: 录制 0时0分0秒 后自动停止";
    QTest::newRow("to manual") << record("duration", 300, "23:59") << "manual"
                               << "manual" << 300 << "23:59"
                               << "停止模式: 手动停止";
    QTest::newRow("duration 300 s has no leading zeros")
        << record("manual", 0, "23:59") << "5 minutes"
        << "duration" << 300 << "23:59"
        << "停止模式: 录制 0时5分0秒 后自动停止";
}

void TestSettingsDialog::accepted_dialog_updates_record_combos_and_lines()
{
    QFETCH(RecordingSettings, before);
    QFETCH(QString, change);
    QFETCH(QString, mode);
    QFETCH(int, duration);
    QFETCH(QString, time);
    QFETCH(QString, line);

    m_window->settings = before;
    run_settings(
        [&](SettingsDialog* d) {
            if (change == "duration") {
                d->radio_duration->setChecked(true);
            } else if (change == "manual") {
                d->radio_manual->setChecked(true);
            } else if (change == "5 minutes") {
                d->radio_duration->setChecked(true);
                d->spin_minutes->setValue(5);
            }
        },
        QStringLiteral("是"));

    QCOMPARE(m_window->settings.stop_mode, mode);
    QCOMPARE(m_window->settings.stop_duration, duration);
    QCOMPARE(m_window->settings.stop_time, time);
    QCOMPARE(m_window->lbl_stop_mode->text(), line);
    QCOMPARE(m_window->lbl_save_path->text(), QStringLiteral("保存至: /rec/folder"));
}

void TestSettingsDialog::old_duration_is_kept_but_not_shown_after_manual()
{
    m_window->settings = record("duration", 3725, "23:59");
    run_settings(
        [](SettingsDialog* d) { d->radio_manual->setChecked(true); }, QStringLiteral("是"));
    QCOMPARE(m_window->settings.stop_duration, 3725);

    // The next opening shows zeros; ticking the duration again without values stores 0.
    QList<int> shown;
    run_settings(
        [&](SettingsDialog* d) {
            shown = { d->spin_hours->value(), d->spin_minutes->value(), d->spin_seconds->value() };
            d->radio_duration->setChecked(true);
        },
        QStringLiteral("是"));
    QCOMPARE(shown, (QList<int> { 0, 0, 0 }));
    QCOMPARE(m_window->settings.stop_mode, QStringLiteral("duration"));
    QCOMPARE(m_window->settings.stop_duration, 0);
}

void TestSettingsDialog::refused_dialog_changes_nothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("no button") << "否";
    QTest::newRow("escape key") << "escape";
    QTest::newRow("window closed") << "close";
}

void TestSettingsDialog::refused_dialog_changes_nothing()
{
    QFETCH(QString, how);

    QTemporaryDir picked;
    m_window->settings = record("duration", 3725, "23:59");
    m_window->settings.save_path = m_home.path(); // the picker starts in a folder that exists
    m_window->combo_sr->setCurrentIndex(2);       // a direct change the dialog must not undo
    const RecordingSettings before = m_window->settings;
    QCOMPARE(before.sample_rate, SAMPLE_RATES[2]);
    const QString stop_line = m_window->lbl_stop_mode->text();
    const QString path_line = m_window->lbl_save_path->text();

    ModalHelper modal;
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        d->radio_scheduled->setChecked(true);
        d->spin_stop_hour->setValue(6);
        d->combo_format->setCurrentIndex(1);
        d->combo_sample_rate->setCurrentIndex(0);
        // Pick a folder through the real picker, nested in the dialog.
        ModalHelper picker;
        picker.handle_next([&](QWidget* p) { return choose_folder(p, picked.path()); });
        d->btn_browse->click();
        if (QDir(d->lbl_path->text()).absolutePath() != QDir(picked.path()).absolutePath())
            return false;

        if (how == "escape") {
            QTest::keyClick(d, Qt::Key_Escape);
            return true;
        }
        if (how == "close")
            return d->close();
        return ModalHelper::click_button(d, how);
    });
    m_window->btn_settings->click();

    QCOMPARE(modal.seen().size(), 1);
    QVERIFY(modal.seen().first().answered);
    QVERIFY(m_window->settings == before);
    QCOMPARE(m_window->combo_format->currentIndex(), 0);
    QCOMPARE(m_window->combo_sr->currentIndex(), 2);
    QVERIFY(m_window->combo_br->isEnabled());
    QCOMPARE(m_window->lbl_stop_mode->text(), stop_line);
    QCOMPARE(m_window->lbl_save_path->text(), path_line);
}

void TestSettingsDialog::accepted_wav_disables_bitrate_combo_with_dialog_bitrate()
{
    QCOMPARE(m_window->combo_format->currentText(), QStringLiteral("MP3 (.mp3)"));
    QVERIFY(m_window->combo_br->isEnabled());

    QString dialog_br_tip;
    bool dialog_br_enabled = false;
    run_settings(
        [&](SettingsDialog* d) {
            d->combo_format->setCurrentIndex(1);
            d->combo_bitrate->setCurrentIndex(5);
            // The dialog's own bit-rate combo has no WAV rule.
            dialog_br_enabled = d->combo_bitrate->isEnabled();
            dialog_br_tip = d->combo_bitrate->toolTip();
        },
        QStringLiteral("是"));

    QVERIFY(dialog_br_enabled);
    QVERIFY(dialog_br_tip.isEmpty());
    QCOMPARE(m_window->settings.format, QStringLiteral("WAV (.wav)"));
    QCOMPARE(m_window->settings.bitrate, 320);
    QCOMPARE(m_window->combo_format->currentText(), QStringLiteral("WAV (.wav)"));
    QVERIFY(!m_window->combo_br->isEnabled());
    QCOMPARE(m_window->combo_br->toolTip(), QStringLiteral("WAV为无损格式，无需设置比特率"));
    QCOMPARE(m_window->combo_br->currentText(), QStringLiteral("320 kbps"));

    // Back to MP3 through the dialog lifts the rule.
    run_settings(
        [](SettingsDialog* d) { d->combo_format->setCurrentIndex(0); }, QStringLiteral("是"));
    QVERIFY(m_window->combo_br->isEnabled());
    QVERIFY(m_window->combo_br->toolTip().isEmpty());
}

void TestSettingsDialog::dialog_shows_direct_combo_changes_and_keeps_them_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<int>("channels");
    QTest::newRow("wav 22050 mono") << 1 << 2 << 3 << 0;
    QTest::newRow("flac 96000 stereo") << 2 << 5 << 0 << 1;
    QTest::newRow("ogg 8000 320 mono") << 4 << 0 << 5 << 0;
    QTest::newRow("mp3 44100 64 stereo") << 0 << 3 << 0 << 1;
}

void TestSettingsDialog::dialog_shows_direct_combo_changes_and_keeps_them()
{
    QFETCH(int, format);
    QFETCH(int, rate);
    QFETCH(int, bitrate);
    QFETCH(int, channels);

    m_window->combo_format->setCurrentIndex(format);
    m_window->combo_sr->setCurrentIndex(rate);
    m_window->combo_br->setCurrentIndex(bitrate);
    m_window->combo_ch->setCurrentIndex(channels);
    // The combo boxes and the record are one state.
    QCOMPARE(m_window->settings.format, output_formats()[format].display_text);
    QCOMPARE(m_window->settings.sample_rate, SAMPLE_RATES[rate]);
    QCOMPARE(m_window->settings.bitrate, BIT_RATES_MP3[bitrate]);
    QCOMPARE(m_window->settings.channels, channels == 0 ? 1 : 2);

    // The user changes only the stop mode; the dialog shows the window's choices.
    QList<int> shown;
    run_settings(
        [&](SettingsDialog* d) {
            shown = { d->combo_format->currentIndex(), d->combo_sample_rate->currentIndex(),
                d->combo_bitrate->currentIndex(), d->combo_channels->currentIndex() };
            d->radio_duration->setChecked(true);
            d->spin_minutes->setValue(5);
        },
        QStringLiteral("是"));

    QCOMPARE(shown, (QList<int> { format, rate, bitrate, channels }));
    QCOMPARE(m_window->combo_format->currentIndex(), format);
    QCOMPARE(m_window->combo_sr->currentIndex(), rate);
    QCOMPARE(m_window->combo_br->currentIndex(), bitrate);
    QCOMPARE(m_window->combo_ch->currentIndex(), channels);
    QCOMPARE(m_window->combo_br->isEnabled(), format != 1);
    QCOMPARE(m_window->settings.format, output_formats()[format].display_text);
    QCOMPARE(m_window->settings.sample_rate, SAMPLE_RATES[rate]);
    QCOMPARE(m_window->settings.bitrate, BIT_RATES_MP3[bitrate]);
    QCOMPARE(m_window->settings.channels, channels == 0 ? 1 : 2);
    QCOMPARE(m_window->settings.stop_mode, QStringLiteral("duration"));
    QCOMPARE(m_window->settings.stop_duration, 300);
}

// Every output field the dialog changes reaches both the record and the combo boxes, even
// though each combo box writes itself back into the record as it is set.
void TestSettingsDialog::accepted_dialog_changes_all_four_combos()
{
    run_settings(
        [](SettingsDialog* d) {
            d->combo_format->setCurrentIndex(3);
            d->combo_sample_rate->setCurrentIndex(1);
            d->combo_bitrate->setCurrentIndex(1);
            d->combo_channels->setCurrentIndex(0);
        },
        QStringLiteral("是"));
    QCOMPARE(m_window->combo_format->currentIndex(), 3);
    QCOMPARE(m_window->combo_sr->currentIndex(), 1);
    QCOMPARE(m_window->combo_br->currentIndex(), 1);
    QCOMPARE(m_window->combo_ch->currentIndex(), 0);
    QCOMPARE(m_window->settings.format, output_formats()[3].display_text);
    QCOMPARE(m_window->settings.sample_rate, SAMPLE_RATES[1]);
    QCOMPARE(m_window->settings.bitrate, BIT_RATES_MP3[1]);
    QCOMPARE(m_window->settings.channels, 1);
}

void TestSettingsDialog::wav_rule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("tip");

    QTest::newRow("wav") << "WAV (.wav)" << false << "WAV为无损格式，无需设置比特率";
    QTest::newRow("mp3") << "MP3 (.mp3)" << true << "";
    QTest::newRow("flac") << "FLAC (.flac)" << true << "";
    // Only a display text of the table counts; the bare key is no format.
    QTest::newRow("bare key") << "wav" << true << "";
    QTest::newRow("empty") << "" << true << "";
}

void TestSettingsDialog::wav_rule()
{
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, tip);

    // Start from the opposite state so that every row has to change something.
    m_window->_on_format_changed(
        enabled ? QStringLiteral("WAV (.wav)") : QStringLiteral("MP3 (.mp3)"));
    const int selected = m_window->combo_br->currentIndex();
    m_window->_on_format_changed(text);
    QCOMPARE(m_window->combo_br->isEnabled(), enabled);
    QCOMPARE(m_window->combo_br->toolTip(), tip);
    QCOMPARE(m_window->combo_br->currentIndex(), selected);
}

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
