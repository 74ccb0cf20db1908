#pragma once

#include "engine/audio_backend.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// One source of a PulseAudio-compatible sound server, as the server describes it.
struct ServerSource {
    QString name;        // the server's own name, by which the source is opened
    QString description; // what the user is shown ("Monitor of Built-in Audio Analog Stereo")
    bool isMonitor = false;
    int channels = 0;
    double rate = 0.0; // for a monitor, the rate of the output device it monitors
};

// The ALSA device string that opens a server source through the stock "pulse" PCM, or nothing
// for a name that cannot be passed on safely (a quote, a backslash or a control character).
std::optional<QString> pulse_device_string(const QString& source_name);

// The device list a backend offers: the audio library's own devices merged with a sound
// server's sources. A library device's index is its index in the library; a source's follows
// them. An index, once given, always names the same device (a source by its server name), so a
// selection made by index survives a rebuild; a device that is gone or left out leaves an empty
// slot behind instead of shifting the others.
class DeviceTable {
public:
    struct Entry {
        int library_index = -1; // the audio library's own index; -1 for a server source
        ServerSource source;    // valid when library_index is -1
    };

    // Rebuilds the list. `library_count` devices of the audio library come first, in their
    // order; `repeats_server_default` are those of them that only repeat the server's default
    // source ("pulse", "default"), left out while the server lists sources. `sources` is
    // nothing when no server answered: the list is then the library's alone. Returns the
    // indices that named a device before and name none now.
    QList<int> rebuild(int library_count, const QList<int>& repeats_server_default,
        const std::optional<QList<ServerSource>>& sources);
    // The same, with the library's devices named by what identifies each (its host API, name and
    // how many of that name came before it), for a library that was started again and may list
    // its devices in another order: a device keeps its index by that identity, whatever its
    // library index now.
    QList<int> rebuild(const QStringList& library_ids, const QList<int>& repeats_server_default,
        const std::optional<QList<ServerSource>>& sources);

    bool built() const { return m_built; }
    // Slots, empty ones included: indices run from 0 to count() - 1.
    int count() const { return static_cast<int>(m_slots.size()); }
    // Nothing for an empty slot or an index out of range.
    std::optional<Entry> entry(int index) const;

private:
    struct Slot {
        QString key;
        bool present = false;
        Entry entry;
    };
    std::vector<Slot> m_slots;
    QHash<QString, int> m_index_of;
    bool m_built = false;
};
