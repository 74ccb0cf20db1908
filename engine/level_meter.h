#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The loudest sample of one device since the window last looked, whether any sample reached full
// scale, and how many blocks did. The audio thread publishes, the window's clock tick takes; both
// sides only touch atomics, so the callback never waits for the window and never allocates.
struct LevelMeter {
    // Below every real peak: no block arrived since the last take. Sound servers often deliver
    // in bursts longer than the window's tick, and a tick without a block is not silence.
    static constexpr float NO_BLOCK = -1.0f;

    // Peak as a fraction of full scale, 0.0 to 1.0, or NO_BLOCK.
    std::atomic<float> peak { NO_BLOCK };
    std::atomic<bool> clipped { false };
    // Blocks with a sample at full scale since the window last looked.
    std::atomic<std::uint32_t> clipped_blocks { 0 };

    static_assert(std::atomic<float>::is_always_lock_free, "the callback may not take a lock");
    static_assert(std::atomic<bool>::is_always_lock_free, "the callback may not take a lock");
    static_assert(
        std::atomic<std::uint32_t>::is_always_lock_free, "the callback may not take a lock");

    // A sample at this magnitude hit the converter's limit: the value before it was clipped.
    static constexpr int FULL_SCALE = 32767;

    struct Reading {
        float peak = 0.0f; // 0.0 when no block arrived
        bool clipped = false;
        bool fresh = false;     // at least one block arrived
        int clipped_blocks = 0; // blocks that reached full scale
    };

    // Runs on the audio thread. Raises the stored peak to this block's peak; never lowers it,
    // so a quiet block arriving after a loud one before the tick does not hide the loud one.
    void publish(const int16_t* samples, std::size_t n) noexcept
    {
        int loudest = 0;
        for (std::size_t i = 0; i < n; ++i)
            loudest = louder(loudest, samples[i]);
        publish_loudest(loudest);
    }

    // The larger of a running peak and one sample's magnitude; for a caller that already walks
    // the samples, so the peak costs no second pass over the block.
    static int louder(int loudest, int16_t sample) noexcept
    {
        const int s = sample;
        const int magnitude = s < 0 ? -s : s;
        return magnitude > loudest ? magnitude : loudest;
    }

    // As publish(), with the block's largest magnitude already known. A block that reached full
    // scale is counted.
    void publish_loudest(int loudest) noexcept
    {
        if (loudest >= FULL_SCALE) {
            clipped.store(true, std::memory_order_relaxed);
            clipped_blocks.fetch_add(1, std::memory_order_relaxed);
        }
        const float block_peak = static_cast<float>(loudest) / static_cast<float>(FULL_SCALE);
        float seen = peak.load(std::memory_order_relaxed);
        // Only the window's take() competes, by resetting to 0; the loop ends after a retry.
        while (block_peak > seen
            && !peak.compare_exchange_weak(seen, block_peak, std::memory_order_relaxed)) { }
    }

    // Runs on the GUI thread: what arrived since the last call, and starts over.
    Reading take() noexcept
    {
        Reading r;
        const float p = peak.exchange(NO_BLOCK, std::memory_order_relaxed);
        r.fresh = p >= 0.0f;
        r.peak = r.fresh ? p : 0.0f;
        r.clipped = clipped.exchange(false, std::memory_order_relaxed);
        const std::uint32_t blocks = clipped_blocks.exchange(0, std::memory_order_relaxed);
        r.clipped_blocks = static_cast<int>(blocks);
        return r;
    }
};

// The meter's scale: -60 dBFS and below is 0, 0 dBFS is 100.
constexpr double METER_FLOOR_DBFS = -60.0;

// Peak (fraction of full scale) in dBFS; silence gives negative infinity.
double peak_to_dbfs(float peak);
// Position of the meter bar, 0 to 100, for a peak.
int meter_percent(float peak);
