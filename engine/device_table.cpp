/*
 * Merges library devices and server sources into slots whose indices stay fixed across rebuilds,
 * and builds the string that opens a source. A rebuild first lists what should be visible, then
 * gives unknown keys a slot at the end, and last marks as empty the slots that were not listed.
 * Slots are never removed, so the key-to-index map stays valid and count() only grows.
 */
#include "engine/device_table.h"

#include <QSet>

namespace {

// The prefixes keep a library id and a source name with the same text from sharing a slot.
QString library_key(const QString& id) { return QStringLiteral("library:%1").arg(id); }
QString source_key(const QString& name) { return QStringLiteral("source:%1").arg(name); }

// Server names are usually plain ("alsa_input.usb-0d8c_C-Media-00.analog-stereo"); anything else
// is quoted so that ALSA's argument parser cannot read part of it as another argument.
bool is_plain(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
        || c == QLatin1Char('_') || c == QLatin1Char('-');
}

} // namespace

std::optional<QString> pulse_device_string(const QString& source_name)
{
    if (source_name.isEmpty())
        return std::nullopt;
    bool plain = true;
    for (const QChar c : source_name) {
        // Refused even though quoting follows: these could end or distort the quoted argument. A
        // space only forces quotes: "my mic" becomes pulse:DEVICE="my mic".
        if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\\')
            || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
        plain = plain && is_plain(c);
    }
    if (plain)
        return QStringLiteral("pulse:DEVICE=%1").arg(source_name);
    return QStringLiteral("pulse:DEVICE=\"%1\"").arg(source_name);
}

QList<int> DeviceTable::rebuild(int library_count, const QList<int>& repeats_server_default,
    const std::optional<QList<ServerSource>>& sources)
{
    QStringList ids;
    // Position serves as identity here, so device 2 has the key "library:2" on every call.
    for (int i = 0; i < library_count; ++i)
        ids << QString::number(i);
    return rebuild(ids, repeats_server_default, sources);
}

QList<int> DeviceTable::rebuild(const QStringList& library_ids,
    const QList<int>& repeats_server_default, const std::optional<QList<ServerSource>>& sources)
{
    const int library_count = static_cast<int>(library_ids.size());
    // An empty source list counts as no server, so the devices repeating its default stay listed.
    const bool served = sources && !sources->isEmpty();
    std::vector<std::pair<QString, Entry>> wanted;
    for (int i = 0; i < library_count; ++i) {
        if (served && repeats_server_default.contains(i))
            continue;
        Entry e;
        e.library_index = i;
        wanted.emplace_back(library_key(library_ids[i]), e);
    }
    if (served) {
        for (const ServerSource& src : *sources) {
            Entry e;
            e.source = src;
            wanted.emplace_back(source_key(src.name), e);
        }
    }

    // Every library device owns its own index for good, listed or not, so that until the
    // library is started again its index and the list's are one and the same.
    for (int i = 0; i < library_count; ++i) {
        const QString key = library_key(library_ids[i]);
        if (!m_index_of.contains(key)) {
            // count() is read before the push, so it is the new slot's index. With three library
            // devices, device 1 left out and one source, the first build fills slots 0, 2 and 3;
            // slot 1 stays empty.
            m_index_of.insert(key, count());
            m_slots.push_back({ key, false, {} });
        }
    }

    QSet<int> listed;
    for (const auto& [key, entry] : wanted) {
        auto it = m_index_of.constFind(key);
        int index;
        if (it != m_index_of.constEnd()) {
            index = it.value();
        } else {
            index = count();
            m_index_of.insert(key, index);
            m_slots.push_back({ key, false, {} });
        }
        // A server may list one name twice; the first keeps the slot.
        if (listed.contains(index))
            continue;
        listed.insert(index);
        // Overwritten on each rebuild, so a kept index picks up the device's current library index
        // or source details.
        m_slots[index].entry = entry;
        m_slots[index].present = true;
    }

    QList<int> vanished;
    for (int i = 0; i < count(); ++i) {
        // Slots that were already empty are not reported again.
        if (m_slots[i].present && !listed.contains(i)) {
            m_slots[i].present = false;
            vanished.append(i);
        }
    }
    m_built = true;
    return vanished;
}

std::optional<DeviceTable::Entry> DeviceTable::entry(int index) const
{
    if (index < 0 || index >= count() || !m_slots[index].present)
        return std::nullopt;
    return m_slots[index].entry;
}
