/*
 * Defines shared constants; inserting or reordering a rate shifts the combo-box indices that
 * select it.
 */
#include "core/app_constants.h"

const QString APP_NAME = QStringLiteral("Vantorel");
const QString APP_VERSION = QStringLiteral("1.2");

const QVector<int> SAMPLE_RATES = { 8000, 16000, 22050, 44100, 48000, 96000 };
const QVector<int> BIT_RATES_MP3 = { 64, 96, 128, 192, 256, 320 };
