/*
 * Keeps the settings record and the list of sources in a QSettings store, and checks what it reads
 * back before using it. The record goes through load_settings and save_settings, which must spell
 * the keys alike. Sources make a round: load_sources reads them, match_stored_sources ties them to
 * the devices listed now, and merge_sources joins the present state with the stored list for
 * save_sources to write. The caller gets the store from open_settings_store and must be ready for
 * a null one.
 */
#include "core/settings_store.h"

#include "core/app_constants.h"
#include "core/output_formats.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTime>
#include <QVariant>

#include <algorithm>
#include <optional>

namespace {

QString g_override;

// The dialog's spin boxes reach 99:59:59.
const int MAX_STOP_DURATION = 99 * 3600 + 59 * 60 + 59;

// A stored value that is a plain string or number; INI files give strings, the registry
// numbers, and a text with a comma comes back as a list, which is never a valid value here.
bool is_scalar(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

std::optional<int> read_int(const QSettings& store, const QString& key)
{
    // An absent key gives an invalid QVariant, which is told apart from a stored 0.
    const QVariant v = store.value(key);
    if (!v.isValid() || !is_scalar(v) || v.userType() == QMetaType::Bool)
        return std::nullopt;
    bool ok = false;
    // Going through text lets the string "48000" and the number 48000 read alike. Trailing
    // letters, a decimal point or a number too large for int clear ok, and the caller keeps its
    // default.
    const int value = v.toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// "true" or "false" as INI files store them, or a bool; anything else is no value.
std::optional<bool> read_bool(const QSettings& store, const QString& key)
{
    const QVariant v = store.value(key);
    if (!v.isValid() || !is_scalar(v))
        return std::nullopt;
    if (v.userType() == QMetaType::Bool)
        return v.toBool();
    // Stored numbers 1 and 0 also arrive here, as "1" and "0". Case and outer spaces do not
    // matter, so " True" is true, while "yes" is no value.
    const QString text = v.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

std::optional<QString> read_text(const QSettings& store, const QString& key)
{
    const QVariant v = store.value(key);
    // An empty string passes as a value, distinct from nullopt; load_settings needs this to tell a
    // cleared shortcut from a missing one.
    if (!v.isValid() || v.userType() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

bool is_stop_time(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{2}):(\\d{2})$"));
    const QRegularExpressionMatch m = pattern.match(text);
    // The pattern wants two digits on both sides, so "9:05" fails it; "24:00" matches and is
    // refused by the time check.
    return m.hasMatch() && QTime::isValid(m.captured(1).toInt(), m.captured(2).toInt(), 0);
}

} // namespace

namespace {

// Reading a FIFO, a device or a folder planted at the settings' path would hang or fail the
// start; only a regular file (or none yet) is opened.
bool usable_settings_file(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links, so a link to a missing target reports false. The isSymLink test
    // keeps such a link from passing as "none yet"; it then fails isFile and is refused.
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isFile())
        return true;
    qWarning("settings not read: %s is not a regular file", qUtf8Printable(path));
    return false;
}

} // namespace

std::unique_ptr<QSettings> open_settings_store()
{
    // The override comes before the organisation check, so it also works in a process without an
    // organisation name.
    if (!g_override.isEmpty()) {
        if (!usable_settings_file(g_override))
            return nullptr;
        return std::make_unique<QSettings>(g_override, QSettings::IniFormat);
    }
    if (QCoreApplication::organizationName().isEmpty())
        return nullptr;
#ifndef Q_OS_WIN
    // Where QSettings keeps the INI file of this organisation and program (the registry on
    // Windows holds no such file).
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QLatin1Char('/') + QCoreApplication::organizationName() + QLatin1Char('/')
        + QCoreApplication::applicationName() + QStringLiteral(".conf");
    if (!usable_settings_file(path))
        return nullptr;
#endif
    // This constructor takes the organisation and program names from QCoreApplication, the same
    // names the path checked above is built from, so both must be set before the call.
    return std::make_unique<QSettings>();
}

void set_settings_file_override(const QString& path) { g_override = path; }

RecordingSettings load_settings(const QSettings& store, const RecordingSettings& defaults)
{
    RecordingSettings s = defaults;

    // The format is stored as its display text, so changing that text in the table makes an older
    // stored value unknown and brings back the default.
    if (const auto format = read_text(store, QStringLiteral("recording/format")))
        if (format_index_for_text(*format) >= 0)
            s.format = *format;
    if (const auto rate = read_int(store, QStringLiteral("recording/sample_rate")))
        if (SAMPLE_RATES.contains(*rate))
            s.sample_rate = *rate;
    // The bit rate is held to the MP3 list whichever format was read.
    if (const auto bitrate = read_int(store, QStringLiteral("recording/bitrate")))
        if (BIT_RATES_MP3.contains(*bitrate))
            s.bitrate = *bitrate;
    if (const auto channels = read_int(store, QStringLiteral("recording/channels")))
        if (*channels == 1 || *channels == 2)
            s.channels = *channels;
    if (const auto mode = read_text(store, QStringLiteral("recording/stop_mode")))
        if (is_stop_mode(*mode))
            s.stop_mode = *mode;
    // The upper limit is 356400 + 3540 + 59 = 359999 seconds; 360000 keeps the default.
    if (const auto duration = read_int(store, QStringLiteral("recording/stop_duration")))
        // A duration of 0 would stop every recording at once; the settings dialog refuses it.
        if (*duration > 0 && *duration <= MAX_STOP_DURATION)
            s.stop_duration = *duration;
    // This check is stricter than the parsing in next_stop_deadline, so a time accepted here can
    // be read there.
    if (const auto time = read_text(store, QStringLiteral("recording/stop_time")))
        if (is_stop_time(*time))
            s.stop_time = *time;
    if (const auto separate = read_bool(store, QStringLiteral("recording/separate_tracks")))
        s.separate_tracks = *separate;
    if (const auto echo = read_bool(store, QStringLiteral("recording/echo_cancel")))
        s.echo_cancel = *echo;
    if (const auto noise = read_bool(store, QStringLiteral("recording/noise_suppress")))
        s.noise_suppress = *noise;
    if (const auto folder = read_text(store, QStringLiteral("recording/save_path")))
        // A relative path would depend on the folder the program was started from.
        if (!folder->isEmpty() && QDir::isAbsolutePath(*folder) && QFileInfo(*folder).isDir())
            s.save_path = *folder;
    if (const auto language = read_text(store, QStringLiteral("ui/language")))
        if (is_language_choice(*language))
            s.language = *language;
    if (const auto tray = read_bool(store, QStringLiteral("ui/minimize_to_tray")))
        s.minimize_to_tray = *tray;
    // An empty text is a shortcut the user cleared, kept as such; whether a text names keys is
    // for the window to tell (keys are a matter of the GUI library).
    if (const auto keys = read_text(store, QStringLiteral("shortcuts/record")))
        if (keys->size() <= MAX_SHORTCUT_CHARS)
            s.record_shortcut = *keys;
    if (const auto keys = read_text(store, QStringLiteral("shortcuts/pause")))
        if (keys->size() <= MAX_SHORTCUT_CHARS)
            s.pause_shortcut = *keys;
    return s;
}

// Writes the values as they are; the checks are made on reading. A new setting needs its line here
// and in load_settings, or it is lost between runs. setValue may only change the copy in memory,
// which QSettings writes out later, at the latest when it is destroyed.
void save_settings(QSettings& store, const RecordingSettings& s)
{
    store.setValue(QStringLiteral("recording/format"), s.format);
    store.setValue(QStringLiteral("recording/sample_rate"), s.sample_rate);
    store.setValue(QStringLiteral("recording/bitrate"), s.bitrate);
    store.setValue(QStringLiteral("recording/channels"), s.channels);
    store.setValue(QStringLiteral("recording/stop_mode"), s.stop_mode);
    store.setValue(QStringLiteral("recording/stop_duration"), s.stop_duration);
    store.setValue(QStringLiteral("recording/stop_time"), s.stop_time);
    store.setValue(QStringLiteral("recording/separate_tracks"), s.separate_tracks);
    store.setValue(QStringLiteral("recording/echo_cancel"), s.echo_cancel);
    store.setValue(QStringLiteral("recording/noise_suppress"), s.noise_suppress);
    store.setValue(QStringLiteral("recording/save_path"), s.save_path);
    store.setValue(QStringLiteral("ui/language"), s.language);
    store.setValue(QStringLiteral("ui/minimize_to_tray"), s.minimize_to_tray);
    store.setValue(QStringLiteral("shortcuts/record"), s.record_shortcut);
    store.setValue(QStringLiteral("shortcuts/pause"), s.pause_shortcut);
}

QList<StoredSource> load_sources(QSettings& store)
{
    QList<StoredSource> sources;
    // A missing array gives 0. The call also moves the store into the array's group, so the early
    // return below needs its own endArray; without it later keys would be looked up inside
    // "sources".
    const int count = store.beginReadArray(QStringLiteral("sources"));
    if (count < 0 || count > MAX_STORED_SOURCES) {
        store.endArray();
        return sources;
    }
    for (int i = 0; i < count; ++i) {
        store.setArrayIndex(i);
        StoredSource src;
        const QVariant name = store.value(QStringLiteral("name"));
        if (name.userType() != QMetaType::QString || name.toString().isEmpty())
            continue;
        src.name = name.toString().left(MAX_STORED_NAME_CHARS);
        // A missing host API reads as an empty text and the entry is kept, unlike one without a
        // name.
        src.host_api
            = store.value(QStringLiteral("host_api")).toString().left(MAX_STORED_NAME_CHARS);
        // The bare key works because the store resolves it within the current array entry. A
        // volume of 101 is ignored and the struct's 100 stays.
        if (const auto volume = read_int(store, QStringLiteral("volume")))
            if (*volume >= 0 && *volume <= 100)
                src.volume = *volume;
        const QString ticked = store.value(QStringLiteral("ticked")).toString();
        // Anything but these two exact texts, a missing value included, leaves the source
        // unticked.
        src.ticked = ticked == QLatin1String("true") || ticked == QLatin1String("1");
        sources.append(src);
    }
    store.endArray();
    return sources;
}

void save_sources(QSettings& store, const QList<StoredSource>& sources)
{
    // Without this, a shorter list would leave old entries behind: after five sources, saving two
    // would overwrite the first two and keep the other three in the store.
    store.remove(QStringLiteral("sources"));
    // The cap matters for reading too, since load_sources refuses a larger count as a whole.
    const int count = std::min(sources.size(), MAX_STORED_SOURCES);
    store.beginWriteArray(QStringLiteral("sources"), count);
    for (int i = 0; i < count; ++i) {
        store.setArrayIndex(i);
        store.setValue(QStringLiteral("name"), sources[i].name.left(MAX_STORED_NAME_CHARS));
        store.setValue(QStringLiteral("host_api"), sources[i].host_api.left(MAX_STORED_NAME_CHARS));
        store.setValue(QStringLiteral("volume"), sources[i].volume);
        store.setValue(QStringLiteral("ticked"), sources[i].ticked);
    }
    store.endArray();
}

// Example: devices 1 and 2 are both A and device 3 is B; 2 is ticked, the volumes are 50 for 1 and
// 70 for 3, and the store held A and C. The result is A ticked at 100, B unticked at 70, then C as
// stored. Device 1 is passed over because its key is already present.
QList<StoredSource> merge_sources(const QMap<int, SourceKey>& listed, const QList<int>& ticked,
    const QMap<int, int>& volumes, const QList<StoredSource>& stored)
{
    QList<StoredSource> sources;
    QList<SourceKey> present;
    // Two ticked devices under one name and host API are both kept: the next run ticks the first
    // two such devices it lists.
    for (int idx : ticked) {
        if (!listed.contains(idx))
            continue;
        const SourceKey key = listed.value(idx);
        sources.append({ key.name, key.host_api, volumes.value(idx, 100), true });
        present.append(key);
    }
    // QMap runs in ascending key order, so among unticked devices with the same name and host API
    // the lowest index speaks for them.
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        if (ticked.contains(it.key()) || present.contains(it.value()))
            continue;
        // Marked even when no volume is set, because the last loop is only for sources whose
        // device is not listed.
        present.append(it.value());
        if (volumes.contains(it.key()))
            sources.append(
                { it.value().name, it.value().host_api, volumes.value(it.key()), false });
    }
    for (const StoredSource& src : stored) {
        // Compares name and host API only, so a source added above replaces its stored entry
        // whatever volume or tick that one had.
        if (!present.contains({ src.name, src.host_api }))
            sources.append(src);
    }
    return sources;
}

QList<SourceMatch> match_stored_sources(
    const QList<StoredSource>& stored, const QMap<int, SourceKey>& listed)
{
    QList<SourceMatch> matches;
    // Holds device indices rather than names, so equal stored entries can go to different devices.
    // With A stored twice and devices 4 and 7 both A, the first entry gets 4 and the second 7; a
    // third would find none.
    QList<int> taken;
    for (const StoredSource& src : stored) {
        for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
            if (taken.contains(it.key()) || !(it.value() == SourceKey { src.name, src.host_api }))
                continue;
            taken.append(it.key());
            matches.append({ it.key(), src.volume, src.ticked });
            // One device per stored source: going on would let the first entry claim its twins as
            // well.
            break;
        }
    }
    return matches;
}
