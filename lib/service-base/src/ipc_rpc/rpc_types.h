#pragma once
// Plain vocabulary of the RPC wire: call flags and object ids.
#include <cstdint>

namespace ipc_rpc {

// The 24 flag bits of a call packet; only bit 0 has a meaning.
enum class rpc_flags : std::uint32_t {
    none = 0,
    one_way = 1,        // the callee sends no answer and the caller does not wait
};

inline constexpr std::uint32_t k_rpc_flags_mask = 0xFFFFFF;

constexpr bool is_one_way(rpc_flags flags) noexcept
{
    return (static_cast<std::uint32_t>(flags) & static_cast<std::uint32_t>(rpc_flags::one_way)) != 0;
}

// Id under which a connection's object table holds an object handed to the
// peer; 0 addresses the global functions.
using object_handle = std::uint64_t;

inline constexpr object_handle k_global_object = 0;

} // namespace ipc_rpc
