#pragma once
// Reads encoded values from a received parameter or result block. The block
// is untrusted: no read passes its end, and a read that fails leaves the read
// position where it was. Not thread-safe; one reader per block.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ipc_rpc/impl/little_endian.h"

namespace ipc_rpc {

class value_reader {
public:
    explicit value_reader(std::span<const std::byte> block) noexcept : m_block(block) {}

    template <std::integral T>
    bool get_int(T& value) noexcept
    {
        std::span<const std::byte> raw;
        if (!take(sizeof(T), raw))
            return false;
        value = impl::load_le<T>(raw.data());
        return true;
    }

    // The next n bytes, or false when fewer remain.
    bool take(std::size_t n, std::span<const std::byte>& bytes) noexcept;

    // A u32 length, then that many bytes; when the bytes are missing the
    // position stays before the length field.
    bool get_sized(std::span<const std::byte>& bytes) noexcept;

    std::size_t position() const noexcept { return m_position; }
    std::size_t remaining() const noexcept { return m_block.size() - m_position; }
    bool at_end() const noexcept { return m_position == m_block.size(); }

    // Puts the position back to one this reader had before (used to undo a
    // composite read that failed half-way).
    void restore(std::size_t position) noexcept;

private:
    std::span<const std::byte> m_block;
    std::size_t m_position = 0;
};

} // namespace ipc_rpc
