#pragma once
// What every service RPC object does with its service GenICam document and
// with the service's settings: register reads and writes through the
// document's register map, and read-only settings lookups with a key check.
// Thread-safe: the document is read only; the register entries bring their
// own locking.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "genicam_generator/generated_document.h"

namespace gds_service {

// The largest read a client may ask for; larger ones are refused before
// anything is allocated.
inline constexpr std::uint64_t k_max_read_length = 104857600;

// Generic 12 above the limit, GenICam "Invalid address" outside every range,
// otherwise the entry's error or the bytes it read.
std::expected<std::vector<std::byte>, std::error_code>
read_document_memory(const genicam_gen::generated_document& document, std::uint64_t address, std::uint64_t length);
// The entry's error or the number of bytes given.
std::expected<std::uint64_t, std::error_code>
write_document_memory(const genicam_gen::generated_document& document, std::uint64_t address,
                      std::span<const std::byte> data);

// Keys holding "..", "/" or "\" never reach a store.
bool is_settings_key_allowed(std::string_view key) noexcept;

// Reads of the service instance's settings; std::errc::invalid_argument for a refused key, a
// missing instance, or a key no store holds with a value of that kind.
std::expected<std::int64_t, std::error_code> read_setting_int64(std::string_view key);
std::expected<std::string, std::error_code> read_setting_string(std::string_view key);
std::expected<double, std::error_code> read_setting_double(std::string_view key);
bool has_setting(std::string_view key);

} // namespace gds_service
