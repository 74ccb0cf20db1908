#include "engine/audio_recorder_thread.h"
#include "engine/recovery_manifest.h"
#include "output/recording_writer.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/private_temp.h"
#include "tests/support/scoped_seams.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

// A recording is saved from one value, whether the window stopped it or a later start recovers
// it from the manifest that a killed process left behind. Both ways must give the same file and
// remove the spool files and the manifest only once that file is proven.
class TestFinishedRecording : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stop_and_recovery_save_the_same_recording_data();
    void stop_and_recovery_save_the_same_recording();

private:
    // Records blocks from two microphones, loses some of them on the way, and stops.
    std::unique_ptr<AudioRecorderThread> record(const QString& format, int lost);
    QStringList recording_files() const;

    std::optional<QTemporaryDir> m_root;
    std::optional<ScopedTempDir> m_temp_guard;
    std::optional<ScopedFfmpeg> m_ffmpeg_guard;
    std::unique_ptr<FakeAudioBackend> m_fake;
    std::optional<ScopedAudioBackend> m_backend_guard;
    QString m_temp;
};

namespace {

constexpr int BLOCK = AudioRecorderThread::FRAMES_PER_BUFFER;
// Blocks delivered by the first microphone and the second; the first goes on for two more
// after the second is lost.
constexpr int BLOCKS_A = 10;
constexpr int BLOCKS_B = 6;
constexpr int BLOCKS_A_AFTER = 2;

} // namespace

void TestFinishedRecording::init()
{
    m_root.emplace();
    QVERIFY(m_root->isValid());
    m_temp = m_root->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(m_temp));
    m_temp_guard.emplace(m_temp);

    // Writes the samples it is fed as the output and reports the whole length, as an encoder
    // would.
    const QString ffmpeg = install_fake_ffmpeg(m_root->filePath(QStringLiteral("bin/ffmpeg")),
        { QStringLiteral("probe exit 0"), QStringLiteral("run copy-stdin-to-output"),
            QStringLiteral("run print out_time_us=999000000\\nprogress=end\\n") });
    QVERIFY(!ffmpeg.isEmpty());
    m_ffmpeg_guard.emplace(ffmpeg);

    m_fake = std::make_unique<FakeAudioBackend>();
    m_backend_guard.emplace(m_fake.get());
}

void TestFinishedRecording::cleanup()
{
    m_backend_guard.reset();
    m_fake.reset();
    m_ffmpeg_guard.reset();
    m_temp_guard.reset();
    m_root.reset();
}

QStringList TestFinishedRecording::recording_files() const
{
    return QDir(spool_folder_in(m_temp))
        .entryList({ QStringLiteral("rec_*") }, QDir::Files, QDir::Name);
}

std::unique_ptr<AudioRecorderThread> TestFinishedRecording::record(const QString& format, int lost)
{
    const int api = m_fake->add_host_api(QStringLiteral("ALSA"));
    const int a = m_fake->add_device(QStringLiteral("Mic A"), api, 1);
    const int b = m_fake->add_device(QStringLiteral("Mic B"), api, 1);
    m_fake->device(a).supports_all = true;
    m_fake->device(b).supports_all = true;

    auto worker = std::make_unique<AudioRecorderThread>(QList<int> { a, b }, 48000, 1);
    worker->set_output_format(format, 192);
    QSignalSpy opened(worker.get(), &AudioRecorderThread::streams_opened);
    QSignalSpy lost_spy(worker.get(), &AudioRecorderThread::device_lost);
    worker->start();
    if (!opened.wait(10000))
        return nullptr;
    m_fake->deliver_constant(m_fake->stream_for_device(a), 0.01f, BLOCKS_A);
    m_fake->deliver_constant(m_fake->stream_for_device(b), 0.02f, BLOCKS_B);
    if (lost >= 1) {
        m_fake->fail_stream(m_fake->stream_for_device(b));
        if (!QTest::qWaitFor([&] { return lost_spy.count() == 1; }, 10000))
            return nullptr;
    }
    m_fake->deliver_constant(m_fake->stream_for_device(a), 0.01f, BLOCKS_A_AFTER);
    if (lost >= 2) {
        m_fake->fail_stream(m_fake->stream_for_device(a));
        if (!QTest::qWaitFor([&] { return lost_spy.count() == 2; }, 10000))
            return nullptr;
    }
    worker->stop();
    worker->wait();
    return worker;
}

void TestFinishedRecording::stop_and_recovery_save_the_same_recording_data()
{
    QTest::addColumn<bool>("recovered");
    QTest::addColumn<int>("lost");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("frames");
    const int longest = (BLOCKS_A + BLOCKS_A_AFTER) * BLOCK;
    // No loss: the shorter track ends the mix. A lost device does not shorten it; when every
    // device is lost, the longest track sets its length.
    const struct {
        const char* name;
        int lost;
        int frames;
    } losses[] = { { "no loss", 0, BLOCKS_B * BLOCK }, { "one device lost", 1, longest },
        { "all lost", 2, longest } };
    for (bool recovered : { false, true }) {
        for (const auto& loss : losses) {
            for (const char* format : { "wav", "mp3" }) {
                QTest::addRow("%s, %s, %s", recovered ? "recovered" : "stopped", loss.name, format)
                    << recovered << loss.lost << QString::fromLatin1(format) << loss.frames;
            }
        }
    }
}

void TestFinishedRecording::stop_and_recovery_save_the_same_recording()
{
    QFETCH(bool, recovered);
    QFETCH(int, lost);
    QFETCH(QString, format);
    QFETCH(int, frames);

    const std::unique_ptr<AudioRecorderThread> worker = record(format, lost);
    QVERIFY(worker);
    QCOMPARE(int(worker->capture_report().lost_devices.size()), lost);

    Recording recording;
    if (recovered) {
        // As the next start finds it: the process that wrote it has the id this one had.
        const std::vector<FoundRecording> found
            = find_abandoned_recordings(m_temp, QCoreApplication::applicationPid());
        QCOMPARE(int(found.size()), 1);
        QVERIFY2(found[0].problem.isEmpty(), qPrintable(found[0].problem));
        QVERIFY(found[0].manifest);
        recording = *found[0].manifest;
    } else {
        recording = worker->finished_recording();
    }
    QCOMPARE(recording.manifest_path, worker->manifest_path());
    QCOMPARE(recording.format, format);
    QCOMPARE(int(recording.tracks.size()), 2);
    QCOMPARE(recording.tracks[1].lost, lost >= 1);
    QCOMPARE(recording.tracks[0].lost, lost >= 2);
    QCOMPARE(recording.mix_frames(), qint64(frames));
    const QStringList files = recording_files();
    QCOMPARE(files.size(), 5); // two spool files, their timing files and the manifest

    // A save that cannot be made leaves every file of the recording where it was.
    const QString blocked = m_root->filePath(QStringLiteral("not_a_folder"));
    {
        QFile plain(blocked);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    const SaveOutcome failed = save_spooled_recording(
        spool_save_request(recording, blocked, QDateTime::currentDateTime(), 128));
    QCOMPARE(failed.kind, SaveOutcome::Kind::Failed);
    QVERIFY(failed.spool_kept);
    QCOMPARE(recording_files(), files);

    const QString folder = m_root->filePath(QStringLiteral("saved"));
    const SaveOutcome out = save_spooled_recording(
        spool_save_request(recording, folder, QDateTime::currentDateTime(), 128));
    QVERIFY2(out.kind == SaveOutcome::Kind::Saved, qPrintable(out.error));
    QCOMPARE(QFileInfo(out.file_path).suffix(), format);
    // WAV: 44 bytes of header, then the mix; the fake encoder writes the mix it is fed as it is.
    QCOMPARE(out.size, qint64((format == QLatin1String("wav") ? 44 : 0) + 2 * frames));
    QCOMPARE(QFileInfo(out.file_path).size(), out.size);
    QCOMPARE(recording_files(), QStringList());
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
        QStringList(QFileInfo(out.file_path).fileName()));
}

QTEST_GUILESS_MAIN(TestFinishedRecording)
#include "tst_finished_recording.moc"
