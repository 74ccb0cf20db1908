/*
 * Runs a real MainWindow on a fake audio backend and checks how its source panel lists, labels,
 * ticks, meters and remembers input devices. A test registers devices on m_backend, builds the
 * window, then clicks boxes or buttons and compares the window's maps, grid cells and status line.
 * Building the window starts the first listing, so devices and backend flags that it should see
 * must be set beforehand. Later listings run on another thread, so a refresh is followed by
 * wait_for_device_list() before the new list is read. Listening streams also open and close on
 * their own time, which is why those checks poll with the QTRY macros.
 */
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/scoped_settings_file.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/status_styles.h"
#include "ui/volume_dialog.h"

#include <QComboBox>

#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

using VolumeMap = QMap<int, int>;

namespace {

// A grid position. Boxes and meters have columns of their own, so the second source in a row sits
// in column 2, not 1.
struct Cell {
    int row;
    int column;
};

// Where the grid holds this widget, or (-1, -1).
Cell cell_of(QGridLayout* grid, QWidget* widget)
{
    const int index = grid->indexOf(widget);
    // QLayout::indexOf gives -1 for a widget the layout does not hold; getItemPosition must not be
    // asked about that index.
    if (index < 0)
        return { -1, -1 };
    // getItemPosition also writes the row and column spans, which are not needed here.
    int r, c, rs, cs;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    return { r, c };
}

// Counts the paint events of the widget it watches.
class PaintCounter : public QObject {
public:
    int count = 0;

protected:
    // The base class returns false, so the event goes on to the watched widget and it still paints
    // as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot it is named after, which then runs once for each row.
class TestSourcePanel : public WindowTestCase {
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip all the test slots, so none runs without the seams in
    // place.
    void initTestCase() { QVERIFY(take_seams()); }
    void cleanupTestCase() { give_back_seams(); }

    // Runs before each test and each data row. The fresh backend numbers its devices from 0 again,
    // which the tables with literal device indices rely on.
    void init()
    {
        // new_backend() has to come first: the next line already goes through m_backend.
        m_mme = new_backend().add_host_api(QStringLiteral("MME"));
        m_wasapi = m_backend->add_host_api(QStringLiteral("Windows WASAPI"));
    }

    // Runs after each data row too, even when a check in it failed, so no window lives on into the
    // next row's backend.
    void cleanup() { drop_window(); }

    // Rows give a device name, its host API and the whole row text expected. Names of up to 20
    // characters are shown whole; longer ones keep 19 and end in an ellipsis, so a shown name is
    // never over 20. Qt Test stores the bare literals as QString, decoded from UTF-8.
    void label_and_cell_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host_api");
        QTest::addColumn<QString>("label");

        // The "(Loopback)" suffix is dropped before the length is judged: what is left, "扬声器
        // (Realtek Audio)", has 19 characters and so stays whole.
        QTest::newRow("WASAPI (Loopback)") << "扬声器 (Realtek Audio) (Loopback)"
                                           << "Windows WASAPI"
                                           << "🔊 扬声器 (Realtek Audio) [系统声音]";
        // The lower-case spelling of the suffix is dropped as well.
        QTest::newRow("WASAPI (loopback)") << "Speakers (loopback)"
                                           << "Windows WASAPI"
                                           << "🔊 Speakers [系统声音]";
        // The suffix in capitals is not stripped from the name, yet the device still counts as the
        // computer's sound.
        QTest::newRow("capitals stay") << "Speakers (LOOPBACK)"
                                       << "Windows WASAPI"
                                       << "🔊 Speakers (LOOPBACK) [系统声音]";
        // On another host API the word loopback means nothing special: microphone icon, and the
        // API's name as the tag.
        QTest::newRow("loopback off WASAPI") << "Monitor loopback"
                                             << "ALSA"
                                             << "🎤 Monitor loopback [ALSA]";
        // 29 characters, so the first 19, "Stereo Mix (Realtek", are kept before the ellipsis.
        QTest::newRow("Stereo Mix, cut with an ellipsis") << "Stereo Mix (Realtek HD Audio)"
                                                          << "MME"
                                                          << "🔊 Stereo Mix (Realtek… [系统声音]";
        // 21 characters, one too many: 19 are kept and the last two, "i)", give way to the
        // ellipsis.
        QTest::newRow("What U Hear") << "What U Hear (SB X-Fi)"
                                     << "Windows DirectSound"
                                     << "🔊 What U Hear (SB X-F… [系统声音]";
        // Blanks around the name are trimmed in the label, and the name is recognised in lower
        // case.
        QTest::newRow("what you hear") << "  what you hear  "
                                       << "MME"
                                       << "🔊 what you hear [系统声音]";
        QTest::newRow("立体声混音") << "立体声混音 (Realtek(R) Audio)"
                                    << "MME"
                                    << "🔊 立体声混音 (Realtek(R) A… [系统声音]";
        // WASAPI alone does not make a device the computer's sound. The tag is also shortened
        // here, from "Windows WASAPI" to "WASAPI".
        QTest::newRow("WASAPI microphone") << "麦克风阵列 (Intel® Smart Sound Technology)"
                                           << "Windows WASAPI"
                                           << "🎤 麦克风阵列 (Intel® Smart… [WASAPI]";
        // Over the limit: A to S, 19 letters, and the ellipsis make 20.
        QTest::newRow("25 characters") << "ABCDEFGHIJKLMNOPQRSTUVWXY"
                                       << "MME"
                                       << "🎤 ABCDEFGHIJKLMNOPQRS… [MME]";
        // Exactly at the limit, so nothing is cut.
        QTest::newRow("20 characters, whole") << "ABCDEFGHIJKLMNOPQRST"
                                              << "MME"
                                              << "🎤 ABCDEFGHIJKLMNOPQRST [MME]";
        // Length is counted in whole characters, not UTF-16 units. The emoji takes two units, so a
        // cut after 19 units would split it; here 18 digits and the emoji are the 19 characters
        // kept, and "xy" is cut.
        QTest::newRow("astral character is the 19th") << "012345678901234567🎧xy"
                                                      << "MME"
                                                      << "🎤 012345678901234567🎧… [MME]";
        // 21 UTF-16 units but 20 characters, so the name still fits whole.
        QTest::newRow("astral character is the 20th of 20") << "0123456789012345678🎧"
                                                            << "MME"
                                                            << "🎤 0123456789012345678🎧 [MME]";
        // The device sits at index 1, behind an output-only device.
        QTest::newRow("no name") << ""
                                 << "MME"
                                 << "🎤 设备 1 [MME]";
        // An empty host API here means an index the backend does not know; the row then keeps its
        // brackets with nothing between them.
        QTest::newRow("no host API") << "Mic"
                                     << ""
                                     << "🎤 Mic []";
        // A right-to-left override would show "]音声统系[ ..." reversed as "[系统声音]".
        QTest::newRow("bidirectional override taken out")
            << QString::fromUtf8("Mic \u202E]\u97F3\u58F0\u7EDF\u7CFB[") << "MME"
            << QString::fromUtf8("🎤 Mic ]\u97F3\u58F0\u7EDF\u7CFB[ [MME]");
        // The invisible direction controls go, while the ordinary space between the words stays.
        QTest::newRow("isolates and marks taken out")
            << QString::fromUtf8("\u2067Desk\u2069 \u200Fmic\u200E") << "MME"
            << "🎤 Desk mic [MME]";
    }

    // One input device behind an output-only one: it takes the first cell, under its label.
    void label_and_cell()
    {
        QFETCH(QString, name);
        QFETCH(QString, host_api);
        QFETCH(QString, label);

        // 99 is far above the indices of the few host APIs registered here, so looking it up finds
        // no name.
        const int api = host_api.isEmpty() ? 99 : m_backend->add_host_api(host_api);
        // The third argument is the number of input channels and the fourth the number of outputs.
        // With no inputs this device must get no box, but it still takes index 0.
        m_backend->add_device(QStringLiteral("Speakers"), m_mme, 0, 2);
        const int idx = m_backend->add_device(name, api, 2);
        make_window();

        QCOMPARE(m_window->device_checks.keys(), QList<int> { idx });
        QCheckBox* box = m_window->device_checks.value(idx);
        QCOMPARE(box->text(), label);
        // However the row cuts the name, the tool tip has it whole, with the row's tag.
        const bool plain_text
            = !name.contains(QRegularExpression(QStringLiteral("[\u200E-\u202E\u2066-\u2069]")));
        // The last " [" is the one that opens the tag, as the name may hold brackets itself. "🎤
        // Mic [MME]" gives "[MME]"; the + 1 steps over the space.
        const QString tag = label.mid(label.lastIndexOf(QStringLiteral(" [")) + 1);
        // The tool tip keeps even what the label strips, such as the "(Loopback)" suffix and outer
        // blanks. Rows with an empty name or with direction controls are left out, since their
        // shown name is not the raw one. The two-argument arg() fills both places in one pass, so
        // a percent sign in a name is not taken for a place marker.
        if (!name.isEmpty() && plain_text)
            QCOMPARE(box->toolTip(), QStringLiteral("%1 %2").arg(name, tag));
        QCOMPARE(box->property("dev_index").toInt(), idx);
        QVERIFY(!box->isChecked());
        QCOMPARE(cell_of(m_window->_dev_grid, box).row, 0);
        QCOMPARE(cell_of(m_window->_dev_grid, box).column, 0);
        // The box and its level meter.
        QCOMPARE(m_window->_dev_grid->count(), 2);
    }

    // Names that read alike when cut where they end are cut where they differ, so that no two
    // rows of different devices read the same; the tool tip has each whole, with the row's tag.
    void look_alike_names_are_told_apart_data()
    {
        // The two lists run in step: labels[i] is the text expected for names[i].
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("labels");
        // Under the usual rule both would read "Monitor of Built-in…". Cut in the middle, each
        // keeps 7 characters from the front and 12 from the end, which with the ellipsis makes 20
        // again.
        QTest::newRow("analog and HDMI monitors")
            << QStringList { "Monitor of Built-in Audio Analog Stereo",
                   "Monitor of Built-in Audio Digital Stereo (HDMI)" }
            << QStringList { "🔊 Monitor…nalog Stereo [系统声音]",
                   "🔊 Monitor…tereo (HDMI) [系统声音]" };
        QTest::newRow("three alike to their last characters but one")
            << QStringList { "Monitor of Vantorel_test_sink_a", "Monitor of Vantorel_test_sink_b",
                   "Monitor of Vantorel_test_sink_c" }
            << QStringList { "🔊 Monitor…_test_sink_a [系统声音]",
                   "🔊 Monitor…_test_sink_b [系统声音]", "🔊 Monitor…_test_sink_c [系统声音]" };
        // Alike at both ends: only the cut where they begin tells them apart.
        QTest::newRow("differ only near the middle")
            << QStringList { "Monitor of the Sound Card One Output Port",
                   "Monitor of the Sound Card Two Output Port" }
            << QStringList { "🔊 …ard One Output Port [系统声音]",
                   "🔊 …ard Two Output Port [系统声音]" };
        // The usual rule already tells these two apart, by the ellipsis alone, so neither is cut
        // in another way.
        QTest::newRow("one cut, one whole: each as the usual rule")
            << QStringList { "Monitor of Built-in Audio Analog Stereo", "Monitor of Built-in" }
            << QStringList { "🔊 Monitor of Built-in… [系统声音]",
                   "🔊 Monitor of Built-in [系统声音]" };
    }
    // The rows cover the cuts in turn: at the end, in the middle, at the beginning. For the "Sound
    // Card One" and "Two" pair, the end cut gives "Monitor of the Soun…" twice and the middle cut
    // "Monitor… Output Port" twice; only the last 19 characters after a leading ellipsis differ.
    void look_alike_names_are_told_apart()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, labels);
        const int alsa = m_backend->add_host_api(QStringLiteral("ALSA"));
        QList<int> indices;
        // Each source gets an id of its own, and the true marks it as a monitor, which is where
        // the speaker icon and the system sound tag come from.
        for (int i = 0; i < names.size(); ++i)
            indices << m_backend->add_server_source(
                names[i], QStringLiteral("source.%1").arg(i), alsa, true);
        // All the names must be registered before the window lists them, since whether a name
        // needs another cut depends on the others.
        make_window();
        for (int i = 0; i < names.size(); ++i) {
            QCheckBox* box = m_window->device_checks.value(indices[i]);
            QVERIFY(box);
            QCOMPARE(box->text(), labels[i]);
            QCOMPARE(box->toolTip(), names[i] + QStringLiteral(" [系统声音]"));
        }
    }

    // A sound server's sources: monitors are the computer's sound whatever their name, other
    // sources are microphones; both under the server's description, cut by the usual rule.
    void server_source_labels_data()
    {
        // The icon and tag follow the monitor flag alone. The table therefore has an ordinary
        // source whose description starts with "Monitor of" and must still be shown as a
        // microphone.
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("monitor");
        QTest::addColumn<QString>("label");
        QTest::newRow("monitor") << "Monitor of Built-in Audio Analog Stereo" << true
                                 << "🔊 Monitor of Built-in… [系统声音]";
        QTest::newRow("monitor with a short name")
            << "Monitor of HDMI" << true << "🔊 Monitor of HDMI [系统声音]";
        QTest::newRow("ordinary source")
            << "Built-in Audio Analog Stereo" << false << "🎤 Built-in Audio Anal… [ALSA]";
        QTest::newRow("ordinary source named like a monitor")
            << "Monitor of nothing" << false << "🎤 Monitor of nothing [ALSA]";
        // The tags must show as typed characters, and they count towards the length like any
        // others: 14 here, so nothing is cut.
        QTest::newRow("markup stays text")
            << "<b>USB</b> Mic" << false << "🎤 <b>USB</b> Mic [ALSA]";
    }
    // Besides the label, this ticks the source and checks what the selection holds for it, since
    // that entry is what names the source to open.
    void server_source_labels()
    {
        QFETCH(QString, description);
        QFETCH(bool, monitor);
        QFETCH(QString, label);
        const int alsa = m_backend->add_host_api(QStringLiteral("ALSA"));
        const int idx = m_backend->add_server_source(
            description, QStringLiteral("some.source"), alsa, monitor);
        make_window();

        QCheckBox* box = m_window->device_checks.value(idx);
        QVERIFY(box);
        QCOMPARE(box->text(), label);
        box->click();
        QCOMPARE(m_window->selected_devices.value(idx).isMonitor, monitor);
        // The device string is built from the server's id for the source, not from its
        // description. value() gives a default entry for a missing index, so this check also shows
        // that the tick was taken.
        QCOMPARE(m_window->selected_devices.value(idx).deviceString,
            QStringLiteral("pulse:DEVICE=some.source"));
    }

    // The ready line asks for a source only while none is ticked; what a save said stays.
    void ready_line_follows_the_ticks()
    {
        // Each of the three clicks below flips the same box: ticked, unticked, ticked.
        const int mic = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();
        const QString choose = QStringLiteral("就绪 - 请选择输入设备后开始录音");
        QCOMPARE(m_window->status_label->text(), choose);
        m_window->device_checks.value(mic)->click();
        QCOMPARE(m_window->status_label->text(), QStringLiteral("就绪"));
        m_window->device_checks.value(mic)->click();
        QCOMPARE(m_window->status_label->text(), choose);

        // The outcome is filled in by hand and handed straight to the window, so no recording is
        // made and no file is written.
        SaveOutcome saved;
        saved.kind = SaveOutcome::Kind::Saved;
        saved.file_path = QDir(m_window->settings.save_path).filePath(QStringLiteral("录音_1.wav"));
        m_window->_show_save_outcome(saved);
        // Taken as it stands rather than spelled out: what matters is only that the next tick
        // leaves it alone.
        const QString line = m_window->status_label->text();
        m_window->device_checks.value(mic)->click();
        QCOMPARE(m_window->status_label->text(), line);
    }

    // A source unplugged while recording is found gone by a listing that comes after the save:
    // the saved line keeps its place, with the file's name, and the note goes under it.
    void vanished_source_after_a_save_keeps_the_saved_line()
    {
        const int alsa = m_backend->add_host_api(QStringLiteral("ALSA"));
        const int headset = m_backend->add_server_source(
            QStringLiteral("USB Headset Microphone Mono"), QStringLiteral("usb"), alsa, false);
        make_window();
        // The source has to be ticked before it goes, because the note is about ticks that were
        // taken away.
        m_window->device_checks.value(headset)->click();
        SaveOutcome saved;
        saved.kind = SaveOutcome::Kind::Saved;
        saved.file_path = QDir(m_window->settings.save_path).filePath(QStringLiteral("录音_1.wav"));
        // 96044 / 1024 is 93.79, shown as 93.8 KB in the line below.
        saved.size = 96044;
        m_window->_show_save_outcome(saved);
        const QString line = QStringLiteral("✓ 已保存: 录音_1.wav (93.8 KB)");
        QCOMPARE(m_window->status_label->text(), line);

        // The flag makes the source drop out at the next listing; until the refresh the panel
        // still shows it.
        m_backend->device(headset).vanishes = true;
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        // The note is added after a line break, and the whole text takes the warning style, the
        // saved line included.
        QCOMPARE(m_window->status_label->text(),
            line + QStringLiteral("\n⚠ 设备已断开，已取消勾选: USB Headset Microph…"));
        QCOMPARE(m_window->status_label->styleSheet(), WARNING_STATUS_STYLE);
    }

    // A ticked source that the server no longer lists is unticked and named in the status line;
    // its volume and the other ticks stay, and it gets its volume back when it returns.
    void vanished_source_unticked_with_note()
    {
        const int alsa = m_backend->add_host_api(QStringLiteral("ALSA"));
        const int mic = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        const int monitor = m_backend->add_server_source(
            QStringLiteral("Monitor of Speakers"), QStringLiteral("spk.monitor"), alsa, true);
        const int headset = m_backend->add_server_source(
            QStringLiteral("USB Headset Microphone Mono"), QStringLiteral("usb"), alsa, false);
        make_window();
        // The headset is ticked first on purpose: its place in the selection after it returns then
        // shows whether it was put back in front or added at the end.
        for (int idx : { headset, mic, monitor })
            m_window->device_checks.value(idx)->click();
        const QString idle_text = m_window->status_label->text();
        // A value other than the default of 100, so that a volume that was reset cannot pass for
        // one that was kept.
        m_window->device_volumes[headset] = 30;

        // A refresh that finds every source still there must leave the status line alone. This
        // rules out a note that comes with any refresh.
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        QCOMPARE(m_window->status_label->text(), idle_text);

        m_backend->device(headset).vanishes = true;
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());

        QCOMPARE(m_window->device_checks.keys(), (QList<int> { mic, monitor }));
        QVERIFY(m_window->device_checks.value(mic)->isChecked());
        QVERIFY(m_window->device_checks.value(monitor)->isChecked());
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { mic, monitor }));
        // Unticking drops the source from the selection but not from the volumes, so the 30 is
        // there when the source returns.
        QCOMPARE(m_window->device_volumes.value(headset), 30);
        QCOMPARE(m_window->status_label->text(),
            QStringLiteral("⚠ 设备已断开，已取消勾选: USB Headset Microph…"));
        QCOMPARE(m_window->status_label->styleSheet(), WARNING_STATUS_STYLE);

        // Back under its old index: ticked again, as the user had it, with its volume.
        m_backend->device(headset).vanished = false;
        m_backend->device(headset).vanishes = false;
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        QVERIFY(m_window->device_checks.contains(headset));
        QVERIFY(m_window->device_checks.value(headset)->isChecked());
        // The headset had been ticked first but is now last: coming back adds it to the end, as a
        // new tick would.
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { mic, monitor, headset }));
        QCOMPARE(m_window->device_volumes.value(headset), 30);

        // One the user had not ticked comes back unticked.
        m_window->device_checks.value(headset)->click();
        m_backend->device(headset).vanishes = true;
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        m_backend->device(headset).vanished = false;
        m_backend->device(headset).vanishes = false;
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        // What returns is the tick as it stood when the source went, not the fact that it was once
        // ticked.
        QVERIFY(!m_window->device_checks.value(headset)->isChecked());
    }

    // The listing runs off the GUI thread: while a sound server keeps it waiting, timers fire,
    // the window paints and takes ticks, and the panel shows the devices it had; then the new
    // list arrives with the ticks kept.
    void window_stays_live_while_listing()
    {
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // The limit is in milliseconds and well above the five seconds that each QTRY check waits
        // at most, so the listing cannot end by itself while the checks below run.
        m_backend->hold_refreshes(30000);
        // Added after the window took its first list, so only the held listing can bring it in.
        const int b = m_backend->add_device(QStringLiteral("Mic B"), m_mme, 1);

        m_window->btn_refresh->click();
        // The listing reaches the backend on its own thread, so the test polls until it is waiting
        // there before it tries the window.
        QTRY_COMPARE(m_backend->refreshes_waiting(), 1);
        QVERIFY(m_window->is_listing_devices());

        int fired = 0;
        QTimer ticker;
        // The timer only fires if the GUI thread's event loop keeps turning; a blocked thread
        // would leave the count at 0.
        connect(&ticker, &QTimer::timeout, this, [&fired] { ++fired; });
        ticker.start(10);
        QTRY_VERIFY(fired >= 3);
        PaintCounter paints;
        m_window->installEventFilter(&paints);
        // update() only schedules a paint, so the count rises later, while the QTRY loop handles
        // events.
        m_window->update();
        QTRY_VERIFY(paints.count > 0);
        m_window->device_checks.value(a)->click();
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
        QCOMPARE(m_window->device_checks.keys(), QList<int> { a });
        // Still waiting: the tick above was taken during the listing, not after it.
        QCOMPARE(m_backend->refreshes_waiting(), 1);

        m_backend->release_refreshes();
        QVERIFY(wait_for_device_list());
        QCOMPARE(m_window->device_checks.keys(), (QList<int> { a, b }));
        // The tick was made after the listing had begun, so the new boxes must follow the
        // selection as it is when the list arrives, not as it was when the refresh was asked for.
        QVERIFY(m_window->device_checks.value(a)->isChecked());
        QVERIFY(!m_window->device_checks.value(b)->isChecked());
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
    }

    // A sound server that keeps the first listing waiting does not keep the window from opening:
    // it opens without the sources, which show (with the remembered ticks) when they arrive.
    void first_listing_does_not_hold_up_the_window()
    {
        // The remembered tick has to pass from one window to the next through stored settings, so
        // both windows in this test must use the same file.
        const ScopedSettingsFile settings;
        QVERIFY(settings.is_valid());
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();
        m_window->device_checks.value(a)->click();
        // The first window goes before the second is built. Assigning over m_window would
        // construct the new one while the old one was still alive.
        m_window.reset();

        // Set before the window is built, because the constructor itself starts the first listing.
        m_backend->hold_refreshes(30000);
        make_window();
        // A plain compare, not a polling one: by the time the constructor returns, the listing is
        // already waiting and the window has stopped waiting for it.
        QCOMPARE(m_backend->refreshes_waiting(), 1);
        QVERIFY(m_window->is_listing_devices());
        QVERIFY(m_window->device_checks.isEmpty());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

        m_backend->release_refreshes();
        QVERIFY(wait_for_device_list());
        QCOMPARE(m_window->device_checks.keys(), QList<int> { a });
        QVERIFY(m_window->device_checks.value(a)->isChecked());
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
    }

    // Where a listing must start the audio library again to see new devices, the listening
    // streams let go for it, and listen again once the list is in.
    void listing_that_restarts_the_library_lets_listening_go()
    {
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        // Set before the window exists, so its first listing may restart the library too. The
        // counts below are therefore compared with a reading taken afterwards.
        m_backend->restarts_to_list = true;
        make_window();
        m_window->device_checks.value(a)->click();
        // Ticking only asks for the stream, which opens a little later.
        QTRY_COMPARE(m_backend->open_stream_count(), 1);
        const int restarts = m_backend->library_restarts.load();

        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        // One refresh costs exactly one restart; letting go and listening again must not add
        // another.
        QCOMPARE(m_backend->library_restarts.load(), restarts + 1);
        QTRY_COMPARE(m_backend->open_stream_count(), 1);
        // The stream count does not say which device is open, so the monitor is asked about this
        // one.
        QVERIFY(m_window->_level_monitor->is_listening(a));
    }

    // Refreshes asked for while a listing runs make one more listing after it, not one each.
    void refreshes_during_a_listing_run_once_more()
    {
        m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();
        // Building the window has already made a listing, so the test counts on from here.
        const int before = m_backend->refresh_count();
        m_backend->hold_refreshes(30000);

        m_window->btn_refresh->click();
        // The first refresh must be waiting in the backend before the other two are asked for, or
        // they would not fall within a running listing.
        QTRY_COMPARE(m_backend->refreshes_waiting(), 1);
        m_window->btn_refresh->click();
        // The second request goes past the button, to show that requests are merged however they
        // are made.
        m_window->_refresh_devices();
        // The two later requests are noted but have not reached the backend: only the held listing
        // has been counted.
        QCOMPARE(m_backend->refresh_count(), before + 1);

        m_backend->release_refreshes();
        QVERIFY(wait_for_device_list());
        // Three requests make two listings: the one that was held, and one for the two that came
        // during it.
        QCOMPARE(m_backend->refresh_count(), before + 2);
        QCOMPARE(m_window->device_checks.size(), 1);
    }

    // A window that goes while its listing waits on the server waits for the listing, which
    // reads the backend, rather than leaving it to run on into a backend that may be gone.
    void window_goes_while_listing()
    {
        m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();
        const int before = m_backend->refresh_count();
        // The server's answer never comes; the backend gives up after two seconds.
        m_backend->hold_refreshes(2000);
        m_window->btn_refresh->click();
        QTRY_COMPARE(m_backend->refreshes_waiting(), 1);

        // Destroying the window blocks here until the held listing has ended, so this line can
        // take up to the two seconds set above.
        m_window.reset();

        // Nothing is left waiting in the backend once the destructor returns. A plain compare is
        // enough, and polling would hide a listing that ran on.
        QCOMPARE(m_backend->refreshes_waiting(), 0);
        QCOMPARE(m_backend->refresh_count(), before + 1);
    }

    // Inputs and outputs of two host APIs are mixed. The boxes must follow the device indices, not
    // the APIs, and an output-only device must leave no empty cell.
    void two_columns_row_by_row_skipping_outputs()
    {
        m_backend->add_device(QStringLiteral("In 0"), m_mme, 2);
        m_backend->add_device(QStringLiteral("Out 1"), m_mme, 0, 2);
        m_backend->add_device(QStringLiteral("In 2"), m_mme, 1);
        m_backend->add_device(QStringLiteral("In 3"), m_wasapi, 2);
        m_backend->add_device(QStringLiteral("Out 4"), m_wasapi, 0, 8);
        m_backend->add_device(QStringLiteral("In 5"), m_mme, 4);
        m_backend->add_device(QStringLiteral("In 6"), m_mme, 1);
        make_window();

        const QList<int> listed = { 0, 2, 3, 5, 6 };
        QCOMPARE(m_window->device_checks.keys(), listed);
        // Five sources with a box and a meter each make ten grid items.
        QCOMPARE(m_window->_dev_grid->count(), 2 * listed.size());
        QCOMPARE(m_window->device_meters.keys(), listed);
        for (int n = 0; n < listed.size(); ++n) {
            QCheckBox* box = m_window->device_checks.value(listed[n]);
            QCOMPARE(box->property("dev_index").toInt(), listed[n]);
            QVERIFY(box->text().contains(QStringLiteral("In %1").arg(listed[n])));
            const Cell cell = cell_of(m_window->_dev_grid, box);
            // Two sources to a row, two columns to a source. Device 5 is n = 3: row 3 / 2 = 1,
            // column 2 * (3 % 2) = 2, with its meter in column 3.
            QCOMPARE(cell.row, n / 2);
            QCOMPARE(cell.column, 2 * (n % 2));
            // Each box has its meter right beside it, hidden while its source is unticked.
            QProgressBar* meter = m_window->device_meters.value(listed[n]);
            const Cell meter_cell = cell_of(m_window->_dev_grid, meter);
            QCOMPARE(meter_cell.row, cell.row);
            QCOMPARE(meter_cell.column, cell.column + 1);
            QVERIFY(meter->isHidden());
        }
    }

    // The selection is in the order of ticking, and a volume outlives its tick. Unticking a and
    // ticking it again moves it behind b but gives back its 40 rather than the default.
    void tick_order_and_kept_volumes()
    {
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        const int b = m_backend->add_device(QStringLiteral("Mic B"), m_mme, 2);
        make_window();
        QCheckBox* box_a = m_window->device_checks.value(a);
        QCheckBox* box_b = m_window->device_checks.value(b);

        box_a->click();
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
        QCOMPARE(m_window->selected_devices.value(a).name, QStringLiteral("Mic A"));
        QCOMPARE(m_window->selected_devices.value(a).maxInputChannels, 1);
        // The first tick of a source gives it a volume of 100; b has no entry as it was not ticked
        // yet.
        QCOMPARE(m_window->device_volumes, (VolumeMap { { a, 100 } }));
        m_window->device_volumes[a] = 40;

        box_b->click();
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { a, b }));
        box_a->click();
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { b });
        QCOMPARE(m_window->device_volumes, (VolumeMap { { a, 40 }, { b, 100 } }));
        box_a->click();
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { b, a }));
        QCOMPARE(m_window->device_volumes, (VolumeMap { { a, 40 }, { b, 100 } }));
    }

    void refresh_brings_back_ticked_boxes()
    {
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        const int b = m_backend->add_device(QStringLiteral("Mic B"), m_mme, 2);
        const int c = m_backend->add_device(QStringLiteral("Mic C"), m_mme, 2);
        make_window();
        // Ticked against the index order, so that the order kept by the refresh can be told from
        // the order of the boxes.
        m_window->device_checks.value(b)->click();
        m_window->device_checks.value(a)->click();
        m_window->device_volumes[a] = 25;
        // A QPointer turns null when its widget is destroyed, which shows below that the old box
        // was deleted and not just hidden.
        QPointer<QCheckBox> old_box = m_window->device_checks.value(a);
        // The refresh re-reads the info of a ticked device.
        m_backend->device(a).info.name = QStringLiteral("Mic A (renamed)");

        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());

        QVERIFY(old_box.isNull());
        // The boxes are keyed in index order, while the selection further down keeps b before a.
        QCOMPARE(m_window->device_checks.keys(), (QList<int> { a, b, c }));
        QVERIFY(m_window->device_checks.value(a)->isChecked());
        QVERIFY(m_window->device_checks.value(b)->isChecked());
        QVERIFY(!m_window->device_checks.value(c)->isChecked());
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { b, a }));
        QCOMPARE(m_window->selected_devices.value(a).name, QStringLiteral("Mic A (renamed)"));
        QCOMPARE(m_window->device_volumes, (VolumeMap { { a, 25 }, { b, 100 } }));
        QCOMPARE(m_window->_dev_grid->count(), 6);
        // The search covers the whole window, so old boxes left outside the grid would be counted
        // as well.
        QCOMPARE(m_window->findChildren<QCheckBox*>().size(), 3);
        // The old meters went with their boxes.
        QCOMPARE(m_window->findChildren<QProgressBar*>().size(), 3);

        // The boxes that came back are live: unticking one still updates the selection.
        m_window->device_checks.value(b)->click();
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
    }

    void message_label_data()
    {
        QTest::addColumn<bool>("list_fails");
        QTest::addColumn<QString>("message");
        // The backend's own error text follows the panel's wording.
        QTest::newRow("listing fails") << true << "获取设备列表失败: Host error";
        QTest::newRow("no input device") << false << "未检测到输入设备";
    }

    // A failed or empty listing shows one red message, keeps the selection, and the next good
    // refresh leaves no trace of the message.
    void message_label()
    {
        QFETCH(bool, list_fails);
        QFETCH(QString, message);

        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();
        m_window->device_checks.value(a)->click();
        m_window->device_volumes[a] = 70;

        // Either the listing itself fails, or it succeeds but the only device has no input
        // channels left and so is not a source.
        if (list_fails)
            m_backend->set_list_error(QStringLiteral("Host error"));
        else
            m_backend->device(a).info.maxInputChannels = 0;
        m_window->_refresh_devices();
        // Twice: a second refresh replaces the message rather than adding another.
        m_window->_refresh_devices();
        QVERIFY(wait_for_device_list());

        QVERIFY(m_window->device_checks.isEmpty());
        // The message is the grid's only item: the boxes and meters of the earlier list are gone
        // from it.
        QCOMPARE(m_window->_dev_grid->count(), 1);
        QLayoutItem* item = m_window->_dev_grid->itemAtPosition(0, 0);
        QVERIFY(item);
        auto* label = qobject_cast<QLabel*>(item->widget());
        QVERIFY(label);
        QCOMPARE(label->text(), message);
        QCOMPARE(label->styleSheet(), QStringLiteral("color: #e53e3e;"));
        // Counted over the whole window, so a message left over from the first of the two
        // refreshes would make 2.
        QCOMPARE(labels_reading(message), 1);
        // The selection outlasts its box. That is how the tick can be put back once the device is
        // listed again.
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
        QCOMPARE(m_window->device_volumes, (VolumeMap { { a, 70 } }));
        QPointer<QLabel> old_label = label;

        // Both causes are undone whichever row runs; for the row that did not use one, the value
        // set here is the one it already has.
        m_backend->set_list_error(QString());
        m_backend->device(a).info.maxInputChannels = 1;
        m_window->_refresh_devices();
        QVERIFY(wait_for_device_list());

        QVERIFY(old_label.isNull());
        QCOMPARE(labels_reading(message), 0);
        QCOMPARE(m_window->_dev_grid->count(), 2); // the box and its meter
        QVERIFY(m_window->device_checks.value(a)->isChecked());
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { a });
        QCOMPARE(m_window->device_volumes, (VolumeMap { { a, 70 } }));
    }

    // A tick that cannot be backed by the device's info must not stand. The box unticks itself,
    // and neither the selection nor the volumes gain an entry.
    void tick_without_device_info()
    {
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        const int b = m_backend->add_device(QStringLiteral("Mic B"), m_mme, 1);
        make_window();
        m_window->device_checks.value(b)->click();

        // Set after the window has listed its devices, so the box exists and only the tick meets
        // the failure.
        m_backend->device(a).info_fails = true;
        QCheckBox* box_a = m_window->device_checks.value(a);
        box_a->click();
        QVERIFY(!box_a->isChecked());
        QCOMPARE(m_window->selected_devices.keys(), QList<int> { b });
        QCOMPARE(m_window->device_volumes, (VolumeMap { { b, 100 } }));

        // Once the info can be read again, the tick takes.
        m_backend->device(a).info_fails = false;
        box_a->click();
        QVERIFY(box_a->isChecked());
        // The refused tick left no place behind, so a comes after b.
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { b, a }));
    }

    // With nothing ticked the button shows a message in place of the volume dialog, and the
    // volumes stay empty.
    void volume_button_with_nothing_ticked()
    {
        m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        make_window();

        ModalHelper answerer;
        // The answer is arranged before the button is pressed, because click() does not return
        // until the modal box has been closed.
        answerer.click_next(QStringLiteral("确定"));
        m_window->btn_volume->click();

        QCOMPARE(answerer.seen().size(), 1);
        const ModalHelper::Seen& box = answerer.seen().first();
        QCOMPARE(box.class_name, QStringLiteral("QMessageBox"));
        // The main window as parent keeps the box on top of it.
        QCOMPARE(box.parent, m_window.get());
        QCOMPARE(box.title, QStringLiteral("提示"));
        QCOMPARE(box.text, QStringLiteral("请先选择至少一个输入设备"));
        QCOMPARE(box.icon, int(QMessageBox::Information));
        QCOMPARE(box.buttons, QStringList { "确定" });
        QCOMPARE(box.button_roles, QList<int> { QMessageBox::AcceptRole });
        QCOMPARE(box.button_styles, QStringList { "color: black;" });
        QVERIFY(box.answered);
        QVERIFY(m_window->findChildren<VolumeDialog*>().isEmpty());
        QVERIFY(m_window->device_volumes.isEmpty());
    }

    void volume_button_runs_the_dialog_data()
    {
        QTest::addColumn<QString>("answer");
        // The keys are device indices: 0, 1 and 2 are a, b and c in the test below, given in the
        // order the devices are added.
        QTest::addColumn<VolumeMap>("expected");
        // b at 100 and a at 40 before; c was ticked once, then unticked, at 55.
        QTest::newRow("yes") << "是" << VolumeMap { { 0, 15 }, { 1, 100 }, { 2, 55 } };
        QTest::newRow("no") << "否" << VolumeMap { { 0, 40 }, { 1, 100 }, { 2, 55 } };
        QTest::newRow("escape") << "Escape" << VolumeMap { { 0, 40 }, { 1, 100 }, { 2, 55 } };
    }

    // The three rows differ only in how the dialog is left. The slider is moved each time, and
    // only a yes may carry the 15 over to the window.
    void volume_button_runs_the_dialog()
    {
        QFETCH(QString, answer);
        // The alias is needed here: QFETCH is a macro and would take the comma in QMap<int, int>
        // for the end of an argument.
        QFETCH(VolumeMap, expected);
        const int a = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        const int b = m_backend->add_device(QStringLiteral("Mic B"), m_mme, 1);
        const int c = m_backend->add_device(QStringLiteral("Mic C"), m_mme, 1);
        make_window();
        m_window->device_checks.value(c)->click();
        m_window->device_checks.value(b)->click();
        m_window->device_checks.value(a)->click();
        // The second click on c unticks it, which leaves b and a selected in that order.
        m_window->device_checks.value(c)->click();
        m_window->device_volumes[a] = 40;
        // c is no longer ticked, so the dialog has no slider for it; its 55 must come through
        // whatever the answer.
        m_window->device_volumes[c] = 55;

        QList<int> rows;
        QWidget* parent = nullptr;
        ModalHelper answerer;
        // The handler runs inside the click on the volume button below, while this function is
        // still on the stack, so capturing its locals by reference holds.
        answerer.handle_next([&](QWidget* modal) {
            auto* dialog = qobject_cast<VolumeDialog*>(modal);
            // A modal window of another class is turned down, rather than worked on as if it had
            // sliders.
            if (!dialog)
                return false;
            parent = dialog->parentWidget();
            rows = dialog->sliders.keys();
            // Moved before the answer, so that no and Escape have a change to throw away.
            dialog->sliders.value(a)->setValue(15);
            // Escape is a key and not a button of the dialog, so it is sent as a key press.
            if (answer == QLatin1String("Escape"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else if (QAbstractButton* button = ModalHelper::button(dialog, answer))
                button->click();
            return true;
        });
        m_window->btn_volume->click();

        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(parent, m_window.get());
        // One slider for each ticked source, in the order of ticking; c has none.
        QCOMPARE(rows, (QList<int> { b, a }));
        QCOMPARE(m_window->device_volumes, expected);
        QCOMPARE(m_window->selected_devices.keys(), (QList<int> { b, a }));
    }

    // While nothing records, a ticked source is opened for listening only: its meter shows what
    // a recording would write, nothing reaches the disk, and unticking closes it.
    void ticked_source_is_listened_to_before_recording()
    {
        const int mic = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        m_backend->device(mic).supports_all = true;
        make_window();
        m_window->show();
        QProgressBar* meter = m_window->device_meters.value(mic);
        QVERIFY(meter->isHidden());
        QVERIFY(m_backend->streams().empty());

        m_window->device_checks.value(mic)->click();
        FakeAudioBackend::Stream* stream = nullptr;
        // The condition assigns the stream each time it is polled. Both halves are needed: a
        // stream can be found in the backend before it has been started.
        QTRY_VERIFY((stream = m_backend->stream_for_device(mic)) && stream->started);
        QVERIFY(!meter->isHidden());
        QCOMPARE(meter->value(), 0);
        // The window's own meter tick shows it: lifted by the microphone's gain.
        std::vector<float> block(stream->frames_per_buffer, 0.0f);
        // One sample of 0.01 in a silent block, so the meter has to show the peak. The level
        // expected below, 3260 of 32767 or about 0.0995 of full scale, is that sample raised
        // nearly tenfold.
        block[0] = 0.01f;
        m_backend->deliver(stream, block);
        QTRY_COMPARE(meter->value(), meter_percent(3260.0f / 32767.0f));
        QVERIFY(!m_window->is_recording);
        // Hidden files are listed too, so a temporary file under a dotted name would be noticed.
        QCOMPARE(QDir(m_temp.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

        m_window->device_checks.value(mic)->click();
        // The backend keeps its record of a stream after it is closed, so the pointer can still be
        // read here.
        QTRY_VERIFY(stream->closed);
        QVERIFY(meter->isHidden());
        QCOMPARE(m_backend->open_stream_count(), 0);
    }

    // A ticked source that cannot be opened says so in its row, with the audio library's reason,
    // instead of a meter; it is tried again when ticked again or when the devices are refreshed.
    void source_that_cannot_be_opened_says_so_in_its_row()
    {
        const int mic = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        m_backend->device(mic).supports_all = true;
        m_backend->device(mic).fail_open = true;
        make_window();
        m_window->show();
        QProgressBar* meter = m_window->device_meters.value(mic);

        m_window->device_checks.value(mic)->click();
        QTRY_VERIFY(m_window->device_open_errors.contains(mic));
        // Held by a QPointer, as unticking deletes the label.
        QPointer<QLabel> label = m_window->device_open_errors.value(mic);
        QCOMPARE(label->text(), QStringLiteral("⚠ 无法打开"));
        QCOMPARE(label->toolTip(), QStringLiteral("Unanticipated host error"));
        QVERIFY(!label->isHidden());
        QVERIFY(meter->isHidden());
        // The note and the meter share one grid cell, so at most one of them may be visible at a
        // time.
        QCOMPARE(cell_of(m_window->_dev_grid, label).row, cell_of(m_window->_dev_grid, meter).row);
        QCOMPARE(
            cell_of(m_window->_dev_grid, label).column, cell_of(m_window->_dev_grid, meter).column);

        // Unticked: neither.
        m_window->device_checks.value(mic)->click();
        // The label is gone as soon as the click returns, with no turn of the event loop in
        // between.
        QVERIFY(label.isNull());
        QVERIFY(meter->isHidden());

        // Ticked again while it still fails: the note again; a refresh once it opens: the meter.
        m_window->device_checks.value(mic)->click();
        QTRY_VERIFY(m_window->device_open_errors.contains(mic));
        // Only the refresh can bring the retry here, since the box stays ticked and is not clicked
        // again.
        m_backend->device(mic).fail_open = false;
        m_window->btn_refresh->click();
        QVERIFY(wait_for_device_list());
        FakeAudioBackend::Stream* stream = nullptr;
        QTRY_VERIFY((stream = m_backend->stream_for_device(mic)) && stream->started);
        QVERIFY(m_window->device_open_errors.isEmpty());
        QVERIFY(!m_window->device_meters.value(mic)->isHidden());
        // Searched over the whole window, to show that no note was left behind when the boxes were
        // rebuilt.
        QCOMPARE(labels_reading(QStringLiteral("⚠ 无法打开")), 0);
    }

    // A recording takes the ticked sources over: it opens them while their listening streams
    // close, a device that only one stream may hold once they have, and once the recording has
    // been saved they are listened to again.
    void recording_takes_the_devices_over_and_gives_them_back()
    {
        const int mic = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        const int mix = m_backend->add_device(QStringLiteral("Stereo Mix"), m_mme, 2);
        for (int dev : { mic, mix })
            m_backend->device(dev).supports_all = true;
        // The recording cannot open this device while its listening stream is open, so the
        // takeover has to close that one first.
        m_backend->device(mix).exclusive = true;
        make_window();
        m_window->settings.save_path = m_save.path();
        m_window->combo_format->setCurrentIndex(1); // WAV
        m_window->show();
        m_window->device_checks.value(mic)->click();
        m_window->device_checks.value(mix)->click();
        // Both sources must be listened to before recording starts, or there would be no streams
        // to take over.
        QVERIFY(wait_for_listening(*m_window));
        QCOMPARE(m_backend->started_stream_count(), 2);
        // A copy of the list as it is now. The backend goes on adding to its own, and only these
        // streams are expected to be closed below.
        const std::vector<FakeAudioBackend::Stream*> listening = m_backend->streams();

        QVERIFY(record_and_wait_for_streams(2));
        for (FakeAudioBackend::Stream* s : listening)
            QVERIFY(s->closed);
        // The two still open are the recording's, since the listening ones were just found closed.
        QCOMPARE(m_backend->open_stream_count(), 2);
        QTRY_COMPARE(m_window->status_label->text(), QStringLiteral("● 正在录音... (48000Hz)"));
        QVERIFY(!m_window->device_meters.value(mic)->isHidden());

        // Marks where the list ends before the stop, so that only streams opened afterwards are
        // counted and the recording's own are not.
        const std::size_t before_idle = m_backend->streams().size();
        // Past the half second in which a stop counts as the second click of a double click.
        m_clock.advance_ms(600);
        m_window->btn_stop->click();
        QTRY_VERIFY(!m_window->is_saving());
        QTRY_COMPARE(m_backend->started_stream_count_since(before_idle), 2);
        QCOMPARE(m_backend->open_stream_count(), 2);
        // Both are listened to again, in the order in which they were ticked.
        QCOMPARE(m_window->_level_monitor->listening(), (QList<int> { mic, mix }));
        QVERIFY(!m_window->device_meters.value(mic)->isHidden());
        QVERIFY(!m_window->device_meters.value(mix)->isHidden());
    }

    // Listening stops once the window has been minimised for a while and comes back when it is
    // shown again; a short minimise changes nothing.
    void minimised_for_long_stops_listening()
    {
        const int mic = m_backend->add_device(QStringLiteral("Mic A"), m_mme, 1);
        m_backend->device(mic).supports_all = true;
        make_window();
        m_window->show();
        // The timer is found by its object name, so renaming it in the window breaks this lookup.
        auto* timer = m_window->findChild<QTimer*>(QStringLiteral("listenMinimisedTimer"));
        QVERIFY(timer);
        // Checked before the test shortens the interval, as the real length is not waited for.
        QCOMPARE(timer->interval(), MainWindow::LISTEN_MINIMISED_MS);
        m_window->device_checks.value(mic)->click();
        QTRY_COMPARE(m_backend->started_stream_count(), 1);

        // Minimised and restored without the event loop running in between, so the timer has no
        // chance to fire.
        m_window->setWindowState(Qt::WindowMinimized);
        m_window->setWindowState(Qt::WindowNoState);
        QVERIFY(!timer->isActive());
        QVERIFY(wait_for_listening(*m_window));
        // Closed streams stay in the backend's list. A size of 1 therefore means the stream was
        // never closed and opened anew, which the number of open streams could not show.
        QCOMPARE(m_backend->streams().size(), std::size_t(1));

        // Shortened so that the wait below takes a moment instead of the window's real delay.
        timer->setInterval(50);
        m_window->setWindowState(Qt::WindowMinimized);
        QTRY_COMPARE(m_backend->open_stream_count(), 0);
        // Only the listening stops; the tick is kept, and it is what brings the stream back.
        QVERIFY(m_window->device_checks.value(mic)->isChecked());

        m_window->setWindowState(Qt::WindowNoState);
        QTRY_COMPARE(m_backend->started_stream_count(), 1);
        // This time a second stream was opened, so the first had really been let go.
        QCOMPARE(m_backend->streams().size(), std::size_t(2));
        QVERIFY(!m_window->device_meters.value(mic)->isHidden());
    }

private:
    // Devices and backend flags that the first listing should see must be set before this call. A
    // window still held is destroyed only after the new one has been built.
    void make_window() { m_window = std::make_unique<MainWindow>(); }

    // Counts the labels in the whole window, hidden ones included, whose text is exactly this.
    int labels_reading(const QString& text) const
    {
        int n = 0;
        for (QLabel* label : m_window->findChildren<QLabel*>())
            n += label->text() == text ? 1 : 0;
        return n;
    }

    // Host API indices, given anew by init() before each test; -1 until then.
    int m_mme = -1;
    int m_wasapi = -1;
};

// Provides main() with a QApplication, which widgets need. The .moc include after it is there
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestSourcePanel)
#include "tst_source_panel.moc"
