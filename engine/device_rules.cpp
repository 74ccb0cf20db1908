#include "engine/device_rules.h"

#include "engine/audio_backend.h"

#include <QString>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <vector>

namespace {

const int FALLBACK_RATE = 48000;
const int UNKNOWN_DEVICE_RATE = 44100;

// Device rates are floating point; the rules use them with the fraction cut off. A value no
// integer can hold counts as no rate at all.
int truncated_rate(double rate)
{
    if (!std::isfinite(rate) || rate <= 0.0 || rate >= static_cast<double>(INT_MAX))
        return 0;
    return static_cast<int>(rate);
}

} // namespace

// The keywords are ASCII, so only ASCII letters are folded: a name's other letters cannot turn
// into a keyword by some locale's case rules.
QString ascii_lower(const QString& s)
{
    QString out = s;
    for (QChar& c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return out;
}

bool has_computer_sound_keyword(const QString& name)
{
    const QString n = ascii_lower(name);
    return n.contains(QLatin1String("stereo mix")) || n.contains(QLatin1String("what u hear"))
        || n.contains(QLatin1String("what you hear"))
        || name.contains(QStringLiteral("立体声混音"));
}

bool is_wasapi_host_api(const QString& host_api_name)
{
    return ascii_lower(host_api_name).contains(QLatin1String("wasapi"));
}

DeviceClass classify_device(int dev_idx)
{
    AudioBackend& backend = audio_backend();
    DeviceClass c;
    c.info = backend.device_info(dev_idx);
    if (!c.info)
        return c;
    const auto api = backend.host_api_name(c.info->hostApi);
    c.wasapi = api && is_wasapi_host_api(*api);
    if (c.info->isMonitor)
        c.computer_sound = true;
    // "loopback" settles the question by itself, whatever other keyword the name holds.
    else if (ascii_lower(c.info->name).contains(QLatin1String("loopback")))
        c.computer_sound = c.wasapi;
    else
        c.computer_sound = has_computer_sound_keyword(c.info->name);
    return c;
}

bool is_wasapi_device(int dev_idx) { return classify_device(dev_idx).wasapi; }

bool is_loopback_device(int dev_idx) { return classify_device(dev_idx).computer_sound; }

int output_device_samplerate(int loopback_dev_idx)
{
    AudioBackend& backend = audio_backend();
    const auto loopback = backend.device_info(loopback_dev_idx);
    if (!loopback)
        return FALLBACK_RATE;
    // The server reports the monitored output's rate with the source; the first output device
    // of the host API would be the server's own catch-all device, not this one.
    if (loopback->isMonitor) {
        const int rate = truncated_rate(loopback->defaultSampleRate);
        return rate > 0 ? rate : FALLBACK_RATE;
    }
    const int count = backend.device_count(nullptr);
    for (int i = 0; i < count; ++i) {
        const auto info = backend.device_info(i);
        if (!info)
            return FALLBACK_RATE;
        if (info->hostApi != loopback->hostApi || info->maxOutputChannels <= 0)
            continue;
        if (ascii_lower(info->name).contains(QLatin1String("loopback")))
            continue;
        const int rate = truncated_rate(info->defaultSampleRate);
        if (rate > 0)
            return rate;
    }
    return FALLBACK_RATE;
}

int supported_sample_rate(int dev_idx, int channels, int negotiated_rate)
{
    AudioBackend& backend = audio_backend();
    for (int rate : { negotiated_rate, 48000, 44100, 22050, 16000, 8000 }) {
        if (backend.is_input_format_supported(dev_idx, channels, rate))
            return rate;
    }
    // Not checked: opening the stream finds out whether the device takes it.
    const auto info = backend.device_info(dev_idx);
    if (!info)
        return UNKNOWN_DEVICE_RATE;
    return truncated_rate(info->defaultSampleRate);
}

int detect_best_sample_rate(const QList<int>& device_indices, int desired_rate)
{
    AudioBackend& backend = audio_backend();

    QList<int> loopbacks;
    QList<int> inputs;
    for (int dev : device_indices)
        (is_loopback_device(dev) ? loopbacks : inputs).append(dev);
    // Loopback devices follow whatever the output runs at, so they count only when nothing
    // else was chosen.
    const QList<int>& tested = inputs.isEmpty() ? loopbacks : inputs;

    std::vector<int> candidates { desired_rate, 48000, 44100, 22050, 16000, 8000 };
    std::sort(candidates.begin(), candidates.end(), std::greater<int>());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    for (int rate : candidates) {
        const bool all_pass = std::all_of(tested.begin(), tested.end(), [&](int dev) {
            const auto info = backend.device_info(dev);
            if (!info || info->maxInputChannels <= 0)
                return false;
            return backend.is_input_format_supported(
                dev, std::min(info->maxInputChannels, 2), rate);
        });
        if (all_pass)
            return rate;
    }
    return FALLBACK_RATE;
}
