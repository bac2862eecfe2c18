/*
 * Walks the filled area backwards from trailer to trailer and records where each chunk's data
 * lies, without copying it.
 */
#include "gentl_producer/parse_trailing_chunk_data.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "gentl_producer/Buffer_with_trailing_chunk_data.h"

namespace GenTL::Producer {
namespace {

constexpr std::uint64_t k_trailer_size = 8;

std::uint32_t read_u32(const std::uint8_t* at, bool swap) noexcept
{
    std::uint32_t value = 0;
    // Copied bytewise because a trailer may lie at an address that is not aligned for a u32.
    std::memcpy(&value, at, sizeof(value));
    return swap ? std::byteswap(value) : value;
}

Error not_parsable()
{
    return {GC_ERR_NOT_AVAILABLE, "The buffer's chunk data couldn't be parsed"};
}

} // namespace

Error parse_trailing_chunk_data(const std::uint8_t* base, std::size_t size, std::size_t size_filled,
                                std::int32_t byte_order, std::vector<SINGLE_CHUNK_DATA>& chunks)
{
    if (size_filled % 4 != 0)
        return {GC_ERR_NOT_AVAILABLE, "The buffer's chunk data looks misaligned"};
    if (base == nullptr)
        return {GC_ERR_NOT_AVAILABLE, "The buffer's pointer is invalid"};
    if (size_filled > size)
        return not_parsable();
    const bool swap = byte_order != Buffer_with_trailing_chunk_data::k_native_byte_order;
    chunks.clear();
    std::uint64_t pos = size_filled;
    while (pos > k_trailer_size) {
        const std::uint64_t length = read_u32(base + pos - 4, swap);
        const std::uint64_t id = read_u32(base + pos - 8, swap);
        // At pos 24 a length of 8 fits: the data starts at 24 - 8 - 8 = 8, and the walk ends there
        // because 8 is not above the trailer size. A length of 20 needs 28 bytes, so the whole
        // result is dropped, including chunks already found.
        if (length + k_trailer_size > pos) {
            chunks.clear();
            return not_parsable();
        }
        const std::uint64_t offset = pos - k_trailer_size - length;
        chunks.push_back({id, static_cast<std::ptrdiff_t>(offset), static_cast<std::size_t>(length)});
        pos = offset;
    }
    std::reverse(chunks.begin(), chunks.end());
    return {};
}

} // namespace GenTL::Producer
