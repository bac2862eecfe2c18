/*
 * Turns RPC calls, releases and answers into byte packets and back, working only on blocks that
 * the caller supplies. Parsers go through checked_packet, which compares the type and bounds
 * packet_size before fields behind the header are read. Builders check their room, copy the
 * payload first because the packet size follows from it, then write the header and the fields.
 * Data too big for one block goes out as a start packet with the total and step packets with
 * offsets; splitting and joining is the caller's loop, as nothing here keeps state between
 * packets.
 */
#include "ipc_rpc/impl/rpc_packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/rpc_error.h"

namespace ipc_rpc::impl {
namespace {

// Indexed by the packet type number, so the order is part of the meaning: ret_start, type 6, is
// entry 6. Entry 0 also serves numbers past the end.
constexpr std::array<std::string_view, 9> k_type_names{
    "invalid", "service_announce", "client_announce", "call_close", "call_start",
    "call_step", "ret_start", "ret_step", "ret_err",
};

std::error_code bad_packet() noexcept
{
    return make_error_code(rpc_error::bad_packet);
}

// The packet of the given type at the start of the block, trimmed to its
// packet_size, or rpc_error::bad_packet when the header cannot be trusted.
std::expected<std::span<const std::byte>, std::error_code> checked_packet(std::span<const std::byte> block,
                                                                          rpc_packet_type type,
                                                                          std::size_t fixed_size) noexcept
{
    // The header is copied out once, so the size that is checked is also the size used for
    // trimming.
    const auto header = read_header(block);
    if (!header || header->type() != static_cast<std::uint32_t>(type))
        return std::unexpected(bad_packet());
    // The lower bound lets parsers read their fixed fields without further checks; the upper one
    // is required by first(), which must not be asked for more bytes than the block has.
    if (header->packet_size < fixed_size || header->packet_size > block.size())
        return std::unexpected(bad_packet());
    return block.first(header->packet_size);
}

// Needs room for the 16 header bytes; the builders make sure of it through can_hold.
void write_header(std::span<std::byte> out, rpc_packet_type type, rpc_flags flags, std::size_t packet_size,
                  std::uint64_t seq_id) noexcept
{
    // Type in the low bits, flags from bit 8 up: masked flags of 1 with type 6 give 0x106, and
    // parsers shift right by 8 to get the 1 back.
    const auto word0 = ((static_cast<std::uint32_t>(flags) & k_rpc_flags_mask) << 8)
                       | static_cast<std::uint32_t>(type);
    store_le(out.data(), word0);
    store_le(out.data() + 4, static_cast<std::uint32_t>(packet_size));
    store_le(out.data() + 8, seq_id);
}

// Copies the piece of `source` that starts at `offset` and fits behind the
// fixed part of `out`; returns the packet size.
std::size_t copy_piece(std::span<std::byte> out, std::size_t fixed_size, std::span<const std::byte> source,
                       std::uint64_t offset) noexcept
{
    // Callers must ensure offset <= source.size() and out.size() >= fixed_size, or the unsigned
    // subtractions wrap. With 250 source bytes, offset 100 and 72 bytes of room, min(150, 72)
    // copies 72 and leaves 78 for a later packet.
    const auto piece = std::min<std::uint64_t>(source.size() - offset, out.size() - fixed_size);
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (piece > 0)
        std::memcpy(out.data() + fixed_size, source.data() + offset, piece);
    return fixed_size + static_cast<std::size_t>(piece);
}

// The upper limit keeps the cast of packet_size in write_header lossless, since no packet is
// larger than its block.
bool can_hold(std::span<std::byte> out, std::size_t fixed_size) noexcept
{
    // packet_size is a u32 field; a block never exceeds it in practice.
    return out.size() >= fixed_size && out.size() <= std::numeric_limits<std::uint32_t>::max();
}

} // namespace

std::string_view packet_type_name(std::uint32_t type) noexcept
{
    return type < k_type_names.size() ? k_type_names[type] : k_type_names[0];
}

// Checks only that the header fits; type and packet_size come back as found, for checked_packet to
// judge.
std::optional<rpc_packet_header> read_header(std::span<const std::byte> block) noexcept
{
    if (block.size() < k_header_size)
        return std::nullopt;
    return rpc_packet_header{
        load_le<std::uint32_t>(block.data()),
        load_le<std::uint32_t>(block.data() + 4),
        load_le<std::uint64_t>(block.data() + 8),
    };
}

// The name and the parameter piece in the answer point into the block, so they are valid only as
// long as its bytes are.
std::expected<call_start_packet, std::error_code> parse_call_start(std::span<const std::byte> block) noexcept
{
    const auto packet = checked_packet(block, rpc_packet_type::call_start, k_call_start_size);
    if (!packet)
        return std::unexpected(packet.error());
    const std::byte* p = packet->data();
    const auto total = load_le<std::uint32_t>(p + 16);
    // Refused here, so a caller does not size a buffer from a total above the limit.
    if (total > k_max_parameter_size)
        return std::unexpected(make_error_code(rpc_error::block_too_large));
    // The name field is read to its first NUL or, without one, to its end.
    const auto* name = reinterpret_cast<const char*>(p + 32);
    // A name that fills the field has no NUL; find then returns the end and the whole field
    // counts, matching what method_name_fits lets through.
    const auto name_size = static_cast<std::size_t>(
        std::find(name, name + k_method_name_field, '\0') - name);
    return call_start_packet{
        static_cast<rpc_flags>(load_le<std::uint32_t>(p) >> 8),
        load_le<std::uint64_t>(p + 8),
        total,
        load_le<std::uint64_t>(p + 24),
        std::string_view(name, name_size),
        packet->subspan(k_call_start_size),
    };
}

// The offset is handed on as read: the total came with the call_start packet and is not known
// here.
std::expected<call_step_packet, std::error_code> parse_call_step(std::span<const std::byte> block) noexcept
{
    const auto packet = checked_packet(block, rpc_packet_type::call_step, k_packet_fixed_size);
    if (!packet)
        return std::unexpected(packet.error());
    return call_step_packet{
        load_le<std::uint64_t>(packet->data() + 8),
        load_le<std::uint32_t>(packet->data() + 16),
        packet->subspan(k_packet_fixed_size),
    };
}

// Bytes behind the fixed part are accepted and ignored.
std::expected<call_close_packet, std::error_code> parse_call_close(std::span<const std::byte> block) noexcept
{
    const auto packet = checked_packet(block, rpc_packet_type::call_close, k_packet_fixed_size);
    if (!packet)
        return std::unexpected(packet.error());
    return call_close_packet{
        static_cast<rpc_flags>(load_le<std::uint32_t>(packet->data()) >> 8),
        load_le<std::uint64_t>(packet->data() + 8),
        load_le<std::uint64_t>(packet->data() + 16),
    };
}

std::expected<ret_start_packet, std::error_code> parse_ret_start(std::span<const std::byte> block) noexcept
{
    const auto packet = checked_packet(block, rpc_packet_type::ret_start, k_packet_fixed_size);
    if (!packet)
        return std::unexpected(packet.error());
    const auto total = load_le<std::uint64_t>(packet->data() + 16);
    if (total > k_max_result_size)
        return std::unexpected(make_error_code(rpc_error::block_too_large));
    return ret_start_packet{
        load_le<std::uint64_t>(packet->data() + 8),
        total,
        packet->subspan(k_packet_fixed_size),
    };
}

std::expected<ret_step_packet, std::error_code> parse_ret_step(std::span<const std::byte> block) noexcept
{
    const auto packet = checked_packet(block, rpc_packet_type::ret_step, k_packet_fixed_size);
    if (!packet)
        return std::unexpected(packet.error());
    return ret_step_packet{
        load_le<std::uint64_t>(packet->data() + 8),
        load_le<std::uint64_t>(packet->data() + 16),
        packet->subspan(k_packet_fixed_size),
    };
}

// There is no total field, so the error data is whatever this one packet carries.
std::expected<ret_err_packet, std::error_code> parse_ret_err(std::span<const std::byte> block) noexcept
{
    const auto packet = checked_packet(block, rpc_packet_type::ret_err, k_packet_fixed_size);
    if (!packet)
        return std::unexpected(packet.error());
    return ret_err_packet{
        load_le<std::uint64_t>(packet->data() + 8),
        load_le<std::int32_t>(packet->data() + 16),
        packet->subspan(k_packet_fixed_size),
    };
}

bool method_name_fits(std::string_view method) noexcept
{
    return method.size() <= k_method_name_field;
}

// Answers 0, with nothing written, when the block, name or parameters do not fit the limits.
// Otherwise the size minus k_call_start_size is the offset for the first build_call_step: with 250
// parameter bytes and room for 100 here and 120 per step, the steps start at 100 and 220.
std::size_t build_call_start(std::span<std::byte> out, rpc_flags flags, std::uint64_t seq_id,
                             object_handle object_id, std::string_view method,
                             std::span<const std::byte> parameters) noexcept
{
    if (!can_hold(out, k_call_start_size) || !method_name_fits(method)
        || parameters.size() > k_max_parameter_size)
        return 0;
    const std::size_t size = copy_piece(out, k_call_start_size, parameters, 0);
    write_header(out, rpc_packet_type::call_start, flags, size, seq_id);
    // The size of all parameters, not of the piece in this packet.
    store_le(out.data() + 16, static_cast<std::uint32_t>(parameters.size()));
    // Not read by parse_call_start; zeroed so that old block contents are not sent.
    store_le(out.data() + 20, std::uint32_t{0});
    store_le(out.data() + 24, object_id);
    // Clearing the whole field ends shorter names with a NUL and wipes what the block held before.
    std::memset(out.data() + 32, 0, k_method_name_field);
    if (!method.empty())
        std::memcpy(out.data() + 32, method.data(), method.size());
    return size;
}

// An offset equal to the parameter size is valid and gives a packet without payload, so the
// sending loop must stop by itself once everything is sent.
std::size_t build_call_step(std::span<std::byte> out, std::uint64_t seq_id,
                            std::span<const std::byte> parameters, std::uint64_t offset) noexcept
{
    if (!can_hold(out, k_packet_fixed_size) || parameters.size() > k_max_parameter_size
        || offset > parameters.size())
        return 0;
    const std::size_t size = copy_piece(out, k_packet_fixed_size, parameters, offset);
    write_header(out, rpc_packet_type::call_step, rpc_flags::none, size, seq_id);
    store_le(out.data() + 16, static_cast<std::uint32_t>(offset));
    store_le(out.data() + 20, std::uint32_t{0});
    return size;
}

std::size_t build_call_close(std::span<std::byte> out, rpc_flags flags, std::uint64_t seq_id,
                             object_handle object_id) noexcept
{
    if (!can_hold(out, k_packet_fixed_size))
        return 0;
    write_header(out, rpc_packet_type::call_close, flags, k_packet_fixed_size, seq_id);
    store_le(out.data() + 16, object_id);
    return k_packet_fixed_size;
}

// Does not test k_max_result_size; parse_ret_start refuses a larger total, so the caller has to
// keep to the limit.
std::size_t build_ret_start(std::span<std::byte> out, std::uint64_t seq_id,
                            std::span<const std::byte> result) noexcept
{
    if (!can_hold(out, k_packet_fixed_size))
        return 0;
    const std::size_t size = copy_piece(out, k_packet_fixed_size, result, 0);
    write_header(out, rpc_packet_type::ret_start, rpc_flags::none, size, seq_id);
    store_le(out.data() + 16, static_cast<std::uint64_t>(result.size()));
    return size;
}

std::size_t build_ret_step(std::span<std::byte> out, std::uint64_t seq_id, std::span<const std::byte> result,
                           std::uint64_t offset) noexcept
{
    if (!can_hold(out, k_packet_fixed_size) || offset > result.size())
        return 0;
    const std::size_t size = copy_piece(out, k_packet_fixed_size, result, offset);
    write_header(out, rpc_packet_type::ret_step, rpc_flags::none, size, seq_id);
    // Eight bytes wide, unlike the four-byte offset of call_step, so no filler word follows.
    store_le(out.data() + 16, offset);
    return size;
}

std::size_t build_ret_err(std::span<std::byte> out, std::uint64_t seq_id, std::int32_t error,
                          std::span<const std::byte> data) noexcept
{
    if (!can_hold(out, k_packet_fixed_size))
        return 0;
    // Error data goes whole or not at all, as no step packet could bring the rest: with 64 bytes
    // of room, 64 bytes are sent, while 65 are dropped and only the error code goes out.
    const bool fits = data.size() <= out.size() - k_packet_fixed_size;
    const std::size_t size = fits ? copy_piece(out, k_packet_fixed_size, data, 0) : k_packet_fixed_size;
    write_header(out, rpc_packet_type::ret_err, rpc_flags::none, size, seq_id);
    store_le(out.data() + 16, error);
    store_le(out.data() + 20, std::uint32_t{0});
    return size;
}

} // namespace ipc_rpc::impl
