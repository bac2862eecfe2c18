#pragma once
// A transform state's scratch memory: one 32-byte aligned block handed out
// in consecutive 32-byte rounded pieces, reset after every transform. Not
// thread-safe; its transform state's thread only.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace img_pipe {

class scratch_arena {
public:
    static constexpr std::uint64_t granule = 32;

    scratch_arena() = default;
    ~scratch_arena() { release(); }
    scratch_arena(const scratch_arena&) = delete;
    scratch_arena& operator=(const scratch_arena&) = delete;

    // Empties the arena and makes its capacity `size` bytes, keeping the
    // block when the capacity is already that; false when no memory came.
    bool reserve(std::uint64_t size);
    // `size` rounded up to 32 bytes from the unused part, or null when it
    // does not fit (or is 0).
    void* allocate(std::uint64_t size) noexcept;
    // The same, with the rounded size; (null, 0) when it does not fit.
    std::pair<void*, std::uint64_t> allocate_with_size(std::uint64_t size) noexcept;
    void reset() noexcept { m_used = 0; }
    void release() noexcept;

    std::uint64_t used() const noexcept { return m_used; }
    std::uint64_t capacity() const noexcept { return m_capacity; }

    // `size` rounded up to the granule (saturating instead of wrapping).
    static std::uint64_t round_up(std::uint64_t size) noexcept;

private:
    std::uint64_t m_used = 0;
    std::uint64_t m_capacity = 0;
    std::byte* m_block = nullptr;
};

} // namespace img_pipe
