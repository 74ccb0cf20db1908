#pragma once

#include "core/recording_settings.h"

#include <QList>
#include <QMap>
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

// A listed device as the store knows it. Device indices change from run to run; the name and
// the host API's name do not.
struct SourceKey {
    QString name;
    QString host_api;

    bool operator==(const SourceKey& o) const { return name == o.name && host_api == o.host_api; }
};

// The sources to remember, from the devices listed now (by index), the ticked ones in the order
// of ticking, the volumes set (by index) and what the store held at the start: the ticked
// devices first, then the other listed devices that have a volume, each name and host API once,
// then the stored sources of devices not listed now (a USB microphone left at home is not
// forgotten). A ticked device that is not listed is left out.
QList<StoredSource> merge_sources(const QMap<int, SourceKey>& listed, const QList<int>& ticked,
    const QMap<int, int>& volumes, const QList<StoredSource>& stored);

// Where a stored source is found among the devices listed now.
struct SourceMatch {
    int dev_idx = -1;
    int volume = 100;
    bool ticked = false;

    bool operator==(const SourceMatch& o) const
    {
        return dev_idx == o.dev_idx && volume == o.volume && ticked == o.ticked;
    }
};

// In the stored order, so that ticking the matches in turn gives the remembered device order:
// each stored source goes to the first listed device with its name and host API that an earlier
// source has not taken. A source with no such device is left out.
QList<SourceMatch> match_stored_sources(
    const QList<StoredSource>& stored, const QMap<int, SourceKey>& listed);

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

// The most sources the window remembers, and the longest name it keeps of one: far beyond any
// machine's devices and names, and small enough that a damaged or hostile settings file cannot
// hold up the start.
constexpr int MAX_STORED_SOURCES = 256;
constexpr int MAX_STORED_NAME_CHARS = 1024;

// Sources in the stored order; an entry without a name is dropped, a bad volume reads as 100,
// a name is cut to MAX_STORED_NAME_CHARS. A count above MAX_STORED_SOURCES is a bad value like
// any other: no sources are read.
QList<StoredSource> load_sources(QSettings& store);
// Writes at most MAX_STORED_SOURCES, the first ones of the list (the window puts the ticked and
// the present ones first).
void save_sources(QSettings& store, const QList<StoredSource>& sources);
