#include "core/program_locations.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/scoped_seams.h"
#include "ui/main_window.h"
#include "ui/stylesheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// Every field of a fresh record, written out so that a default that drifts is caught.
void verify_defaults(const RecordingSettings& s, const QString& save_path)
{
    QCOMPARE(s.format, QStringLiteral("MP3 (.mp3)"));
    QCOMPARE(s.sample_rate, 48000);
    QCOMPARE(s.bitrate, 192);
    QCOMPARE(s.channels, 2);
    QCOMPARE(s.save_path, save_path);
    QCOMPARE(s.stop_mode, QStringLiteral("manual"));
    QCOMPARE(s.stop_duration, 300);
    QCOMPARE(s.stop_time, QStringLiteral("23:59"));
}

QSet<QPair<int, int>> size_set(const QList<QSize>& sizes)
{
    QSet<QPair<int, int>> set;
    for (const QSize& size : sizes)
        set.insert({ size.width(), size.height() });
    return set;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Sizes as the program shows them, with the application's sheet.
    void initTestCase() { qApp->setStyleSheet(QString::fromUtf8(STYLESHEET)); }

    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        m_resources = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        QVERIFY(m_resources->isValid());
        m_home_guard.emplace(m_home->path());
        m_resources_guard.emplace(m_resources->path());
        m_backend = std::make_unique<FakeAudioBackend>();
        m_backend_guard = std::make_unique<ScopedAudioBackend>(m_backend.get());
        const int mme = m_backend->add_host_api(QStringLiteral("MME"));
        m_backend->add_device(QStringLiteral("Microphone"), mme, 2);
    }

    void cleanup()
    {
        m_backend_guard.reset();
        m_backend.reset();
        m_home_guard.reset();
        m_resources_guard.reset();
        m_home.reset();
        m_resources.reset();
    }

    void title() { QCOMPARE(MainWindow().windowTitle(), QStringLiteral("Vantorel v1.2")); }

    void size_bounds_data()
    {
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("expected"); // a height of -1: the window's minimum height

        QTest::newRow("too small") << QSize(300, 200) << QSize(740, -1);
        QTest::newRow("too wide, any height") << QSize(1200, 1500) << QSize(860, 1500);
        QTest::newRow("within bounds") << QSize(800, 900) << QSize(800, 900);
    }

    void size_bounds()
    {
        QFETCH(QSize, requested);
        QFETCH(QSize, expected);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(window.minimumWidth(), 740);
        QCOMPARE(window.maximumWidth(), 860);
        QCOMPARE(window.maximumHeight(), QWIDGETSIZE_MAX);
        window.resize(requested);
        if (expected.height() < 0)
            expected.setHeight(window.minimumHeight());
        QTRY_COMPARE(window.size(), expected);
    }

    // On a screen lower than the page needs (1920 x 1080 at twice the scale leaves some 490
    // pixels of the window's own), the window keeps to the height it is given and the page
    // scrolls: every control can still be reached, and the one that takes the focus is shown.
    void every_control_is_reachable_on_a_low_screen_data()
    {
        QTest::addColumn<int>("height");
        QTest::newRow("1920 x 1080 at scale 2") << 540 - 48;
        QTest::newRow("the lowest window") << 360;
        QTest::newRow("1280 x 720") << 720 - 88;
    }
    void every_control_is_reachable_on_a_low_screen()
    {
        QFETCH(int, height);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(780, height);
        QTRY_COMPARE(window.height(), height);
        auto* page = window.findChild<QScrollArea*>(QStringLiteral("pageScroll"));
        QVERIFY(page);
        const QRect shown(page->viewport()->mapTo(&window, QPoint(0, 0)), page->viewport()->size());
        QVERIFY(shown.bottom() < height);
        const QList<QWidget*> controls { window.btn_record, window.btn_stop, window.btn_refresh,
            window.combo_format, window.combo_ch, window.btn_settings };
        for (QWidget* control : controls) {
            control->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            const QRect at(control->mapTo(&window, QPoint(0, 0)), control->size());
            QVERIFY2(shown.contains(at),
                qPrintable(QStringLiteral("%1 at %2,%3 %4x%5, the page shows %6..%7")
                               .arg(control->objectName())
                               .arg(at.x())
                               .arg(at.y())
                               .arg(at.width())
                               .arg(at.height())
                               .arg(shown.top())
                               .arg(shown.bottom())));
        }
    }

    // The window may be as low as a small screen leaves room for (the page scrolls below what it
    // needs): it fits a 1366 x 768 screen, and a 2560 x 1440 one at twice the scale (1280 x 720
    // in the window's pixels), with a title bar and a panel of the desktop's on it.
    void fits_small_screens()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int title_bar = 48;
        const int panel = 40;
        QVERIFY2(window.minimumHeight() + title_bar + panel <= 720,
            qPrintable(QStringLiteral("minimum height %1").arg(window.minimumHeight())));
        QVERIFY(window.minimumWidth() <= 1280);

        // First shown 780 wide, and no higher than the screen leaves room for (the test's screen
        // is 800 x 600), unless the widgets need more.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window.width(), 780);
        QVERIFY(window.height() <= 700);
        QVERIFY2(window.height() <= std::max(window.minimumHeight(), screen.height() - title_bar),
            qPrintable(QStringLiteral("%1 high on a screen %2 high")
                           .arg(window.height())
                           .arg(screen.height())));
    }

    void icon_data()
    {
        QTest::addColumn<bool>("provided");
        QTest::newRow("icon.ico in the resource folder") << true;
        // The build also puts an icon.ico beside the executables; it must not be picked up.
        QTest::newRow("no icon.ico in the resource folder") << false;
    }

    void icon()
    {
        QFETCH(bool, provided);
        const QString icon_path = QDir(m_resources->path()).filePath(QStringLiteral("icon.ico"));
        if (provided)
            QVERIFY(QFile::copy(QStringLiteral(VANTOREL_ICON_SOURCE), icon_path));

        MainWindow window;

        QCOMPARE(window.testAttribute(Qt::WA_SetWindowIcon), provided);
        if (!provided) {
            QCOMPARE(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
            return;
        }
        const QIcon icon = window.windowIcon();
        QVERIFY(!icon.isNull());
        // The images of that very file, not some other icon.
        QList<QSize> in_file;
        QImageReader reader(icon_path);
        for (int i = 0; i < reader.imageCount(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            in_file.append(reader.size());
        }
        QVERIFY(!in_file.isEmpty());
        QCOMPARE(size_set(icon.availableSizes()), size_set(in_file));
    }

    // The record starts from its defaults at every construction, and taking them creates the
    // save folder even when nothing is ever recorded.
    void settings_are_defaults_at_every_start()
    {
        const QString save_folder
            = QDir(m_home->path()).filePath(QStringLiteral("Desktop/录音文件"));
        const QString expected_path = QDir::toNativeSeparators(save_folder);
        QVERIFY(!QFileInfo::exists(save_folder));

        auto first = std::make_unique<MainWindow>();
        QVERIFY(QFileInfo(save_folder).isDir());
        verify_defaults(first->settings, expected_path);
        // The save-path label is built from the record, so the record came first.
        QCOMPARE(first->lbl_save_path->text(), QStringLiteral("保存至: %1").arg(expected_path));

        first->settings.format = QStringLiteral("WAV (.wav)");
        first->settings.sample_rate = 96000;
        first->settings.bitrate = 320;
        first->settings.channels = 1;
        first->settings.save_path = m_resources->path();
        first->settings.stop_mode = QStringLiteral("scheduled");
        first->settings.stop_duration = 60;
        first->settings.stop_time = QStringLiteral("08:15");
        first.reset();
        QVERIFY(QDir(save_folder).removeRecursively());

        MainWindow restarted;
        QVERIFY(QFileInfo(save_folder).isDir());
        verify_defaults(restarted.settings, expected_path);
    }

    void state_after_construction()
    {
        MainWindow window;

        QCOMPARE(window.actual_sample_rate, 48000);
        QVERIFY(!window.recorder_thread);
        QVERIFY(!window.is_recording);
        QVERIFY(!window.is_paused);
        QCOMPARE(window.record_start_time, 0.0);
        QCOMPARE(window.record_elapsed, 0.0);
        QCOMPARE(window.pause_accumulated, 0.0);
        QCOMPARE(window.pause_start, 0.0);
        QVERIFY(window.selected_devices.isEmpty());
        QVERIFY(window.device_volumes.isEmpty());
        QCOMPARE(window.status_label->text(), QStringLiteral("就绪 - 请选择输入设备后开始录音"));
        // The source list was filled into the grid that the layout built.
        QCOMPARE(window.device_checks.keys(), QList<int> { 0 });
        QVERIFY(window._dev_grid->indexOf(window.device_checks.value(0)) >= 0);
        // The clock exists but runs only while recording.
        QVERIFY(window.timer);
        QVERIFY(!window.timer->isActive());
    }

    // What main() catches to show its start-up failure box.
    void construction_fails_when_save_folder_cannot_be_made()
    {
        const QString blocker = QDir(m_home->path()).filePath(QStringLiteral("Desktop"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QString message;
        try {
            MainWindow window;
            QFAIL("the window was built without a save folder");
        } catch (const std::runtime_error& e) {
            message = QString::fromUtf8(e.what());
        }

        QVERIFY2(message.contains(QDir::toNativeSeparators(blocker + QStringLiteral("/录音文件"))),
            qPrintable(message));
        QVERIFY(QFileInfo(blocker).isFile());
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<MainWindow*>(widget));
    }

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_resources;
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedResourceDir> m_resources_guard;
    std::unique_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<ScopedAudioBackend> m_backend_guard;
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
