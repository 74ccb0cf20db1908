/*
 * Presents two backends as one by keeping a table of pairs, which backend and which index inside
 * it, whose positions are the device indices callers use. _merge fills the table on the first
 * lookup or on a refresh, and only ever appends, so an index keeps its meaning. Calls about a
 * device go through _route to find the backend and inner index. Opening wraps the backend's stream
 * in a Handle that remembers its backend, so later stream calls need neither the table nor its
 * lock.
 */
#include "engine/combined_backend.h"

#include "engine/device_rules.h"

#include <algorithm>

// Lists nothing yet: the first device_count or _route call does that through _merge.
CombinedBackend::CombinedBackend(AudioBackend* library, AudioBackend* loopback)
    : m_library(library)
    , m_loopback(loopback)
{
}

CombinedBackend::~CombinedBackend() = default;

bool CombinedBackend::_hidden(int inner)
{
    // A device the library can't describe counts as not hidden, so it keeps its place in the list.
    const auto info = m_library->device_info(inner);
    if (!info)
        return false;
    const auto api = m_library->host_api_name(info->hostApi);
    return api && is_wasapi_host_api(*api)
        && ascii_lower(info->name).contains(QLatin1String("loopback"));
}

// With three library devices, the second hidden, and two loopback devices, a first merge gives
// (0,0), (0,2), (1,0), (1,1): combined index 1 is then the library's device 2.
void CombinedBackend::_merge()
{
    QString library_error;
    QString loopback_error;
    // Either count may be negative on failure; the loops below then simply add nothing for that
    // backend.
    const int library_count = m_library->device_count(&library_error);
    const int loopback_count = m_loopback->device_count(&loopback_error);
    // The library's loopback devices give way to our own capture of the same outputs.
    std::vector<int> library_shown;
    for (int i = 0; i < library_count; ++i) {
        if (loopback_count <= 0 || !_hidden(i))
            library_shown.push_back(i);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set even when listing failed, so lookups don't list again; only refresh_devices does.
    m_built = true;
    // A failed library is an error only if the loopback side has no devices to offer either.
    m_error = library_count < 0 && loopback_count <= 0 ? library_error : QString();
    auto add = [this](int part, int inner) {
        const std::pair<int, int> key(part, inner);
        // A pair already in the table keeps its position, which also makes a repeated merge
        // harmless.
        if (std::find(m_devices.begin(), m_devices.end(), key) == m_devices.end())
            m_devices.push_back(key);
    };
    for (int i : library_shown)
        add(0, i);
    for (int i = 0; i < loopback_count; ++i)
        add(1, i);
}

QList<int> CombinedBackend::refresh_devices()
{
    // Both backends refresh before _merge, so that it sees their new devices.
    const QList<int> library_gone = m_library->refresh_devices();
    const QList<int> loopback_gone = m_loopback->refresh_devices();
    _merge();
    QList<int> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        const auto& [part, inner] = m_devices[i];
        // Both backends number from 0, so each entry is checked against its own backend's list. A
        // vanished device is reported by combined index but keeps its entry, since erasing it
        // would shift all later ones.
        if ((part == 0 ? library_gone : loopback_gone).contains(inner))
            gone.append(static_cast<int>(i));
    }
    return gone;
}

bool CombinedBackend::refresh_needs_streams_closed() const
{
    return m_library->refresh_needs_streams_closed() || m_loopback->refresh_needs_streams_closed();
}

bool CombinedBackend::_route(int dev_idx, AudioBackend** part, int* inner)
{
    // The flag is read in a scope of its own because _merge takes m_mutex itself; calling it with
    // the lock held would deadlock.
    bool built = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        built = m_built;
    }
    if (!built)
        _merge();
    std::lock_guard<std::mutex> lock(m_mutex);
    // On false, part and inner are left untouched, so callers must test the result before using
    // them.
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_devices.size()))
        return false;
    const auto& entry = m_devices[std::size_t(dev_idx)];
    *part = entry.first == 0 ? m_library : m_loopback;
    *inner = entry.second;
    return true;
}

int CombinedBackend::device_count(QString* error)
{
    bool built = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        built = m_built;
    }
    if (!built)
        _merge();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stored error wins over the table: the count is -1 even if earlier merges left entries.
    if (!m_error.isEmpty()) {
        if (error)
            *error = m_error;
        return -1;
    }
    return static_cast<int>(m_devices.size());
}

std::optional<AudioDeviceInfo> CombinedBackend::device_info(int dev_idx)
{
    AudioBackend* part = nullptr;
    int inner = -1;
    if (!_route(dev_idx, &part, &inner))
        return std::nullopt;
    auto info = part->device_info(inner);
    // Loopback API 0 becomes 1000, which host_api_name turns back into 0. A negative value stays
    // as it is; shifted, -1 would become 999 and be looked up in the library.
    if (info && part == m_loopback && info->hostApi >= 0)
        info->hostApi += LOOPBACK_HOST_API_BASE;
    return info;
}

std::optional<QString> CombinedBackend::host_api_name(int host_api)
{
    if (host_api >= LOOPBACK_HOST_API_BASE)
        return m_loopback->host_api_name(host_api - LOOPBACK_HOST_API_BASE);
    return m_library->host_api_name(host_api);
}

bool CombinedBackend::is_input_format_supported(int dev_idx, int channels, double rate)
{
    AudioBackend* part = nullptr;
    int inner = -1;
    return _route(dev_idx, &part, &inner) && part->is_input_format_supported(inner, channels, rate);
}

AudioStreamHandle CombinedBackend::open_input_stream(int dev_idx, int channels, double rate,
    unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data, QString* error)
{
    AudioBackend* part = nullptr;
    int inner = -1;
    if (!_route(dev_idx, &part, &inner)) {
        // The library's own words for a device that is not there.
        return m_library->open_input_stream(
            -1, channels, rate, frames_per_buffer, callback, user_data, error);
    }
    // Allocated before the stream is opened, so running out of memory can't leave an open stream
    // that nobody holds.
    auto* handle = new (std::nothrow) Handle;
    if (!handle) {
        if (error)
            *error = QStringLiteral("out of memory");
        return nullptr;
    }
    handle->part = part;
    handle->stream = part->open_input_stream(
        inner, channels, rate, frames_per_buffer, callback, user_data, error);
    if (!handle->stream) {
        delete handle;
        return nullptr;
    }
    return handle;
}

AudioStreamHandle CombinedBackend::open_peak_stream(
    int dev_idx, int channels, AudioInputCallback callback, void* user_data, QString* error)
{
    AudioBackend* part = nullptr;
    int inner = -1;
    if (!_route(dev_idx, &part, &inner))
        return nullptr;
    auto* handle = new (std::nothrow) Handle;
    if (!handle)
        return nullptr;
    handle->part = part;
    handle->stream = part->open_peak_stream(inner, channels, callback, user_data, error);
    if (!handle->stream) {
        delete handle;
        return nullptr;
    }
    return handle;
}

bool CombinedBackend::start_stream(AudioStreamHandle stream, QString* error)
{
    auto* handle = static_cast<Handle*>(stream);
    // With no handle there is no backend to ask, so the library supplies the result and any error
    // text.
    if (!handle)
        return m_library->start_stream(nullptr, error);
    return handle->part->start_stream(handle->stream, error);
}

bool CombinedBackend::stop_stream(AudioStreamHandle stream)
{
    auto* handle = static_cast<Handle*>(stream);
    return handle && handle->part->stop_stream(handle->stream);
}

bool CombinedBackend::is_stream_active(AudioStreamHandle stream)
{
    auto* handle = static_cast<Handle*>(stream);
    return handle && handle->part->is_stream_active(handle->stream);
}

bool CombinedBackend::close_stream(AudioStreamHandle stream)
{
    auto* handle = static_cast<Handle*>(stream);
    // When the backend refuses to close, the handle stays valid and the call can be repeated.
    // After true the pointer is dead.
    if (!handle || !handle->part->close_stream(handle->stream))
        return false;
    delete handle;
    return true;
}

std::unique_ptr<ServerStreamLister> CombinedBackend::server_stream_lister()
{
    return m_library->server_stream_lister();
}

std::uint64_t CombinedBackend::default_output_changes() const
{
    // Summed so that a rise in either backend's count raises the total.
    return m_library->default_output_changes() + m_loopback->default_output_changes();
}
