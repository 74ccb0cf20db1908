#include "app/app_constants.h"
#include "app/main_window.h"
#include "app/program_locations.h"
#include "output/recording_writer.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/modal_helper.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

Q_DECLARE_METATYPE(std::optional<int>)

namespace {

const QString GREY = QStringLiteral("color: #718096; font-size: 13px;");

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint32 le32(const QByteArray& b, int offset)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[offset + i]);
    return v;
}

} // namespace

class TestSaveAudio : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void reads_the_controls_data();
    void reads_the_controls();
    void format_text_outside_the_table_saves_mp3();
    void failure_is_shown_in_a_box();

private:
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<ScopedAudioBackend> m_backend_guard;
    std::unique_ptr<MainWindow> m_window;
    FakeClock m_clock { QDateTime(QDate(2024, 3, 7), QTime(9, 15, 2)) };
};

void TestSaveAudio::initTestCase() { set_app_clock(&m_clock); }

void TestSaveAudio::cleanupTestCase() { set_app_clock(nullptr); }

void TestSaveAudio::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    set_home_dir_override(m_root->filePath(QStringLiteral("home")));
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("tmp"))));
    set_temp_dir_override(m_root->filePath(QStringLiteral("tmp")));
    set_ffmpeg_override(m_root->filePath(QStringLiteral("no_ffmpeg/ffmpeg")));
    m_backend = std::make_unique<FakeAudioBackend>();
    m_backend_guard = std::make_unique<ScopedAudioBackend>(m_backend.get());
    m_backend->add_device(QStringLiteral("Microphone"), m_backend->add_host_api("MME"), 2);
    m_window = std::make_unique<MainWindow>();
    m_window->settings.save_path = m_root->filePath(QStringLiteral("save"));
}

void TestSaveAudio::cleanup()
{
    m_window.reset();
    m_backend_guard.reset();
    m_backend.reset();
    set_ffmpeg_override({});
    set_temp_dir_override({});
    set_home_dir_override({});
    m_root.reset();
}

void TestSaveAudio::reads_the_controls_data()
{
    QTest::addColumn<int>("ch_index");
    QTest::addColumn<std::optional<int>>("actual_sr");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");

    QTest::newRow("mono at the buffer's rate") << 0 << std::optional<int>(44100) << 1 << 44100;
    QTest::newRow("stereo, rate 0 takes the last start's rate")
        << 1 << std::optional<int>(0) << 2 << 22050;
    QTest::newRow("stereo, no rate takes the last start's rate")
        << 1 << std::optional<int>() << 2 << 22050;
}

void TestSaveAudio::reads_the_controls()
{
    QFETCH(int, ch_index);
    QFETCH(std::optional<int>, actual_sr);
    QFETCH(int, channels);
    QFETCH(int, rate);

    MainWindow& w = *m_window;
    w.actual_sample_rate = 22050;
    w.combo_format->setCurrentText(QStringLiteral("WAV (.wav)"));
    w.combo_ch->setCurrentIndex(ch_index);
    w._save_audio(PcmBuffer(96000, '\x11'), actual_sr);

    const QString name = QStringLiteral("录音_20240307_091502.wav");
    QCOMPARE(w.status_label->text(), QStringLiteral("✓ 已保存: %1 (93.8 KB)").arg(name));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: #38a169; font-size: 13px;"));
    const QByteArray f = read_all(QDir(w.settings.save_path).filePath(name));
    QCOMPARE(f.size(), 96044);
    QCOMPARE(int(f[22]), channels);
    QCOMPARE(int(le32(f, 24)), rate);
}

void TestSaveAudio::format_text_outside_the_table_saves_mp3()
{
#ifdef Q_OS_WIN
    QSKIP("the fake FFmpeg is a shell script");
#endif
    QVERIFY(format_key_for_text(QStringLiteral("AAC (.aac)")).isEmpty());
    const QString log = m_root->filePath(QStringLiteral("args.txt"));
    const QString ffmpeg = m_root->filePath(QStringLiteral("ffmpeg"));
    {
        QFile f(ffmpeg);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                               "printf '%s\\n' \"$@\" > '%1'\n"
                               "for a; do out=\"$a\"; done\nprintf x > \"$out\"\n")
                    .arg(log)
                    .toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    set_ffmpeg_override(ffmpeg);

    MainWindow& w = *m_window;
    w.combo_format->addItem(QStringLiteral("AAC (.aac)"));
    w.combo_format->setCurrentText(QStringLiteral("AAC (.aac)"));
    w.combo_br->setCurrentIndex(BIT_RATES_MP3.indexOf(320));
    w._save_audio(PcmBuffer(4800, '\0'), 48000);

    QCOMPARE(w.status_label->text(), QStringLiteral("✓ 已保存: 录音_20240307_091502.mp3 (0.0 KB)"));
    const QStringList args = QString::fromUtf8(read_all(log)).split(QLatin1Char('\n'));
    QVERIFY2(args.contains(QStringLiteral("libmp3lame")), qPrintable(args.join(' ')));
    QVERIFY2(args.contains(QStringLiteral("320k")), qPrintable(args.join(' ')));
}

void TestSaveAudio::failure_is_shown_in_a_box()
{
    MainWindow& w = *m_window;
    const QString blocker = m_root->filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    w.settings.save_path = blocker + QStringLiteral("/save");
    w.combo_format->setCurrentText(QStringLiteral("WAV (.wav)"));
    w.status_label->setText(QStringLiteral("就绪"));
    w.status_label->setStyleSheet(GREY);

    QString status_while_open;
    ModalHelper answerer;
    answerer.handle_next([&](QWidget* modal) {
        if (!qobject_cast<QMessageBox*>(modal))
            return false;
        status_while_open = w.status_label->text();
        return ModalHelper::click_button(modal, QStringLiteral("确定"));
    });
    w._save_audio(PcmBuffer(960, '\0'), 48000);

    QCOMPARE(answerer.seen().size(), 1);
    const ModalHelper::Seen& box = answerer.seen().first();
    QVERIFY(box.answered);
    // The status line changes only once the box is closed.
    QCOMPARE(status_while_open, QStringLiteral("就绪"));
    QCOMPARE(box.title, QStringLiteral("保存失败"));
    QVERIFY2(box.text.startsWith(QStringLiteral("保存音频文件失败:\n")), qPrintable(box.text));
    QVERIFY2(
        box.text.contains(QDir::toNativeSeparators(w.settings.save_path)), qPrintable(box.text));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QCOMPARE(box.buttons.size(), 1);
    QCOMPARE(box.parent, &w);
    QCOMPARE(box.button_styles, QStringList { "color: black;" });
    QCOMPARE(w.status_label->text(), QStringLiteral("✗ 保存失败"));
    QCOMPARE(w.status_label->styleSheet(), GREY);
    QCOMPARE(QFileInfo(blocker).size(), qint64(0));
}

QTEST_MAIN(TestSaveAudio)
#include "tst_save_audio.moc"
