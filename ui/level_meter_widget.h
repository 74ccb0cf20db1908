#pragma once

#include "engine/level_meter.h"

#include <QProgressBar>

#include <deque>
#include <utility>

// The level bar beside a source in the panel. It keeps its own ballistics: the level holds
// between the bursts a sound server delivers in, a clipped block turns the bar red for a while,
// and clipping that comes back too often is reported once, whether it is steady or comes in
// bursts. Runs on the GUI thread; the readings it is given were taken from the audio thread's
// atomics by the window's clock tick.
class LevelMeterWidget : public QProgressBar {
    Q_OBJECT

public:
    explicit LevelMeterWidget(QWidget* parent = nullptr);

    // More clipped blocks than this within CLIP_WINDOW_SECONDS earn the warning.
    static constexpr int CLIP_WARNING_BLOCKS = 3;
    static constexpr double CLIP_WINDOW_SECONDS = 10.0;

    // One tick's reading, taken at `now` (wall-clock seconds). True on the tick at which more
    // than CLIP_WARNING_BLOCKS blocks have clipped within the last CLIP_WINDOW_SECONDS; once,
    // until reset().
    bool show_reading(const LevelMeter::Reading& r, double now);
    // The idle look, and the ballistics start over.
    void reset();
    // The source is gone: the bar is empty and greyed, and says so, until reset().
    void show_gone();
    // Carries on the hold, the red time and the clipped blocks of a meter this one replaces, so
    // that rebuilding the panel during a recording neither forgets clipping nor reports it
    // again. The bar itself starts empty, as a new one does.
    void continue_from(const LevelMeterWidget& replaced);

private:
    void _show_clipping(bool red);
    // The tool tip and the accessible description: the level, and "削波" while the bar is red.
    void _show_tip();

    QString _level_text;      // the last level shown, "-6.0 dBFS"; empty before the first
    double _red_until = 0.0;  // the bar is red before this
    double _last_block = 0.0; // the last tick that saw a block
    // Ticks that saw clipped blocks within the window: when, and how many blocks.
    std::deque<std::pair<double, int>> _clips;
    int _clips_in_window = 0;
    bool _reported = false; // the warning was given since the last reset
};
