// The tray's menu, tool tip and icon as the window's buttons stand, and what its entries do:
// exactly what the buttons do. On the offscreen platform, which has no tray: the icon is never in
// one, so the close button closes as it always did (the tray itself is tst_desktop_controls,
// on an X display with a stand-in for a tray).

#include "core/app_constants.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/tray_control.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {

enum class Mark { none, red, orange };

// What the icon shows in the corner where the mark goes, drawn at 32 pixels.
Mark mark_of(const QIcon& icon)
{
    const QImage image = icon.pixmap(32, 32).toImage();
    const QColor c = image.pixelColor(24, 24);
    if (c.red() > 200 && c.green() < 90 && c.blue() < 90)
        return Mark::red;
    if (c.red() > 200 && c.green() > 80 && c.green() < 140 && c.blue() < 60)
        return Mark::orange;
    return Mark::none;
}

QDateTime local(int h, int mi, int s = 0) { return QDateTime(QDate(2024, 3, 7), QTime(h, mi, s)); }

} // namespace

class TestTrayControl : public WindowTestCase {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void menu_follows_the_buttons_through_every_state();
    void tray_entries_take_the_buttons_way_data();
    void tray_entries_take_the_buttons_way();
    void tray_recording_is_saved_as_the_buttons();
    void no_tray_means_the_close_button_closes_data();
    void no_tray_means_the_close_button_closes();
    void entries_wait_while_a_box_is_open();

private:
    // Ticks the microphone and starts a recording from the tray, once the listening streams
    // have opened.
    void record_from_tray();
    // Every entry of the menu against the button that does the same, with the state's texts.
    void verify_menu(TrayView::Phase phase, const QString& tip);
    TrayControl* tray() const { return m_window->_tray; }

    int m_mic = -1;
};

void TestTrayControl::initTestCase() { QVERIFY(take_seams()); }

void TestTrayControl::cleanupTestCase() { give_back_seams(); }

void TestTrayControl::init()
{
    m_clock.set(local(10, 0));
    const int mme = new_backend().add_host_api(QStringLiteral("MME"));
    m_mic = m_backend->add_device(QStringLiteral("Mic A"), mme, 2, 0, 48000.0);
    m_backend->device(m_mic).supports_all = true;
    open_window();
    m_window->show();
    QVERIFY(tray());
}

void TestTrayControl::cleanup() { drop_window(); }

void TestTrayControl::record_from_tray()
{
    QVERIFY(m_window->device_checks.contains(m_mic));
    m_window->device_checks[m_mic]->setChecked(true);
    QVERIFY(wait_for_listening(*m_window));
    const std::size_t first = m_backend->streams().size();
    tray()->action_record->trigger();
    QVERIFY(m_window->is_recording);
    QVERIFY(QTest::qWaitFor([&] { return m_backend->started_stream_count_since(first) == 1; }));
}

void TestTrayControl::verify_menu(TrayView::Phase phase, const QString& tip)
{
    TrayControl* t = tray();
    const bool recording = m_window->is_recording;
    // "● 开始录音" starts what the record button starts; while it stops, "⏹ 停止" is the
    // way.
    QCOMPARE(t->action_record->isEnabled(), m_window->btn_record->isEnabled() && !recording);
    QCOMPARE(t->action_pause->isEnabled(), m_window->btn_pause->isEnabled());
    QCOMPARE(t->action_stop->isEnabled(), m_window->btn_stop->isEnabled());
    QCOMPARE(t->action_record->text(), QStringLiteral("● 开始录音"));
    QCOMPARE(t->action_pause->text(), m_window->btn_pause->text());
    QCOMPARE(t->action_stop->text(), QStringLiteral("⏹ 停止"));
    QCOMPARE(t->action_show->text(), QStringLiteral("显示窗口"));
    QCOMPARE(t->action_quit->text(), QStringLiteral("退出"));
    QVERIFY(t->action_show->isEnabled());
    QVERIFY(t->action_quit->isEnabled());
    // The menu the tray opens is this one, in this order.
    QCOMPARE(t->icon()->contextMenu(), t->menu());
    QList<QAction*> entries;
    for (QAction* a : t->menu()->actions()) {
        if (!a->isSeparator())
            entries << a;
    }
    QCOMPARE(entries,
        (QList<QAction*> {
            t->action_record, t->action_pause, t->action_stop, t->action_show, t->action_quit }));

    QCOMPARE(t->view().phase, phase);
    QCOMPARE(t->icon()->toolTip(), tip);
    const Mark mark = mark_of(t->icon()->icon());
    QCOMPARE(int(mark),
        int(phase == TrayView::Phase::recording
                ? Mark::red
                : (phase == TrayView::Phase::paused ? Mark::orange : Mark::none)));
}

// Idle, recording, paused, recording again and saving: the entries are enabled as the buttons,
// the pause entry reads as the pause button, the tool tip says the state and the recorded time,
// and the icon has a red dot while recording and an orange pause mark while paused.
void TestTrayControl::menu_follows_the_buttons_through_every_state()
{
    verify_menu(TrayView::Phase::idle, QStringLiteral("Vantorel — 就绪"));
    QVERIFY(tray()->action_record->isEnabled());
    QVERIFY(!tray()->action_pause->isEnabled());
    QVERIFY(!tray()->action_stop->isEnabled());

    record_from_tray();
    verify_menu(TrayView::Phase::recording, QStringLiteral("Vantorel — 正在录音 00:00:00"));
    QVERIFY(!tray()->action_record->isEnabled());
    QVERIFY(tray()->action_pause->isEnabled());
    QVERIFY(tray()->action_stop->isEnabled());
    // The clock's tick reaches the tool tip.
    m_clock.advance_ms(3'723'400);
    m_window->_update_timer();
    verify_menu(TrayView::Phase::recording, QStringLiteral("Vantorel — 正在录音 01:02:03"));

    tray()->action_pause->trigger();
    QVERIFY(m_window->is_paused);
    verify_menu(TrayView::Phase::paused, QStringLiteral("Vantorel — 已暂停 01:02:03"));
    QCOMPARE(tray()->action_pause->text(), QStringLiteral("▶ 继续"));
    m_clock.advance_ms(60'000);
    m_window->_update_timer();
    verify_menu(TrayView::Phase::paused, QStringLiteral("Vantorel — 已暂停 01:02:03"));

    tray()->action_pause->trigger();
    QVERIFY(!m_window->is_paused);
    verify_menu(TrayView::Phase::recording, QStringLiteral("Vantorel — 正在录音 01:02:03"));
    QCOMPARE(tray()->action_pause->text(), QStringLiteral("⏸ 暂停"));

    // The save waits for the capture's end, which waits for the test.
    m_backend->device(m_mic).hang_stop = true;
    tray()->action_stop->trigger();
    QVERIFY(!m_window->is_recording);
    QVERIFY(m_window->is_saving());
    verify_menu(TrayView::Phase::saving, QStringLiteral("Vantorel — 正在保存..."));
    QVERIFY(!tray()->action_record->isEnabled());
    QVERIFY(!tray()->action_pause->isEnabled());
    QVERIFY(!tray()->action_stop->isEnabled());

    m_backend->release_stops();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    verify_menu(TrayView::Phase::idle, QStringLiteral("Vantorel — 就绪"));
    QVERIFY(tray()->action_record->isEnabled());
}

// The entries go through the buttons: a start without a ticked source gets the button's box, a
// stop within half a second of the start is the second click of a double click, and the pause
// entry does nothing while idle.
void TestTrayControl::tray_entries_take_the_buttons_way_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("start without a source") << "no source";
    QTest::newRow("stop at once") << "stop at once";
    QTest::newRow("stop after half a second") << "stop later";
    QTest::newRow("pause while idle") << "pause idle";
}

void TestTrayControl::tray_entries_take_the_buttons_way()
{
    QFETCH(QString, what);
    if (what == QLatin1String("no source")) {
        ModalHelper modal;
        modal.click_next(QStringLiteral("确定"));
        tray()->action_record->trigger();
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen().first().title, QStringLiteral("提示"));
        QCOMPARE(modal.seen().first().text, QStringLiteral("请至少选择一个输入设备！"));
        QVERIFY(!m_window->is_recording);
        return;
    }
    if (what == QLatin1String("pause idle")) {
        const QString status = m_window->status_label->text();
        tray()->action_pause->trigger();
        tray()->pause_asked(); // even asked for past the disabled entry
        QVERIFY(!m_window->is_paused);
        QCOMPARE(m_window->status_label->text(), status);
        return;
    }
    record_from_tray();
    if (what == QLatin1String("stop later"))
        m_clock.advance_ms(500);
    tray()->action_stop->trigger();
    QCOMPARE(m_window->is_recording, what == QLatin1String("stop at once"));
    if (m_window->is_recording) {
        m_clock.advance_ms(500);
        tray()->action_stop->trigger();
        QVERIFY(!m_window->is_recording);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
}

// A recording made from the tray is the button's: the same file in the save folder, named in
// the status line.
void TestTrayControl::tray_recording_is_saved_as_the_buttons()
{
    m_window->combo_format->setCurrentIndex(1); // WAV
    record_from_tray();
    FakeAudioBackend::Stream* stream = nullptr;
    QTRY_VERIFY((stream = m_backend->stream_for_device(m_mic)) && stream->started);
    m_backend->deliver_constant(stream, 0.25f, 10);
    m_clock.set(local(10, 0, 4));
    tray()->action_stop->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    const QStringList files = QDir(m_save.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY2(files.first().startsWith(QStringLiteral("录音_"))
            && files.first().endsWith(QStringLiteral(".wav")),
        qPrintable(files.first()));
    QVERIFY2(
        m_window->status_label->text().startsWith(QStringLiteral("✓ 已保存: ") + files.first()),
        qPrintable(m_window->status_label->text()));
}

// Without a tray the icon cannot be found again, so "关闭窗口时最小化到托盘" changes nothing: the
// close button closes the window (the program ends), with or without the setting.
void TestTrayControl::no_tray_means_the_close_button_closes_data()
{
    QTest::addColumn<bool>("setting");
    QTest::newRow("setting off") << false;
    QTest::newRow("setting on") << true;
}

void TestTrayControl::no_tray_means_the_close_button_closes()
{
    QFETCH(bool, setting);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("the desktop session's tray reaches even the offscreen platform here");
    QVERIFY(!tray()->is_in_tray());
    m_window->settings.minimize_to_tray = setting;
    QSignalSpy closed(m_window.get(), &MainWindow::closed);
    QVERIFY(m_window->close());
    QVERIFY(!m_window->isVisible());
    QCOMPARE(closed.count(), 1);
}

// While one of the window's boxes is open its buttons take no click; nor does the tray, its
// "退出" included: the window stays, and the box is answered first.
void TestTrayControl::entries_wait_while_a_box_is_open()
{
    m_window->device_checks[m_mic]->setChecked(true);
    QVERIFY(wait_for_listening(*m_window));
    bool started = true;
    QSignalSpy closed(m_window.get(), &MainWindow::closed);
    ModalHelper modal;
    modal.handle_next([&](QWidget* w) {
        tray()->action_record->trigger();
        started = m_window->is_recording;
        tray()->action_quit->trigger();
        return ModalHelper::click_button(w, QStringLiteral("否"));
    });
    m_window->btn_settings->click();
    QCOMPARE(modal.seen().size(), 1);
    QVERIFY(!started);
    QVERIFY(!m_window->is_recording);
    QCOMPARE(closed.count(), 0);
    QVERIFY(m_window->isVisible());
}

QTEST_MAIN(TestTrayControl)
#include "tst_tray_control.moc"
