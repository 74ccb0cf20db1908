#pragma once

#include "core/recording_settings.h"

#include <QList>
#include <QString>

#include <memory>

class QSettings;

// What the window remembers of a source between runs. Device indices change from run to run,
// so a source is known by its name and its host API's name.
struct StoredSource {
    QString name;
    QString host_api;
    int volume = 100;
    bool ticked = false;

    bool operator==(const StoredSource& o) const
    {
        return name == o.name && host_api == o.host_api && volume == o.volume && ticked == o.ticked;
    }
};

// The place where settings are remembered: the platform's usual one (INI under the user's
// config folder on Linux, the registry on Windows) for a process that named itself with an
// organisation, else nothing (nullptr), so a process that never asked for it leaves no trace.
// An override file, when set, wins.
std::unique_ptr<QSettings> open_settings_store();
// An empty path removes the override.
void set_settings_file_override(const QString& path);

// The stored record over `defaults`, one key at a time: a key that is missing, of the wrong type
// or out of range keeps its default; a save folder that no longer exists gives the default one.
RecordingSettings load_settings(const QSettings& store, const RecordingSettings& defaults);
void save_settings(QSettings& store, const RecordingSettings& settings);

// Sources in the stored order; an entry without a name is dropped, a bad volume reads as 100.
QList<StoredSource> load_sources(QSettings& store);
void save_sources(QSettings& store, const QList<StoredSource>& sources);
