/*
 * Computes SHA-1 over input that arrives in pieces of any length. The update method first fills up
 * a partly used buffer, then compresses whole blocks straight from the caller's memory and keeps
 * the remainder, so compress is only ever given 64 full bytes. The digest method runs the padding
 * and the length through update on a copy, then writes out that copy's state words.
 */
#include "gds_helper/sha1_hasher.h"

#include <algorithm>
#include <bit>

namespace {

constexpr std::size_t k_block_size = 64;

// Assembled byte by byte, so the result does not depend on the host's byte order and p needs no
// alignment: 01 02 03 04 gives 0x01020304.
std::uint32_t load_be32(const std::uint8_t* p) noexcept
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

} // namespace

void sha1_hasher::update(const void* data, std::size_t length) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (m_buffered != 0) {
        // With 60 bytes waiting and 10 given, take is 4: the block is full and compressed, and the
        // other 6 bytes go on to the code below.
        const std::size_t take = std::min<std::size_t>(length, k_block_size - m_buffered);
        std::copy_n(bytes, take, m_buffer.data() + m_buffered);
        m_buffered += take;
        bytes += take;
        length -= take;
        if (m_buffered < k_block_size)
            return;
        compress(m_buffer.data());
        m_compressed += k_block_size;
        m_buffered = 0;
    }
    for (; length >= k_block_size; bytes += k_block_size, length -= k_block_size) {
        compress(bytes);
        m_compressed += k_block_size;
    }
    // Fewer than 64 bytes are left and nothing is waiting, so the rest fits at the front of the
    // buffer.
    std::copy_n(bytes, length, m_buffer.data());
    m_buffered = length;
}

sha1_hasher::digest_type sha1_hasher::digest() const noexcept
{
    // The message length is read from this object, not from tail, whose counters go on to include
    // the padding.
    sha1_hasher tail = *this;
    // The length field counts bits modulo 2^64, as the standard defines it.
    const std::uint64_t bit_length = (m_compressed + m_buffered) << 3;

    static constexpr std::uint8_t k_padding[k_block_size] = {0x80};
    // Leaves exactly 8 bytes of a block for the length. With 3 bytes waiting, 53 are added; with
    // 60 there is no room, so 60 are added and the total of 120 ends 8 short of a second block.
    const std::size_t pad = (m_buffered < 56 ? 56 : 120) - m_buffered;
    tail.update(k_padding, pad);

    std::uint8_t length_field[8];
    for (int i = 0; i < 8; ++i)
        length_field[i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
    tail.update(length_field, sizeof length_field);

    digest_type out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::byte>(tail.m_state[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string sha1_hasher::hex_digest(const digest_type& digest)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const auto b : digest) {
        const auto value = std::to_integer<unsigned>(b);
        text.push_back(k_hex[value >> 4]);
        text.push_back(k_hex[value & 0xF]);
    }
    return text;
}

void sha1_hasher::compress(const std::uint8_t* block) noexcept
{
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; ++t)
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    // These are copies: m_state keeps its values from before the block, to which the results are
    // added at the end.
    auto [a, b, c, d, e] = m_state;
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t temp = std::rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
}
