/*
 * Pins down the byte layout of RPC packets and the checks made when they are read back. Layout
 * tests compare built packets with bytes written out in hex. The cutting tests send a parameter or
 * result block through a builder, the matching parser and a reassembly buffer, then compare sizes,
 * offsets and content. Refusal tests patch or shorten headers, because sizes and totals arrive
 * from the peer. Builders answer a refusal with size 0, parsers with an error code. A packet fills
 * at most one 4096-byte block; its fixed part is 96 bytes for a call start and 24 for the other
 * kinds built here.
 */
#include "ipc_rpc/impl/rpc_packet.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/rpc_error.h"

namespace {

using namespace ipc_rpc::impl;
using block = std::array<std::byte, k_block_size>;

// Spaces only group the digits and are dropped before pairing, so "04010000 62" gives five bytes.
// A single digit left over at the end is ignored, and a pair such as "zz" makes std::stoi throw.
std::vector<std::byte> from_hex(std::string_view hex)
{
    std::vector<std::byte> bytes;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// i * 7 alone repeats after 256 bytes, so data shifted by a whole block would still look right.
// The i / 251 term breaks that: byte 0 is 0, while byte 4096 is 28672 + 16, which leaves 16 in the
// low eight bits.
std::vector<std::byte> packet_pattern(std::size_t size)
{
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

std::vector<std::byte> head(const block& b, std::size_t size)
{
    // The end iterator is not checked, so size must not exceed the block.
    return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size)};
}

TEST(RpcPacket, CallStartGoldenBytes)
{
    block out{};
    out.fill(std::byte{0xEE});   // every byte of the fixed part must be written
    const auto params = from_hex("aabb");
    const auto size = build_call_start(out, ipc_rpc::rpc_flags::one_way, 0x0102030405060708, 0x1122334455667788,
                                       "open", params);
    ASSERT_EQ(size, 98u);
    // Numbers are little-endian: 62000000 is 0x62 = 98, the 96 fixed bytes plus two of parameters.
    // Type 4 shares its 32-bit word with the flags, so one_way shows up as 01 in byte 1. Four zero
    // bytes follow the 32-bit total, and the 120 zero digits are the 60 NULs that pad "open" to
    // its 64-byte field.
    const auto expected = from_hex("04010000 62000000 0807060504030201 02000000 00000000 8877665544332211"
                                   "6f70656e" + std::string(120, '0') + "aabb");
    EXPECT_EQ(head(out, size), expected);
}

TEST(RpcPacket, CallWithoutParametersIsOneCallStartOf96Bytes)
{
    block out{};
    ASSERT_EQ(build_call_start(out, ipc_rpc::rpc_flags::none, 1, 0, "f", {}), 96u);
    const auto parsed = parse_call_start(std::span(out).first(96));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->total, 0u);
    EXPECT_TRUE(parsed->data.empty());
    EXPECT_EQ(parsed->method, "f");
    EXPECT_EQ(parsed->flags, ipc_rpc::rpc_flags::none);
}

TEST(RpcPacket, ReturnPacketsGoldenBytes)
{
    block out{};
    // The total takes eight bytes at offset 16, where a call start uses only four. The size is 24
    // + 4 = 28, or 0x1c.
    ASSERT_EQ(build_ret_start(out, 9, from_hex("01020304")), 28u);
    EXPECT_EQ(head(out, 28), from_hex("06000000 1c000000 0900000000000000 0400000000000000 01020304"));

    ASSERT_EQ(build_ret_err(out, 9, -20, from_hex("ff")), 25u);
    // The error is a signed 32-bit number, so -20 reads ecffffff. Four zero bytes after it keep
    // the data at offset 24, as in a ret_start.
    EXPECT_EQ(head(out, 25), from_hex("08000000 19000000 0900000000000000 ecffffff 00000000 ff"));

    ASSERT_EQ(build_call_close(out, ipc_rpc::rpc_flags::one_way, 3, 0x42), 24u);
    EXPECT_EQ(head(out, 24), from_hex("03010000 18000000 0300000000000000 4200000000000000"));

    ASSERT_EQ(build_ret_start(out, 5, {}), 24u);   // an empty result is one ret_start of 24 bytes
    EXPECT_EQ(head(out, 24), from_hex("06000000 18000000 0500000000000000 0000000000000000"));
}

// Cutting: the start packet carries what fits behind its fixed part, each
// step the next (block size - 24) bytes with its offset. The blocks are
// reassembled through the parsers, as the receiving side does.
struct cut_row {
    const char* name;
    std::size_t total;
    // The start packet comes first, so this list has one entry more than step_offsets.
    std::vector<std::size_t> packet_sizes;
    std::vector<std::uint64_t> step_offsets;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
    // raw bytes.
    friend void PrintTo(const cut_row& row, std::ostream* os) { *os << row.name; }
};

// A call start holds 4096 - 96 = 4000 parameter bytes and a step 4096 - 24 = 4072. With 4001 bytes
// one is left over, giving a step of 24 + 1 = 25 bytes at offset 4000; with 8073 the second step
// starts at 4000 + 4072 = 8072.
const cut_row k_call_cuts[] = {
    {"no_parameters", 0, {96}, {}},
    {"exactly_fills_call_start", 4000, {4096}, {}},
    {"one_byte_more", 4001, {4096, 25}, {4000}},
    {"two_full_blocks_and_one_byte", 4000 + 4072 + 1, {4096, 4096, 25}, {4000, 8072}},
};

class CallCutting : public ::testing::TestWithParam<cut_row> {};

TEST_P(CallCutting, PacketsCarryTheParameterBlockInOrder)
{
    const auto& row = GetParam();
    const auto params = packet_pattern(row.total);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> offsets;

    block out{};
    auto size = build_call_start(out, ipc_rpc::rpc_flags::none, 77, 2, "method", params);
    sizes.push_back(size);
    const auto start = parse_call_start(std::span(out).first(size));
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(start->total, row.total);
    // The data is copied out before the loop builds the next packet into the same block.
    std::vector<std::byte> reassembled(start->data.begin(), start->data.end());
    // The number of bytes gathered so far is also the next offset to send, so lost or repeated
    // data would shift the later steps and show in the comparisons below.
    while (reassembled.size() < row.total) {
        size = build_call_step(out, 77, params, reassembled.size());
        // A step without data would never advance the loop; the fatal assertion ends the test
        // instead of letting it spin.
        ASSERT_GT(size, k_packet_fixed_size);
        sizes.push_back(size);
        const auto step = parse_call_step(std::span(out).first(size));
        ASSERT_TRUE(step.has_value());
        EXPECT_EQ(step->seq_id, 77u);
        offsets.push_back(step->offset);
        reassembled.insert(reassembled.end(), step->data.begin(), step->data.end());
    }
    EXPECT_EQ(sizes, row.packet_sizes);
    EXPECT_EQ(offsets, row.step_offsets);
    EXPECT_EQ(reassembled, params);
}

// The row name becomes part of the test name, so it must be unique in its table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, CallCutting, ::testing::ValuesIn(k_call_cuts),
                         [](const auto& info) { return std::string(info.param.name); });

// A ret_start has the same 24-byte fixed part as a step, so 4072 bytes fit in the first packet and
// the 4073rd goes out alone at offset 4072.
const cut_row k_result_cuts[] = {
    {"empty_result", 0, {24}, {}},
    {"exactly_fills_ret_start", 4072, {4096}, {}},
    {"one_byte_more", 4073, {4096, 25}, {4072}},
};

class ResultCutting : public ::testing::TestWithParam<cut_row> {};

TEST_P(ResultCutting, PacketsCarryTheResultBlockInOrder)
{
    const auto& row = GetParam();
    const auto result = packet_pattern(row.total);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> offsets;

    block out{};
    auto size = build_ret_start(out, 5, result);
    sizes.push_back(size);
    const auto start = parse_ret_start(std::span(out).first(size));
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(start->total, row.total);
    std::vector<std::byte> reassembled(start->data.begin(), start->data.end());
    while (reassembled.size() < row.total) {
        // As with calls, the whole result is passed each time and the offset selects the part to
        // send.
        size = build_ret_step(out, 5, result, reassembled.size());
        ASSERT_GT(size, k_packet_fixed_size);
        sizes.push_back(size);
        const auto step = parse_ret_step(std::span(out).first(size));
        ASSERT_TRUE(step.has_value());
        offsets.push_back(step->offset);
        reassembled.insert(reassembled.end(), step->data.begin(), step->data.end());
    }
    EXPECT_EQ(sizes, row.packet_sizes);
    EXPECT_EQ(offsets, row.step_offsets);
    EXPECT_EQ(reassembled, result);
}

INSTANTIATE_TEST_SUITE_P(All, ResultCutting, ::testing::ValuesIn(k_result_cuts),
                         [](const auto& info) { return std::string(info.param.name); });

// Totals announced by the peer are limited to 100 MiB, exactly that size
// still accepted.
TEST(RpcPacket, AnnouncedTotalsAboveTheLimitAreRefusedWithRpcError40)
{
    struct row {
        std::uint64_t total;
        bool accepted;
    };
    // 100 * 1024 * 1024 is 104857600, so the first two rows sit on either side of the limit. The
    // largest value still fits 32 bits, which lets the same rows serve the narrower total of a
    // call start.
    for (const row r : {row{104857600, true}, row{104857601, false}, row{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(r.total);
        block out{};
        ASSERT_EQ(build_ret_start(out, 1, {}), 24u);
        // Only the announced total is patched; the packet still carries no data. The accepted row
        // thus also shows that a start packet may announce more than it brings.
        std::memcpy(out.data() + 16, &r.total, 8);
        const auto ret = parse_ret_start(std::span(out).first(24));
        EXPECT_EQ(ret.has_value(), r.accepted);
        if (!r.accepted) {
            EXPECT_EQ(ret.error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::block_too_large));
        }

        ASSERT_EQ(build_call_start(out, ipc_rpc::rpc_flags::none, 1, 0, "f", {}), 96u);
        const auto total32 = static_cast<std::uint32_t>(r.total);
        // Four bytes only: the total of a call start is 32 bits wide at the same offset.
        std::memcpy(out.data() + 16, &total32, 4);
        const auto call = parse_call_start(std::span(out).first(96));
        EXPECT_EQ(call.has_value(), r.accepted);
        if (!r.accepted) {
            EXPECT_EQ(call.error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::block_too_large));
        }
    }
}

// Headers from the peer are checked against the block they arrived in.
struct bad_header_row {
    const char* name;
    std::string hex;
    friend void PrintTo(const bad_header_row& row, std::ostream* os) { *os << row.name; }
};

// The first row ends after 14 bytes, inside the 16-byte header. The next two announce 16 bytes,
// less than the fixed 24, and 25 bytes, one more than the 24 supplied. The last has a fitting size
// but type 6 where ret_err is 8.
const bad_header_row k_bad_ret_err[] = {
    {"shorter_than_header", "08000000 18000000 010000000000"},
    {"packet_size_below_fixed_part", "08000000 10000000 0100000000000000 14000000 00000000"},
    {"packet_size_beyond_block", "08000000 19000000 0100000000000000 14000000 00000000"},
    {"other_packet_type", "06000000 18000000 0100000000000000 14000000 00000000"},
};

class RetErrRefusal : public ::testing::TestWithParam<bad_header_row> {};

TEST_P(RetErrRefusal, IsABadPacket)
{
    const auto bytes = from_hex(GetParam().hex);
    const auto parsed = parse_ret_err(bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_packet));
}

INSTANTIATE_TEST_SUITE_P(All, RetErrRefusal, ::testing::ValuesIn(k_bad_ret_err),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RpcPacket, EveryParserRefusesPacketsShorterThanTheirFixedPart)
{
    block out{};
    ASSERT_EQ(build_call_start(out, ipc_rpc::rpc_flags::none, 1, 0, "f", {}), 96u);
    const std::uint32_t short_size = 95;
    // The whole block is handed over, so there are bytes enough and only the size field, one below
    // 96, is wrong.
    std::memcpy(out.data() + 4, &short_size, 4);
    EXPECT_EQ(parse_call_start(out).error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_packet));

    const std::uint32_t size_23 = 23;
    // The type byte matches the parser under test, so the refusal comes from the size of 23, one
    // below the fixed 24, and not from a type mismatch.
    const auto refused = [&](std::uint8_t type, auto parse) {
        block b{};
        b[0] = std::byte{type};
        std::memcpy(b.data() + 4, &size_23, 4);
        const auto parsed = parse(std::span<const std::byte>(b));
        return !parsed.has_value() && parsed.error() == ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_packet);
    };
    EXPECT_TRUE(refused(3, parse_call_close));
    EXPECT_TRUE(refused(5, parse_call_step));
    EXPECT_TRUE(refused(6, parse_ret_start));
    EXPECT_TRUE(refused(7, parse_ret_step));
    EXPECT_TRUE(refused(8, parse_ret_err));
}

TEST(RpcPacket, DataEndsAtPacketSizeNotAtTheBlockEnd)
{
    block out{};
    // The offset skips two of the five bytes, leaving three: 24 + 3 = 27.
    ASSERT_EQ(build_ret_step(out, 4, from_hex("0102030405"), 2), 27u);
    const auto parsed = parse_ret_step(out);   // the whole 4096-byte block
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->offset, 2u);
    EXPECT_EQ(std::vector<std::byte>(parsed->data.begin(), parsed->data.end()), from_hex("030405"));
}

TEST(RpcPacket, RetErrDataTooLargeForOneBlockIsLeftOut)
{
    block out{};
    // 24 + 4072 fills the block exactly. One byte more and the data is dropped as a whole, not
    // cut, while the error number still gets through.
    EXPECT_EQ(build_ret_err(out, 1, 20, packet_pattern(4072)), 4096u);
    const auto size = build_ret_err(out, 1, 20, packet_pattern(4073));
    ASSERT_EQ(size, 24u);
    const auto parsed = parse_ret_err(std::span(out).first(size));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->error, 20);
    EXPECT_TRUE(parsed->data.empty());
}

TEST(RpcPacket, MethodNameFieldIsReadToItsFirstNulOrItsEnd)
{
    struct row {
        std::size_t length;
        bool builds;
    };
    // A 63-character name leaves room for one NUL and 64 characters fill the field without any, so
    // the parser has to stop at the field's end. At 65 the builder refuses.
    for (const row r : {row{63, true}, row{64, true}, row{65, false}}) {
        SCOPED_TRACE(r.length);
        const std::string name(r.length, 'm');
        block out{};
        const auto size = build_call_start(out, ipc_rpc::rpc_flags::none, 1, 0, name, {});
        if (!r.builds) {
            // Never cut: a shortened name could reach another method.
            EXPECT_EQ(size, 0u);
            EXPECT_FALSE(method_name_fits(name));
            continue;
        }
        ASSERT_EQ(size, 96u);
        if (r.length == 63) {
            EXPECT_EQ(out[95], std::byte{0});   // the last byte of the field terminates it
        }
        const auto parsed = parse_call_start(std::span(out).first(size));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->method, name);
    }
}

TEST(RpcPacket, BuildersRefuseWhatCannotBeCut)
{
    // One byte less than the fixed part of a call start; the 23 bytes below do the same for the
    // 24-byte packets.
    std::array<std::byte, 95> small{};
    EXPECT_EQ(build_call_start(small, ipc_rpc::rpc_flags::none, 1, 0, "f", {}), 0u);
    std::array<std::byte, 23> tiny{};
    EXPECT_EQ(build_ret_start(tiny, 1, {}), 0u);
    EXPECT_EQ(build_ret_err(tiny, 1, 5, {}), 0u);
    EXPECT_EQ(build_call_close(tiny, ipc_rpc::rpc_flags::none, 1, 2), 0u);

    block out{};
    const auto params = packet_pattern(10);
    EXPECT_EQ(build_call_step(out, 1, params, 11), 0u);   // offset past the parameter block
    EXPECT_EQ(build_ret_step(out, 1, params, 11), 0u);
}

TEST(RpcPacket, HeaderFieldsAndTypeNames)
{
    // The first byte is the type and the next three are the flags, lowest byte first: ab cd ef
    // reads as 0xEFCDAB.
    const auto bytes = from_hex("05abcdef 20000000 ffffffffffffffff");
    const auto header = read_header(bytes);
    // The header announces 32 bytes but only 16 are given, and it is still read: read_header needs
    // just its own 16 bytes and leaves the packet size to the parsers.
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type(), 5u);
    EXPECT_EQ(static_cast<std::uint32_t>(header->flags()), 0xEFCDABu);
    EXPECT_EQ(header->packet_size, 32u);
    EXPECT_EQ(header->seq_id, ~std::uint64_t{0});
    EXPECT_FALSE(read_header(std::span(bytes).first(15)).has_value());

    const char* names[] = {"invalid", "service_announce", "client_announce", "call_close", "call_start",
                           "call_step", "ret_start", "ret_step", "ret_err"};
    for (std::uint32_t type = 0; type < 9; ++type)
        EXPECT_EQ(packet_type_name(type), names[type]);
    // Numbers past the table share the name of type 0, so a type byte from the peer can be any
    // value.
    EXPECT_EQ(packet_type_name(9), "invalid");
    EXPECT_EQ(packet_type_name(255), "invalid");
}

} // namespace
