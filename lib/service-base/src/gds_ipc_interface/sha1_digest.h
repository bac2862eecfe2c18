#pragma once
// A SHA-1 digest as it travels inside a URL entry: a u32 byte count, always
// 20, then the 20 digest bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

namespace gds_ipc_interface {

struct sha1_digest {
    static constexpr std::uint32_t k_size = 20;

    // The count read from the wire; the decoder of a reply refuses any other
    // value than k_size (well_formed), so received digests are trustworthy.
    std::uint32_t size = k_size;
    std::array<std::uint8_t, k_size> bytes{};

    static sha1_digest from(const std::array<std::byte, k_size>& digest) noexcept;
    std::array<std::byte, k_size> as_bytes() const noexcept;
    bool well_formed() const noexcept { return size == k_size; }

    friend bool operator==(const sha1_digest&, const sha1_digest&) = default;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.size, self.bytes);
    }
};

} // namespace gds_ipc_interface
