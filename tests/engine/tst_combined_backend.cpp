// The audio library's devices and our own loopback capture's as one list: every call reaches
// the backend that owns the device, indices stay with their devices as either list changes, and
// the library's loopback devices give way to ours.

#include "engine/combined_backend.h"
#include "tests/support/fake_audio_backend.h"

#include <QtTest>

namespace {

// Gives the streams a callback to hold. The tests look at stream state only and deliver no blocks.
void ignore_block(const float*, unsigned long, const AudioBlockTime&, void*) { }

} // namespace

// Each test puts a CombinedBackend over two fakes, one as the audio library and one as the
// loopback capture. Calls go in through the combined list, and the fakes are then inspected to see
// which of them was reached.
class TestCombinedBackend : public QObject {
    Q_OBJECT

private slots:
    void each_call_reaches_the_owning_backend();
    void the_librarys_loopback_devices_give_way_data();
    void the_librarys_loopback_devices_give_way();
    void indices_stay_with_their_devices();
};

// The combined list is the library's microphone at 0, then the loopback's speakers at 1 and
// headset at 2. Calls on index 2 must reach the loopback backend under the headset's own index
// there.
void TestCombinedBackend::each_call_reaches_the_owning_backend()
{
    FakeAudioBackend library;
    FakeAudioBackend loopback;
    const int mme = library.add_host_api(QStringLiteral("MME"));
    const int mic = library.add_device(QStringLiteral("Microphone"), mme, 1, 0, 44100);
    const int wasapi = loopback.add_host_api(QStringLiteral("Windows WASAPI"));
    loopback.add_device(QStringLiteral("Speakers"), wasapi, 2, 0, 48000);
    const int headset = loopback.add_device(QStringLiteral("Headset"), wasapi, 6, 0, 44100);
    // The two devices accept different formats, so an answer from the wrong device shows up as a
    // wrong yes or no.
    loopback.device(headset).supported = { { 6, 44100 } };
    library.device(mic).supported = { { 1, 44100 } };

    CombinedBackend combined(&library, &loopback);
    QCOMPARE(combined.device_count(nullptr), 3);
    const auto first = combined.device_info(0);
    const auto third = combined.device_info(2);
    QVERIFY(first && third);
    QCOMPARE(first->name, QStringLiteral("Microphone"));
    QCOMPARE(third->name, QStringLiteral("Headset"));
    // Host APIs of the two never share an index, and each names its own.
    QVERIFY(third->hostApi != first->hostApi);
    QCOMPARE(combined.host_api_name(first->hostApi), std::optional<QString>(QStringLiteral("MME")));
    QCOMPARE(combined.host_api_name(third->hostApi),
        std::optional<QString>(QStringLiteral("Windows WASAPI")));
    QVERIFY(combined.is_input_format_supported(2, 6, 44100));
    QVERIFY(!combined.is_input_format_supported(2, 1, 44100)); // the microphone's format
    QVERIFY(combined.is_input_format_supported(0, 1, 44100));
    // Three devices end at index 2, so the first index past the end has no info.
    QVERIFY(!combined.device_info(3));

    QString error;
    AudioStreamHandle s
        = combined.open_input_stream(2, 6, 44100, 1024, &ignore_block, nullptr, &error);
    QVERIFY2(s, qPrintable(error));
    // A call sent to the wrong backend would have left a stream on the library's first device.
    QVERIFY(!library.stream_for_device(0));
    FakeAudioBackend::Stream* opened = loopback.stream_for_device(headset);
    QVERIFY(opened);
    QCOMPARE(opened->channels, 6);
    // From here on only the combined handle is used, while the effect is read from the loopback's
    // own stream. That shows start, stop and close each find the owner from the handle alone.
    QVERIFY(combined.start_stream(s, &error));
    QVERIFY(opened->started);
    QVERIFY(combined.is_stream_active(s));
    // A stream that failed by itself is no longer active, yet it can still be stopped and closed
    // through the same handle.
    loopback.fail_stream(opened);
    QVERIFY(!combined.is_stream_active(s));
    QVERIFY(combined.stop_stream(s));
    QVERIFY(opened->stopped);
    QVERIFY(combined.close_stream(s));
    QVERIFY(opened->closed);
    QCOMPARE(library.open_stream_count(), 0);

    // A meter's stream of peaks comes from the device's own backend, where it has them.
    QVERIFY(!combined.open_peak_stream(2, 2, &ignore_block, nullptr, &error));
    library.device(mic).peaks = true;
    AudioStreamHandle peaks = combined.open_peak_stream(0, 1, &ignore_block, nullptr, &error);
    QVERIFY(peaks);
    QVERIFY(library.stream_for_device(mic)->peaks);
    QVERIFY(combined.start_stream(peaks, &error));
    QVERIFY(library.stream_for_device(mic)->started);
    QVERIFY(combined.close_stream(peaks));
    QVERIFY(library.stream_for_device(mic)->closed);

    // The counts differ, so the expected 3 can only be the sum of both backends and not one of
    // them counted twice.
    loopback.output_changes = 2;
    library.output_changes = 1;
    QCOMPARE(combined.default_output_changes(), std::uint64_t(3));
}

// A library device is hidden only in the first row. Each of the others changes one or more of the
// conditions: whether our capture lists a device, the name, or the host API.
void TestCombinedBackend::the_librarys_loopback_devices_give_way_data()
{
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ours_listed");
    QTest::addColumn<bool>("shown");
    QTest::newRow("a WASAPI loopback, ours listed") << "Windows WASAPI"
                                                    << "Speakers [Loopback]" << true << false;
    // With nothing of ours to replace it, the library's loopback device stays, so computer sound
    // can still be chosen.
    QTest::newRow("a WASAPI loopback, ours listing none") << "Windows WASAPI"
                                                          << "Speakers [Loopback]" << false << true;
    QTest::newRow("a stereo mix input stays") << "Windows WASAPI"
                                              << "Stereo Mix" << true << true;
    // The name alone does not hide a device: this one has "Loopback" in it but belongs to MME.
    QTest::newRow("\"loopback\" off WASAPI stays") << "MME"
                                                   << "Loopback cable" << true << true;
}

// Lists a microphone and the row's device in the library, with or without speakers in the
// loopback, and reads back the names the combined list shows.
void TestCombinedBackend::the_librarys_loopback_devices_give_way()
{
    QFETCH(QString, api);
    QFETCH(QString, name);
    QFETCH(bool, ours_listed);
    QFETCH(bool, shown);
    FakeAudioBackend library;
    FakeAudioBackend loopback;
    const int lib_api = library.add_host_api(api);
    library.add_device(QStringLiteral("Microphone"), lib_api, 1);
    library.add_device(name, lib_api, 2);
    // The host API is there in every row, so what decides is whether it has a device, not whether
    // it exists.
    const int ours = loopback.add_host_api(QStringLiteral("Windows WASAPI"));
    if (ours_listed)
        loopback.add_device(QStringLiteral("Speakers"), ours, 2);
    CombinedBackend combined(&library, &loopback);
    QStringList names;
    for (int i = 0; i < combined.device_count(nullptr); ++i)
        names << combined.device_info(i)->name;
    QCOMPARE(names.contains(name), shown);
    // The microphone is always counted. The first row gives 1 + 0 + 1 = 2, so a hidden device
    // takes no slot at all, unlike one that vanishes later.
    QCOMPARE(names.size(), 1 + (shown ? 1 : 0) + (ours_listed ? 1 : 0));
    QCOMPARE(names.first(), QStringLiteral("Microphone"));
}

// Begins with the microphone at 0, speakers at 1 and headset at 2, then changes both backends
// before a single refresh.
void TestCombinedBackend::indices_stay_with_their_devices()
{
    FakeAudioBackend library;
    FakeAudioBackend loopback;
    const int mme = library.add_host_api(QStringLiteral("MME"));
    library.add_device(QStringLiteral("Microphone"), mme, 1);
    const int wasapi = loopback.add_host_api(QStringLiteral("Windows WASAPI"));
    const int speakers = loopback.add_device(QStringLiteral("Speakers"), wasapi, 2);
    loopback.add_device(QStringLiteral("Headset"), wasapi, 2);
    CombinedBackend combined(&library, &loopback);
    QCOMPARE(combined.device_count(nullptr), 3);

    // A microphone plugged in lists after everything known, and the speakers go away.
    library.add_device(QStringLiteral("USB Microphone"), mme, 1);
    loopback.device(speakers).vanishes = true;
    // The vanished device is reported by its combined index, 1, which is the one callers hold.
    const QList<int> gone = combined.refresh_devices();
    QCOMPARE(gone, QList<int>({ 1 }));
    // The count includes the empty slot the speakers left. Closing the gap would move the headset
    // from 2 to 1, and a caller that kept index 2 would then get another device.
    QCOMPARE(combined.device_count(nullptr), 4);
    QCOMPARE(combined.device_info(0)->name, QStringLiteral("Microphone"));
    QVERIFY(!combined.device_info(1));
    QCOMPARE(combined.device_info(2)->name, QStringLiteral("Headset"));
    QCOMPARE(combined.device_info(3)->name, QStringLiteral("USB Microphone"));
    // A second refresh finds nothing more gone.
    QVERIFY(combined.refresh_devices().isEmpty());
    // The slot stays empty after the second refresh too, so the indices behind it hold.
    QCOMPARE(combined.device_count(nullptr), 4);
}

QTEST_GUILESS_MAIN(TestCombinedBackend)
#include "tst_combined_backend.moc"
