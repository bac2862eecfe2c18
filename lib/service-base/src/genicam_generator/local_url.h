#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace genicam_gen {

// 64-bit MurmurHash2 (MurmurHash64A) of the bytes. Consumers compare the
// hash in a document URL, so this must never change with the platform's
// std::hash.
std::uint64_t murmur_hash64a(std::span<const std::byte> data, std::uint64_t seed) noexcept;

// "local:<file>_<hash>.xml;<address>;<length>?SchemaVersion=1.1.0", numbers in
// upper-case hexadecimal: the URL of a document text at that port address.
std::string make_local_url(std::string_view file_name, std::uint64_t address, std::string_view xml_text);

} // namespace genicam_gen
