/*
 * Builds the two fixed-size packets that open a connection and reads a name back out of a received
 * field. Both builders start from a zeroed array, then place the header and the names at fixed
 * offsets, so every byte they leave untouched, the padding behind a name included, stays zero.
 */
#include "ipc_rpc/impl/announce_packet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/impl/rpc_packet.h"

namespace ipc_rpc::impl {
namespace {

constexpr std::uint32_t k_announce_flags = 1;

template <std::size_t N>
void write_header(std::array<std::byte, N>& packet, rpc_packet_type type)
{
    // The type takes the low byte and the flags the bits above it: type 2 with flags 1 gives
    // 0x102.
    store_le(packet.data(), (k_announce_flags << 8) | static_cast<std::uint32_t>(type));
    store_le(packet.data() + 4, static_cast<std::uint32_t>(N));
    store_le(packet.data() + 8, std::uint64_t{0});
}

template <std::size_t N>
void write_name(std::array<std::byte, N>& packet, std::size_t offset, std::string_view name)
{
    const std::size_t length = std::min(name.size(), k_announce_name_field);
    std::memcpy(packet.data() + offset, name.data(), length);
}

} // namespace

std::optional<std::array<std::byte, k_service_announce_size>> build_service_announce(std::string_view to_client,
                                                                                    std::string_view from_client)
{
    // A name of 127 bytes still leaves one zero byte in its field; one of 128 would fill it and
    // lose the terminator.
    if (to_client.size() >= k_announce_name_field || from_client.size() >= k_announce_name_field)
        return std::nullopt;
    std::array<std::byte, k_service_announce_size> packet{};
    write_header(packet, rpc_packet_type::service_announce);
    write_name(packet, k_announce_name_offset, to_client);
    write_name(packet, k_announce_second_name_offset, from_client);
    return packet;
}

std::array<std::byte, k_client_announce_size> build_client_announce(std::string_view client_name)
{
    std::array<std::byte, k_client_announce_size> packet{};
    write_header(packet, rpc_packet_type::client_announce);
    write_name(packet, k_announce_name_offset, client_name);
    return packet;
}

std::string read_name_field(std::span<const std::byte> field)
{
    const auto* text = reinterpret_cast<const char*>(field.data());
    // Both limits matter: a name of 128 bytes has no NUL to stop at, and a shorter span must not
    // be read past its end.
    return std::string(text, ::strnlen(text, std::min(field.size(), k_announce_name_field)));
}

} // namespace ipc_rpc::impl
