#pragma once

#include <QString>
#include <QVector>

#include <utility>

extern const QString APP_NAME;
extern const QString APP_VERSION;

// Combo-box indices throughout the window are positions in these tables.
extern const QVector<int> SAMPLE_RATES;
extern const QVector<int> BIT_RATES_MP3;

// Ordered: display text -> format key (also the file extension).
extern const QVector<std::pair<QString, QString>> FORMAT_MAP;

// The format key of a display text, or an empty string when the table does not hold it.
QString format_key_for_text(const QString& display_text);
// The position of a display text in FORMAT_MAP, or -1.
int format_index_for_text(const QString& display_text);
