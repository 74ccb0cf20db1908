#pragma once

#include <cstdint>
#include <vector>

// One time line for every device of a recording, on the steady clock that stamps the blocks.
// Its zero is the moment record was pressed; a pause cuts the same stretch of time out of every
// track; its end is the moment stop was pressed (or the automatic stop's due moment).

struct PauseWindow {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0; // 0: never resumed
};

// How often a running recording writes its manifest again, so that after a crash its span is
// known (its timing files cannot hold a block that arrived much later).
constexpr std::int64_t MANIFEST_REWRITE_NS = 5'000'000'000;
// How far past the manifest's last writing a recording whose program died can have run: twice
// the rewriting period, so that one rewrite late on a loaded machine still falls within it.
constexpr std::int64_t MANIFEST_REFRESH_NS = 2 * MANIFEST_REWRITE_NS;

struct Timeline {
    std::int64_t start_ns = 0; // 0: no time line (the blocks carried no time)
    std::int64_t end_ns = 0;   // 0: not stopped (the program died): ends with the last audio
    std::vector<PauseWindow> pauses;
    // While recording, the steady time at which the recovery manifest was last written: a
    // recording whose program died ran at most MANIFEST_REFRESH_NS past it. 0: not known (a
    // manifest of an earlier version, or a recording that was stopped).
    std::int64_t known_until_ns = 0;

    bool valid() const { return start_ns != 0; }
    // Its end not before its start, its pauses in order, apart, within it, and only the last
    // one still open: what the capture makes. A damaged manifest may say anything.
    bool well_formed() const;
    // The same time line with what is not well formed left out: an end before the start (the
    // recording then lasts to its last audio), pauses out of order (none is cut then, which
    // adds silence and loses no audio).
    Timeline well_formed_part() const;
    // Recorded (not paused) time from the start up to t_ns.
    double active_seconds(std::int64_t t_ns) const;
    // The steady time at which `active` seconds had been recorded; at or before t_ns when
    // that many were recorded by then.
    std::int64_t time_at_active(double active) const;
    // Whether the capture interval [from_ns, to_ns) lies wholly outside the recorded time
    // (before the start, inside one pause, after the end), with `margin_ns` to spare.
    bool outside(std::int64_t from_ns, std::int64_t to_ns, std::int64_t margin_ns) const;
};
