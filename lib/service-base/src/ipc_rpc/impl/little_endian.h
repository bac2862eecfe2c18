#pragma once
// Unaligned little-endian loads and stores for packet fields.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ipc_rpc::impl {

template <std::integral T>
void store_le(std::byte* at, T value) noexcept
{
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::byte>(bits & 0xFF);
        if constexpr (sizeof(T) > 1)
            bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
    }
}

template <std::integral T>
T load_le(const std::byte* at) noexcept
{
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        if constexpr (sizeof(T) > 1)
            bits = static_cast<U>(bits << 8);
        bits = static_cast<U>(bits | static_cast<U>(at[i]));
    }
    return static_cast<T>(bits);
}

} // namespace ipc_rpc::impl
