#pragma once

#include "engine/level_meter.h"

#include <QProgressBar>

// The level bar beside a source in the panel. It keeps its own ballistics: the level holds
// between the bursts a sound server delivers in, a clipped block turns the bar red for a while,
// and a run of clipping that lasts is reported once. Runs on the GUI thread; the readings it
// is given were taken from the audio thread's atomics by the window's clock tick.
class LevelMeterWidget : public QProgressBar {
    Q_OBJECT

public:
    explicit LevelMeterWidget(QWidget* parent = nullptr);

    // One tick's reading, taken at `now` (wall-clock seconds). True on the tick at which a run
    // of clipping has lasted past the warning threshold; once per run.
    bool show_reading(const LevelMeter::Reading& r, double now);
    // The idle look, and the ballistics start over.
    void reset();
    // Carries on the hold, the red time and the clipping run of a meter this one replaces, so
    // that rebuilding the panel during a recording neither ends a run nor starts one afresh.
    // The bar itself starts empty, as a new one does.
    void continue_from(const LevelMeterWidget& replaced);

private:
    void _show_clipping(bool red);
    // The tool tip and the accessible description: the level, and "削波" while the bar is red.
    void _show_tip();

    QString _level_text;           // the last level shown, "-6.0 dBFS"; empty before the first
    double _red_until = 0.0;       // the bar is red before this
    double _clip_run_start = -1.0; // the first clipping tick of the current run, or -1
    double _last_block = 0.0;      // the last tick that saw a block
    bool _run_reported = false;    // the current run has passed the threshold already
};
