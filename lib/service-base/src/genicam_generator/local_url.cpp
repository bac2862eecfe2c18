/*
 * Builds the URL of a document text from its file name, address, length and a hash of its content,
 * so a changed text gets a different URL in practice even at the same address.
 */
#include "genicam_generator/local_url.h"

#include <cstring>

#include <fmt/format.h>

namespace genicam_gen {

namespace {

constexpr std::uint64_t k_url_hash_seed = 0xc70f6907;

// Puts the first byte lowest on every host, so the hash does not depend on byte order: bytes 01 02
// give 0x0201. The count must not exceed 8.
std::uint64_t load_le64(const std::byte* bytes, std::size_t count) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

} // namespace

std::uint64_t murmur_hash64a(std::span<const std::byte> data, std::uint64_t seed) noexcept
{
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;

    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(data.size()) * m);
    // Whole 8-byte blocks are mixed first, then the rest: 20 bytes make two blocks and a tail of
    // 4.
    const std::size_t blocks = data.size() / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = load_le64(data.data() + 8 * i, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const std::size_t tail = data.size() % 8;
    if (tail != 0) {
        h ^= load_le64(data.data() + 8 * blocks, tail);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string make_local_url(std::string_view file_name, std::uint64_t address, std::string_view xml_text)
{
    const auto hash = murmur_hash64a(std::as_bytes(std::span(xml_text.data(), xml_text.size())), k_url_hash_seed);
    // Numbers are not zero-padded: a 256-byte text at 0x1000 ends in
    // ";1000;100?SchemaVersion=1.1.0".
    return fmt::format("local:{}_{:X}.xml;{:X};{:X}?SchemaVersion=1.1.0", file_name, hash, address, xml_text.size());
}

} // namespace genicam_gen
