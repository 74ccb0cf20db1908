#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// The size of a ring that holds at least min_capacity entries: a power of two, at least 2, so
// that a position is found with a mask.
std::size_t ring_capacity_for(std::size_t min_capacity);

// A fixed-size single-producer / single-consumer queue of 16-bit samples. The audio thread
// pushes, one ordinary thread pops; neither allocates, locks or makes a system call. The storage
// is made once, in the constructor.
class SampleRing {
public:
    // Holds at least min_capacity samples (rounded up to a power of two).
    explicit SampleRing(std::size_t min_capacity);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::size_t capacity() const noexcept { return m_mask + 1; }

    // Producer side. All or nothing: false, with the ring unchanged, when the samples do not
    // fit, so a consumer never sees part of a piece.
    bool push(const int16_t* samples, std::size_t count) noexcept;

    // Consumer side. Hands the samples waiting now to sink(const int16_t*, std::size_t) in at
    // most two contiguous runs, oldest first, and frees them once sink returns true. Stops at
    // the first run sink refuses, leaving it (and what follows) in the ring, and after `most`
    // samples. Returns the number of samples freed.
    template <typename Sink>
    std::size_t drain(Sink&& sink, std::size_t most = static_cast<std::size_t>(-1))
    {
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        const std::size_t head = m_head.load(std::memory_order_acquire);
        std::size_t done = 0;
        std::size_t available = head - tail < most ? head - tail : most;
        while (available > 0) {
            const std::size_t at = (tail + done) & m_mask;
            const std::size_t run = available < capacity() - at ? available : capacity() - at;
            if (!sink(m_data.get() + at, run))
                break;
            done += run;
            available -= run;
            m_tail.store(tail + done, std::memory_order_release);
        }
        return done;
    }

    // Samples waiting; exact on the consumer side, a lower bound elsewhere.
    std::size_t size() const noexcept;

private:
    std::unique_ptr<int16_t[]> m_data;
    std::size_t m_mask = 0;
    // Free-running counters; only their difference matters, so wrapping is harmless. Kept on
    // separate cache lines so the two threads do not fight over one.
    alignas(64) std::atomic<std::size_t> m_head { 0 }; // written by the producer
    alignas(64) std::atomic<std::size_t> m_tail { 0 }; // written by the consumer
};
