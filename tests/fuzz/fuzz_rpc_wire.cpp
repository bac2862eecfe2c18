// Fuzz target of the RPC wire: packet parsing and value decoding, the code
// that reads what the peer process wrote. The first input byte picks what
// the rest is: bit 7 set, one call-channel block whose packet data is then
// decoded; clear, a parameter or result block. The low bits pick the value
// types to decode.
//
// Beyond the sanitizers, every decoded value must encode back: types with a
// canonical encoding to exactly the bytes it was read from, error codes (an
// unknown category id or an out-of-range value decodes to an RPC error) to
// bytes that decode and encode to themselves again. A failed decode must
// leave the read position where it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/value_codec.h"

namespace {

using namespace ipc_rpc;
using namespace ipc_rpc::impl;

struct url_record {
    std::array<std::uint32_t, 5> versions{};
    std::string url;
    std::uint64_t register_address = 0;
    std::uint64_t file_size = 0;
    std::vector<std::byte> sha1;
    std::string file_name;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.versions, self.url, self.register_address, self.file_size, self.sha1, self.file_name);
    }
};

struct info_record {
    std::array<std::string, 10> texts;
    std::uint32_t status = 0;
    std::uint32_t access = 0;
    std::array<std::uint8_t, 24> raw{};

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.texts, self.status, self.access, self.raw);
    }
};

struct mixed_record {
    bool flag = false;
    double number = 0;
    std::int64_t signed_value = 0;
    std::vector<std::vector<std::uint16_t>> nested;
    std::vector<url_record> urls;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.flag, self.number, self.signed_value, self.nested, self.urls);
    }
};

[[noreturn]] void violated()
{
    std::abort();
}

// Decodes one T at the reader's position and checks it; false when nothing
// more can be decoded.
template <class T, bool canonical>
bool decode_one(value_reader& in, std::span<const std::byte> block)
{
    const std::size_t start = in.position();
    T value{};
    if (!decode_value(in, value)) {
        if (in.position() != start)
            violated();
        return false;
    }
    if (in.position() <= start && min_wire_size<T>() > 0)
        violated();

    std::vector<std::byte> encoded;
    if (!encode_values(encoded, value))
        violated();
    if constexpr (canonical) {
        const auto consumed = block.subspan(start, in.position() - start);
        if (encoded.size() != consumed.size() || std::memcmp(encoded.data(), consumed.data(), encoded.size()) != 0)
            violated();
    } else {
        value_reader again(encoded);
        T twice{};
        if (!decode_value(again, twice) || !again.at_end())
            violated();
        std::vector<std::byte> reencoded;
        if (!encode_values(reencoded, twice) || reencoded != encoded)
            violated();
    }
    return true;
}

template <class T, bool canonical = true>
void decode_all(std::span<const std::byte> block)
{
    value_reader in(block);
    while (!in.at_end() && decode_one<T, canonical>(in, block)) {
    }
}

void decode_mixed(std::span<const std::byte> block)
{
    value_reader in(block);
    while (!in.at_end()) {
        if (!decode_one<std::uint8_t, true>(in, block))
            return;
        const bool more = decode_one<std::string, true>(in, block) && decode_one<std::error_code, false>(in, block)
                          && decode_one<bool, true>(in, block) && decode_one<std::vector<std::byte>, true>(in, block);
        if (!more)
            return;
    }
}

using decoder = void (*)(std::span<const std::byte>);

constexpr std::array<decoder, 16> k_decoders{
    decode_all<std::uint32_t>,
    decode_all<bool>,
    decode_all<double>,
    decode_all<std::string>,
    decode_all<std::vector<std::byte>>,
    decode_all<std::vector<std::string>>,
    decode_all<std::vector<std::vector<std::uint16_t>>>,
    decode_all<std::array<std::uint64_t, 3>>,
    decode_all<info_record>,
    decode_all<url_record>,
    decode_all<mixed_record>,
    decode_all<std::error_code, false>,
    decode_all<std::expected<std::vector<std::string>, std::error_code>, false>,
    decode_all<std::expected<url_record, std::error_code>, false>,
    decode_all<std::vector<std::expected<std::uint64_t, std::error_code>>, false>,
    decode_mixed,
};

void decode_block(std::span<const std::byte> block, std::uint8_t selector)
{
    k_decoders[selector % k_decoders.size()](block);
}

// The parsed data must lie inside the packet, behind its fixed part.
void check_data(std::span<const std::byte> block, std::span<const std::byte> data, std::size_t fixed)
{
    const auto header = read_header(block);
    if (!header || header->packet_size < fixed || header->packet_size > block.size())
        violated();
    if (data.data() != block.data() + fixed || data.size() != header->packet_size - fixed)
        violated();
}

void parse_packets(std::span<const std::byte> block, std::uint8_t selector)
{
    (void)packet_type_name(read_header(block) ? read_header(block)->type() : 0);

    if (const auto p = parse_call_start(block)) {
        check_data(block, p->data, k_call_start_size);
        if (p->method.size() > k_method_name_field || p->method.find('\0') != std::string_view::npos
            || p->total > k_max_parameter_size)
            violated();
        decode_block(p->data, selector);
    }
    if (const auto p = parse_call_step(block)) {
        check_data(block, p->data, k_packet_fixed_size);
        decode_block(p->data, selector);
    }
    if (const auto p = parse_ret_start(block)) {
        check_data(block, p->data, k_packet_fixed_size);
        if (p->total > k_max_result_size)
            violated();
        decode_block(p->data, selector);
    }
    if (const auto p = parse_ret_step(block)) {
        check_data(block, p->data, k_packet_fixed_size);
        decode_block(p->data, selector);
    }
    if (const auto p = parse_ret_err(block)) {
        check_data(block, p->data, k_packet_fixed_size);
        decode_block(p->data, selector);
    }
    if (const auto p = parse_call_close(block)) {
        const auto header = read_header(block);
        if (!header || header->packet_size < k_packet_fixed_size || header->packet_size > block.size())
            violated();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    // An exact-size copy: any read past the input is a read past this buffer.
    std::vector<std::byte> block(size - 1);
    if (!block.empty())
        std::memcpy(block.data(), data + 1, block.size());

    if ((selector & 0x80) != 0)
        parse_packets(block, selector & 0x7F);
    else
        decode_block(block, selector);
    return 0;
}
