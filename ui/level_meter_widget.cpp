#include "ui/level_meter_widget.h"

#include <QString>
#include <QVariant>

#include <cmath>

namespace {

// A block that clipped keeps the bar red this long, so a short peak is still seen.
constexpr double CLIP_HOLD_SECONDS = 2.0;
// A source whose blocks come in bursts keeps its level between them; one that sends nothing for
// longer than this falls to the floor.
constexpr double METER_HOLD_SECONDS = 0.5;

const QString METER_STYLE = QStringLiteral(
    "QProgressBar { border: 1px solid #cbd5e0; border-radius: 3px; background: #edf2f7; }"
    "QProgressBar::chunk { background-color: #38a169; border-radius: 2px; }");
const QString METER_GONE_STYLE = QStringLiteral(
    "QProgressBar { border: 1px dashed #a0aec0; border-radius: 3px; background: #e2e8f0; }"
    "QProgressBar::chunk { background-color: #a0aec0; border-radius: 2px; }");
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

    if (r.clipped)
        _red_until = now + CLIP_HOLD_SECONDS;
    // Blocks are counted as they clipped, steady or in bursts: a word that clips now and then
    // counts as much as a tone that clips all along.
    if (r.clipped_blocks > 0) {
        _clips.emplace_back(now, r.clipped_blocks);
        _clips_in_window += r.clipped_blocks;
    }
    while (!_clips.empty() && _clips.front().first <= now - CLIP_WINDOW_SECONDS) {
        _clips_in_window -= _clips.front().second;
        _clips.pop_front();
    }
    if (!_reported && _clips_in_window > CLIP_WARNING_BLOCKS) {
        _reported = true;
        warn = true;
    }

    _show_clipping(now < _red_until);
    _show_tip();
    return warn;
}

void LevelMeterWidget::show_gone()
{
    if (property("gone").toBool())
        return;
    setProperty("gone", true);
    setValue(0);
    _level_text = tr("设备已断开");
    setProperty("clipping", false);
    setStyleSheet(METER_GONE_STYLE);
    _show_tip();
}

void LevelMeterWidget::reset()
{
    setValue(0);
    _level_text.clear();
    setProperty("gone", false);
    setProperty("clipping", false);
    setStyleSheet(METER_STYLE);
    _show_tip();
    _red_until = 0.0;
    _last_block = 0.0;
    _clips.clear();
    _clips_in_window = 0;
    _reported = false;
}

void LevelMeterWidget::continue_from(const LevelMeterWidget& replaced)
{
    _red_until = replaced._red_until;
    _last_block = replaced._last_block;
    _clips = replaced._clips;
    _clips_in_window = replaced._clips_in_window;
    _reported = replaced._reported;
}

void LevelMeterWidget::_show_tip()
{
    // Red alone would tell clipping only to those who see the colour; the tip and a screen
    // reader say it in words.
    QString tip = _level_text;
    if (property("clipping").toBool())
        tip = tip.isEmpty() ? tr("削波") : tip + tr(" (削波)");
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
