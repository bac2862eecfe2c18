/*
 * Converts a digest between arrays of std::byte and std::uint8_t, element by element in the same
 * order.
 */
#include "gds_ipc_interface/sha1_digest.h"

#include <algorithm>

namespace gds_ipc_interface {

sha1_digest sha1_digest::from(const std::array<std::byte, k_size>& digest) noexcept
{
    // The size member keeps its default, k_size, so the result satisfies well_formed().
    sha1_digest result;
    std::transform(digest.begin(), digest.end(), result.bytes.begin(),
                   [](std::byte b) { return static_cast<std::uint8_t>(b); });
    return result;
}

std::array<std::byte, sha1_digest::k_size> sha1_digest::as_bytes() const noexcept
{
    std::array<std::byte, k_size> result{};
    std::transform(bytes.begin(), bytes.end(), result.begin(), [](std::uint8_t b) { return std::byte{b}; });
    return result;
}

} // namespace gds_ipc_interface
