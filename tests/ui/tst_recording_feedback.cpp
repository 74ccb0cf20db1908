#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_meter.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/first_sample.h"
#include "tests/support/modal_helper.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/test_signals.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/volume_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

const QString RECORDING_STYLE
    = QStringLiteral("color: #e53e3e; font-size: 13px; font-weight: bold;");
const QString ORANGE_STYLE = QStringLiteral("color: #dd6b20; font-size: 13px;");
const int BLOCK = 1024;

} // namespace

class TestRecordingFeedback : public WindowTestCase {
    Q_OBJECT

public slots:
    // Stands in for the desktop's file manager.
    void open_url(const QUrl& url) { m_opened.append(url); }

private slots:
    void initTestCase()
    {
        QVERIFY(take_seams());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url");
    }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        give_back_seams();
    }

    void init()
    {
        m_opened.clear();
        const int alsa = new_backend().add_host_api(QStringLiteral("ALSA"));
        // Two channels at 48000 Hz, but one channel only at 44100 Hz: a mono recording is
        // negotiated at 48000 Hz and really opens at 44100 Hz.
        m_mic = m_backend->add_device(QStringLiteral("Mic <b>A</b>"), alsa, 2, 0, 48000.0);
        m_backend->device(m_mic).supported = { { 2, 48000 }, { 1, 44100 }, { 2, 44100 } };
        m_line = m_backend->add_device(QStringLiteral("Line In"), alsa, 1, 0, 48000.0);
        m_backend->device(m_line).supports_all = true;
        // The computer's sound: not limited, so it can still clip.
        m_mix = m_backend->add_device(QStringLiteral("Stereo Mix <b>B</b>"), alsa, 1, 0, 48000.0);
        m_backend->device(m_mix).supports_all = true;

        m_window = std::make_unique<MainWindow>();
        m_window->settings.save_path = m_save.path();
        m_window->combo_format->setCurrentIndex(1); // WAV: saved without FFmpeg
        m_window->combo_ch->setCurrentIndex(0);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup() { drop_window(); }

    void status_shows_the_rate_of_the_file()
    {
        const QList<int> devices { m_mic };
        QCOMPARE(m_window->_detect_best_sample_rate(devices, 48000), 48000);
        start({ m_mic });
        // The device opens at 44100 Hz; the file has the rate chosen.
        QTRY_COMPARE(m_window->status_label->text(), QStringLiteral("● 正在录音... (48000Hz)"));
        QCOMPARE(m_window->status_label->styleSheet(), RECORDING_STYLE);
        QCOMPARE(m_window->actual_sample_rate, 48000);

        m_window->btn_pause->click();
        m_window->btn_pause->click();
        QCOMPARE(m_window->status_label->text(), QStringLiteral("● 正在录音... (48000Hz)"));
    }

    // Meters show beside the recorded sources only, follow the written peak, and hide at the stop.
    void meters_follow_the_written_peak_data()
    {
        QTest::addColumn<int>("volume");
        QTest::addColumn<float>("impulse");
        QTest::newRow("quiet") << 100 << 0.003f;
        QTest::newRow("half volume") << 50 << -0.03f;
        QTest::newRow("near full") << 100 << 0.09f;
    }
    // A source lost while recording does not hold its last level: its bar empties at once, greys
    // and says the device is gone, while the other source's goes on; the next recording starts
    // it afresh.
    void a_lost_source_meter_says_it_is_gone()
    {
        start({ m_mic, m_line });
        deliver_impulse(0.9f, m_mic);
        deliver_impulse(0.9f, m_line);
        tick(100);
        LevelMeterWidget* lost = m_window->device_meters.value(m_line);
        LevelMeterWidget* kept = m_window->device_meters.value(m_mic);
        QVERIFY(lost->value() > 90 && kept->value() > 90);

        m_backend->fail_stream(m_backend->stream_for_device(m_line));
        QTRY_VERIFY(m_window->status_label->text().contains(QStringLiteral("Line In")));
        // Within the hold time a meter keeps its level: the lost one is emptied all the same.
        tick(100);
        QCOMPARE(lost->value(), 0);
        QCOMPARE(lost->toolTip(), QStringLiteral("设备已断开"));
        QVERIFY(lost->isVisible());
        deliver_impulse(0.5f, m_mic);
        tick(100);
        QVERIFY(kept->value() > 80);
        QVERIFY(kept->toolTip().endsWith(QStringLiteral("dBFS")));

        stop();
        QTRY_VERIFY(!m_window->is_saving());
        start({ m_line });
        // Afresh: whatever the meter has read since, it no longer says the device is gone.
        LevelMeterWidget* again = m_window->device_meters.value(m_line);
        QVERIFY(!again->property("gone").toBool());
        QVERIFY(again->toolTip() != QStringLiteral("设备已断开"));
        stop();
    }

    // A meter keeps its room when hidden: no source's box moves when one shows or goes.
    void source_boxes_stay_put_as_meters_show_and_go()
    {
        const auto places = [this] {
            QMap<int, QPoint> at;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            for (auto it = m_window->device_checks.cbegin(); it != m_window->device_checks.cend();
                 ++it)
                at.insert(it.key(), it.value()->mapTo(m_window.get(), QPoint(0, 0)));
            return at;
        };
        for (LevelMeterWidget* meter : qAsConst(m_window->device_meters))
            QVERIFY(!meter->isVisible());
        const QMap<int, QPoint> before = places();
        start({ m_mic });
        QVERIFY(m_window->device_meters.value(m_mic)->isVisible());
        QCOMPARE(places(), before);
        stop();
        QTRY_VERIFY(!m_window->is_saving());
        QCOMPARE(places(), before);
    }

    void meters_follow_the_written_peak()
    {
        QFETCH(int, volume);
        QFETCH(float, impulse);
        m_window->device_volumes[m_mic] = volume;
        start({ m_mic });

        QProgressBar* meter = m_window->device_meters.value(m_mic);
        QVERIFY(meter);
        QVERIFY(meter->isVisible());
        QVERIFY(!meter->isTextVisible());
        QCOMPARE(meter->minimum(), 0);
        QCOMPARE(meter->maximum(), 100);
        QVERIFY(!m_window->device_meters.value(m_line)->isVisible());

        deliver_impulse(impulse);
        tick(100);
        const float peak = std::abs(first_sample_written(impulse, volume / 100.0)) / 32767.0f;
        QVERIFY(meter->value() > 0);
        QCOMPARE(meter->value(), meter_percent(peak));
        QCOMPARE(meter->toolTip(),
            QStringLiteral("%1 dBFS").arg(20.0 * std::log10(static_cast<double>(peak)), 0, 'f', 1));
        QCOMPARE(meter->property("clipping").toBool(), false);

        // Nothing arrived since: sound servers deliver in bursts, so the level holds for a
        // while, then falls back.
        const int level = meter->value();
        const QString tip = meter->toolTip();
        for (int i = 0; i < 5; ++i) {
            tick(100);
            QCOMPARE(meter->value(), level);
            QCOMPARE(meter->toolTip(), tip);
        }
        tick(100);
        QCOMPARE(meter->value(), 0);
        QCOMPARE(meter->toolTip(), QStringLiteral("-∞ dBFS"));

        // A silent block is silence at once.
        deliver_impulse(impulse);
        tick(100);
        QCOMPARE(meter->value(), level);
        deliver_impulse(0.0f);
        tick(100);
        QCOMPARE(meter->value(), 0);

        // Paused, the meter stands still.
        deliver_impulse(impulse);
        tick(100);
        const int shown = meter->value();
        m_window->btn_pause->click();
        tick(100);
        tick(100);
        QCOMPARE(meter->value(), shown);
        QVERIFY(meter->isVisible());

        m_window->btn_pause->click();
        m_window->btn_stop->click();
        QVERIFY(!meter->isVisible());
        QCOMPARE(meter->value(), 0);
    }

    void meter_stays_red_for_two_seconds_after_a_clip()
    {
        start({ m_mix });
        QProgressBar* meter = m_window->device_meters.value(m_mix);
        deliver_impulse(1.5f, m_mix);
        tick(100);
        QCOMPARE(meter->value(), 100);
        QVERIFY(meter->property("clipping").toBool());
        QVERIFY(meter->styleSheet().contains(QStringLiteral("#e53e3e")));
        for (int i = 0; i < 19; ++i) {
            deliver_impulse(0.01f, m_mix);
            tick(100);
            QVERIFY2(meter->property("clipping").toBool(), qPrintable(QString::number(i)));
        }
        tick(100);
        QVERIFY(!meter->property("clipping").toBool());
        QVERIFY(!meter->styleSheet().contains(QStringLiteral("#e53e3e")));
        // A short clip never warns.
        QCOMPARE(m_window->_clip_warning(), QString());
    }

    // A microphone's loudest input is held under full scale, so nothing of it counts as clipping.
    void loud_microphone_never_warns()
    {
        start({ m_mic });
        m_window->timer->stop();
        QProgressBar* meter = m_window->device_meters.value(m_mic);
        for (int i = 0; i < 30; ++i) {
            deliver_impulse(i % 2 ? 1.0f : -1.0f);
            tick(100);
            QVERIFY(!meter->property("clipping").toBool());
        }
        QCOMPARE(m_window->_clip_warning(), QString());
    }

    // Each character is a 100 ms tick: 'c' saw a block of the computer's sound that clipped,
    // '.' a clean one, '-' none. More than three clipped blocks within ten seconds warn, however
    // they come.
    void clipped_blocks_within_ten_seconds_warn_data()
    {
        QTest::addColumn<QString>("ticks");
        QTest::addColumn<bool>("warned");
        const QString gap(34, QLatin1Char('-')); // 3.4 s without a block
        QTest::newRow("one clipped block") << "c" << false;
        QTest::newRow("three") << "c.c..c" << false;
        QTest::newRow("four in a row") << "cccc" << true;
        QTest::newRow("steady") << "cccccccccccc" << true;
        QTest::newRow("four words that clip, clean between") << "c.....c.....c.....c" << true;
        QTest::newRow("in bursts, nothing between") << "c-----c-----c-----c" << true;
        QTest::newRow("four, but never more than three in ten seconds")
            << "c" + gap + "c" + gap + "c" + gap + "c" << false;
        QTest::newRow("four within the last ten seconds")
            << "c" + gap + "c" + gap + "c" + QString(20, QLatin1Char('-')) + "cc" << true;
    }
    void clipped_blocks_within_ten_seconds_warn()
    {
        QFETCH(QString, ticks);
        QFETCH(bool, warned);
        start({ m_line, m_mix });
        QTRY_COMPARE(m_window->status_label->text(), QStringLiteral("● 正在录音... (48000Hz)"));
        // Ticks are driven by hand from here on.
        m_window->timer->stop();

        const QString warning = QStringLiteral("⚠ 音量过大，录音有削波 (Stereo Mix <b>B</b>)");
        for (const QChar c : ticks) {
            if (c != QLatin1Char('-'))
                deliver_impulse(c == QLatin1Char('c') ? 1.5f : 0.5f, m_mix);
            tick(100);
        }
        QCOMPARE(m_window->_clip_warning(), warned ? warning : QString());
        QCOMPARE(m_window->status_label->text(),
            warned ? warning : QStringLiteral("● 正在录音... (48000Hz)"));
        QCOMPARE(m_window->status_label->styleSheet(), warned ? ORANGE_STYLE : RECORDING_STYLE);
        // The device name is shown as it is.
        QCOMPARE(m_window->status_label->textFormat(), Qt::PlainText);

        if (warned) {
            // Pause and resume come back to the warning, not to the rate.
            m_window->btn_pause->click();
            m_window->btn_pause->click();
            QCOMPARE(m_window->status_label->text(), warning);
            QCOMPARE(m_window->status_label->styleSheet(), ORANGE_STYLE);
        }
        // Still there for the line after the save, which says it too; gone at the next start.
        stop();
        QCOMPARE(m_window->_clip_warning(), warned ? warning : QString());
        QTRY_VERIFY(!m_window->is_saving());
        const QString saved = m_window->status_label->text();
        QVERIFY2(saved.startsWith(QStringLiteral("✓ 已保存: ")), qPrintable(saved));
        QCOMPARE(saved.endsWith(QLatin1Char('\n') + warning), warned);
        if (warned)
            QCOMPARE(m_window->status_label->styleSheet(), ORANGE_STYLE);
        start({ m_mix });
        QCOMPARE(m_window->_clip_warning(), QString());
    }

    // Refreshing the panel during a recording gives the meters new widgets, not new ballistics:
    // the clipped blocks counted before it still count and the red stays.
    void refresh_keeps_the_meters_going()
    {
        start({ m_mix });
        // Ticks are driven by hand from here on.
        m_window->timer->stop();
        for (int i = 0; i < 2; ++i) {
            deliver_impulse(1.5f, m_mix);
            tick(100);
        }
        QPointer<QProgressBar> old_meter = m_window->device_meters.value(m_mix);

        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());

        QVERIFY(old_meter.isNull());
        QProgressBar* meter = m_window->device_meters.value(m_mix);
        QVERIFY(meter);
        QVERIFY(meter->isVisible());
        tick(100);
        QVERIFY(meter->property("clipping").toBool());
        QCOMPARE(m_window->_clip_warning(), QString());
        // Two clipped blocks before the refresh and two after: four within ten seconds.
        for (int i = 0; i < 2; ++i) {
            deliver_impulse(1.5f, m_mix);
            tick(100);
        }
        QCOMPARE(m_window->_clip_warning(),
            QStringLiteral("⚠ 音量过大，录音有削波 (Stereo Mix <b>B</b>)"));
    }

    // A source ticked during a recording joins it: its meter shows, and the recording holds it
    // (with its own track) until the stop. One that cannot be opened is named in the status
    // line, as at the start.
    void ticking_a_source_while_recording_joins_it()
    {
        start({ m_line });
        QVERIFY(!m_window->_session->records(m_mix));
        m_window->device_checks[m_mix]->click();
        QVERIFY(m_window->selected_devices.contains(m_mix));
        QVERIFY(m_window->_session->records(m_mix));
        QTRY_VERIFY(
            m_backend->stream_for_device(m_mix) && m_backend->stream_for_device(m_mix)->started);
        QTRY_VERIFY(m_window->device_meters.value(m_mix)->isVisible());
        QCOMPARE(m_window->recorder_thread->recorded_devices(), (QList<int> { m_line, m_mix }));

        m_backend->device(m_mic).fail_open = true;
        m_window->device_checks[m_mic]->click();
        QTRY_VERIFY2(m_window->status_label->text().contains(QStringLiteral("无法打开")),
            qPrintable(m_window->status_label->text()));
        QVERIFY(m_window->is_recording);
        stop();
        QTRY_VERIFY(!m_window->is_saving());
    }

    // During a recording the check box of a recorded source mutes it from that moment and
    // unmutes it when ticked again; its track keeps its length, silent in between. A source the
    // recording does not hold can be ticked (it joins). An accepted volume leaves a muted source
    // muted.
    void unticking_a_recorded_source_mutes_it_until_ticked_again()
    {
        start({ m_line, m_mix });
        QVERIFY(m_window->device_checks[m_mic]->isEnabled());
        QVERIFY(m_window->device_checks[m_line]->isEnabled());
        QVERIFY(m_window->device_checks[m_mix]->isEnabled());
        QProgressBar* meter = m_window->device_meters.value(m_line);

        const std::vector<float> tone
            = test_signals::sine_wave(48000, 9 * BLOCK / 48000.0, 1000.0, -30.0);
        deliver_blocks(m_line, tone, 0, 3);
        m_window->device_checks[m_line]->click();
        QVERIFY(!m_window->selected_devices.contains(m_line));
        QVERIFY(m_window->device_checks[m_line]->isEnabled());
        QVERIFY(meter->isVisible());
        // A volume accepted meanwhile is for the ticked sources only.
        ModalHelper modal;
        modal.handle_next([this](QWidget* w) {
            auto* dialog = qobject_cast<VolumeDialog*>(w);
            if (!dialog || dialog->sliders.keys() != QList<int> { m_mix })
                return false;
            dialog->sliders.value(m_mix)->setValue(80);
            return ModalHelper::click_button(dialog, QStringLiteral("是"));
        });
        m_window->btn_volume->click();
        QVERIFY(modal.seen().value(0).answered);
        deliver_blocks(m_line, tone, 3, 6);
        m_window->device_checks[m_line]->click();
        QVERIFY(m_window->selected_devices.contains(m_line));
        deliver_blocks(m_line, tone, 6, 9);
        // The computer's sound, silent, keeps the mix as long as the microphone's track.
        deliver_blocks(m_mix, std::vector<float>(tone.size(), 0.0f), 0, 9);

        stop();
        QVERIFY(m_window->device_checks[m_mic]->isEnabled());
        QTRY_VERIFY(!m_window->is_saving());
        const std::vector<int16_t> saved = saved_samples();
        QCOMPARE(int(saved.size()), 9 * BLOCK);
        const auto third = [&saved](int n) {
            return std::vector<int16_t>(
                saved.begin() + n * 3 * BLOCK, saved.begin() + (n + 1) * 3 * BLOCK);
        };
        const double before = test_signals::rms_of(third(0));
        const double after = test_signals::rms_of(third(2));
        QVERIFY(before > 0.01);
        QCOMPARE(test_signals::peak_of(third(1)).magnitude, 0);
        QVERIFY2(std::abs(test_signals::to_db(after / before)) < 0.5,
            qPrintable(QStringLiteral("%1 before, %2 after").arg(before).arg(after)));
    }

    // A volume accepted during a recording applies to the rest of it at once.
    void volume_accepted_during_a_recording_applies_at_once()
    {
        start({ m_line });
        const std::vector<float> tone
            = test_signals::sine_wave(48000, 6 * BLOCK / 48000.0, 1000.0, -30.0);
        deliver_blocks(m_line, tone, 0, 3);
        ModalHelper modal;
        modal.handle_next([this](QWidget* w) {
            auto* dialog = qobject_cast<VolumeDialog*>(w);
            if (!dialog)
                return false;
            dialog->sliders.value(m_line)->setValue(50);
            return ModalHelper::click_button(dialog, QStringLiteral("是"));
        });
        m_window->btn_volume->click();
        QVERIFY(modal.seen().value(0).answered);
        QCOMPARE(m_window->device_volumes.value(m_line), 50);
        deliver_blocks(m_line, tone, 3, 6);

        stop();
        QTRY_VERIFY(!m_window->is_saving());
        const std::vector<int16_t> saved = saved_samples();
        QCOMPARE(int(saved.size()), 6 * BLOCK);
        // Whole periods of the tone (48 samples) on both sides of the change.
        const std::size_t half = 3 * BLOCK;
        const std::size_t span = 48 * 60;
        const double before = test_signals::rms_of(
            std::vector<int16_t>(saved.begin() + long(half - span), saved.begin() + long(half)));
        const double after = test_signals::rms_of(
            std::vector<int16_t>(saved.begin() + long(half), saved.begin() + long(half + span)));
        QVERIFY2(std::abs(test_signals::to_db(after / before) + 6.02) < 0.1,
            qPrintable(QStringLiteral("%1 before, %2 after").arg(before).arg(after)));
    }

    void shortcuts_start_pause_and_stop()
    {
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_window->device_checks[m_mic]->setChecked(true);

        QTest::keyClick(m_window.get(), Qt::Key_P, Qt::ControlModifier); // idle: nothing
        QTest::keyClick(m_window.get(), Qt::Key_R, Qt::ControlModifier);
        QTRY_VERIFY(m_window->is_recording);
        QVERIFY(!m_window->is_paused);
        QTest::keyClick(m_window.get(), Qt::Key_P, Qt::ControlModifier);
        QTRY_VERIFY(m_window->is_paused);
        QTest::keyClick(m_window.get(), Qt::Key_P, Qt::ControlModifier);
        QTRY_VERIFY(!m_window->is_paused);
        QVERIFY(m_window->is_recording);
        // A second after the start: not the second click of a double click.
        m_clock.advance_ms(1000);
        QTest::keyClick(m_window.get(), Qt::Key_R, Qt::ControlModifier);
        QVERIFY(!m_window->is_recording);
    }

    void tool_tips_name_the_keys_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("key");
        QTest::newRow("record") << "btnRecord"
                                << "Ctrl+R";
        QTest::newRow("pause") << "btnPause"
                               << "Ctrl+P";
        QTest::newRow("stop") << "btnStop"
                              << "Ctrl+R";
    }
    void tool_tips_name_the_keys()
    {
        QFETCH(QString, button);
        QFETCH(QString, key);
        auto* b = m_window->findChild<QPushButton*>(button);
        QVERIFY(b);
        QVERIFY2(b->toolTip().contains(key), qPrintable(b->toolTip()));
    }

    // Paths and device names are never read as markup.
    void paths_and_names_are_plain_text()
    {
        QTemporaryDir parent;
#ifdef Q_OS_WIN
        // A Windows name holds no "<" or ">"; entities are markup as well.
        const QString name = QStringLiteral("&lt;b&gt;bold&lt;/b&gt;");
#else
        const QString name = QStringLiteral("<b>bold</b>");
#endif
        const QString folder = QDir(parent.path()).filePath(name);
        QVERIFY(QDir().mkpath(folder));
        ModalHelper modal;
        modal.handle_next([&](QWidget* w) {
            auto* d = qobject_cast<SettingsDialog*>(w);
            if (!d)
                return false;
            d->lbl_path->setText(folder);
            return ModalHelper::click_button(d, QStringLiteral("是"));
        });
        m_window->btn_settings->click();
        QVERIFY(modal.seen().value(0).answered);

        QCOMPARE(m_window->lbl_save_path->text(), QStringLiteral("保存至: ") + folder);
        for (QLabel* label : { m_window->lbl_save_path, m_window->status_label })
            QCOMPARE(label->textFormat(), Qt::PlainText);

        // The label draws the characters of the markup: as plain text it is wider than as markup.
        QLabel rich(m_window->lbl_save_path->text());
        rich.setTextFormat(Qt::RichText);
        rich.setFont(m_window->lbl_save_path->font());
        QVERIFY(m_window->lbl_save_path->sizeHint().width() > rich.sizeHint().width());
        // The tool tip, which Qt reads as markup when it looks like markup, shows the characters
        // too.
        QTextDocument tip;
        tip.setHtml(m_window->lbl_save_path->toolTip());
        QCOMPARE(tip.toPlainText(), QDir::toNativeSeparators(folder));
    }

    void open_folder_after_a_save()
    {
        QVERIFY(m_window->btn_open_folder->isHidden());
        start({ m_mic });
        QTRY_VERIFY(m_backend->stream_for_device(m_mic));
        deliver_impulse(0.05f);
        stop();
        QTRY_VERIFY(!m_window->is_saving());

        QCOMPARE(QDir(m_save.path()).entryList(QDir::Files).size(), 1);
        QVERIFY(m_window->btn_open_folder->isVisible());
        QCOMPARE(m_window->btn_open_folder->accessibleDescription(),
            QDir::toNativeSeparators(QDir(m_save.path()).absolutePath()));
        const QString saved_line = m_window->status_label->text();
        m_window->btn_open_folder->click();
        QCOMPARE(m_opened, QList<QUrl> { QUrl::fromLocalFile(QDir(m_save.path()).absolutePath()) });
        QCOMPARE(m_window->status_label->text(), saved_line);

        // The next recording hides it until its own save.
        start({ m_mic });
        QVERIFY(m_window->btn_open_folder->isHidden());
        stop(); // nothing delivered: nothing saved
        QVERIFY(m_window->btn_open_folder->isHidden());
    }

    // Without a file manager the link could do nothing visible: the status line says so, under
    // the saved file, once however often it is clicked.
    void open_folder_without_a_file_manager()
    {
        const QString saved_line = save_a_recording();
        QVERIFY2(saved_line.startsWith(QStringLiteral("✓ 已保存: ")), qPrintable(saved_line));

        // The test platform, like a desktop without one, has no file manager to start.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        const auto restore = qScopeGuard(
            [this] { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url"); });
        const QString notice
            = QStringLiteral("⚠ 未找到文件管理器，无法打开文件夹: %1")
                  .arg(QDir::toNativeSeparators(QDir(m_save.path()).absolutePath()));
        m_window->btn_open_folder->click();
        QCOMPARE(m_window->status_label->text(), saved_line + QLatin1Char('\n') + notice);
        QCOMPARE(m_window->status_label->styleSheet(), ORANGE_STYLE);
        m_window->btn_open_folder->click();
        QCOMPARE(m_window->status_label->text(), saved_line + QLatin1Char('\n') + notice);
        QVERIFY(m_opened.isEmpty());
    }

    // A save folder too long for the line loses its middle in the note, which then fits beside
    // the link instead of running off the window's edge.
    void a_long_folder_in_the_file_manager_note_loses_its_middle()
    {
        const QString deep
            = QDir(m_save.path())
                  .filePath(QStringLiteral("一个很长的文件夹名称_%1/%2")
                                .arg(QString(30, QLatin1Char('x')), QString(30, QLatin1Char('y'))));
        QVERIFY(QDir().mkpath(deep));
        m_window->settings.save_path = deep;
        const QString saved_line = save_a_recording();

        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        const auto restore = qScopeGuard(
            [this] { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url"); });
        m_window->btn_open_folder->click();
        const QString note = m_window->status_label->text().mid(saved_line.size() + 1);
        const QString native = QDir::toNativeSeparators(deep);
        QVERIFY2(note.startsWith(
                     QStringLiteral("⚠ 未找到文件管理器，无法打开文件夹: ") + native.left(3)),
            qPrintable(note));
        QVERIFY2(note.contains(QChar(0x2026)) && note.endsWith(native.right(3)), qPrintable(note));
        auto* area = m_window->findChild<QScrollArea*>(QStringLiteral("statusArea"));
        QVERIFY(area);
        QVERIFY2(m_window->status_label->fontMetrics().horizontalAdvance(note)
                < area->viewport()->width(),
            qPrintable(note));
    }

    // A save that adds the link and a warning to the status line moves nothing under it: the
    // status area keeps its height, and the buttons and the panels stay where they were.
    void status_area_keeps_its_height_across_a_save()
    {
        auto* area = m_window->findChild<QScrollArea*>(QStringLiteral("statusArea"));
        QVERIFY(area);
        const QList<QWidget*> below { area, m_window->btn_record, m_window->btn_volume,
            m_window->combo_format, m_window->btn_settings };
        auto places = [&] {
            QList<QRect> rects;
            for (QWidget* w : below)
                rects << QRect(w->mapTo(m_window.get(), QPoint(0, 0)), w->size());
            return rects;
        };
        const QList<QRect> before = places();
        const QSize window_size = m_window->size();

        // Clipped blocks of the computer's sound: the saved line gets a warning line under it.
        start({ m_mix });
        m_window->timer->stop();
        for (int i = 0; i < 6; ++i) {
            deliver_impulse(1.5f, m_mix);
            tick(100);
        }
        stop();
        QTRY_VERIFY(!m_window->is_saving());
        QVERIFY(m_window->btn_open_folder->isVisible());
        QCOMPARE(m_window->status_label->text().count(QLatin1Char('\n')), 1);
        QCoreApplication::processEvents();
        QCOMPARE(places(), before);
        QCOMPARE(m_window->size(), window_size);

        // More lines than the area holds scroll inside it.
        m_window->status_label->setText(QStringLiteral("1\n2\n3\n4\n5"));
        QCoreApplication::processEvents();
        QCOMPARE(places(), before);
        QTRY_VERIFY(area->verticalScrollBar()->isVisible());
    }

private:
    void start(const QList<int>& devices)
    {
        for (QCheckBox* box : qAsConst(m_window->device_checks))
            box->setChecked(false);
        for (int dev : devices)
            m_window->device_checks[dev]->setChecked(true);
        // The previous recording's save runs on; the record button waits for it.
        QTRY_VERIFY(!m_window->is_saving());
        QVERIFY(record_and_wait_for_streams(devices.size()));
    }
    // A short recording of the microphone, saved: the status line that says so.
    QString save_a_recording()
    {
        start({ m_mic });
        [&] { QTRY_VERIFY(m_backend->stream_for_device(m_mic)); }();
        deliver_impulse(0.05f);
        stop();
        [&] { QTRY_VERIFY(!m_window->is_saving()); }();
        return m_window->status_label->text();
    }
    // One block on the device's stream: an impulse, then silence.
    void deliver_impulse(float value, int dev = -1)
    {
        auto* stream = m_backend->stream_for_device(dev < 0 ? m_mic : dev);
        QVERIFY(stream);
        std::vector<float> block(stream->frames_per_buffer * static_cast<size_t>(stream->channels));
        block[0] = value;
        m_backend->deliver(stream, block);
    }
    // The stop button, pressed once the start is past the half second in which a second click
    // counts as part of a double click.
    void stop()
    {
        m_clock.advance_ms(600);
        m_window->btn_stop->click();
        QVERIFY(!m_window->is_recording);
    }
    // Blocks [first, last) of a mono signal, one after another, on the device's stream.
    void deliver_blocks(int dev, const std::vector<float>& mono, int first, int last)
    {
        auto* stream = m_backend->stream_for_device(dev);
        QVERIFY(stream);
        for (int b = first; b < last; ++b) {
            std::vector<float> block;
            for (int i = b * BLOCK; i < (b + 1) * BLOCK; ++i)
                block.insert(block.end(), std::size_t(stream->channels), mono[std::size_t(i)]);
            m_backend->deliver(stream, block);
        }
    }
    // The samples of the one WAV file saved (mono, as the tests record).
    std::vector<int16_t> saved_samples() const
    {
        const QStringList files = QDir(m_save.path()).entryList(QDir::Files);
        if (files.size() != 1)
            return {};
        QFile f(QDir(m_save.path()).filePath(files.first()));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = f.readAll();
        std::vector<int16_t> out;
        for (int i = 44; i + 1 < bytes.size(); i += 2)
            out.push_back(qFromLittleEndian<qint16>(bytes.constData() + i));
        return out;
    }
    void tick(qint64 ms)
    {
        m_clock.advance_ms(ms);
        m_window->_update_timer();
    }

    QList<QUrl> m_opened;
    int m_mic = -1;
    int m_line = -1;
    int m_mix = -1;
};

QTEST_MAIN(TestRecordingFeedback)
#include "tst_recording_feedback.moc"
