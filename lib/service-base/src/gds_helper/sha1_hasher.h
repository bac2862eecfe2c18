#pragma once
// SHA-1 (FIPS 180-1) of a byte stream fed in pieces. Used to name generated
// documents by their content, not for security. Not thread-safe; one owner.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class sha1_hasher {
public:
    using digest_type = std::array<std::byte, 20>;

    sha1_hasher() noexcept = default;

    // Any split of the input into calls gives the same digest as one call.
    void update(const void* data, std::size_t length) noexcept;

    // Digest of everything fed so far; the running hash is left as it was,
    // so more bytes may follow and a later digest covers them too.
    digest_type digest() const noexcept;

    // 40 lower-case hex characters, high nibble first.
    static std::string hex_digest(const digest_type& digest);

private:
    void compress(const std::uint8_t* block) noexcept;

    std::uint64_t m_compressed = 0; // bytes already compressed, a multiple of 64
    std::uint64_t m_buffered = 0;   // bytes waiting in m_buffer, 0 to 63
    std::array<std::uint8_t, 64> m_buffer{};
    std::array<std::uint32_t, 5> m_state{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
};
