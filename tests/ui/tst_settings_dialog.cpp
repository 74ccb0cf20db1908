/*
 * Drives the recording settings dialog through Qt Test, both alone and as the main window opens it
 * from its settings button. Tests that build the dialog directly check what it shows for a given
 * record and what it hands back; the others change the window's record or combo boxes, answer the
 * modal dialog through ModalHelper, then compare record, combo boxes and label lines. Because a
 * modal dialog blocks the click that opens it, the answer must be queued before that click. Tests
 * whose result depends on the time of day set a test clock and put it back to 10:00 when they end.
 */
#include "core/app_constants.h"
#include "core/output_formats.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/window_test_case.h"
#include "ui/global_shortcuts.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <functional>
#include <memory>

// QTest keeps table cells as QVariant, so a RecordingSettings column in addColumn and QFETCH needs
// this declaration. It must stand at global scope, ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(RecordingSettings)

namespace {

// Only the stop fields and the folder are set; the output format, the microphone boxes and the
// shortcuts stay at the defaults of RecordingSettings. The arguments go in unchecked, so a row can
// pass a mode that does not exist, such as "later". The folder is plain text here and is not
// created on disk.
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
    // accept() is protected in QFileDialog but public in QDialog, hence the cast; the call is
    // virtual and still runs the file dialog's own version. The folder has to be set before this,
    // since accepting closes the picker with whatever it holds.
    static_cast<QDialog*>(fd)->accept(); // QFileDialog::accept, as its Choose button does
    return true;
}

} // namespace

// Qt Test calls the private slots in the order they are declared, and pairs a test with the table
// function of the same name plus "_data". init() and cleanup() run around each row of a table, not
// just around each test, so a row starts with its own window and cannot lean on the row before it.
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
    void warns_of_a_folder_others_can_rename_in_data();
    void warns_of_a_folder_others_can_rename_in();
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
    void zero_duration_is_refused_data();
    void zero_duration_is_refused();
    void stop_mode_line_says_tomorrow_data();
    void stop_mode_line_says_tomorrow();
    void stop_mode_line_follows_the_time_of_day();
    void tab_follows_the_reading_order_data();
    void tab_follows_the_reading_order();
    void separate_tracks_box_is_kept_and_reaches_the_recording();
    void microphone_boxes_are_kept_data();
    void microphone_boxes_are_kept();
    void tray_and_shortcuts_are_kept_data();
    void tray_and_shortcuts_are_kept();
    void one_key_for_both_shortcuts_is_refused();
    void desktop_without_global_shortcuts_says_so();

private:
    // Opens the window's settings dialog, lets `edit` change it, then clicks `button`.
    void run_settings(const std::function<void(SettingsDialog*)>& edit, const QString& button);
};

// A failed check in initTestCase() makes Qt Test skip the test functions, so nothing runs against
// a half-prepared environment. What is taken here is given back in cleanupTestCase().
void TestSettingsDialog::initTestCase() { QVERIFY(take_seams()); }

// The backend is renewed ahead of the window, so the window is built when this row's backend is
// already there. Keep the two lines in this order.
void TestSettingsDialog::init()
{
    new_backend();
    m_window = std::make_unique<MainWindow>();
}

void TestSettingsDialog::cleanup() { drop_window(); }

void TestSettingsDialog::cleanupTestCase() { give_back_seams(); }

// The handler is queued first, then the click opens the dialog and returns only when the dialog
// has closed; `edit` may therefore capture the caller's locals by reference. Whatever a test wants
// to know about the dialog's widgets must be copied out inside `edit`, as the dialog is out of
// reach afterwards. A failed check in here ends this helper only: the test is marked as failed,
// but the caller's next lines still run.
void TestSettingsDialog::run_settings(
    const std::function<void(SettingsDialog*)>& edit, const QString& button)
{
    ModalHelper modal;
    bool found_dialog = false;
    modal.handle_next([&](QWidget* w) {
        auto* dialog = qobject_cast<SettingsDialog*>(w);
        // A modal of another class is left unanswered, and found_dialog stays false, so the check
        // after the click fails instead of `edit` getting a wrong pointer.
        if (!dialog)
            return false;
        found_dialog = true;
        edit(dialog);
        return ModalHelper::click_button(dialog, button);
    });
    m_window->btn_settings->click();
    QVERIFY(found_dialog);
    // Exactly one modal may appear. An unexpected message box, such as a warning raised on
    // accepting, would make the count 2, so tests that expect a warning do not use this helper.
    QCOMPARE(modal.seen().size(), 1);
    // The button's text serves as the failure message, so the report tells which button was asked
    // for.
    QVERIFY2(modal.seen().first().answered, qPrintable(button));
}

// Checks the fixed parts of the dialog on a default record, without the window: ranges, texts,
// spoken names, styles and button roles. Other tests rely on these ranges and item positions when
// they set boxes by number.
void TestSettingsDialog::builds_groups_and_buttons()
{
    SettingsDialog dialog(RecordingSettings {});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("录音设置"));
    QCOMPARE(dialog.minimumWidth(), 400);

    struct Spin {
        QSpinBox* spin;
        int max;
        const char* suffix;
        const char* spoken; // what a screen reader calls it: the suffix names only the unit
    };
    // The three duration maxima allow at most 99 h 59 min 59 s, which is 99 * 3600 + 59 * 60 + 59
    // = 359999 seconds; the prefill table has a row for that very value. The stop time runs from
    // 00:00 to 23:59.
    const Spin spins[] = {
        { dialog.spin_hours, 99, " 小时", "录制时长 小时" },
        { dialog.spin_minutes, 59, " 分钟", "录制时长 分钟" },
        { dialog.spin_seconds, 59, " 秒", "录制时长 秒" },
        { dialog.spin_stop_hour, 23, " 时", "停止时间 时" },
        { dialog.spin_stop_minute, 59, " 分", "停止时间 分" },
    };
    for (const Spin& s : spins) {
        QCOMPARE(s.spin->minimum(), 0);
        QCOMPARE(s.spin->maximum(), s.max);
        QCOMPARE(s.spin->suffix(), QString::fromUtf8(s.suffix));
        QCOMPARE(s.spin->accessibleName(), QString::fromUtf8(s.spoken));
    }

    QCOMPARE(dialog.combo_format->count(), output_formats().size());
    // Item positions matter beyond this test: other tests select WAV as index 1, 44100 Hz as index
    // 3 and 320 kbps as index 5. Reordering a table in the program means changing those numbers
    // too.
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
    // A const list keeps the range-for below from detaching and copying it.
    const auto buttons = box->buttons();
    QCOMPARE(buttons.size(), 2);
    QAbstractButton* yes = nullptr;
    // Found by text and not by position, because the order of the buttons in the box can differ
    // between platforms.
    for (QAbstractButton* b : buttons) {
        if (b->text() == QStringLiteral("是"))
            yes = b;
    }
    QVERIFY(yes);
    QCOMPARE(box->buttonRole(yes), QDialogButtonBox::AcceptRole);
    QCOMPARE(yes->styleSheet(),
        QStringLiteral("color: black; background-color: #3182ce; padding: 6px 20px; font-size: "
                       "13px; font-weight: bold; border-radius: 5px;"));
    // With the size checked to be 2 and one of the two known, the other end of the list must be
    // the remaining button.
    QAbstractButton* no = buttons.first() == yes ? buttons.last() : buttons.first();
    QCOMPARE(no->text(), QStringLiteral("否"));
    QCOMPARE(box->buttonRole(no), QDialogButtonBox::RejectRole);
    QCOMPARE(no->styleSheet(),
        QStringLiteral("color: black; background-color: #e2e8f0; padding: 6px 20px; font-size: "
                       "13px; border-radius: 5px;"));
}

// Each record carries both a duration and a stop time, but only the boxes of its own mode may be
// filled; those of the other mode must read 0. So "scheduled 07:05" with 3725 s expects { 0, 0, 0,
// 7, 5 }.
void TestSettingsDialog::prefills_stop_mode_data()
{
    QTest::addColumn<RecordingSettings>("settings");
    QTest::addColumn<QString>("checked");
    QTest::addColumn<QList<int>>("spins"); // hours, minutes, seconds, stop hour, stop minute

    // 3725 = 1 * 3600 + 2 * 60 + 5, hence 1, 2 and 5 in the boxes. The string literals go into the
    // QString columns because QTest turns a const char* cell into a QString.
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

// Builds the dialog from the record without showing it: the prefill happens in the constructor, so
// the values can be read at once.
void TestSettingsDialog::prefills_stop_mode()
{
    QFETCH(RecordingSettings, settings);
    QFETCH(QString, checked);
    QFETCH(QList<int>, spins);

    SettingsDialog dialog(settings);
    const QList<QRadioButton*> radios
        = { dialog.radio_manual, dialog.radio_duration, dialog.radio_scheduled };
    // The expected text matches one radio button only, so this loop proves both that the right one
    // is checked and that the other two are not.
    for (QRadioButton* r : radios)
        QCOMPARE(r->isChecked(), r->text() == checked);

    const QList<int> shown
        = { dialog.spin_hours->value(), dialog.spin_minutes->value(), dialog.spin_seconds->value(),
              dialog.spin_stop_hour->value(), dialog.spin_stop_minute->value() };
    QCOMPARE(shown, spins);
}

// The expected numbers are item positions. For the first row, MP3 is item 0, 48000 Hz item 4, 192
// kbps item 3 and stereo item 1; mono is item 0. In the last row "wav" does not match either, as
// the format is looked up by its whole display text, "WAV (.wav)".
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
    // The tags make this a string that a QLabel would take for rich text if left to detect the
    // format. text() returns the same string however it is drawn, so comparing the text is not
    // enough and the text format is checked as well.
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

// The dialog says once, under the folder, when others can rename what the recorder puts there;
// a folder of the user's own says nothing.
void TestSettingsDialog::warns_of_a_folder_others_can_rename_in_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("warned");
    // The modes are octal. 0775 adds the group's write bit (020) to 0755, and 0777 also the write
    // bit for others (002). The leading 1 in 01777 is the sticky bit: in such a folder a file can
    // be renamed or removed only by its owner, the folder's owner or root, so no warning is due.
    QTest::newRow("own folder") << 0755 << false;
    QTest::newRow("group-writable without sticky bit") << 0775 << true;
    QTest::newRow("writable by all without sticky bit") << 0777 << true;
    QTest::newRow("writable by all, sticky, own") << 01777 << false;
}

void TestSettingsDialog::warns_of_a_folder_others_can_rename_in()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes");
#else
    QFETCH(int, mode);
    QFETCH(bool, warned);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.filePath(QStringLiteral("录音"));
    QVERIFY(QDir().mkpath(folder));
    // chmod comes after the folder is made because the mode given at creation is cut down by the
    // process's umask, while chmod sets the bits exactly. It must also come before the dialog is
    // built, which is when the folder is given to it.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)) == 0);
    RecordingSettings s;
    s.save_path = folder;
    SettingsDialog dialog(s);
    // isVisible() is false for any child of a window that is not shown, so without this call the
    // rows that expect the warning would fail.
    dialog.show();
    QCOMPARE(dialog.lbl_shared_folder->isVisible(), warned);
    // The text is compared in the rows without a warning too: the label holds its text from the
    // start, and only its visibility depends on the folder.
    QCOMPARE(dialog.lbl_shared_folder->text(),
        QStringLiteral(
            "⚠ 其他用户可以改动此文件夹中的文件，录音将先在私有临时文件夹中制作，完成后再放入"));
#endif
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
    // The boxes 2, 3 and 4 give 2 * 3600 + 3 * 60 + 4 = 7384 seconds.
    QTest::newRow("duration") << "duration"
                              << "duration" << (2 * 3600 + 3 * 60 + 4) << "23:59";
    // Boxes showing 7 and 5 must be written as "07:05", with two digits each, not as "7:5".
    QTest::newRow("scheduled") << "scheduled"
                               << "scheduled" << 3725 << "07:05";
}

// Starts from a record in duration mode, fills the boxes of both timed modes, then checks one
// radio button and accepts. The dialog is never shown: clicking its button directly is enough for
// accept() to run, and get_settings() is read afterwards.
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
    // The dialog opened with the duration checked, so in the "manual" row this fails if the radio
    // buttons do not exclude one another.
    QVERIFY(!(dialog.radio_manual->isChecked() && dialog.radio_duration->isChecked()));

    // Item 2 is FLAC, which takes no bit rate, so the bit-rate box is disabled from here on.
    // Setting its index from code still works, and the 320 kbps must be saved all the same, ready
    // for a later change to a format that uses it.
    dialog.combo_format->setCurrentIndex(2);
    dialog.combo_sample_rate->setCurrentIndex(0);
    dialog.combo_bitrate->setCurrentIndex(5);
    dialog.combo_channels->setCurrentIndex(0);
    // A spy is needed to see that the dialog was accepted exactly once; result() alone would not
    // show a second accept.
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

// Opens the folder picker twice from one dialog: first cancelled, then answered with another
// folder. Both folders really exist, so the picker can open in the one and accept the other.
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
    // Title and starting folder are copied out while the picker is open; the checks wait until the
    // click on the browse button has returned.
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
    // Both sides go through QDir::absolutePath(), so a difference in notation, such as a trailing
    // slash, does not count as another folder.
    QCOMPARE(start_folder, QDir(start.path()).absolutePath());
    QCOMPARE(dialog.lbl_path->text(), start.path());

    modal.handle_next([&](QWidget* w) { return choose_folder(w, picked.path()); });
    dialog.btn_browse->click();
    // The helper's list of seen modals grows over its lifetime: 1 after the cancelled picker, 2
    // after this one.
    QCOMPARE(modal.seen().size(), 2);
    QCOMPARE(QDir(dialog.lbl_path->text()).absolutePath(), QDir(picked.path()).absolutePath());
    // Only the dialog's "是" hands the folder on.
    QCOMPARE(dialog.get_settings().save_path, start.path());
}

// Each row names the record before, one change made in the dialog, and the record and label line
// expected after "是". The value that belongs to a mode not chosen has to come through unchanged,
// so "to manual" still expects 300 s and "23:59".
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
    // The test's clock reads 10:00: 07:05 has passed today.
    QTest::newRow("scheduled unchanged") << record("scheduled", 300, "07:05") << ""
                                         << "scheduled" << 300 << "07:05"
                                         << "停止模式: 到 07:05 (明天) 自动停止";
    QTest::newRow("scheduled later today") << record("scheduled", 300, "11:49") << ""
                                           << "scheduled" << 300 << "11:49"
                                           << "停止模式: 到 11:49 自动停止";
    // A record in manual mode opens with zeros in the duration boxes, so setting the seconds to 1
    // gives 1 s. If the old 300 s were shown (0 h 5 min 0 s), the result would be 301.
    QTest::newRow("duration of one second") << record("manual", 300, "23:59") << "1 second"
                                            << "duration" << 1 << "23:59"
                                            << "停止模式: 录制 0时0分1秒 后自动停止";
    QTest::newRow("to manual") << record("duration", 300, "23:59") << "manual"
                               << "manual" << 300 << "23:59"
                               << "停止模式: 手动停止";
    QTest::newRow("duration 300 s has no leading zeros")
        << record("manual", 0, "23:59") << "5 minutes"
        << "duration" << 300 << "23:59"
        << "停止模式: 录制 0时5分0秒 后自动停止";
}

// Puts the record straight into the window, runs the dialog once and compares both the record and
// the two label lines, since accepting has to refresh the lines as well.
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
            // An empty `change` matches no branch: the dialog is accepted just as it opened, which
            // proves that showing and saving a record does not alter it.
            if (change == "1 second") {
                d->radio_duration->setChecked(true);
                d->spin_seconds->setValue(1);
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
    // Untouched, the separate tracks stay as they were.
    QCOMPARE(m_window->settings.separate_tracks, before.separate_tracks);
    QCOMPARE(m_window->settings.stop_time, time);
    QCOMPARE(m_window->lbl_stop_mode->text(), line);
    QCOMPARE(m_window->lbl_save_path->text(), QStringLiteral("保存至: /rec/folder"));
}

// Two openings in a row on the same window: the first goes from duration to manual, the second
// back to duration. The record keeps the old seconds in between, but the boxes do not offer them
// again.
void TestSettingsDialog::old_duration_is_kept_but_not_shown_after_manual()
{
    m_window->settings = record("duration", 3725, "23:59");
    run_settings(
        [](SettingsDialog* d) { d->radio_manual->setChecked(true); }, QStringLiteral("是"));
    QCOMPARE(m_window->settings.stop_duration, 3725);

    // The next opening shows zeros; ticking the duration again needs a value.
    QList<int> shown;
    run_settings(
        [&](SettingsDialog* d) {
            shown = { d->spin_hours->value(), d->spin_minutes->value(), d->spin_seconds->value() };
            d->radio_duration->setChecked(true);
            // Only the minutes are set. From zeros this gives 2 * 60 = 120 s; had the old value
            // still stood in the boxes (1 h 2 min 5 s), the result would be 3725 again.
            d->spin_minutes->setValue(2);
        },
        QStringLiteral("是"));
    // The brackets around the list keep the preprocessor from splitting the macro's argument at
    // the commas inside the braces.
    QCOMPARE(shown, (QList<int> { 0, 0, 0 }));
    QCOMPARE(m_window->settings.stop_mode, QStringLiteral("duration"));
    QCOMPARE(m_window->settings.stop_duration, 120);
}

void TestSettingsDialog::refused_dialog_changes_nothing_data()
{
    QTest::addColumn<QString>("how");
    // This text is used as it is: a value other than "escape" and "close" is taken as the text of
    // the button to click.
    QTest::newRow("no button") << "否";
    QTest::newRow("escape key") << "escape";
    QTest::newRow("window closed") << "close";
}

// Changes several fields in the dialog, picks a folder in the nested picker, then leaves in one of
// three ways that must all count as a refusal. It has its own handler instead of run_settings(),
// which can only end a dialog with a button.
void TestSettingsDialog::refused_dialog_changes_nothing()
{
    QFETCH(QString, how);

    QTemporaryDir picked;
    m_window->settings = record("duration", 3725, "23:59");
    m_window->settings.save_path = m_home.path(); // the picker starts in a folder that exists
    m_window->combo_sr->setCurrentIndex(2);       // a direct change the dialog must not undo
    // The copy is taken after the combo box change, because that change is written into the record
    // at once. Taken earlier, it would hold the old sample rate and the comparison at the end
    // would fail.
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
        d->check_minimize_to_tray->setChecked(true);
        d->btn_clear_record_shortcut->click();
        // Pick a folder through the real picker, nested in the dialog.
        ModalHelper picker;
        // A second helper, local to the handler, answers the picker that opens on top of the
        // dialog. It has to be alive until the click on the browse button returns.
        picker.handle_next([&](QWidget* p) { return choose_folder(p, picked.path()); });
        d->btn_browse->click();
        // Returning false marks the dialog as unanswered, so the test fails if the folder was not
        // taken up; otherwise a picker that did nothing would let the test pass without having
        // tried a changed folder.
        if (QDir(d->lbl_path->text()).absolutePath() != QDir(picked.path()).absolutePath())
            return false;

        if (how == "escape") {
            QTest::keyClick(d, Qt::Key_Escape);
            return true;
        }
        // close() tells whether the window really closed, and that becomes the handler's answer.
        if (how == "close")
            return d->close();
        return ModalHelper::click_button(d, how);
    });
    m_window->btn_settings->click();

    QCOMPARE(modal.seen().size(), 1);
    QVERIFY(modal.seen().first().answered);
    // Compares the whole record, so the changed folder, tray box and shortcut are covered without
    // a check for each. The lines below make sure the window's own widgets did not follow the
    // refused choices either.
    QVERIFY(m_window->settings == before);
    QCOMPARE(m_window->combo_format->currentIndex(), 0);
    QCOMPARE(m_window->combo_sr->currentIndex(), 2);
    // The dialog had WAV selected when it was refused. Had that reached the window, this box would
    // be disabled.
    QVERIFY(m_window->combo_br->isEnabled());
    QCOMPARE(m_window->lbl_stop_mode->text(), stop_line);
    QCOMPARE(m_window->lbl_save_path->text(), path_line);
}

void TestSettingsDialog::accepted_wav_disables_bitrate_combo_with_dialog_bitrate()
{
    QCOMPARE(m_window->combo_format->currentText(), QStringLiteral("MP3 (.mp3)"));
    QVERIFY(m_window->combo_br->isEnabled());

    QString dialog_br_tip;
    bool dialog_br_enabled = true;
    run_settings(
        [&](SettingsDialog* d) {
            // The bit rate is set before the format, the only order open to a user: once WAV is
            // chosen, the box no longer takes input.
            d->combo_bitrate->setCurrentIndex(5);
            d->combo_format->setCurrentIndex(1);
            // The dialog's own bit-rate box follows the format as the window's does.
            dialog_br_enabled = d->combo_bitrate->isEnabled();
            dialog_br_tip = d->combo_bitrate->toolTip();
        },
        QStringLiteral("是"));

    QVERIFY(!dialog_br_enabled);
    QCOMPARE(dialog_br_tip, QStringLiteral("WAV为无损格式，无需设置比特率"));
    QCOMPARE(m_window->settings.format, QStringLiteral("WAV (.wav)"));
    // The bit rate is saved although WAV does not use it, so 320 kbps is still selected when a
    // format that needs it comes back.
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

// The columns are item positions in the combo boxes, not values. The first row, 1, 2, 3, 0, means
// WAV, 22050 Hz, 192 kbps and mono.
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

// Sets the window's four combo boxes by hand, then accepts a dialog in which only the stop mode
// changes. The choices must survive the whole way: combo box to record, record to dialog, dialog
// back to record and combo box.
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
    // After the round trip the box must still follow the chosen format: disabled for the WAV and
    // FLAC rows, enabled for OGG and MP3.
    QCOMPARE(m_window->combo_br->isEnabled(), output_formats()[format].takes_bit_rate);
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
    // Combo boxes and record are compared separately. Setting the boxes one after another writes
    // into the record each time, so a box that has not been set yet could put its old value back
    // over an accepted one.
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
    // FLAC is lossless too: FFmpeg is given no bit rate for it.
    QTest::newRow("flac") << "FLAC (.flac)" << false << "FLAC为无损格式，无需设置比特率";
    QTest::newRow("wma") << "WMA (.wma)" << true << "";
    QTest::newRow("ogg") << "OGG (.ogg)" << true << "";
    // Only a display text of the table counts; the bare key is no format.
    QTest::newRow("bare key") << "wav" << true << "";
    QTest::newRow("empty") << "" << true << "";
}

// Calls the window's format handler directly with a text, so even texts that no combo box item has
// can be tried. Where the text is a real format, the same rule is then checked in a dialog of its
// own.
void TestSettingsDialog::wav_rule()
{
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, tip);

    // Start from the opposite state so that every row has to change something.
    m_window->_on_format_changed(
        enabled ? QStringLiteral("WAV (.wav)") : QStringLiteral("MP3 (.mp3)"));
    // Enabling or disabling the bit-rate box must not move its selection; the index is compared
    // again after the change.
    const int selected = m_window->combo_br->currentIndex();
    m_window->_on_format_changed(text);
    QCOMPARE(m_window->combo_br->isEnabled(), enabled);
    QCOMPARE(m_window->combo_br->toolTip(), tip);
    QCOMPARE(m_window->combo_br->currentIndex(), selected);

    // The dialog's box follows the same rule, from its opening and as its format changes.
    const int index = format_index_for_text(text);
    // A negative index means that the text is not in the format table, as for the bare key and the
    // empty text. No item of the dialog could be selected for it, so such rows end here.
    if (index < 0)
        return;
    RecordingSettings s;
    s.format = text;
    SettingsDialog dialog(s);
    QCOMPARE(dialog.combo_bitrate->isEnabled(), enabled);
    QCOMPARE(dialog.combo_bitrate->toolTip(), tip);
    // Goes to a format with the opposite rule and back: rows that expect an enabled box pass
    // through WAV (item 1), the others through MP3 (item 0). This shows that the box reacts to
    // changes and is not merely right at the start.
    dialog.combo_format->setCurrentIndex(enabled ? 1 : 0);
    QCOMPARE(dialog.combo_bitrate->isEnabled(), !enabled);
    dialog.combo_format->setCurrentIndex(index);
    QCOMPARE(dialog.combo_bitrate->isEnabled(), enabled);
    QCOMPARE(dialog.combo_bitrate->toolTip(), tip);
}

// A duration of zero would stop every recording at its first tick: "是" then says so and the
// dialog stays open with the values as they were; any second at all is taken.
void TestSettingsDialog::zero_duration_is_refused_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QList<int>>("duration"); // hours, minutes, seconds
    QTest::addColumn<bool>("refused");
    QTest::newRow("duration of zero") << "duration" << QList<int> { 0, 0, 0 } << true;
    QTest::newRow("one second") << "duration" << QList<int> { 0, 0, 1 } << false;
    QTest::newRow("one hour") << "duration" << QList<int> { 1, 0, 0 } << false;
    // The boxes of a mode that is not chosen are not looked at.
    QTest::newRow("zeros, manual stop") << "manual" << QList<int> { 0, 0, 0 } << false;
    QTest::newRow("zeros, stop at a time") << "scheduled" << QList<int> { 0, 0, 0 } << false;
}

// Sets one mode and one duration, clicks "是" and notes whether the dialog is still there. Refused
// rows must leave record and label line untouched; accepted rows must have the new mode in the
// record.
void TestSettingsDialog::zero_duration_is_refused()
{
    QFETCH(QString, radio);
    QFETCH(QList<int>, duration);
    QFETCH(bool, refused);

    m_window->settings = record("manual", 3725, "23:59");
    const RecordingSettings before = m_window->settings;
    bool still_open = false;
    ModalHelper modal;
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        (radio == "duration"        ? d->radio_duration
                : radio == "manual" ? d->radio_manual
                                    : d->radio_scheduled)
            ->setChecked(true);
        d->spin_hours->setValue(duration[0]);
        d->spin_minutes->setValue(duration[1]);
        d->spin_seconds->setValue(duration[2]);
        // The answer to the warning is queued before "是" is clicked, since that click does not
        // return until the warning is gone. Rows that are accepted queue nothing, as no box is
        // expected there.
        if (refused)
            modal.click_next(QStringLiteral("确定"));
        ModalHelper::click_button(d, QStringLiteral("是"));
        still_open = d->isVisible() && d->result() != QDialog::Accepted;
        // A dialog that stays open would keep the window's button click from ever returning, so it
        // is closed here. still_open was read before this, while the refusal could still be seen.
        if (still_open)
            d->reject();
        return true;
    });
    m_window->btn_settings->click();

    if (refused) {
        // The box inside the dialog is answered, and so seen, first.
        QCOMPARE(modal.seen().size(), 2);
        const ModalHelper::Seen& box = modal.seen()[0];
        QCOMPARE(box.title, QStringLiteral("提示"));
        QCOMPARE(box.text, QStringLiteral("录制时长不能为 0，请至少设置 1 秒"));
        QCOMPARE(box.icon, int(QMessageBox::Warning));
        QCOMPARE(box.buttons, QStringList { QStringLiteral("确定") });
        QVERIFY(still_open);
        QVERIFY(m_window->settings == before);
        QCOMPARE(m_window->lbl_stop_mode->text(), QStringLiteral("停止模式: 手动停止"));
    } else {
        QCOMPARE(modal.seen().size(), 1);
        QVERIFY(!still_open);
        QCOMPARE(m_window->settings.stop_mode, radio);
        // The seconds are compared only where the duration was chosen: { 1, 0, 0 } must give 3600
        // and { 0, 0, 1 } must give 1.
        if (radio == "duration")
            QCOMPARE(m_window->settings.stop_duration,
                duration[0] * 3600 + duration[1] * 60 + duration[2]);
    }
}

// "(明天)" follows a time of day that has passed today, as the line reads it now.
void TestSettingsDialog::stop_mode_line_says_tomorrow_data()
{
    QTest::addColumn<QTime>("now");
    QTest::addColumn<QString>("stop_time");
    QTest::addColumn<QString>("line");
    QTest::newRow("later today") << QTime(10, 0) << "11:49"
                                 << "停止模式: 到 11:49 自动停止";
    QTest::newRow("passed an hour ago") << QTime(12, 49) << "11:49"
                                        << "停止模式: 到 11:49 (明天) 自动停止";
    // The minute itself has begun: the next 11:49:00 is tomorrow's.
    QTest::newRow("this very minute") << QTime(11, 49, 0) << "11:49"
                                      << "停止模式: 到 11:49 (明天) 自动停止";
    QTest::newRow("a minute before") << QTime(11, 48, 59) << "11:49"
                                     << "停止模式: 到 11:49 自动停止";
    // Midnight belongs to the start of a day, so at 23:30 today's 00:00 is long past and the next
    // one falls on the following day, only half an hour away.
    QTest::newRow("midnight, late in the evening") << QTime(23, 30) << "00:00"
                                                   << "停止模式: 到 00:00 (明天) 自动停止";
}

void TestSettingsDialog::stop_mode_line_says_tomorrow()
{
    QFETCH(QTime, now);
    QFETCH(QString, stop_time);
    QFETCH(QString, line);
    // The clock is set before the dialog is accepted, because the line is worked out at that
    // point. The date is fixed as well, so the result does not depend on the day the test runs.
    m_clock.set(QDateTime(QDate(2024, 3, 7), now));
    run_settings(
        [&](SettingsDialog* d) {
            d->radio_scheduled->setChecked(true);
            // "11:49" splits into hour and minute for the two boxes; "00:00" gives 0 and 0, a
            // valid stop time, unlike a duration of zero.
            const QStringList hm = stop_time.split(QLatin1Char(':'));
            d->spin_stop_hour->setValue(hm[0].toInt());
            d->spin_stop_minute->setValue(hm[1].toInt());
        },
        QStringLiteral("是"));
    QCOMPARE(m_window->lbl_stop_mode->text(), line);
    // Back to 10:00, the reading for which the table of
    // accepted_dialog_updates_record_combos_and_lines() is written: 07:05 has passed then, 11:49
    // has not.
    m_clock.set(QDateTime(QDate(2024, 3, 7), QTime(10, 0)));
}

// The line is read again as time passes: while idle when the minute changes, while recording
// at the clock's ticks, against the deadline the recording took at its start.
void TestSettingsDialog::stop_mode_line_follows_the_time_of_day()
{
    const QString today = QStringLiteral("停止模式: 到 11:49 自动停止");
    const QString tomorrow = QStringLiteral("停止模式: 到 11:49 (明天) 自动停止");
    m_clock.set(QDateTime(QDate(2024, 3, 7), QTime(11, 40)));
    m_window->settings = record("scheduled", 300, "11:49");
    m_window->_show_stop_mode();
    QCOMPARE(m_window->lbl_stop_mode->text(), today);

    // Idle past the stop time: what was remembered now means tomorrow.
    m_clock.set(QDateTime(QDate(2024, 3, 7), QTime(11, 50)));
    m_window->_show_stop_mode();
    QCOMPARE(m_window->lbl_stop_mode->text(), tomorrow);

    // Recording from 23:00 with a stop at 11:49: tomorrow until midnight, then today.
    const int api = m_backend->add_host_api(QStringLiteral("MME"));
    // A recording needs a source, so the fake backend gets one microphone. The window learns of it
    // only through a refresh, whose result has to be waited for before the device's check box can
    // be used.
    const int mic = m_backend->add_device(QStringLiteral("Mic"), api, 1);
    m_backend->device(mic).supports_all = true;
    m_window->_refresh_devices();
    QVERIFY(wait_for_device_list());
    // record() left a made-up folder in the settings; the recording gets the test's own folder
    // before it starts.
    m_window->settings.save_path = m_save.path();
    m_window->device_checks[mic]->setChecked(true);
    m_clock.set(QDateTime(QDate(2024, 3, 7), QTime(23, 0)));
    m_window->btn_record->click();
    QVERIFY(m_window->is_recording);
    QCOMPARE(m_window->lbl_stop_mode->text(), tomorrow);
    // One second past midnight the stop time of 8 March, 11:49, lies on the current day, so "(明天)"
    // has to go although the deadline itself has not moved. It is still nearly twelve hours ahead,
    // so the tick must not end the recording.
    m_clock.set(QDateTime(QDate(2024, 3, 8), QTime(0, 0, 1)));
    m_window->_update_timer();
    QVERIFY(m_window->is_recording);
    QCOMPARE(m_window->lbl_stop_mode->text(), today);
    m_window->_stop_record();
    // Saving goes on after the stop, so the test waits for it before it sets the clock back and
    // the window is taken down.
    QTRY_VERIFY(!m_window->is_saving());
    m_clock.set(QDateTime(QDate(2024, 3, 7), QTime(10, 0)));
}

// Tab goes top to bottom through the dialog: the stop modes with their boxes, the separate
// tracks under them, the output settings, the folder, the tray box, each shortcut and its "清除"
// (Tab leaves a shortcut's box instead of becoming its key), then "是" and "否". The dialog opens
// on the checked stop mode; a group of radio buttons takes one Tab stop, at that one (the arrow
// keys move within it), so where the stop lies depends on the mode.
void TestSettingsDialog::tab_follows_the_reading_order_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("stops"); // from the first focus to the folder
    // The part that is the same in the three modes. combo_bitrate is in it because the record's
    // default format leaves that box enabled; Tab passes over disabled widgets.
    const QStringList output { "check_separate_tracks", "check_echo_cancel", "check_noise_suppress",
        "combo_format", "combo_sample_rate", "combo_bitrate", "combo_channels", "btn_browse",
        "check_minimize_to_tray", "edit_record_shortcut", "btn_clear_record_shortcut",
        "edit_pause_shortcut", "btn_clear_pause_shortcut" };
    QTest::newRow("manual") << "manual"
                            << (QStringList { "radio_manual", "spin_hours", "spin_minutes",
                                    "spin_seconds", "spin_stop_hour", "spin_stop_minute" }
                                   + output);
    QTest::newRow("duration") << "duration"
                              << (QStringList { "radio_duration", "spin_hours", "spin_minutes",
                                      "spin_seconds", "spin_stop_hour", "spin_stop_minute" }
                                     + output);
    // Its radio button stands between the duration and the time of day: a round from it
    // passes the folder and the buttons before it comes to the duration.
    QTest::newRow("scheduled")
        << "scheduled"
        << (QStringList { "radio_scheduled", "spin_stop_hour", "spin_stop_minute" } + output);
}

// Presses Tab once for each expected stop and writes down where the focus lands, then compares the
// whole list in one go, so a failure shows the complete walk.
void TestSettingsDialog::tab_follows_the_reading_order()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, stops);
    SettingsDialog dialog(record(mode, 300, "23:59"));
    dialog.show();
    // Key presses and focusWidget() need an active window, so the dialog is activated and waited
    // for before anything is read.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Turns widget pointers into readable names, for the expected list as well as for failure
    // messages.
    const QMap<QWidget*, QString> names = { { dialog.radio_manual, "radio_manual" },
        { dialog.radio_duration, "radio_duration" }, { dialog.spin_hours, "spin_hours" },
        { dialog.spin_minutes, "spin_minutes" }, { dialog.spin_seconds, "spin_seconds" },
        { dialog.radio_scheduled, "radio_scheduled" }, { dialog.spin_stop_hour, "spin_stop_hour" },
        { dialog.spin_stop_minute, "spin_stop_minute" },
        { dialog.check_separate_tracks, "check_separate_tracks" },
        { dialog.check_echo_cancel, "check_echo_cancel" },
        { dialog.check_noise_suppress, "check_noise_suppress" },
        { dialog.combo_format, "combo_format" }, { dialog.combo_sample_rate, "combo_sample_rate" },
        { dialog.combo_bitrate, "combo_bitrate" }, { dialog.combo_channels, "combo_channels" },
        { dialog.btn_browse, "btn_browse" },
        { dialog.check_minimize_to_tray, "check_minimize_to_tray" },
        { dialog.edit_record_shortcut, "edit_record_shortcut" },
        { dialog.btn_clear_record_shortcut, "btn_clear_record_shortcut" },
        { dialog.edit_pause_shortcut, "edit_pause_shortcut" },
        { dialog.btn_clear_pause_shortcut, "btn_clear_pause_shortcut" } };
    // The buttons of the box stand as the platform lays them out.
    auto* box = dialog.findChild<QDialogButtonBox*>();
    // An item of the layout may be a spacer, for which widget() is null; the cast then gives null
    // too and the item is passed over.
    for (int i = 0; i < box->layout()->count(); ++i)
        if (auto* b = qobject_cast<QAbstractButton*>(box->layout()->itemAt(i)->widget()))
            stops << b->text();
    // The round starts at the second timed mode here, so the duration boxes, which stand above it,
    // come last, after "是" and "否".
    if (mode == QLatin1String("scheduled"))
        stops << "spin_hours"
              << "spin_minutes"
              << "spin_seconds";

    // Once round from the first focus.
    QTRY_COMPARE(names.value(QApplication::focusWidget()), stops.first());
    QStringList walked { stops.first() };
    // As many presses as there are stops lead back to the start: 21 stops in manual mode (6 + 13 +
    // 2 buttons) give 21 presses and 22 entries, the last equal to the first.
    for (int i = 0; i < stops.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        // Widgets that are not in the map go down by text if they are buttons, as "是" and "否" do,
        // otherwise by class name. A dash stands for no focus at all, so losing it shows up in the
        // comparison instead of as a crash in this expression.
        walked << (now ? names.value(now,
                       qobject_cast<QAbstractButton*>(now)
                           ? qobject_cast<QAbstractButton*>(now)->text()
                           : QString::fromLatin1(now->metaObject()->className()))
                       : QStringLiteral("-"));
    }
    QCOMPARE(walked, stops + QStringList { stops.first() });
}

// Off at first; ticked and accepted it is in the record (which the next recording's save reads)
// and shown ticked the next time; refused, nothing changes.
void TestSettingsDialog::separate_tracks_box_is_kept_and_reaches_the_recording()
{
    QVERIFY(!m_window->settings.separate_tracks);
    // Starts as the opposite of what is expected, so the check below cannot pass merely because
    // the value was never read.
    bool shown = true;
    run_settings(
        [&](SettingsDialog* d) {
            shown = d->check_separate_tracks->isChecked();
            QCOMPARE(
                d->check_separate_tracks->text(), QStringLiteral("同时保存每个音源的单独文件"));
            d->check_separate_tracks->setChecked(true);
        },
        QStringLiteral("是"));
    QVERIFY(!shown);
    QVERIFY(m_window->settings.separate_tracks);

    run_settings(
        [&](SettingsDialog* d) {
            shown = d->check_separate_tracks->isChecked();
            // Unticked and then refused with "否": the record must keep the ticked state from the
            // first round.
            d->check_separate_tracks->setChecked(false);
        },
        QStringLiteral("否"));
    QVERIFY(shown);
    QVERIFY(m_window->settings.separate_tracks);
}

// The speakers' echo is taken out at first and the noise is not; each box, turned over and
// accepted, is in the record and shown so the next time, and the other box stays as it was;
// turned over and refused, nothing changes.
void TestSettingsDialog::microphone_boxes_are_kept_data()
{
    QTest::addColumn<bool>("echo"); // the echo box is the one turned over, else the noise box
    QTest::newRow("消除扬声器回声") << true;
    QTest::newRow("麦克风降噪") << false;
}

// One test body serves both boxes: `echo` selects the box that is turned over, and the remaining
// one is watched for side effects.
void TestSettingsDialog::microphone_boxes_are_kept()
{
    QFETCH(bool, echo);
    QVERIFY(m_window->settings.echo_cancel);
    QVERIFY(!m_window->settings.noise_suppress);
    const auto box = [echo](SettingsDialog* d) {
        return echo ? d->check_echo_cancel : d->check_noise_suppress;
    };
    // `value` and `other` are lambdas so that they read the window's record anew at each call;
    // plain variables would keep the state from before the dialog.
    const auto value
        = [&] { return echo ? m_window->settings.echo_cancel : m_window->settings.noise_suppress; };
    const auto other
        = [&] { return echo ? m_window->settings.noise_suppress : m_window->settings.echo_cancel; };
    const bool first = value();
    const bool other_first = other();
    bool shown = !first;
    run_settings(
        [&](SettingsDialog* d) {
            QCOMPARE(d->check_echo_cancel->text(), QStringLiteral("消除扬声器回声"));
            QCOMPARE(d->check_noise_suppress->text(), QStringLiteral("麦克风降噪"));
            shown = box(d)->isChecked();
            // Turns the box to the opposite of what it showed. For echo cancelling this goes from
            // on to off, for noise reduction from off to on, so one body covers both directions.
            box(d)->setChecked(!shown);
        },
        QStringLiteral("是"));
    QCOMPARE(shown, first);
    QCOMPARE(value(), !first);
    QCOMPARE(other(), other_first);

    run_settings(
        [&](SettingsDialog* d) {
            shown = box(d)->isChecked();
            box(d)->setChecked(!shown);
        },
        QStringLiteral("否"));
    QCOMPARE(shown, !first);
    QCOMPARE(value(), !first);
}

// The tray box is off and the shortcuts are Ctrl+Alt+R and Ctrl+Alt+P at first; what is
// accepted is in the record (the store keeps it, see tst_settings_store) and shown the next time.
// A shortcut is one chord, typed into its box or cleared with its "清除".
void TestSettingsDialog::tray_and_shortcuts_are_kept_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("pause");
    QTest::newRow("as they are") << "" << false << "Ctrl+Alt+R"
                                 << "Ctrl+Alt+P";
    QTest::newRow("tray on") << "tray" << true << "Ctrl+Alt+R"
                             << "Ctrl+Alt+P";
    QTest::newRow("record key typed") << "type" << false << "Ctrl+Shift+F5"
                                      << "Ctrl+Alt+P";
    QTest::newRow("both cleared") << "clear" << false << ""
                                  << "";
    // "Alt+F9, R" is two chords typed one after the other; only "Alt+F9" may reach the record.
    QTest::newRow("only the first chord") << "chords" << false << "Ctrl+Alt+R"
                                          << "Alt+F9";
}

void TestSettingsDialog::tray_and_shortcuts_are_kept()
{
    QFETCH(QString, edit);
    QFETCH(bool, tray);
    // Inside this test `record` is the expected shortcut from the table and hides the helper
    // function record() of the same name.
    QFETCH(QString, record);
    QFETCH(QString, pause);

    QString shown_record;
    QString shown_pause;
    bool shown_tray = true;
    run_settings(
        [&](SettingsDialog* d) {
            QCOMPARE(d->check_minimize_to_tray->text(), QStringLiteral("关闭窗口时最小化到托盘"));
            shown_tray = d->check_minimize_to_tray->isChecked();
            // toString() gives the portable form by default, so the comparison with "Ctrl+Alt+R"
            // holds whatever the system's language or its own way of naming keys.
            shown_record = d->edit_record_shortcut->keySequence().toString();
            shown_pause = d->edit_pause_shortcut->keySequence().toString();
            if (edit == QLatin1String("tray")) {
                d->check_minimize_to_tray->setChecked(true);
            } else if (edit == QLatin1String("type")) {
                d->edit_record_shortcut->setFocus();
                // Sent as a key press instead of through setKeySequence(), so the box's own
                // handling of typed keys is covered too.
                QTest::keyClick(
                    d->edit_record_shortcut, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier);
            } else if (edit == QLatin1String("clear")) {
                d->btn_clear_record_shortcut->click();
                d->btn_clear_pause_shortcut->click();
                QVERIFY(d->edit_record_shortcut->keySequence().isEmpty());
            } else if (edit == QLatin1String("chords")) {
                d->edit_pause_shortcut->setKeySequence(QKeySequence(QStringLiteral("Alt+F9, R")));
            }
        },
        QStringLiteral("是"));
    QVERIFY(!shown_tray);
    QCOMPARE(shown_record, QStringLiteral("Ctrl+Alt+R"));
    QCOMPARE(shown_pause, QStringLiteral("Ctrl+Alt+P"));
    QCOMPARE(m_window->settings.minimize_to_tray, tray);
    QCOMPARE(m_window->settings.record_shortcut, record);
    QCOMPARE(m_window->settings.pause_shortcut, pause);

    // Shown as accepted the next time.
    SettingsDialog again(m_window->settings);
    QCOMPARE(again.check_minimize_to_tray->isChecked(), tray);
    QCOMPARE(again.edit_record_shortcut->keySequence(), QKeySequence(record));
    QCOMPARE(again.edit_pause_shortcut->keySequence(), QKeySequence(pause));
}

// One key cannot both start and pause: the dialog says so and stays open on the second, and the
// record keeps what it had until the keys differ.
void TestSettingsDialog::one_key_for_both_shortcuts_is_refused()
{
    ModalHelper modal;
    QList<ModalHelper::Seen> warnings;
    bool stayed_open = false;
    bool focus_on_pause = false;
    modal.handle_next([&](QWidget* w) {
        auto* d = qobject_cast<SettingsDialog*>(w);
        if (!d)
            return false;
        d->edit_pause_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+R")));
        // The warning is answered by a helper of its own, so it is listed there and the outer
        // helper counts only the settings dialog.
        ModalHelper box;
        box.click_next(QStringLiteral("确定"));
        ModalHelper::click_button(d, QStringLiteral("是"));
        warnings = box.seen();
        // Visibility and focus are read after the warning has closed and before the pause key is
        // changed, the one moment at which the result of the refusal can be seen.
        stayed_open = d->isVisible();
        focus_on_pause = d->focusWidget() == d->edit_pause_shortcut;
        // A key that differs from the record key, without which the second "是" would be refused as
        // well and the dialog would not close.
        d->edit_pause_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+S")));
        return ModalHelper::click_button(d, QStringLiteral("是"));
    });
    m_window->btn_settings->click();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.first().title, QStringLiteral("提示"));
    QCOMPARE(
        warnings.first().text, QStringLiteral("开始/停止录音和暂停/继续录音不能使用同一个快捷键"));
    QCOMPARE(warnings.first().icon, int(QMessageBox::Warning));
    QVERIFY(stayed_open);
    QVERIFY(focus_on_pause);
    QCOMPARE(m_window->settings.record_shortcut, QStringLiteral("Ctrl+Alt+R"));
    QCOMPARE(m_window->settings.pause_shortcut, QStringLiteral("Ctrl+Alt+S"));
}

// The offscreen platform stands for a desktop without global shortcuts (as Wayland is): the
// dialog says so, the keys are only remembered, and nothing says they were refused.
void TestSettingsDialog::desktop_without_global_shortcuts_says_so()
{
    // States the condition for the rest of the test: on a platform that does offer global
    // shortcuts it stops here, as the label and the results below would not apply.
    QVERIFY(!global_shortcuts_available());
    SettingsDialog dialog(m_window->settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.lbl_shortcuts_unavailable->isVisible());
    QCOMPARE(
        dialog.lbl_shortcuts_unavailable->text(), QStringLiteral("⚠ 当前桌面不支持全局快捷键"));
    // Still editable: the keys are kept for a desktop that has them.
    QVERIFY(dialog.edit_record_shortcut->isEnabled());

    // The status line is remembered before a new key is accepted and compared afterwards, so a
    // message about a refused key would be noticed.
    const QString status = m_window->status_label->text();
    run_settings(
        [](SettingsDialog* d) {
            d->edit_record_shortcut->setKeySequence(QKeySequence(QStringLiteral("Ctrl+F7")));
        },
        QStringLiteral("是"));
    QCOMPARE(m_window->settings.record_shortcut, QStringLiteral("Ctrl+F7"));
    QCOMPARE(m_window->status_label->text(), status);
    GlobalShortcuts shortcuts;
    QVERIFY(!shortcuts.is_available());
    // Without platform support a real key is answered with `unavailable`, while an empty sequence,
    // which only takes a key away, still counts as `set`. A caller can therefore clear a shortcut
    // on such a desktop without handling a failure.
    QCOMPARE(shortcuts.set_keys(ShortcutAction::record, QKeySequence(QStringLiteral("Ctrl+F7"))),
        GlobalShortcuts::Result::unavailable);
    QCOMPARE(
        shortcuts.set_keys(ShortcutAction::record, QKeySequence()), GlobalShortcuts::Result::set);
}

// Supplies main() with an application object, which the widgets need before they can be built. The
// class with Q_OBJECT is declared in a .cpp file, so the generated .moc has to be included at the
// end, after the class is complete.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
