#include "engine/sample_ring.h"

#include <cstring>

namespace {

std::size_t round_up_to_power_of_two(std::size_t n)
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace

SampleRing::SampleRing(std::size_t min_capacity)
{
    const std::size_t cap = round_up_to_power_of_two(min_capacity < 2 ? 2 : min_capacity);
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
    const std::size_t first = count < capacity() - at ? count : capacity() - at;
    std::memcpy(m_data.get() + at, samples, first * sizeof(int16_t));
    if (count > first)
        std::memcpy(m_data.get(), samples + first, (count - first) * sizeof(int16_t));
    m_head.store(head + count, std::memory_order_release);
    return true;
}

std::size_t SampleRing::size() const noexcept
{
    return m_head.load(std::memory_order_acquire) - m_tail.load(std::memory_order_acquire);
}
