#include "ui/level_meter_widget.h"

#include <QString>
#include <QVariant>

#include <cmath>

namespace {

// A block that clipped keeps the bar red this long, so a short peak is still seen.
constexpr double CLIP_HOLD_SECONDS = 2.0;
// Clipping in every tick for longer than this earns the warning in the status line.
constexpr double CLIP_WARNING_SECONDS = 1.0;
// A source whose blocks come in bursts keeps its level between them; one that sends nothing for
// longer than this falls to the floor.
constexpr double METER_HOLD_SECONDS = 0.5;

const QString METER_STYLE = QStringLiteral(
    "QProgressBar { border: 1px solid #cbd5e0; border-radius: 3px; background: #edf2f7; }"
    "QProgressBar::chunk { background-color: #38a169; border-radius: 2px; }");
const QString METER_CLIP_STYLE = QStringLiteral(
    "QProgressBar { border: 1px solid #e53e3e; border-radius: 3px; background: #edf2f7; }"
    "QProgressBar::chunk { background-color: #e53e3e; border-radius: 2px; }");

QString dbfs_text(float peak)
{
    const double db = peak_to_dbfs(peak);
    if (std::isinf(db))
        return QStringLiteral("-∞ dBFS");
    return QStringLiteral("%1 dBFS").arg(db, 0, 'f', 1);
}

} // namespace

LevelMeterWidget::LevelMeterWidget(QWidget* parent)
    : QProgressBar(parent)
{
    setObjectName(QStringLiteral("levelMeter"));
    setProperty("clipping", false);
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
    setFixedSize(80, 10);
    setStyleSheet(METER_STYLE);
}

bool LevelMeterWidget::show_reading(const LevelMeter::Reading& r, double now)
{
    bool warn = false;
    if (r.fresh) {
        _last_block = now;
        setValue(meter_percent(r.peak));
        _level_text = dbfs_text(r.peak);
    } else if (now - _last_block > METER_HOLD_SECONDS) {
        setValue(0);
        _level_text = dbfs_text(0.0f);
    }

    if (!r.fresh) {
        // A tick between two bursts neither ends nor lengthens a run of clipping; a source that
        // went silent for longer has ended it.
        if (now - _last_block > METER_HOLD_SECONDS)
            _clip_run_start = -1.0;
    } else if (r.clipped) {
        _red_until = now + CLIP_HOLD_SECONDS;
        if (_clip_run_start < 0) {
            _clip_run_start = now;
            _run_reported = false;
        }
        if (!_run_reported && now - _clip_run_start > CLIP_WARNING_SECONDS) {
            _run_reported = true;
            warn = true;
        }
    } else {
        _clip_run_start = -1.0;
    }

    _show_clipping(now < _red_until);
    _show_tip();
    return warn;
}

void LevelMeterWidget::reset()
{
    setValue(0);
    _level_text.clear();
    setProperty("clipping", false);
    setStyleSheet(METER_STYLE);
    _show_tip();
    _red_until = 0.0;
    _clip_run_start = -1.0;
    _last_block = 0.0;
    _run_reported = false;
}

void LevelMeterWidget::continue_from(const LevelMeterWidget& replaced)
{
    _red_until = replaced._red_until;
    _clip_run_start = replaced._clip_run_start;
    _last_block = replaced._last_block;
    _run_reported = replaced._run_reported;
}

void LevelMeterWidget::_show_tip()
{
    // Red alone would tell clipping only to those who see the colour; the tip and a screen
    // reader say it in words.
    QString tip = _level_text;
    if (property("clipping").toBool())
        tip = tip.isEmpty() ? QStringLiteral("削波") : tip + QStringLiteral(" (削波)");
    setToolTip(tip);
    setAccessibleDescription(tip);
}

void LevelMeterWidget::_show_clipping(bool red)
{
    if (property("clipping").toBool() == red)
        return;
    setProperty("clipping", red);
    setStyleSheet(red ? METER_CLIP_STYLE : METER_STYLE);
}
