#pragma once
// The address bookkeeping every register map shares, the service's document
// maps and the producer's module ports alike: a next free address that moves
// in steps of 4, the placing of register nodes at it, an ordered list of
// address ranges and the lookup of the range that serves an address, and
// the bytes of a register value. What a range's entry does and which errors
// it reports stay with each map. No lock: the thread that builds a map owns
// it; afterwards lookups only read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "genicam_generator/node_records.h"

namespace genicam_gen {

constexpr std::uint64_t round_up_to_4(std::uint64_t value) noexcept
{
    return (value + 3) & ~std::uint64_t{3};
}

// Whether `address` lies in [range.address, range.address + range.length).
template <class Range>
constexpr bool range_covers(const Range& range, std::uint64_t address) noexcept
{
    return address >= range.address && address - range.address < range.length;
}

// The first range added that covers the address (earlier ranges win where
// ranges overlap), or nullptr. A linear walk: maps hold a few dozen ranges.
template <class Ranges>
auto* find_covering_range(Ranges& ranges, std::uint64_t address) noexcept
{
    for (auto& range : ranges)
        if (range_covers(range, address))
            return &range;
    return static_cast<decltype(&*ranges.begin())>(nullptr);
}

// A register value from its bytes in the machine's order. A bool is formed
// by truth, never by copying the byte: a byte other than 0 and 1 would make
// an invalid bool. Buffers carry no alignment promise, hence memcpy.
template <class T>
T register_value_from_bytes(const std::byte* data) noexcept
{
    if constexpr (std::is_same_v<T, bool>) {
        return data[0] != std::byte{0};
    } else {
        T value{};
        std::memcpy(&value, data, sizeof(T));
        return value;
    }
}

template <class T>
void register_value_to_bytes(const T& value, std::byte* data) noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        data[0] = std::byte{value ? std::uint8_t{1} : std::uint8_t{0}};
    else
        std::memcpy(data, &value, sizeof(T));
}

// Range needs the members `address` and `length`.
template <class Range>
class register_space {
public:
    explicit register_space(std::uint64_t first_free) noexcept : m_next(first_free) {}

    std::uint64_t next() const noexcept { return m_next; }

    // Hands out `length` bytes at the next free address; the next free
    // address then moves by the length rounded up to a multiple of 4.
    std::uint64_t reserve(std::uint64_t length) noexcept
    {
        const std::uint64_t address = m_next;
        m_next += round_up_to_4(length);
        return address;
    }

    // A node without an Address gets the next free one; a placed node keeps
    // its Address and the next free address stays. Answers the node's first
    // Address and its Length (0 when the Length is not a number).
    std::pair<std::uint64_t, std::uint64_t> place(register_base& node)
    {
        const std::uint64_t length = node.Length.is_value() ? node.Length.value : 0;
        if (node.Address.empty())
            node.Address.push_back(static_cast<std::int64_t>(reserve(length)));
        return {static_cast<std::uint64_t>(node.Address.front()), length};
    }

    // Ranges are kept in order of addition, never sorted, merged or checked
    // for overlap.
    void add(Range range) { m_ranges.push_back(std::move(range)); }

    Range* find(std::uint64_t address) noexcept { return find_covering_range(m_ranges, address); }
    const Range* find(std::uint64_t address) const noexcept { return find_covering_range(m_ranges, address); }

    const std::vector<Range>& ranges() const noexcept { return m_ranges; }
    // Leaves the space without ranges.
    std::vector<Range> take_ranges() noexcept { return std::exchange(m_ranges, {}); }

private:
    std::vector<Range> m_ranges;
    std::uint64_t m_next;
};

} // namespace genicam_gen
