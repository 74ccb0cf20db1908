/*
 * Keeps the save formats in one constant table and finds entries by key or by display text. The
 * lookups scan the table from the start and compare exactly, case included, so two entries must
 * not share a key or a display text: the later one would not be found.
 */
#include "core/output_formats.h"

const QVector<OutputFormat>& output_formats()
{
    // Built on the first call and constant afterwards, so pointers into it and positions in it
    // stay good while the program runs.
    static const QVector<OutputFormat> formats {
        { QStringLiteral("MP3 (.mp3)"), QStringLiteral("mp3"), QStringLiteral("mp3"),
            QStringLiteral("libmp3lame"), true, QStringLiteral("mp3") },
        { QStringLiteral("WAV (.wav)"), QStringLiteral("wav"), QStringLiteral("wav"), QString(),
            false, QString() },
        { QStringLiteral("FLAC (.flac)"), QStringLiteral("flac"), QStringLiteral("flac"),
            QStringLiteral("flac"), false, QStringLiteral("flac") },
        { QStringLiteral("WMA (.wma)"), QStringLiteral("wma"), QStringLiteral("wma"),
            QStringLiteral("wmav2"), true, QStringLiteral("asf") },
        { QStringLiteral("OGG (.ogg)"), QStringLiteral("ogg"), QStringLiteral("ogg"),
            QStringLiteral("libvorbis"), true, QStringLiteral("ogg") },
    };
    return formats;
}

const OutputFormat* output_format_for_key(const QString& key)
{
    for (const OutputFormat& f : output_formats()) {
        if (f.key == key)
            return &f;
    }
    return nullptr;
}

int format_index_for_text(const QString& display_text)
{
    const QVector<OutputFormat>& formats = output_formats();
    for (int i = 0; i < formats.size(); ++i) {
        if (formats[i].display_text == display_text)
            return i;
    }
    return -1;
}

QString format_key_for_text(const QString& display_text)
{
    const int i = format_index_for_text(display_text);
    // The miss is tested first because -1 must not index the table.
    return i < 0 ? QString() : output_formats()[i].key;
}
