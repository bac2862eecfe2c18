#pragma once
// The samples the auto functions judge a frame by: a sparse grid of 2 x 2
// Bayer cells (or single colour pixels) of the frame, kept either as 8-bit
// integers or, for float and PWL frames, as floats in 0..1. The buffer does
// not own its room; its owner decides how many samples fit.

#include <cstdint>
#include <span>

namespace auto_alg {

struct int_sample {
    std::uint8_t r = 0;
    std::uint8_t g0 = 0; // green on the cell's top row
    std::uint8_t b = 0;
    std::uint8_t g1 = 0; // green on the cell's bottom row
};

struct float_sample {
    float r = 0;
    float g = 0; // mean of the cell's two greens
    float b = 0;
};

static_assert(sizeof(int_sample) == 4);
static_assert(sizeof(float_sample) == 12);

class sample_buffer {
public:
    sample_buffer(std::span<int_sample> int_room, std::span<float_sample> float_room) noexcept
        : m_int_room(int_room), m_float_room(float_room)
    {
    }

    void clear(bool is_float) noexcept
    {
        m_is_float = is_float;
        m_count = 0;
    }

    bool is_float() const noexcept { return m_is_float; }
    std::int32_t count() const noexcept { return m_count; }
    bool full() const noexcept
    {
        return static_cast<std::size_t>(m_count) >= (m_is_float ? m_float_room.size() : m_int_room.size());
    }

    // False when the buffer is full or of the other kind.
    bool push(const int_sample& s) noexcept
    {
        if (m_is_float || full())
            return false;
        m_int_room[static_cast<std::size_t>(m_count++)] = s;
        return true;
    }
    bool push(const float_sample& s) noexcept
    {
        if (!m_is_float || full())
            return false;
        m_float_room[static_cast<std::size_t>(m_count++)] = s;
        return true;
    }

    // The samples taken; empty for the other kind.
    std::span<int_sample> ints() noexcept { return m_is_float ? std::span<int_sample>{} : m_int_room.first(size()); }
    std::span<const int_sample> ints() const noexcept
    {
        return m_is_float ? std::span<const int_sample>{} : std::span<const int_sample>(m_int_room).first(size());
    }
    std::span<float_sample> floats() noexcept { return m_is_float ? m_float_room.first(size()) : std::span<float_sample>{}; }
    std::span<const float_sample> floats() const noexcept
    {
        return m_is_float ? std::span<const float_sample>(m_float_room).first(size()) : std::span<const float_sample>{};
    }

private:
    std::size_t size() const noexcept { return static_cast<std::size_t>(m_count); }

    std::span<int_sample> m_int_room;
    std::span<float_sample> m_float_room;
    bool m_is_float = false;
    std::int32_t m_count = 0;
};

} // namespace auto_alg
