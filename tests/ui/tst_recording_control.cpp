#include "core/app_constants.h"
#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/modal_helper.h"
#include "tests/support/private_temp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <memory>
#include <optional>

namespace {

enum class State { Idle, Recording, Paused };

const QString RECORDING_STYLE
    = QStringLiteral("color: #e53e3e; font-size: 13px; font-weight: bold;");
const QString PAUSED_STYLE = QStringLiteral("color: #dd6b20; font-size: 13px;");
const QString IDLE_STYLE = QStringLiteral("color: #718096; font-size: 13px;");

QDateTime local(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

} // namespace

class TestRecordingControl : public WindowTestCase {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void walks_idle_recording_paused_states();
    void no_source_warns_and_starts_nothing();
    void pause_and_stop_slots_do_nothing_when_idle();
    void record_button_stops_like_stop_button_data();
    void record_button_stops_like_stop_button();
    void pause_holds_the_clock();
    void clock_format_data();
    void clock_format();
    void clock_starts_at_zero_with_each_recording();
    void stop_right_after_the_start_is_ignored_data();
    void stop_right_after_the_start_is_ignored();
    void double_click_on_record_saves_nothing();
    void duration_stop_data();
    void duration_stop();
    void duration_counts_no_pauses();
    void scheduled_deadline_data();
    void scheduled_deadline();
    void deadline_passed_while_paused_stops_after_resume();
    void deadline_across_daylight_saving_data();
    void deadline_across_daylight_saving();
    void stop_saves_recording_and_unlocks_the_parameters();
    void enter_presses_a_button_and_a_stop_gives_the_focus_to_record_data();
    void enter_presses_a_button_and_a_stop_gives_the_focus_to_record();
    void unreadable_spool_file_reports_save_failure();
    void worker_start_failure_returns_to_idle();
    void close_when_idle_asks_nothing();
    void close_while_recording_asks_data();
    void close_while_recording_asks();
    void automatic_stop_during_exit_question_still_saves();
    void replaced_and_running_workers_are_released();

private:
    // Ticks the device and records; `streams` of them are expected to open.
    void start_recording(int dev_idx, int streams = 1);
    // Moves the clock past the half second after a start in which a stop counts as the second
    // click of a double click.
    void past_double_click() { m_clock.advance_ms(600); }
    void tick_at(const QDateTime& t);
    void tick_after(qint64 ms);
    void verify_state(State state, int rate = 0);
    QStringList saved_files() const;
    QStringList spool_files() const;

    int m_mic = -1;    // records at 44100 Hz only
    int m_broken = -1; // every opening fails
};

void TestRecordingControl::initTestCase() { QVERIFY(take_seams()); }

void TestRecordingControl::cleanupTestCase() { give_back_seams(); }

void TestRecordingControl::init()
{
    m_clock.set(local(2024, 3, 7, 10, 0));
    const int mme = new_backend().add_host_api(QStringLiteral("MME"));
    m_mic = m_backend->add_device(QStringLiteral("Mic A"), mme, 2, 0, 44100.0);
    m_backend->device(m_mic).supported = { { 1, 44100 }, { 2, 44100 } };
    m_broken = m_backend->add_device(QStringLiteral("Broken"), mme, 2, 0, 48000.0);
    m_backend->device(m_broken).supports_all = true;
    m_backend->device(m_broken).fail_open = true;

    open_window();
    m_window->show();
}

void TestRecordingControl::cleanup() { drop_window(); }

void TestRecordingControl::start_recording(int dev_idx, int streams)
{
    QVERIFY(m_window->device_checks.contains(dev_idx));
    m_window->device_checks[dev_idx]->setChecked(true);
    QVERIFY(record_and_wait_for_streams(streams));
}

void TestRecordingControl::tick_at(const QDateTime& t)
{
    m_clock.set(t);
    m_window->_update_timer();
}

void TestRecordingControl::tick_after(qint64 ms)
{
    m_clock.advance_ms(ms);
    m_window->_update_timer();
}

QStringList TestRecordingControl::saved_files() const
{
    return QDir(m_save.path()).entryList(QDir::Files);
}

QStringList TestRecordingControl::spool_files() const
{
    return QDir(spool_folder_in(m_temp.path()))
        .entryList({ QStringLiteral("rec_dev_*.pcm") }, QDir::Files);
}

void TestRecordingControl::verify_state(State state, int rate)
{
    MainWindow& w = *m_window;
    const bool idle = state == State::Idle;
    // A stop saves in the background; the controls come back when that has ended.
    if (idle)
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_saving(), 15000);

    QCOMPARE(w.is_recording, !idle);
    QCOMPARE(w.is_paused, state == State::Paused);
    QCOMPARE(w.timer->isActive(), !idle);
    if (!idle)
        QCOMPARE(w.timer->interval(), 100);

    QVERIFY(w.btn_record->isEnabled());
    QCOMPARE(w.btn_record->text(),
        idle ? QStringLiteral("● 开始录音") : QStringLiteral("⏹ 录音中..."));
    QCOMPARE(w.btn_record->styleSheet(),
        idle ? QString() : QStringLiteral("background-color: #c53030;"));

    QCOMPARE(w.btn_pause->isEnabled(), !idle);
    QCOMPARE(w.btn_pause->text(),
        state == State::Paused ? QStringLiteral("▶ 继续") : QStringLiteral("⏸ 暂停"));
    QCOMPARE(w.btn_pause->styleSheet(),
        state == State::Paused ? QStringLiteral("background-color: #38a169;") : QString());

    QCOMPARE(w.btn_stop->isEnabled(), !idle);
    QCOMPARE(w.btn_stop->text(), QStringLiteral("⏹ 停止"));

    switch (state) {
    case State::Idle:
        QCOMPARE(w.status_label->text(), QStringLiteral("就绪"));
        QCOMPARE(w.status_label->styleSheet(), IDLE_STYLE);
        break;
    case State::Recording:
        QCOMPARE(w.status_label->text(), QStringLiteral("● 正在录音... (%1Hz)").arg(rate));
        QCOMPARE(w.status_label->styleSheet(), RECORDING_STYLE);
        break;
    case State::Paused:
        QCOMPARE(w.status_label->text(), QStringLiteral("⏸ 已暂停"));
        QCOMPARE(w.status_label->styleSheet(), PAUSED_STYLE);
        break;
    }

    const QList<QWidget*> locked
        = { w.combo_format, w.combo_sr, w.combo_br, w.combo_ch, w.btn_settings };
    for (QWidget* c : locked)
        QCOMPARE(c->isEnabled(), idle);
    // The volumes, the refresh and the sources are never locked: a source ticked during a
    // recording joins it, one it records can be unticked (muted) and ticked again.
    QVERIFY(w.btn_volume->isEnabled());
    QVERIFY(w.btn_refresh->isEnabled());
    for (auto it = w.device_checks.cbegin(); it != w.device_checks.cend(); ++it)
        QVERIFY(it.value()->isEnabled());
}

void TestRecordingControl::walks_idle_recording_paused_states()
{
    start_recording(m_mic);
    FakeAudioBackend::Stream* recording = m_backend->stream_for_device(m_mic);
    // The mic takes 44100 Hz only, so the negotiated rate differs from the combo's 48000.
    QCOMPARE(m_window->actual_sample_rate, 44100);
    verify_state(State::Recording, 44100);
    QVERIFY(m_window->recorder_thread);
    QCOMPARE(m_window->recorder_thread->device_indices, QList<int> { m_mic });
    QCOMPARE(m_window->recorder_thread->sample_rate, 44100);
    QCOMPARE(m_window->recorder_thread->channels, 2);
    QVERIFY(m_window->recorder_thread->is_running.load());

    m_window->btn_pause->click();
    verify_state(State::Paused);
    QVERIFY(m_window->recorder_thread->is_paused.load());

    m_window->btn_pause->click();
    verify_state(State::Recording, 44100);
    QVERIFY(!m_window->recorder_thread->is_paused.load());

    past_double_click();
    m_window->btn_stop->click();
    verify_state(State::Idle);
    QVERIFY(m_window->recorder_thread->isFinished());
    QVERIFY(recording->closed);
    // Idle again: the ticked source is listened to, on a stream of its own.
    QTRY_COMPARE(m_backend->open_stream_count(), 1);
    QVERIFY(m_backend->stream_for_device(m_mic) != recording);
    // Nothing was delivered, so nothing is saved.
    QVERIFY(saved_files().isEmpty());
}

void TestRecordingControl::no_source_warns_and_starts_nothing()
{
    const QString status = m_window->status_label->text();
    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->btn_record->click();

    QCOMPARE(modal.seen().size(), 1);
    const ModalHelper::Seen& box = modal.seen().first();
    QCOMPARE(box.title, QStringLiteral("提示"));
    QCOMPARE(box.text, QStringLiteral("请至少选择一个输入设备！"));
    QCOMPARE(box.icon, int(QMessageBox::Warning));
    QCOMPARE(box.buttons, QStringList { QStringLiteral("确定") });
    QCOMPARE(box.button_roles, QList<int> { QMessageBox::AcceptRole });
    QCOMPARE(box.button_styles, QStringList { QStringLiteral("color: black;") });
    QVERIFY(box.answered);

    QVERIFY(!m_window->is_recording);
    QVERIFY(!m_window->recorder_thread);
    QVERIFY(!m_window->timer->isActive());
    QVERIFY(m_window->btn_settings->isEnabled());
    QCOMPARE(m_window->status_label->text(), status);
    QCOMPARE(m_backend->streams().size(), std::size_t(0));
}

void TestRecordingControl::pause_and_stop_slots_do_nothing_when_idle()
{
    const QString status = m_window->status_label->text();
    m_window->_toggle_pause();
    m_window->_stop_record();
    QVERIFY(!m_window->is_recording);
    QVERIFY(!m_window->is_paused);
    QCOMPARE(m_window->btn_pause->text(), QStringLiteral("⏸ 暂停"));
    QVERIFY(!m_window->btn_pause->isEnabled());
    QCOMPARE(m_window->status_label->text(), status);
    QVERIFY(!m_window->timer->isActive());
}

void TestRecordingControl::record_button_stops_like_stop_button_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("use_record_button");
    QTest::newRow("recording, record button") << false << true;
    QTest::newRow("recording, stop button") << false << false;
    QTest::newRow("paused, record button") << true << true;
    QTest::newRow("paused, stop button") << true << false;
}

void TestRecordingControl::record_button_stops_like_stop_button()
{
    QFETCH(bool, paused);
    QFETCH(bool, use_record_button);

    start_recording(m_mic);
    if (paused)
        m_window->btn_pause->click();
    past_double_click();
    (use_record_button ? m_window->btn_record : m_window->btn_stop)->click();

    verify_state(State::Idle);
    QVERIFY(m_window->recorder_thread->isFinished());
    QVERIFY(!m_window->recorder_thread->is_running.load());
}

void TestRecordingControl::pause_holds_the_clock()
{
    start_recording(m_mic);
    tick_after(10'500);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:10"));

    m_window->btn_pause->click();
    tick_after(60'000);
    tick_after(60'000);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:10"));
    QCOMPARE(m_window->record_elapsed, 10.5);

    m_window->btn_pause->click();
    QCOMPARE(m_window->status_label->text(), QStringLiteral("● 正在录音... (44100Hz)"));
    tick_after(4'600);
    // 10.5 s before the pause and 4.6 s after it; the two minutes of pause do not count.
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:15"));
    QVERIFY(qAbs(m_window->record_elapsed - 15.1) < 1e-6);
}

void TestRecordingControl::clock_format_data()
{
    QTest::addColumn<qint64>("elapsed_ms");
    QTest::addColumn<QString>("shown");
    QTest::newRow("start") << qint64(0) << "00:00:00";
    QTest::newRow("truncated, not rounded") << qint64(59'960) << "00:00:59";
    QTest::newRow("one minute") << qint64(60'000) << "00:01:00";
    QTest::newRow("1 h 2 min 5.4 s") << qint64(3'725'400) << "01:02:05";
    QTest::newRow("just under 100 h") << qint64(359'999'999) << "99:59:59";
    QTest::newRow("100 h, uncapped") << qint64(360'000'000) << "100:00:00";
}

void TestRecordingControl::clock_format()
{
    QFETCH(qint64, elapsed_ms);
    QFETCH(QString, shown);

    start_recording(m_mic);
    tick_after(elapsed_ms);
    QCOMPARE(m_window->timer_label->text(), shown);
    QVERIFY(m_window->is_recording); // manual mode never stops by itself
}

// The clock keeps the length of the last recording until the next one starts, which starts it
// at zero at once, not at the first tick.
void TestRecordingControl::clock_starts_at_zero_with_each_recording()
{
    start_recording(m_mic);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:00"));
    tick_after(7'000);
    m_window->btn_stop->click();
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:07"));

    m_clock.advance_ms(30'000);
    QTRY_VERIFY(!m_window->is_saving());
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:07"));
    m_window->btn_record->click();
    QVERIFY(m_window->is_recording);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:00"));
    // The time line starts as the devices are opened, once the start's checks are done.
    QTRY_VERIFY(m_window->recorder_thread);
    tick_after(1'100);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:01"));
}

// A stop asked for within half a second of the start is the second click of a double click on
// "● 开始录音": the recording goes on. From half a second on a click stops it. Automatic stops do
// not wait (see duration_stop with 0 s).
void TestRecordingControl::stop_right_after_the_start_is_ignored_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("after_ms");
    QTest::addColumn<bool>("stops");
    QTest::newRow("record button at once") << "record" << 0 << false;
    QTest::newRow("stop button at once") << "stop" << 0 << false;
    QTest::newRow("Ctrl+R at once") << "key" << 0 << false;
    QTest::newRow("record button after 0.3 s") << "record" << 300 << false;
    QTest::newRow("stop button after 0.499 s") << "stop" << 499 << false;
    QTest::newRow("record button after 0.5 s") << "record" << 500 << true;
    QTest::newRow("Ctrl+R after 0.5 s") << "key" << 500 << true;
    QTest::newRow("stop button after 2 s") << "stop" << 2000 << true;
    // The half second is steady time: a wall clock set since the start changes nothing.
    QTest::newRow("wall clock set back an hour at once") << "stop" << -3'600'000 << false;
}

void TestRecordingControl::stop_right_after_the_start_is_ignored()
{
    QFETCH(QString, how);
    QFETCH(int, after_ms);
    QFETCH(bool, stops);
    QApplication::setActiveWindow(m_window.get());
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));

    start_recording(m_mic);
    m_clock.advance_ms(after_ms);
    if (how == QLatin1String("key"))
        QTest::keyClick(m_window.get(), Qt::Key_R, Qt::ControlModifier);
    else
        (how == QLatin1String("record") ? m_window->btn_record : m_window->btn_stop)->click();
    QCOMPARE(m_window->is_recording, !stops);
    if (!stops) {
        verify_state(State::Recording, 44100);
        QVERIFY(!m_window->is_saving());
        // The next stop, later, is taken.
        m_clock.advance_ms(500);
        m_window->btn_stop->click();
        QVERIFY(!m_window->is_recording);
    }
    verify_state(State::Idle);
}

// A double click on "● 开始录音": the recording starts and goes on, nothing is saved; one later
// click stops it and saves one file.
void TestRecordingControl::double_click_on_record_saves_nothing()
{
    m_window->combo_format->setCurrentIndex(1); // WAV
    m_window->device_checks[m_mic]->setChecked(true);
    QVERIFY(wait_for_listening(*m_window));
    const std::size_t first = m_backend->streams().size();
    // Two clicks at once, as a double click reaches a button (its second press comes as a
    // double-click event, which a button takes as a press).
    QTest::mouseClick(m_window->btn_record, Qt::LeftButton);
    QTest::mouseClick(m_window->btn_record, Qt::LeftButton);
    QVERIFY(m_window->is_recording);
    QVERIFY(!m_window->is_saving());
    // The recording's own stream, opened after the click.
    QTRY_COMPARE(m_backend->started_stream_count_since(first), 1);
    FakeAudioBackend::Stream* stream = m_backend->stream_for_device(m_mic);
    QVERIFY(stream && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 4);
    QVERIFY(m_window->is_recording);
    QVERIFY(saved_files().isEmpty());

    tick_after(3'000);
    m_window->btn_record->click();
    QVERIFY(!m_window->is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QCOMPARE(saved_files().size(), 1);
}

void TestRecordingControl::duration_stop_data()
{
    QTest::addColumn<int>("duration");
    QTest::newRow("300 s") << 300;
    QTest::newRow("0 s") << 0;
    QTest::newRow("1 s") << 1;
}

void TestRecordingControl::duration_stop()
{
    QFETCH(int, duration);

    m_window->settings.stop_mode = QStringLiteral("duration");
    m_window->settings.stop_duration = duration;
    start_recording(m_mic);
    const QDateTime start = m_clock.local_now();

    if (duration > 0) {
        tick_at(start.addMSecs(100));
        QVERIFY(m_window->is_recording);
        tick_at(start.addMSecs(duration * 1000 - 1));
        QVERIFY(m_window->is_recording);
    }
    tick_at(start.addSecs(duration));
    QVERIFY(!m_window->is_recording);
    QVERIFY(!m_window->timer->isActive());
    const qint64 d = duration;
    QCOMPARE(m_window->timer_label->text(),
        QStringLiteral("%1:%2:%3")
            .arg(d / 3600, 2, 10, QLatin1Char('0'))
            .arg(d % 3600 / 60, 2, 10, QLatin1Char('0'))
            .arg(d % 60, 2, 10, QLatin1Char('0')));
    verify_state(State::Idle);
}

void TestRecordingControl::duration_counts_no_pauses()
{
    m_window->settings.stop_mode = QStringLiteral("duration");
    m_window->settings.stop_duration = 10;
    start_recording(m_mic);

    // Odd milliseconds on purpose: the wall-clock sums then round to a hair under 10 s.
    tick_after(6'143);
    m_window->btn_pause->click();
    tick_after(100'143);
    QVERIFY(m_window->is_recording); // no rule acts while paused
    m_window->btn_pause->click();
    tick_after(3'757);
    QVERIFY(m_window->is_recording);
    tick_after(100);
    QVERIFY(!m_window->is_recording);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("00:00:10"));
}

void TestRecordingControl::scheduled_deadline_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QString>("stop_time");
    QTest::addColumn<QDateTime>("deadline");

    QTest::newRow("12:30 set at 10:00, same day")
        << local(2024, 3, 7, 10, 0) << "12:30" << local(2024, 3, 7, 12, 30);
    QTest::newRow("00:15 set at 23:30, next day")
        << local(2024, 3, 7, 23, 30) << "00:15" << local(2024, 3, 8, 0, 15);
    QTest::newRow("09:00 set at 14:00, next day")
        << local(2024, 3, 7, 14, 0) << "09:00" << local(2024, 3, 8, 9, 0);
    // The first occurrence strictly after the start: the start minute itself is tomorrow's.
    QTest::newRow("stop time equal to the start")
        << local(2024, 3, 7, 10, 0) << "10:00" << local(2024, 3, 8, 10, 0);
    QTest::newRow("stop minute already begun")
        << local(2024, 3, 7, 10, 0, 30) << "10:00" << local(2024, 3, 8, 10, 0);
    QTest::newRow("next minute") << local(2024, 3, 7, 10, 0, 59) << "10:01"
                                 << local(2024, 3, 7, 10, 1);
    QTest::newRow("across the month")
        << local(2024, 2, 29, 22, 0) << "01:00" << local(2024, 3, 1, 1, 0);
}

void TestRecordingControl::scheduled_deadline()
{
    QFETCH(QDateTime, start);
    QFETCH(QString, stop_time);
    QFETCH(QDateTime, deadline);

    m_window->settings.stop_mode = QStringLiteral("scheduled");
    m_window->settings.stop_time = stop_time;
    m_clock.set(start);
    start_recording(m_mic);

    tick_at(start.addMSecs(100));
    QVERIFY2(m_window->is_recording, "stopped at the first tick");
    tick_at(deadline.addMSecs(-100));
    QVERIFY2(m_window->is_recording, "stopped before the deadline");
    tick_at(deadline);
    QVERIFY2(!m_window->is_recording, "still recording at the deadline");
    verify_state(State::Idle);

    const qint64 s = start.msecsTo(deadline) / 1000;
    QCOMPARE(m_window->timer_label->text(),
        QStringLiteral("%1:%2:%3")
            .arg(s / 3600, 2, 10, QLatin1Char('0'))
            .arg(s % 3600 / 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0')));
}

void TestRecordingControl::deadline_passed_while_paused_stops_after_resume()
{
    m_window->settings.stop_mode = QStringLiteral("scheduled");
    m_window->settings.stop_time = QStringLiteral("12:30");
    m_clock.set(local(2024, 3, 7, 10, 0));
    start_recording(m_mic);

    tick_at(local(2024, 3, 7, 12, 20));
    m_window->btn_pause->click();
    tick_at(local(2024, 3, 7, 12, 30));
    tick_at(local(2024, 3, 7, 12, 35));
    QVERIFY(m_window->is_recording);
    QVERIFY(m_window->is_paused);

    // The resume itself stops nothing; the first tick after it does.
    m_clock.set(local(2024, 3, 7, 12, 40));
    m_window->btn_pause->click();
    QVERIFY(m_window->is_recording);
    tick_after(100);
    QVERIFY(!m_window->is_recording);
    QCOMPARE(m_window->timer_label->text(), QStringLiteral("02:20:00"));
}

void TestRecordingControl::deadline_across_daylight_saving_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QString>("stop_time");
    QTest::addColumn<QString>("shown"); // real time from start to stop

    // Berlin moves from 02:00 CET to 03:00 CEST on 31 March 2024 and back on 27 October.
    QTest::newRow("spring night is an hour shorter") << local(2024, 3, 30, 23, 0) << "03:00"
                                                     << "03:00:00";
    QTest::newRow("skipped time is met when the clocks jump") << local(2024, 3, 31, 1, 0) << "02:30"
                                                              << "01:00:00";
    QTest::newRow("autumn night is an hour longer") << local(2024, 10, 26, 23, 0) << "04:00"
                                                    << "06:00:00";
}

void TestRecordingControl::deadline_across_daylight_saving()
{
    QFETCH(QDateTime, start);
    QFETCH(QString, stop_time);
    QFETCH(QString, shown);

    if (local(2024, 3, 31, 2, 30).isValid())
        QSKIP("The Europe/Berlin zone (tzdata) is not installed");
    m_window->settings.stop_mode = QStringLiteral("scheduled");
    m_window->settings.stop_time = stop_time;
    m_clock.set(start);
    start_recording(m_mic);

    // Walk in real (UTC) time, a minute per tick, up to a day.
    for (int minute = 1; minute <= 24 * 60 && m_window->is_recording; ++minute)
        tick_at(start.addSecs(60 * minute));
    QVERIFY(!m_window->is_recording);
    QCOMPARE(m_window->timer_label->text(), shown);
}

void TestRecordingControl::enter_presses_a_button_and_a_stop_gives_the_focus_to_record_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("the keypad's Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
}

// Enter presses the focused button, as Space does: it starts and stops a recording. The stop
// disables the button that had the focus, and the focus comes back to "● 开始录音" once it can
// be pressed again, never to a source's box that the next Space would untick.
void TestRecordingControl::enter_presses_a_button_and_a_stop_gives_the_focus_to_record()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    const auto press
        = [&](QWidget* w) { QTest::keyClick(w, Qt::Key(key), Qt::KeyboardModifiers(modifiers)); };
    m_window->combo_format->setCurrentIndex(1); // WAV
    m_window->device_checks[m_mic]->setChecked(true);
    QVERIFY(wait_for_listening(*m_window));
    m_window->activateWindow();
    m_window->btn_record->setFocus();
    const std::size_t first = m_backend->streams().size();
    press(m_window->btn_record);
    QVERIFY(m_window->is_recording);
    QTRY_COMPARE(m_backend->started_stream_count_since(first), 1);
    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 10);

    // Held down, Enter repeats: nothing more happens than for one press.
    m_clock.set(local(2024, 3, 7, 10, 0, 11));
    m_window->btn_stop->setFocus();
    QTest::keyEvent(QTest::KeyAction::Press, m_window->btn_stop, Qt::Key(key),
        Qt::KeyboardModifiers(modifiers), 0);
    // The repeat reaches whatever holds the focus once the stop has disabled its button.
    QWidget* after_stop = m_window->focusWidget();
    QVERIFY(after_stop);
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), true);
    QApplication::sendEvent(after_stop, &repeat);
    QVERIFY(!m_window->is_recording);
    QVERIFY(m_window->device_checks[m_mic]->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QCOMPARE(m_window->focusWidget(), static_cast<QWidget*>(m_window->btn_record));
    QVERIFY2(saved_files().size() == 1, qPrintable(m_window->status_label->text()));
    QVERIFY(m_window->device_checks[m_mic]->isChecked());

    // So the next Enter, wherever the focus was left, starts the next recording.
    QVERIFY(wait_for_listening(*m_window));
    const std::size_t second = m_backend->streams().size();
    press(m_window->focusWidget());
    QVERIFY(m_window->is_recording);
    QTRY_COMPARE(m_backend->started_stream_count_since(second), 1);
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 10);
    m_clock.set(local(2024, 3, 7, 10, 0, 22));
    m_window->btn_stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QVERIFY2(saved_files().size() == 2, qPrintable(m_window->status_label->text()));
}

void TestRecordingControl::stop_saves_recording_and_unlocks_the_parameters()
{
    m_window->combo_format->setCurrentIndex(1); // WAV: written directly, no FFmpeg needed
    QVERIFY(!m_window->combo_br->isEnabled());
    start_recording(m_mic);

    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    QCOMPARE(stream->rate, 44100.0);
    m_backend->deliver_constant(stream, 0.25f, 10);

    m_clock.set(local(2024, 3, 7, 10, 0, 11));
    m_window->btn_stop->click();

    // Saving goes on behind a live window, with everything that could start another locked.
    QVERIFY(m_window->is_saving());
    QVERIFY2(m_window->status_label->text().startsWith(QStringLiteral("正在保存... ")),
        qPrintable(m_window->status_label->text()));
    QCOMPARE(m_window->status_label->styleSheet(), PAUSED_STYLE); // the same orange
    QVERIFY(!m_window->btn_record->isEnabled());
    QVERIFY(!m_window->btn_pause->isEnabled());
    QVERIFY(!m_window->btn_stop->isEnabled());
    QVERIFY(!m_window->btn_settings->isEnabled());
    QVERIFY(!m_window->timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QVERIFY(m_window->btn_record->isEnabled());

    const QStringList files = saved_files();
    QCOMPARE(files.size(), 1);
    QVERIFY2(files.first().startsWith(QStringLiteral("录音_")) && files.first().endsWith(".wav"),
        qPrintable(files.first()));
    QVERIFY(QFileInfo(QDir(m_save.path()).filePath(files.first())).size() > 44);
    QVERIFY(m_window->status_label->text().contains(files.first()));
    // The mixdown consumed the spool file.
    QVERIFY(spool_files().isEmpty());

    // The parameters are unlocked, the bit rate as the format has it: WAV takes none.
    for (QWidget* w : { static_cast<QWidget*>(m_window->combo_format),
             static_cast<QWidget*>(m_window->combo_sr), static_cast<QWidget*>(m_window->combo_ch),
             static_cast<QWidget*>(m_window->btn_settings) })
        QVERIFY(w->isEnabled());
    QVERIFY(!m_window->combo_br->isEnabled());
    QCOMPARE(m_window->combo_br->toolTip(), QStringLiteral("WAV为无损格式，无需设置比特率"));
    m_window->combo_format->setCurrentIndex(0); // MP3
    QVERIFY(m_window->combo_br->isEnabled());
}

void TestRecordingControl::unreadable_spool_file_reports_save_failure()
{
#ifdef Q_OS_WIN
    QSKIP("Windows refuses to delete a spool file that the recording holds open");
#endif
    start_recording(m_mic);
    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 4);
    // The stream's stop waits for the test, so the file is swapped after the recording has
    // ended: a spool file deleted while it still runs is made again by the worker.
    m_backend->device(m_mic).hang_stop = true;

    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    past_double_click();
    m_window->btn_stop->click();
    QTRY_COMPARE(m_backend->stops_in_progress(), 1);

    // A folder where the spool file was: the mixdown cannot read it.
    const QStringList spools = spool_files();
    QCOMPARE(spools.size(), 1);
    QDir temp(spool_folder_in(m_temp.path()));
    QVERIFY(temp.remove(spools.first()));
    QVERIFY(temp.mkdir(spools.first()));
    m_backend->release_stops();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving() && modal.seen().size() == 1, 15000);

    QCOMPARE(modal.seen().size(), 1);
    const ModalHelper::Seen& box = modal.seen().first();
    QCOMPARE(box.title, QStringLiteral("保存失败"));
    QVERIFY2(box.text.startsWith(QStringLiteral("保存音频文件失败:\n")), qPrintable(box.text));
    QVERIFY(box.text.size() > QStringLiteral("保存音频文件失败:\n").size());
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    // The recording is still in its spool files, so another folder can be tried.
    QCOMPARE(box.buttons.size(), 2);
    QVERIFY(box.buttons.contains(QStringLiteral("确定")));
    QVERIFY(box.buttons.contains(QStringLiteral("选择其他文件夹")));
    QCOMPARE(box.button_styles,
        (QStringList { QStringLiteral("color: black;"), QStringLiteral("color: black;") }));
    QCOMPARE(m_window->status_label->text(), QStringLiteral("✗ 保存失败"));
    QCOMPARE(m_window->status_label->styleSheet(), IDLE_STYLE);
    QVERIFY(saved_files().isEmpty());
    QVERIFY(!m_window->is_recording);
}

// A start that fails in the worker (no device opens) is shown as the failure it is: the box
// says why and the window is idle again at once, exactly as before the click.
void TestRecordingControl::worker_start_failure_returns_to_idle()
{
    const QString clock_before = m_window->timer_label->text();
    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    start_recording(m_broken, 0);

    // The error crosses from the worker thread as a queued signal.
    QTRY_COMPARE(modal.seen().size(), 1);
    const ModalHelper::Seen& box = modal.seen().first();
    QCOMPARE(box.title, QStringLiteral("错误"));
    QCOMPARE(box.text,
        QStringLiteral(
            "没有可用的输入设备，请检查设备选择和连接\nBroken: Unanticipated host error"));
    QCOMPARE(box.text_format, int(Qt::PlainText));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QCOMPARE(box.buttons, QStringList { QStringLiteral("确定") });
    QCOMPARE(box.button_roles, QList<int> { QMessageBox::AcceptRole });
    QCOMPARE(box.button_styles, QStringList { QStringLiteral("color: black;") });
    QVERIFY(box.answered);

    QTRY_VERIFY(!m_window->is_recording);
    verify_state(State::Idle);
    QCOMPARE(m_window->status_label->text(), QStringLiteral("就绪"));
    QCOMPARE(m_window->status_label->styleSheet(), IDLE_STYLE);
    QVERIFY(!m_window->btn_pause->isEnabled());
    QVERIFY(!m_window->btn_stop->isEnabled());
    // The clock neither runs on nor reads a recording that never began.
    tick_after(2'000);
    QCOMPARE(m_window->timer_label->text(), clock_before);
    QVERIFY(saved_files().isEmpty());
}

void TestRecordingControl::close_when_idle_asks_nothing()
{
    ModalHelper modal;
    modal.click_next(QStringLiteral("否"));
    QVERIFY(m_window->close());
    QCOMPARE(modal.seen().size(), 0);
}

void TestRecordingControl::close_while_recording_asks_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("answer");
    for (const bool paused : { false, true }) {
        for (const char* answer : { "取消", "直接退出", "停止并保存" })
            QTest::addRow("%s, %s", paused ? "paused" : "recording", answer)
                << paused << QString::fromUtf8(answer);
    }
}

// Closing while recording asks what becomes of the recording, which is kept whatever the answer:
// "取消" keeps it going, "直接退出" leaves its spool files for the next start to offer,
// "停止并保存" saves it and closes the window once the file is there.
void TestRecordingControl::close_while_recording_asks()
{
    QFETCH(bool, paused);
    QFETCH(QString, answer);
    m_window->combo_format->setCurrentIndex(1); // WAV

    start_recording(m_mic);
    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 4);
    if (paused)
        m_window->btn_pause->click();
    tick_after(3'000);

    ModalHelper modal;
    QString line;
    modal.handle_next([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            line = box->informativeText();
        return ModalHelper::click_button(w, answer);
    });
    const bool closed = m_window->close();
    QCOMPARE(modal.seen().size(), 1);
    const ModalHelper::Seen& box = modal.seen().first();
    QVERIFY(box.answered);
    QCOMPARE(box.title, QStringLiteral("确认退出"));
    QCOMPARE(box.text, QStringLiteral("正在录音中，确定要退出吗？"));
    QCOMPARE(line, QStringLiteral("直接退出的录音会在下次启动时提供恢复。"));
    QCOMPARE(box.icon, int(QMessageBox::Warning));
    // In the order the platform lays their roles out.
    QMap<QString, int> roles;
    for (int i = 0; i < box.buttons.size(); ++i)
        roles.insert(box.buttons[i], box.button_roles.value(i));
    QCOMPARE(roles,
        (QMap<QString, int> { { QStringLiteral("停止并保存"), QMessageBox::AcceptRole },
            { QStringLiteral("直接退出"), QMessageBox::DestructiveRole },
            { QStringLiteral("取消"), QMessageBox::RejectRole } }));
    QCOMPARE(box.default_button, QStringLiteral("取消"));

    const QStringList spools = spool_files();
    QCOMPARE(spools.size(), 1);
    if (answer == QStringLiteral("取消")) {
        // The recording, or the pause, goes on.
        QVERIFY(!closed);
        QVERIFY(m_window->isVisible());
        verify_state(paused ? State::Paused : State::Recording, 44100);
        QVERIFY(m_window->recorder_thread->isRunning());
        tick_after(3'000);
        QCOMPARE(m_window->timer_label->text(),
            paused ? QStringLiteral("00:00:00") : QStringLiteral("00:00:06"));
        return;
    }
    if (answer == QStringLiteral("直接退出")) {
        QVERIFY(closed);
        QVERIFY(!m_window->isVisible());
        QVERIFY(m_window->recorder_thread->isFinished());
        QCOMPARE(m_backend->open_stream_count(), 0);
        // Nothing mixed or saved, also not by a later tick: the spool file is left as it was.
        tick_after(10'000);
        QVERIFY(saved_files().isEmpty());
        QCOMPARE(spool_files(), spools);
        QVERIFY(
            QFileInfo(QDir(spool_folder_in(m_temp.path())).filePath(spools.first())).size() > 0);
        return;
    }
    // Saved first, then the window goes.
    QVERIFY(!closed);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 15000);
    QVERIFY(!m_window->is_saving());
    QCOMPARE(saved_files().size(), 1);
    QVERIFY(spool_files().isEmpty());
}

void TestRecordingControl::automatic_stop_during_exit_question_still_saves()
{
    m_window->combo_format->setCurrentIndex(1); // WAV
    m_window->settings.stop_mode = QStringLiteral("duration");
    m_window->settings.stop_duration = 5;
    start_recording(m_mic);
    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 4);

    // The clock keeps ticking under the box; the duration runs out before the answer.
    ModalHelper modal;
    modal.handle_next([&](QWidget* box) {
        tick_after(5'000);
        return ModalHelper::click_button(box, QStringLiteral("直接退出"));
    });
    // The window stays until the save of the stopped recording has ended (which may be before
    // the answer), then goes.
    m_window->close();
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(modal.seen().first().title, QStringLiteral("确认退出"));
    QVERIFY(!m_window->is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QCOMPARE(saved_files().size(), 1);
    QTRY_VERIFY(!m_window->isVisible());
}

void TestRecordingControl::replaced_and_running_workers_are_released()
{
    start_recording(m_mic);
    QPointer<AudioRecorderThread> first = m_window->recorder_thread;
    QCOMPARE(first->parent(), m_window->_session);
    past_double_click();
    m_window->btn_stop->click();
    // Kept after the stop, for the next start to replace.
    QCOMPARE(m_window->recorder_thread, first.data());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);

    m_window->btn_record->click();
    // Made once the start's checks are done, off the GUI thread.
    QTRY_VERIFY(m_window->recorder_thread);
    QPointer<AudioRecorderThread> second = m_window->recorder_thread;
    QVERIFY(second != first);
    QTRY_VERIFY(first.isNull());

    // Destroying the window mid-recording ends the worker's thread before the worker goes.
    QTRY_VERIFY(m_backend->open_stream_count() == 1);
    m_window.reset();
    QVERIFY(second.isNull());
    QCOMPARE(m_backend->open_stream_count(), 0);
}

int main(int argc, char** argv)
{
    // The daylight-saving cases need a zone that has the change; set before Qt reads it.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QApplication app(argc, argv);
    // A window closed by a test is not the end of the test program.
    app.setQuitOnLastWindowClosed(false);
    TestRecordingControl test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recording_control.moc"
