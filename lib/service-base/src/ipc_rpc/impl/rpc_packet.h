#pragma once
// Packets of the call channel: the 16-byte header, the call and return
// packets, and how a parameter or result block is cut into them. Builders
// write into one channel block; parsers read a received block, which is
// untrusted: every size in it is checked against the block before use.
// Stateless; thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "ipc_rpc/rpc_types.h"

namespace ipc_rpc::impl {

enum class rpc_packet_type : std::uint8_t {
    invalid = 0,
    service_announce = 1,
    client_announce = 2,
    call_close = 3,
    call_start = 4,
    call_step = 5,
    ret_start = 6,
    ret_step = 7,
    ret_err = 8,
};

// Name used in log lines; "invalid" for any value outside 1-8.
std::string_view packet_type_name(std::uint32_t type) noexcept;

inline constexpr std::size_t k_block_size = 4096;           // one call-channel block
inline constexpr std::size_t k_header_size = 16;
inline constexpr std::size_t k_call_start_size = 96;        // fixed part of call_start
inline constexpr std::size_t k_packet_fixed_size = 24;      // fixed part of every other packet
inline constexpr std::size_t k_method_name_field = 64;
inline constexpr std::uint64_t k_max_result_size = 104857600;   // 100 MiB, still accepted
inline constexpr std::uint64_t k_max_parameter_size = k_max_result_size;

struct rpc_packet_header {
    std::uint32_t word0 = 0;         // flags << 8 | type
    std::uint32_t packet_size = 0;   // whole packet, header included
    std::uint64_t seq_id = 0;

    std::uint32_t type() const noexcept { return word0 & 0xFF; }
    rpc_flags flags() const noexcept { return static_cast<rpc_flags>(word0 >> 8); }
};

// The header at the start of a block; nothing when the block is shorter.
std::optional<rpc_packet_header> read_header(std::span<const std::byte> block) noexcept;

// Packets as read from a block. The spans point into the block and are valid
// only until the block is given back.
struct call_start_packet {
    rpc_flags flags{};
    std::uint64_t seq_id = 0;
    std::uint32_t total = 0;              // size of the whole parameter block
    object_handle object_id = 0;
    std::string_view method;              // up to the first NUL of the name field
    std::span<const std::byte> data;      // head of the parameter block
};

struct call_step_packet {
    std::uint64_t seq_id = 0;
    std::uint32_t offset = 0;
    std::span<const std::byte> data;
};

struct call_close_packet {
    rpc_flags flags{};
    std::uint64_t seq_id = 0;
    object_handle object_id = 0;
};

struct ret_start_packet {
    std::uint64_t seq_id = 0;
    std::uint64_t total = 0;              // size of the whole result block
    std::span<const std::byte> data;      // head of the result block
};

struct ret_step_packet {
    std::uint64_t seq_id = 0;
    std::uint64_t offset = 0;
    std::span<const std::byte> data;
};

struct ret_err_packet {
    std::uint64_t seq_id = 0;
    std::int32_t error = 0;
    std::span<const std::byte> data;      // what the method wrote before it failed
};

// Parsers take the received block. They refuse with rpc_error::bad_packet a block
// shorter than the header, a header whose packet_size is shorter than the
// packet's fixed part or longer than the block, and a header of another
// type; the packet's data is the bytes between its fixed part and
// packet_size. Totals above 100 MiB are refused with rpc_error::block_too_large.
std::expected<call_start_packet, std::error_code> parse_call_start(std::span<const std::byte> block) noexcept;
std::expected<call_step_packet, std::error_code> parse_call_step(std::span<const std::byte> block) noexcept;
std::expected<call_close_packet, std::error_code> parse_call_close(std::span<const std::byte> block) noexcept;
std::expected<ret_start_packet, std::error_code> parse_ret_start(std::span<const std::byte> block) noexcept;
std::expected<ret_step_packet, std::error_code> parse_ret_step(std::span<const std::byte> block) noexcept;
std::expected<ret_err_packet, std::error_code> parse_ret_err(std::span<const std::byte> block) noexcept;

// Builders write one packet into `out` (a channel block) and return its
// packet_size, or 0 when it cannot be built: `out` shorter than the fixed
// part, an offset outside the block being cut, a parameter block above 100
// MiB or a method name that does not fit (see method_name_fits).
//
// Cutting: the start packet carries as much of the block as fits behind its
// fixed part; each step carries the next bytes from `offset` on, as many as
// fit behind 24 bytes. The data carried is packet_size minus the fixed part.

// A name fits when it fills at most the 64-byte field; longer names are
// refused, never cut, so a call cannot reach another method by its prefix.
bool method_name_fits(std::string_view method) noexcept;

std::size_t build_call_start(std::span<std::byte> out, rpc_flags flags, std::uint64_t seq_id,
                             object_handle object_id, std::string_view method,
                             std::span<const std::byte> parameters) noexcept;
std::size_t build_call_step(std::span<std::byte> out, std::uint64_t seq_id,
                            std::span<const std::byte> parameters, std::uint64_t offset) noexcept;
std::size_t build_call_close(std::span<std::byte> out, rpc_flags flags, std::uint64_t seq_id,
                             object_handle object_id) noexcept;
std::size_t build_ret_start(std::span<std::byte> out, std::uint64_t seq_id,
                            std::span<const std::byte> result) noexcept;
std::size_t build_ret_step(std::span<std::byte> out, std::uint64_t seq_id, std::span<const std::byte> result,
                           std::uint64_t offset) noexcept;
// Carries the data only when all of it fits; otherwise the packet has no data.
std::size_t build_ret_err(std::span<std::byte> out, std::uint64_t seq_id, std::int32_t error,
                          std::span<const std::byte> data) noexcept;

} // namespace ipc_rpc::impl
