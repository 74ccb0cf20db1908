/*
 * Lets one thread pass samples to another without locks: two ever-growing counters, masked into
 * power-of-two storage, are all they share besides the samples.
 */
#include "engine/sample_ring.h"

#include <cstring>

std::size_t ring_capacity_for(std::size_t min_capacity)
{
    std::size_t p = 2;
    while (p < min_capacity)
        p <<= 1;
    return p;
}

SampleRing::SampleRing(std::size_t min_capacity)
{
    const std::size_t cap = ring_capacity_for(min_capacity);
    m_data.reset(new int16_t[cap]());
    m_mask = cap - 1;
}

bool SampleRing::push(const int16_t* samples, std::size_t count) noexcept
{
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    const std::size_t tail = m_tail.load(std::memory_order_acquire);
    if (count > capacity() - (head - tail))
        return false;
    const std::size_t at = head & m_mask;
    // With capacity 8, head 14 and count 4, at is 6: two samples fill 6 and 7, the other two wrap
    // to 0 and 1.
    const std::size_t first = count < capacity() - at ? count : capacity() - at;
    std::memcpy(m_data.get() + at, samples, first * sizeof(int16_t));
    if (count > first)
        std::memcpy(m_data.get(), samples + first, (count - first) * sizeof(int16_t));
    // Stored with release after the copies, so a consumer that sees the new head also sees the
    // samples.
    m_head.store(head + count, std::memory_order_release);
    return true;
}

std::size_t SampleRing::size() const noexcept
{
    return m_head.load(std::memory_order_acquire) - m_tail.load(std::memory_order_acquire);
}
