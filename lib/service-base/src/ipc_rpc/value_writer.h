#pragma once
// Appends encoded values to a parameter or result block: little-endian
// integers at their width, length-prefixed byte runs, nothing aligned or
// padded. Not thread-safe; one writer per block.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipc_rpc/impl/little_endian.h"

namespace ipc_rpc {

class value_writer {
public:
    explicit value_writer(std::vector<std::byte>& out) noexcept : m_out(out) {}

    template <std::integral T>
    void put_int(T value)
    {
        std::byte raw[sizeof(T)];
        impl::store_le(raw, value);
        put_raw(raw);
    }

    void put_raw(std::span<const std::byte> bytes);

    // The u32 element count of a vector; a count the field cannot hold marks
    // the block as failed instead of writing a wrong length.
    void put_count(std::size_t count);

    // u32 length, then the bytes (strings and byte runs); same failure rule.
    void put_sized(std::span<const std::byte> bytes);

    // A value that cannot be encoded makes the whole block unusable; the
    // owner of the block checks ok() before sending it.
    void fail() noexcept { m_ok = false; }
    bool ok() const noexcept { return m_ok; }

    std::size_t size() const noexcept { return m_out.size(); }

private:
    std::vector<std::byte>& m_out;
    bool m_ok = true;
};

} // namespace ipc_rpc
