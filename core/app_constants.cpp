#include "core/app_constants.h"

const QString APP_NAME = QStringLiteral("Vantorel");
const QString APP_VERSION = QStringLiteral("1.2");

const QVector<int> SAMPLE_RATES = { 8000, 16000, 22050, 44100, 48000, 96000 };
const QVector<int> BIT_RATES_MP3 = { 64, 96, 128, 192, 256, 320 };

const QVector<std::pair<QString, QString>> FORMAT_MAP = {
    { QStringLiteral("MP3 (.mp3)"), QStringLiteral("mp3") },
    { QStringLiteral("WAV (.wav)"), QStringLiteral("wav") },
    { QStringLiteral("FLAC (.flac)"), QStringLiteral("flac") },
    { QStringLiteral("WMA (.wma)"), QStringLiteral("wma") },
    { QStringLiteral("OGG (.ogg)"), QStringLiteral("ogg") },
};

int format_index_for_text(const QString& display_text)
{
    for (int i = 0; i < FORMAT_MAP.size(); ++i) {
        if (FORMAT_MAP[i].first == display_text)
            return i;
    }
    return -1;
}

QString format_key_for_text(const QString& display_text)
{
    const int i = format_index_for_text(display_text);
    return i < 0 ? QString() : FORMAT_MAP[i].second;
}
