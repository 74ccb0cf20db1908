/*
 * Converts a linear peak to decibels and to a bar position.
 */
#include "engine/level_meter.h"

#include <cmath>
#include <limits>

double peak_to_dbfs(float peak)
{
    // Negated so that NaN also counts as silence.
    if (!(peak > 0.0f))
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak));
}

int meter_percent(float peak)
{
    const double db = peak_to_dbfs(peak);
    if (!(db > METER_FLOOR_DBFS))
        return 0;
    // Peak 0.1 is -20 dBFS: 40 / 60 * 100 rounds to 67.
    const double percent = (db - METER_FLOOR_DBFS) / -METER_FLOOR_DBFS * 100.0;
    return percent >= 100.0 ? 100 : static_cast<int>(std::lround(percent));
}
