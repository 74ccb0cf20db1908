#pragma once

#include <QString>
#include <QVector>

extern const QString APP_NAME;
extern const QString APP_VERSION;

// Combo-box indices throughout the window are positions in these tables.
extern const QVector<int> SAMPLE_RATES;
extern const QVector<int> BIT_RATES_MP3;
