/*
 * Bump allocation over a single block from the default pmr resource: each piece starts where the
 * last one ended and cannot be freed singly. reserve() comes first, since at zero capacity every
 * request yields null; it also ends the use of earlier pieces.
 */
#include "image_pipeline/pipe/scratch_arena.h"

#include <limits>
#include <memory_resource>
#include <new>

namespace img_pipe {

bool scratch_arena::reserve(std::uint64_t size)
{
    m_used = 0;
    if (size == m_capacity)
        return true;
    // The old block goes before the new one is requested, so a failed allocation leaves an empty
    // arena of capacity 0.
    release();
    if (size == 0)
        return true;
    try {
        m_block = static_cast<std::byte*>(std::pmr::get_default_resource()->allocate(size, granule));
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_capacity = size;
    return true;
}

void* scratch_arena::allocate(std::uint64_t size) noexcept
{
    return allocate_with_size(size).first;
}

std::pair<void*, std::uint64_t> scratch_arena::allocate_with_size(std::uint64_t size) noexcept
{
    const std::uint64_t rounded = round_up(size);
    // Written so that it cannot overflow: m_used never exceeds m_capacity.
    if (size == 0 || rounded > m_capacity - m_used)
        return {nullptr, 0};
    void* piece = m_block + m_used;
    m_used += rounded;
    return {piece, rounded};
}

void scratch_arena::release() noexcept
{
    if (m_block != nullptr)
        std::pmr::get_default_resource()->deallocate(m_block, m_capacity, granule);
    m_block = nullptr;
    m_capacity = 0;
    m_used = 0;
}

std::uint64_t scratch_arena::round_up(std::uint64_t size) noexcept
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max() & ~(granule - 1);
    // Without this, adding 31 to a size near the 64-bit limit would wrap to 0 and pass the check
    // in allocate_with_size().
    if (size > max)
        return max;
    return (size + granule - 1) & ~(granule - 1);
}

} // namespace img_pipe
