/*
 * Gives clients direct access to the tone-mapping bytes of the shared record; no copy is kept
 * here, so a write is visible to the other process at once. Read and write both check the offset
 * first and then clamp the length.
 */
#include "gds_service/tonemapping_state_register.h"

#include <algorithm>
#include <cstring>

#include "genicam_parser/genicam_error.h"

namespace gds_service {

genicam_gen::access_result tonemapping_state_register::read(std::uint64_t offset, std::span<std::byte> data)
{
    // Comes before the length is worked out, as k_length - offset would wrap for a larger offset.
    if (offset >= k_length)
        return GenICam::make_unexpected(GenICam::error::invalid_address);
    if (data.empty())
        return GenICam::make_unexpected(GenICam::error::buffer_too_small);
    // Offset 12 with an 8-byte buffer gives min(8, 4) = 4 bytes.
    const auto count = std::min<std::uint64_t>(data.size(), k_length - offset);
    // Byte-wise: the producer may change the state meanwhile.
    std::memcpy(data.data(), m_record->tonemapping_internal_state.data() + offset, count);
    return count;
}

genicam_gen::access_result tonemapping_state_register::write(std::uint64_t offset, std::span<const std::byte> data)
{
    if (offset >= k_length)
        return GenICam::make_unexpected(GenICam::error::invalid_address);
    const auto count = std::min<std::uint64_t>(data.size(), k_length - offset);
    // An empty span may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (count != 0)
        std::memcpy(m_record->tonemapping_internal_state.data() + offset, data.data(), count);
    return count;
}

} // namespace gds_service
