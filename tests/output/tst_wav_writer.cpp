/*
 * Checks WAV output byte by byte, both for the one-call writer and for the sink that takes the
 * data in pieces. Each written file is read back from a temporary folder and compared with header
 * values worked out by hand, with ffprobe's reading, or with a file written the other way. A
 * lowered size limit brings out the RF64 form with small data. The remaining tests cover what
 * happens when the target name is taken, is a symbolic link or lies in a folder that does not
 * exist.
 */
#include "output/recording_writer.h"
#include "output/wav_writer.h"
#include "tests/support/pcm_bytes.h"
#include "tests/support/scoped_seams.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// Low enough that the RF64 form can be tried with a few bytes of data.
constexpr std::uint64_t SMALL_RF64 = 1000;

// Builds a little-endian number by starting at the highest byte and shifting down to the lowest:
// 44 AC 00 00 gives 0xAC44, which is 44100. There is no range check, so the header tests compare
// the file size first; a failed QCOMPARE leaves the test before any read past the end.
std::uint64_t le(const QByteArray& b, int offset, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[offset + i]);
    return v;
}

// A file that cannot be opened gives an empty array, the same as an empty file, so the comparison
// in the calling test is what reports it.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The i / 256 term shifts the pattern by one in every 256-byte block: byte 0 is 0 but byte 256 is
// 1792 + 1, masked to 1. Without it the blocks would be identical, and data moved or repeated by a
// whole block could pass unnoticed.
QByteArray ramp(int bytes)
{
    QByteArray b(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        b[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return b;
}

} // namespace

class TestWavWriter : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around every data row, not just once per function. The rows
    // can therefore reuse a fixed name such as a.wav with WavCreate::NewFile, which refuses a name
    // already taken.
    void init();
    void cleanup();

    void canonical_header_data();
    void canonical_header();
    void large_data_is_written_as_rf64_data();
    void large_data_is_written_as_rf64();
    void ffprobe_reads_rf64();
    void new_file_never_overwrites();
    void private_replace_does_not_follow_a_link();
    void unwritable_path_names_the_file();
    void sink_streams_the_same_file_data();
    void sink_streams_the_same_file();
    void sink_creates_only_new_files();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestWavWriter::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Destroying the QTemporaryDir also deletes the folder with the files in it.
void TestWavWriter::cleanup() { m_dir.reset(); }

void TestWavWriter::canonical_header_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("byte_rate");
    QTest::addColumn<int>("block_align");
    QTest::addColumn<int>("frames");
    // Both rows use the same 96000 bytes at 48000 Hz. Mono has 2 bytes a frame, giving 48000
    // frames; stereo has 4, giving 24000 frames and 48000 * 4 = 192000 bytes a second.
    QTest::newRow("mono") << 1 << 96000 << 2 << 48000;
    QTest::newRow("stereo") << 2 << 192000 << 4 << 24000;
}

void TestWavWriter::canonical_header()
{
    QFETCH(int, channels);
    QFETCH(int, byte_rate);
    QFETCH(int, block_align);
    QFETCH(int, frames);

    const QString path = m_dir->filePath(QStringLiteral("a.wav"));
    const QByteArray pcm = ramp(96000);
    QString error;
    QVERIFY2(write_wav_file(path, to_pcm(pcm), 48000, channels, WavCreate::NewFile, &error),
        qPrintable(error));

    const QByteArray f = read_all(path);
    // 44 header bytes plus 96000 of data. The RIFF size at offset 4 leaves out its own 8-byte
    // chunk header, hence 96036.
    QCOMPARE(f.size(), 96044);
    QCOMPARE(f.mid(0, 4), QByteArray("RIFF"));
    QCOMPARE(le(f, 4, 4), std::uint64_t(96036));
    QCOMPARE(f.mid(8, 8), QByteArray("WAVEfmt "));
    QCOMPARE(le(f, 16, 4), std::uint64_t(16));
    QCOMPARE(le(f, 20, 2), std::uint64_t(1));
    QCOMPARE(int(le(f, 22, 2)), channels);
    QCOMPARE(le(f, 24, 4), std::uint64_t(48000));
    QCOMPARE(int(le(f, 28, 4)), byte_rate);
    QCOMPARE(int(le(f, 32, 2)), block_align);
    QCOMPARE(le(f, 34, 2), std::uint64_t(16));
    QCOMPARE(f.mid(36, 4), QByteArray("data"));
    QCOMPARE(le(f, 40, 4), std::uint64_t(96000));
    QCOMPARE(int(le(f, 40, 4)) / block_align, frames);
    QVERIFY(f.mid(44) == pcm);
}

void TestWavWriter::large_data_is_written_as_rf64_data()
{
    QTest::addColumn<int>("data_bytes");
    QTest::addColumn<bool>("rf64");
    // The limit is inclusive and applies to the data bytes alone: 999 stays RIFF although the
    // whole file is 1043 bytes. That size also leaves no room for a pad byte after the odd-length
    // data.
    QTest::newRow("one byte below the limit") << 999 << false;
    QTest::newRow("at the limit") << 1000 << true;
    QTest::newRow("above the limit") << 4800 << true;
}

void TestWavWriter::large_data_is_written_as_rf64()
{
    QFETCH(int, data_bytes);
    QFETCH(bool, rf64);

    const QString path = m_dir->filePath(QStringLiteral("big.wav"));
    const QByteArray pcm = ramp(data_bytes);
    QString error;
    QVERIFY2(write_wav_file(path, to_pcm(pcm), 44100, 2, WavCreate::NewFile, &error, SMALL_RF64),
        qPrintable(error));
    const QByteArray f = read_all(path);

    if (!rf64) {
        QCOMPARE(f.size(), 44 + data_bytes);
        QCOMPARE(f.mid(0, 4), QByteArray("RIFF"));
        QCOMPARE(le(f, 40, 4), std::uint64_t(data_bytes));
        return;
    }
    // The 80 bytes are 12 for the RF64 header, 36 for ds64, 24 for fmt and 8 for the data chunk
    // header.
    QCOMPARE(f.size(), 80 + data_bytes);
    QCOMPARE(f.mid(0, 4), QByteArray("RF64"));
    // The 32-bit size fields here and at offset 76 hold all ones, which sends a reader to the
    // 64-bit sizes in ds64. For 1000 data bytes those are 1072 for the file and 1000 for the data,
    // with 250 frames.
    QCOMPARE(le(f, 4, 4), std::uint64_t(0xffffffff));
    QCOMPARE(f.mid(8, 8), QByteArray("WAVEds64"));
    QCOMPARE(le(f, 16, 4), std::uint64_t(28));
    QCOMPARE(le(f, 20, 8), std::uint64_t(f.size() - 8));   // riffSize
    QCOMPARE(le(f, 28, 8), std::uint64_t(data_bytes));     // dataSize
    QCOMPARE(le(f, 36, 8), std::uint64_t(data_bytes / 4)); // sampleCount (frames)
    QCOMPARE(le(f, 44, 4), std::uint64_t(0));              // tableLength
    QCOMPARE(f.mid(48, 4), QByteArray("fmt "));
    QCOMPARE(le(f, 52, 4), std::uint64_t(16));
    QCOMPARE(le(f, 56, 2), std::uint64_t(1));
    QCOMPARE(le(f, 58, 2), std::uint64_t(2));
    QCOMPARE(le(f, 60, 4), std::uint64_t(44100));
    QCOMPARE(le(f, 64, 4), std::uint64_t(176400));
    QCOMPARE(le(f, 68, 2), std::uint64_t(4));
    QCOMPARE(le(f, 70, 2), std::uint64_t(16));
    QCOMPARE(f.mid(72, 4), QByteArray("data"));
    QCOMPARE(le(f, 76, 4), std::uint64_t(0xffffffff));
    QVERIFY(f.mid(80) == pcm);
}

void TestWavWriter::ffprobe_reads_rf64()
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        QSKIP("ffprobe is not installed");

    // 1.5 s of stereo at 8000 Hz.
    const QString path = m_dir->filePath(QStringLiteral("rf64.wav"));
    QString error;
    // 8000 frames * 4 bytes * 1.5 gives 48000 bytes, well over the small limit, so the file comes
    // out as RF64.
    QVERIFY2(write_wav_file(path, to_pcm(ramp(8000 * 4 * 3 / 2)), 8000, 2, WavCreate::NewFile,
                 &error, SMALL_RF64),
        qPrintable(error));
    QCOMPARE(read_all(path).left(4), QByteArray("RF64"));

    QProcess probe;
    probe.start(ffprobe,
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=channels,sample_rate:format=duration"), QStringLiteral("-of"),
            QStringLiteral("default=nw=1"), path });
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("channels=2")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("sample_rate=8000")), qPrintable(out));
    const QRegularExpressionMatch m
        = QRegularExpression(QStringLiteral("duration=([0-9.]+)")).match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out));
    QVERIFY2(std::abs(m.captured(1).toDouble() - 1.5) < 0.01, qPrintable(out));
}

void TestWavWriter::new_file_never_overwrites()
{
    const QString path = m_dir->filePath(QStringLiteral("earlier.wav"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("earlier recording");
    }
    QString error;
    QVERIFY(!write_wav_file(path, to_pcm(ramp(100)), 48000, 1, WavCreate::NewFile, &error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    QCOMPARE(read_all(path), QByteArray("earlier recording"));
}

void TestWavWriter::private_replace_does_not_follow_a_link()
{
#ifdef Q_OS_WIN
    QSKIP("symbolic links need privileges on Windows");
#else
    const QString victim = m_dir->filePath(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not yours");
    }
    const QString path = m_dir->filePath(QStringLiteral("tmp_record.wav"));
    QVERIFY(QFile::link(victim, path));

    QString error;
    QVERIFY2(write_wav_file(path, to_pcm(ramp(200)), 48000, 1, WavCreate::PrivateReplace, &error),
        qPrintable(error));
    QCOMPARE(read_all(victim), QByteArray("not yours"));
    const QFileInfo info(path);
    QVERIFY(!info.isSymLink());
    QCOMPARE(info.size(), qint64(244));
    // Qt reports the current user's rights as well as the owner's, so the User bits are masked
    // out. What remains must be owner read and write, with nothing for group or others.
    QCOMPARE(info.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // A second write replaces the first.
    QVERIFY2(write_wav_file(path, to_pcm(ramp(20)), 48000, 1, WavCreate::PrivateReplace, &error),
        qPrintable(error));
    // 44 + 20 bytes. The second file is shorter than the first, so leftover bytes from the
    // 244-byte one would show in the size.
    QCOMPARE(QFileInfo(path).size(), qint64(64));
#endif
}

void TestWavWriter::unwritable_path_names_the_file()
{
    const QString path = m_dir->filePath(QStringLiteral("no/such/folder/a.wav"));
    for (WavCreate mode : { WavCreate::NewFile, WavCreate::PrivateReplace }) {
        // Declared inside the loop so that the message from one mode cannot satisfy the check for
        // the next.
        QString error;
        QVERIFY(!write_wav_file(path, to_pcm(ramp(10)), 48000, 1, mode, &error));
        QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    }
}

void TestWavWriter::sink_streams_the_same_file_data()
{
    QTest::addColumn<int>("data_bytes");
    QTest::addColumn<int>("piece");
    // Pieces of 7 do not line up with the 4-byte frames, and 999 = 142 * 7 + 5 leaves a short last
    // piece.
    QTest::newRow("RIFF, odd pieces") << 999 << 7;
    QTest::newRow("RF64, one piece") << 4800 << 4800;
    QTest::newRow("RF64, small pieces") << 4800 << 64;
}

void TestWavWriter::sink_streams_the_same_file()
{
    QFETCH(int, data_bytes);
    QFETCH(int, piece);
    const QByteArray pcm = ramp(data_bytes);

    const QString whole = m_dir->filePath(QStringLiteral("whole.wav"));
    QString error;
    QVERIFY(write_wav_file(whole, to_pcm(pcm), 44100, 2, WavCreate::NewFile, &error, SMALL_RF64));

    const QString streamed = m_dir->filePath(QStringLiteral("streamed.wav"));
    // Both writers get the same limit, or they could choose different forms and the final
    // comparison would fail.
    WavFileSink sink(streamed, 44100, 2, SMALL_RF64);
    QVERIFY2(sink.create(&error), qPrintable(error));
    // The total is announced before any data, and the pieces written afterwards add up to exactly
    // that number.
    QVERIFY(sink.begin(std::uint64_t(data_bytes), &error));
    for (int done = 0; done < data_bytes; done += piece)
        QVERIFY(sink.write(
            pcm.constData() + done, std::size_t(std::min(piece, data_bytes - done)), &error));
    QVERIFY2(sink.finish(&error), qPrintable(error));
    QCOMPARE(sink.data_bytes(), std::uint64_t(data_bytes));
    QCOMPARE(read_all(streamed), read_all(whole));
}

void TestWavWriter::sink_creates_only_new_files()
{
    const QString path = m_dir->filePath(QStringLiteral("taken.wav"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("earlier recording");
    }
    WavFileSink sink(path, 48000, 1);
    QString error;
    QVERIFY(!sink.create(&error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    QCOMPARE(read_all(path), QByteArray("earlier recording"));

    // A link at the name is not followed either.
    const QString link = m_dir->filePath(QStringLiteral("link.wav"));
    // The link points at the existing recording, so following it would put that file's contents at
    // risk.
    QVERIFY(QFile::link(path, link));
    WavFileSink through(link, 48000, 1);
    QVERIFY(!through.create(&error));
    QCOMPARE(read_all(path), QByteArray("earlier recording"));
}

QTEST_GUILESS_MAIN(TestWavWriter)
#include "tst_wav_writer.moc"
