/*
 * Provides byte blocks for tests and turns them back into readable text. The integer writers go
 * through put(), and the string, blob and error-code writers are composed from those, so one loop
 * decides the byte order. Calls append to a single buffer and return the builder, so the order of
 * the chain is the order on the wire. hex_bytes and to_hex convert between blocks and hex text.
 */
#pragma once
// Builds expected wire blocks by hand, independent of the codec under test:
// every integer is spelled out little-endian byte by byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gds_ipc_interface_test {

using bytes = std::vector<std::byte>;

class wire_bytes {
public:
    wire_bytes& u8(std::uint8_t v) { return put(v, 1); }
    wire_bytes& u32(std::uint32_t v) { return put(v, 4); }
    wire_bytes& u64(std::uint64_t v) { return put(v, 8); }
    wire_bytes& i64(std::int64_t v) { return put(static_cast<std::uint64_t>(v), 8); }
    wire_bytes& zeros(std::size_t n)
    {
        m_out.insert(m_out.end(), n, std::byte{0});
        return *this;
    }
    // A literal passed here ends at its first zero byte; use the bytes overload for data with
    // embedded zeros.
    wire_bytes& raw(std::string_view text)
    {
        for (char c : text)
            m_out.push_back(static_cast<std::byte>(c));
        return *this;
    }
    wire_bytes& raw(const bytes& block)
    {
        m_out.insert(m_out.end(), block.begin(), block.end());
        return *this;
    }
    // u32 length, then the bytes.
    wire_bytes& str(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())).raw(text); }
    wire_bytes& blob(const bytes& block) { return u32(static_cast<std::uint32_t>(block.size())).raw(block); }
    // An error code: value and category id; success is 8 zero bytes.
    wire_bytes& error(std::int64_t value, std::uint64_t category_id) { return i64(value).u64(category_id); }
    wire_bytes& success() { return u64(0); }

    bytes build() const { return m_out; }
    // Implicit, so that a finished chain can be passed or returned where bytes are expected.
    operator bytes() const { return m_out; }

private:
    // Takes the lowest byte first: 0x1A2B with width 4 becomes 2b 1a 00 00.
    wire_bytes& put(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            m_out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        return *this;
    }

    bytes m_out;
};

// Characters that are not hex digits are skipped, even between two digits of one byte, so "d e"
// gives the single byte de. A digit left without a partner at the end adds no byte.
inline bytes hex_bytes(std::string_view hex)
{
    bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : hex) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            continue;
        value = value * 16 + digit;
        if (++nibbles == 2) {
            out.push_back(static_cast<std::byte>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

// Each byte becomes two lowercase digits and a space, the last one included; hex_bytes reads the
// result back.
inline std::string to_hex(const bytes& block)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (std::byte b : block) {
        const auto v = static_cast<unsigned>(b);
        out += k_digits[v >> 4];
        out += k_digits[v & 0xF];
        out += ' ';
    }
    return out;
}

inline bytes text_bytes(std::string_view text)
{
    return wire_bytes().raw(text).build();
}

} // namespace gds_ipc_interface_test
