#pragma once
// Unaligned little-endian loads and stores for packet fields. A fixed-size
// memcpy compiles to one plain load or store, unlike a loop over the bytes.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace ipc_rpc::impl {

template <std::integral T>
void store_le(std::byte* at, T value) noexcept
{
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    if constexpr (std::endian::native == std::endian::big)
        bits = std::byteswap(bits);
    std::memcpy(at, &bits, sizeof(bits));
}

template <std::integral T>
T load_le(const std::byte* at) noexcept
{
    std::make_unsigned_t<T> bits;
    std::memcpy(&bits, at, sizeof(bits));
    if constexpr (std::endian::native == std::endian::big)
        bits = std::byteswap(bits);
    return static_cast<T>(bits);
}

} // namespace ipc_rpc::impl
