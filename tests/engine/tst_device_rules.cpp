/*
 * Pins down how audio devices are classified and how a sample rate is chosen for them, using a
 * fake backend in place of real hardware. Rows describe devices as DevSpec values, install()
 * registers them, and the static or const rules of AudioRecorderThread and the free functions are
 * then called directly, with no recording started. The fake also logs the format queries it
 * receives, so several tests check which devices and rates were asked about as well as the answer.
 * Each test has to build its fake first and put it in place with ScopedAudioBackend before it
 * calls a rule.
 */
#include "engine/audio_recorder_thread.h"
#include "engine/device_rules.h"
#include "tests/support/fake_audio_backend.h"

#include <QtTest>

#include <algorithm>
#include <set>

namespace {

// One fake device; `rates` are registered as supported with min(in, 2) channels.
struct DevSpec {
    QString name;
    // Index of the host API, written with the Api names below; it only makes sense after install()
    // has registered them.
    int api = 0;
    int in = 0;
    int out = 0;
    // The default rate that the device reports. It does not make that rate supported; only `rates`
    // and `all` do.
    double rate = 48000.0;
    QList<int> rates;
    bool all = false;
};
using DevList = QList<DevSpec>;

// The values are used as host API indices, so their order must match the add_host_api calls in
// install(). Swapping two here would silently put devices on the wrong API.
enum Api { WASAPI, MME, ALSA };

// Defaults to MME, where a name containing "loopback" has no effect, so such a device counts as an
// ordinary microphone unless its name holds a computer-sound keyword.
DevSpec mic(const QString& name, QList<int> rates, int in = 2, int api = MME)
{
    return { name, api, in, 0, 48000.0, std::move(rates), false };
}
// Accepts any format, so whichever rate comes out is decided by the order of candidates or by
// another device.
DevSpec mic_all(const QString& name, int api = MME)
{
    return { name, api, 2, 0, 48000.0, {}, true };
}
DevSpec output(const QString& name, int api, double rate)
{
    return { name, api, 0, 2, rate, {}, false };
}

// Expects an empty fake. Devices are added in list order, so a device's position in the list is
// its index, and rows rely on this when they select 0 or 1 or call a rule on device 0.
void install(FakeAudioBackend& fake, const DevList& devices)
{
    fake.add_host_api(QStringLiteral("Windows WASAPI"));
    fake.add_host_api(QStringLiteral("MME"));
    fake.add_host_api(QStringLiteral("ALSA"));
    for (const DevSpec& d : devices) {
        const int idx = fake.add_device(d.name, d.api, d.in, d.out, d.rate);
        fake.device(idx).supports_all = d.all;
        for (int r : d.rates)
            fake.device(idx).supported.insert({ std::min(d.in, 2), r });
    }
}

} // namespace

// Lets a DevList be used as a test data column. The macro specialises a Qt template and so has to
// stand at global scope, outside the unnamed namespace, and before the first addColumn<DevList>.
Q_DECLARE_METATYPE(DevList)

class TestDeviceRules : public QObject {
    Q_OBJECT

private slots:
    void classification_data();
    void classification();
    void unreadable_devices_data();
    void unreadable_devices();
    void output_device_samplerate_data();
    void output_device_samplerate();
    void supported_sample_rate_data();
    void supported_sample_rate();
    void detect_best_sample_rate_data();
    void detect_best_sample_rate();
    void negotiation_stops_at_first_failing_device();
    void server_sources_data();
    void server_sources();
    void computer_sound_keywords_data();
    void computer_sound_keywords();
};

// The rows spell out two rules. The word "loopback" makes a loopback device on WASAPI only, while
// a keyword such as "Stereo Mix" does so on any host API. Letter case is ignored in both names.
void TestDeviceRules::classification_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host_api");
    QTest::addColumn<bool>("wasapi");
    QTest::addColumn<bool>("loopback");

    const QString wasapi = QStringLiteral("Windows WASAPI");
    QTest::newRow("loopback on WASAPI") << "Speakers (loopback)" << wasapi << true << true;
    QTest::newRow("LoopBack mixed case on WASAPI")
        << "Speakers [LoopBack]" << wasapi << true << true;
    QTest::newRow("host API name in other case") << "Speakers (Loopback)"
                                                 << "wAsApI" << true << true;
    QTest::newRow("loopback on MME") << "Speakers (Loopback)"
                                     << "MME" << false << false;
    // The name holds both a keyword and "loopback". Off WASAPI the latter decides and the answer
    // is no, so the test for "loopback" has to come before the one for keywords.
    QTest::newRow("loopback wins over stereo mix off WASAPI")
        << "Loopback Stereo Mix"
        << "Windows DirectSound" << false << false;
    QTest::newRow("stereo mix on MME") << "Stereo Mix (Realtek Audio)"
                                       << "MME" << false << true;
    QTest::newRow("STEREO MIX on WASAPI") << "STEREO MIX" << wasapi << true << true;
    QTest::newRow("what u hear") << "What U Hear (SB X-Fi)"
                                 << "MME" << false << true;
    QTest::newRow("what you hear mixed case") << "wHaT yOu HeAr"
                                              << "ALSA" << false << true;
    QTest::newRow("Chinese stereo mix") << "立体声混音 (Realtek(R) Audio)"
                                        << "MME" << false << true;
    QTest::newRow("Chinese stereo mix on WASAPI") << "立体声混音" << wasapi << true << true;
    // The hyphen breaks the keyword: the match is on the exact phrase, not on its separate words.
    QTest::newRow("near miss") << "Stereo-Mix"
                               << "MME" << false << false;
    QTest::newRow("microphone on WASAPI") << "Microphone (USB Audio)" << wasapi << true << false;
    QTest::newRow("microphone on ALSA") << "Line In"
                                        << "ALSA" << false << false;
}

void TestDeviceRules::classification()
{
    QFETCH(QString, name);
    QFETCH(QString, host_api);
    QFETCH(bool, wasapi);
    QFETCH(bool, loopback);

    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    // A first host API and a first device are put in front, so the device under test and its API
    // both have index 1. A rule that looked at entry 0 by mistake would give wrong answers.
    fake.add_host_api(QStringLiteral("ALSA"));
    const int api = fake.add_host_api(host_api);
    fake.add_device(QStringLiteral("Other"), 0, 2);
    const int dev = fake.add_device(name, api, 2);

    QCOMPARE(AudioRecorderThread::_is_wasapi_device(dev), wasapi);
    QCOMPARE(AudioRecorderThread::_is_loopback_device(dev), loopback);
}

void TestDeviceRules::unreadable_devices_data()
{
    QTest::addColumn<int>("dev");
    QTest::addColumn<bool>("info_readable");
    // False where the backend gives no information about the device at all; only those rows go on
    // to the rate checks.
    QTest::newRow("negative index") << -1 << false;
    QTest::newRow("index past the list") << 9 << false;
    QTest::newRow("info query fails") << 0 << false;
    QTest::newRow("host API unknown") << 1 << true;
}

// A device the backend cannot describe is never a loopback or WASAPI device, and the rate rules
// fall back to their fixed values.
void TestDeviceRules::unreadable_devices()
{
    QFETCH(int, dev);
    QFETCH(bool, info_readable);

    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    const int api = fake.add_host_api(QStringLiteral("Windows WASAPI"));
    // 32000 is neither of the fallbacks expected below, so a rule that used the device's default
    // rate after all would be noticed.
    fake.add_device(QStringLiteral("Speakers (loopback)"), api, 2, 0, 32000.0);
    fake.device(0).info_fails = true;
    // Only one host API is registered, so index 7 points at none. The name alone must not make
    // this a loopback device.
    fake.add_device(QStringLiteral("Speakers (loopback)"), 7, 2, 0, 32000.0);
    fake.add_device(QStringLiteral("Speakers"), api, 0, 2, 96000.0);

    QVERIFY(!AudioRecorderThread::_is_wasapi_device(dev));
    QVERIFY(!AudioRecorderThread::_is_loopback_device(dev));
    if (!info_readable) {
        // Device 2, an output of the same host API at 96000, must not be found.
        QCOMPARE(AudioRecorderThread::_get_output_device_samplerate(dev), 48000);
        // Negotiated at 22050 so that the 44100 expected next can only be the fixed fallback and
        // not the negotiated rate handed back.
        const AudioRecorderThread worker({ dev }, 22050, 2);
        QCOMPARE(worker._get_supported_sample_rate(dev, 2), 44100);
    }
}

void TestDeviceRules::output_device_samplerate_data()
{
    QTest::addColumn<DevList>("devices");
    QTest::addColumn<bool>("list_fails");
    QTest::addColumn<int>("expected");

    // Device 0 is always the loopback device, on WASAPI.
    const DevSpec loop { QStringLiteral("Speakers (loopback)"), WASAPI, 2, 0, 44100.0, {}, false };

    // The MME output comes earlier in the list but is on another host API; of the two WASAPI
    // outputs the first one wins, giving 96000 and not 44100.
    QTest::newRow("first output of the same host API")
        << DevList { loop, output("Speakers", MME, 22050.0), output("Speakers", WASAPI, 96000.0),
               output("Headphones", WASAPI, 44100.0) }
        << false << 96000;
    QTest::newRow("44100.0 gives 44100")
        << DevList { loop, output("Speakers", WASAPI, 44100.0) } << false << 44100;
    // The rate is cut and not rounded: 47999.9 becomes 47999.
    QTest::newRow("fraction cut off")
        << DevList { loop, output("Speakers", WASAPI, 47999.9) } << false << 47999;
    QTest::newRow("rate 0 passed over")
        << DevList { loop, output("Dead", WASAPI, 0.0), output("Speakers", WASAPI, 32000.0) }
        << false << 32000;
    // 0.5 is above zero but becomes 0 as an integer, so it must be the cut value that is tested;
    // otherwise a rate of 0 would be returned.
    QTest::newRow("rate below 1 passed over")
        << DevList { loop, output("Dead", WASAPI, 0.5), output("Speakers", WASAPI, 32000.0) }
        << false << 32000;
    // An output whose own name says loopback is not taken as the one being listened to, whatever
    // its letter case.
    QTest::newRow("loopback-named output skipped") << DevList { loop,
        output("Speakers (LOOPBACK)", WASAPI, 96000.0), output("Speakers", WASAPI, 22050.0) }
                                                   << false << 22050;
    QTest::newRow("input-only device skipped")
        << DevList { loop, mic("Microphone", {}, 2, WASAPI), output("Speakers", WASAPI, 16000.0) }
        << false << 16000;
    // The only output belongs to MME, so its 44100 is ignored and the fixed 48000 is the answer.
    QTest::newRow("no output on the host API")
        << DevList { loop, output("Speakers", MME, 44100.0) } << false << 48000;
    // A matching output at 44100 exists, but without a readable list the rule has to settle for
    // 48000.
    QTest::newRow("device list unreadable")
        << DevList { loop, output("Speakers", WASAPI, 44100.0) } << true << 48000;
}

void TestDeviceRules::output_device_samplerate()
{
    QFETCH(DevList, devices);
    QFETCH(bool, list_fails);
    QFETCH(int, expected);

    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    install(fake, devices);
    if (list_fails)
        fake.set_list_error(QStringLiteral("Device unavailable"));

    QCOMPARE(AudioRecorderThread::_get_output_device_samplerate(0), expected);
}

void TestDeviceRules::supported_sample_rate_data()
{
    QTest::addColumn<int>("negotiated");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QList<int>>("mono_rates");
    QTest::addColumn<QList<int>>("stereo_rates");
    QTest::addColumn<double>("default_rate");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QList<int>>("queried");

    // The order of attempts when 32000 was negotiated: that rate first, then the fixed ones from
    // 48000 downwards. A row that ends with this list is one where nothing earlier than 8000
    // passed.
    const QList<int> all_tried { 32000, 48000, 44100, 22050, 16000, 8000 };
    // Once the negotiated rate passes the search ends, so 48000 is never asked about although the
    // device supports it.
    QTest::newRow("negotiated rate before a higher one")
        << 44100 << 2 << QList<int> {} << QList<int> { 48000, 44100 } << 48000.0 << 44100
        << QList<int> { 44100 };
    QTest::newRow("negotiated 96000 refused, 48000 next")
        << 96000 << 2 << QList<int> {} << QList<int> { 48000, 44100 } << 48000.0 << 48000
        << QList<int> { 96000, 48000 };
    QTest::newRow("down to 8000") << 32000 << 1 << QList<int> { 8000 } << QList<int> {} << 48000.0
                                  << 8000 << all_tried;
    // The supported rates are registered for mono while two channels are asked for, so all six
    // attempts fail. The default rate is then returned without any check, cut from 44099.9 to
    // 44099.
    QTest::newRow("only with another channel count")
        << 32000 << 2 << QList<int> { 44100, 48000 } << QList<int> {} << 44099.9 << 44099
        << all_tried;
    QTest::newRow("none supported, default rate truncated")
        << 32000 << 1 << QList<int> {} << QList<int> { 32000 } << 32000.7 << 32000 << all_tried;
}

void TestDeviceRules::supported_sample_rate()
{
    QFETCH(int, negotiated);
    QFETCH(int, channels);
    QFETCH(QList<int>, mono_rates);
    QFETCH(QList<int>, stereo_rates);
    QFETCH(double, default_rate);
    QFETCH(int, expected);
    QFETCH(QList<int>, queried);

    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    const int api = fake.add_host_api(QStringLiteral("MME"));
    const int dev = fake.add_device(QStringLiteral("Microphone"), api, 2, 0, default_rate);
    for (int r : mono_rates)
        fake.device(dev).supported.insert({ 1, r });
    for (int r : stereo_rates)
        fake.device(dev).supported.insert({ 2, r });

    // The worker is built for two channels while the rows ask for one or two. The queries must
    // show the argument's channel count, not the one the worker was built with.
    const AudioRecorderThread worker({ dev }, negotiated, 2);
    QCOMPARE(worker._get_supported_sample_rate(dev, channels), expected);

    QList<int> rates;
    for (const auto& q : fake.format_queries()) {
        QCOMPARE(q.dev_idx, dev);
        QCOMPARE(q.channels, channels);
        rates.append(static_cast<int>(q.rate));
    }
    // Comparing whole lists fixes the order of the attempts and also that none follows the first
    // success.
    QCOMPARE(rates, queried);
}

void TestDeviceRules::detect_best_sample_rate_data()
{
    QTest::addColumn<DevList>("devices");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<int>("desired");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QList<int>>("tested");

    const DevSpec loop_none { QStringLiteral("Speakers (loopback)"), WASAPI, 2, 0, 48000.0, {},
        false };

    // The desired rate is no upper limit: it only joins the candidates, which are tried from the
    // highest down. With a microphone that takes everything, 48000 therefore beats the desired
    // 22050.
    QTest::newRow("22050 desired, mic takes every rate")
        << DevList { mic_all("Mic") } << QList<int> { 0 } << 22050 << 48000 << QList<int> { 0 };
    QTest::newRow("96000 desired and supported")
        << DevList { mic("Mic", { 96000, 48000, 44100 }) } << QList<int> { 0 } << 96000 << 96000
        << QList<int> { 0 };
    QTest::newRow("mic up to 44100") << DevList { mic("Mic", { 44100, 22050, 16000, 8000 }) }
                                     << QList<int> { 0 } << 48000 << 44100 << QList<int> { 0 };
    QTest::newRow("desired wins only when nothing higher passes")
        << DevList { mic("Mic", { 22050, 8000 }) } << QList<int> { 0 } << 22050 << 22050
        << QList<int> { 0 };
    // 11025 is not one of the fixed candidates. It is tried after 16000 and before 8000, so it
    // wins although 8000 is supported too.
    QTest::newRow("odd desired rate takes its place in the order")
        << DevList { mic("Mic", { 11025, 8000 }) } << QList<int> { 0 } << 11025 << 11025
        << QList<int> { 0 };
    QTest::newRow("highest rate common to two mics")
        << DevList { mic("Mic A", { 48000, 44100 }), mic("Mic B", { 44100, 16000 }) }
        << QList<int> { 0, 1 } << 48000 << 44100 << QList<int> { 0, 1 };
    // The loopback device supports nothing and would fail every candidate if it were asked.
    // Leaving it out lets the microphone reach 48000.
    QTest::newRow("loopback beside a mic is not tested")
        << DevList { loop_none, mic_all("Mic") } << QList<int> { 0, 1 } << 44100 << 48000
        << QList<int> { 1 };
    // With no microphone selected the loopback devices are tested themselves. The first has 8
    // inputs and is asked with 2 channels, the second has 1 and is asked with 1. The first refuses
    // 48000, so 44100 is the highest rate both take.
    QTest::newRow("only loopbacks, each with min(in, 2) channels") << DevList {
        { QStringLiteral("Speakers (loopback)"), WASAPI, 8, 0, 48000.0, { 44100 }, false },
        { QStringLiteral("Stereo Mix"), MME, 1, 0, 48000.0, { 48000, 44100 }, false }
    } << QList<int> { 0, 1 } << 48000 << 44100 << QList<int> { 0, 1 };
    // The output-only device fails each candidate without a format query, so only device 0 shows
    // up as asked. The result is the fixed 48000 and not the desired 44100, which the microphone
    // would have taken.
    QTest::newRow("a selected device without inputs fails everything")
        << DevList { mic_all("Mic"), output("Speakers", MME, 44100.0) } << QList<int> { 0, 1 }
        << 44100 << 48000 << QList<int> { 0 };
    QTest::newRow("mic supporting nothing")
        << DevList { mic("Mic", {}) } << QList<int> { 0 } << 16000 << 48000 << QList<int> { 0 };
    QTest::newRow("invalid index")
        << DevList { mic_all("Mic") } << QList<int> { 4 } << 44100 << 48000 << QList<int> {};
    // With no device to object, the highest candidate wins: 96000 here, and 48000 in the next row
    // because the desired 22050 lies below it.
    QTest::newRow("empty list, 96000 desired")
        << DevList {} << QList<int> {} << 96000 << 96000 << QList<int> {};
    QTest::newRow("empty list, 22050 desired")
        << DevList {} << QList<int> {} << 22050 << 48000 << QList<int> {};
}

void TestDeviceRules::detect_best_sample_rate()
{
    QFETCH(DevList, devices);
    QFETCH(QList<int>, selected);
    QFETCH(int, desired);
    QFETCH(int, expected);
    QFETCH(QList<int>, tested);

    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    install(fake, devices);

    // The leading :: is needed because this test method has the same name as the function and
    // would hide it.
    QCOMPARE(::detect_best_sample_rate(selected, desired), expected);

    // A set, because this test cares only about which devices were asked, not how often or in
    // which order; the next test covers the order.
    std::set<int> queried;
    for (const auto& q : fake.format_queries()) {
        queried.insert(q.dev_idx);
        // The check always uses the device's own channel count, capped at stereo.
        QCOMPARE(q.channels, std::min(devices.at(q.dev_idx).in, 2));
    }
    QCOMPARE(queried, std::set<int>(tested.begin(), tested.end()));
}

// A device that fails a candidate ends it: the devices after it are not asked at that rate.
void TestDeviceRules::negotiation_stops_at_first_failing_device()
{
    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    install(fake, { mic("Mic A", { 44100 }), mic_all("Mic B") });

    QCOMPARE(::detect_best_sample_rate({ 0, 1 }, 48000), 44100);

    QList<QPair<int, int>> asked;
    for (const auto& q : fake.format_queries())
        asked.append({ q.dev_idx, static_cast<int>(q.rate) });
    // Mic A refuses 48000, so Mic B is not asked about it. Mic A then takes 44100, Mic B is asked
    // at that rate and agrees, and the search ends after three queries.
    const QList<QPair<int, int>> expected { { 0, 48000 }, { 0, 44100 }, { 1, 44100 } };
    QCOMPARE(asked, expected);
}

void TestDeviceRules::server_sources_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<double>("rate");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<int>("output_rate");

    // An ALSA output at 48000 comes first in the list: a monitor must not take its rate.
    QTest::newRow("monitor of a 44100 output")
        << "Monitor of Built-in Audio Analog Stereo" << true << 44100.0 << true << 44100;
    QTest::newRow("monitor named like a microphone")
        << "Microphone" << true << 96000.0 << true << 96000;
    // A monitor that reports no rate falls back to 48000; the 22050 of the ALSA output is not used
    // in its place.
    QTest::newRow("monitor without a rate") << "Monitor of HDMI" << true << 0.0 << true << 48000;
    QTest::newRow("ordinary source")
        << "Built-in Audio Analog Stereo" << false << 44100.0 << false << 22050;
    // Whether a source is a monitor is decided by its flag. A description that begins with
    // "Monitor of" changes nothing.
    QTest::newRow("ordinary source named Monitor of")
        << "Monitor of Nothing" << false << 44100.0 << false << 22050;
    // The keyword makes this computer sound, but it is still no monitor, so its output rate comes
    // from the host API's first output, 22050, and not from its own 44100.
    QTest::newRow("ordinary source with a keyword")
        << "Stereo Mix (USB)" << false << 44100.0 << true << 22050;
}

void TestDeviceRules::server_sources()
{
    QFETCH(QString, description);
    QFETCH(bool, monitor);
    QFETCH(double, rate);
    QFETCH(bool, loopback);
    QFETCH(int, output_rate);

    FakeAudioBackend fake;
    ScopedAudioBackend scoped(&fake);
    // An output on the same host API with a rate of its own, 22050, which reveals when a rate was
    // looked up there and not taken from the source.
    install(fake, DevList { output("hw:0,0", ALSA, 22050.0) });
    const int src
        = fake.add_server_source(description, QStringLiteral("src"), ALSA, monitor, 2, rate);
    const int mic
        = fake.add_server_source(QStringLiteral("USB Mic"), QStringLiteral("mic"), ALSA, false);

    QCOMPARE(AudioRecorderThread::_is_loopback_device(src), loopback);
    QVERIFY(!AudioRecorderThread::_is_wasapi_device(src));
    QCOMPARE(AudioRecorderThread::_get_output_device_samplerate(src), output_rate);

    // Beside a microphone, a computer-sound source takes no part in the rate negotiation.
    fake.device(src).supports_all = false;
    fake.device(mic).supports_all = false;
    // The microphone takes only stereo at 44100. If the other source is left out the result is
    // 44100; if it takes part it supports nothing, every candidate fails and the fixed 48000 comes
    // back.
    fake.device(mic).supported = { { 2, 44100 } };
    // Drops anything logged by the calls above, so that the queries examined below belong to the
    // negotiation alone.
    fake.clear_format_queries();
    QCOMPARE(::detect_best_sample_rate({ src, mic }, 48000), loopback ? 44100 : 48000);
    const auto queries = fake.format_queries();
    const bool src_tested = std::any_of(queries.begin(), queries.end(),
        [src](const FakeAudioBackend::FormatQuery& q) { return q.dev_idx == src; });
    QCOMPARE(src_tested, !loopback);
}

void TestDeviceRules::computer_sound_keywords_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("keyword");
    QTest::newRow("stereo mix") << "Stereo Mix (Realtek)" << true;
    QTest::newRow("what u hear") << "WHAT U HEAR" << true;
    QTest::newRow("what you hear") << "What You Hear" << true;
    QTest::newRow("Chinese") << "立体声混音 (Realtek)" << true;
    // This function covers keywords only. The same name does count as loopback on WASAPI, but that
    // depends on the host API, which is not known here.
    QTest::newRow("loopback is no keyword") << "Speakers (Loopback)" << false;
    QTest::newRow("monitor is no keyword") << "Monitor of Built-in Audio" << false;
    // Only ASCII letters are folded: a dotted capital I does not read as "i".
    QTest::newRow("dotted capital I") << QStringLiteral("STEREO M\u0130X") << false;
}

void TestDeviceRules::computer_sound_keywords()
{
    QFETCH(QString, name);
    QFETCH(bool, keyword);
    QCOMPARE(has_computer_sound_keyword(name), keyword);
}

QTEST_GUILESS_MAIN(TestDeviceRules)
#include "tst_device_rules.moc"
