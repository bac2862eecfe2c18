#pragma once
// The two packets that travel over the service socket when a client
// connects: the service announce names the two call channels made for the
// client, the client announce gives the client's name. Everything after them
// goes through the channels. Stateless; thread-safe.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ipc_rpc::impl {

inline constexpr std::size_t k_service_announce_size = 272;
inline constexpr std::size_t k_client_announce_size = 144;
inline constexpr std::size_t k_announce_name_offset = 16;           // first name field of both packets
inline constexpr std::size_t k_announce_second_name_offset = 144;   // service announce only
inline constexpr std::size_t k_announce_name_field = 128;

// Word 0x101, size 272, sequence 0; the name of the channel the service
// sends in at 16, the one it receives in at 144, each NUL-padded. Nothing
// when a name does not fit its field with its terminating NUL.
std::optional<std::array<std::byte, k_service_announce_size>> build_service_announce(std::string_view to_client,
                                                                                    std::string_view from_client);

// Type 2, flags 1, size 144, sequence 0; the name at 16, cut to 128 bytes
// (then without a terminating NUL), the rest of the field zero.
std::array<std::byte, k_client_announce_size> build_client_announce(std::string_view client_name);

// The text of a name field: up to its first NUL, at most the whole field.
std::string read_name_field(std::span<const std::byte> field);

} // namespace ipc_rpc::impl
