/*
 * Pins the wire format of the ipc_rpc value codec byte by byte, in both directions. Two tables of
 * hex rows drive parameterised tests: one holds encodings that must match exactly and decode back,
 * the other holds malformed blocks that must be refused with the read position unchanged. The
 * single tests after them cover argument blocks, untouched targets, error code mapping, the two
 * branches of std::expected and the size bound on element counts. Each test builds its own block
 * and reads it front to back through a value_reader, so the tests do not depend on each other's
 * order.
 */
#include "ipc_rpc/value_codec.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/rpc_error.h"

namespace {

// A record that mixes a fixed-size field, a length-prefixed one, an array with no count and a
// counted vector. Its smallest wire size and its exact bytes are written out in tests below, so a
// change to the fields means changing those too.
struct sample_record {
    std::uint32_t id = 0;
    std::string name;
    std::array<std::uint8_t, 3> raw{};
    std::vector<std::uint16_t> values;

    // Self deduces as const or non-const, so one field list yields const references for encoding
    // and writable ones for decoding.
    template <class Self>
    static auto wire_fields(Self& self)
    {
        // The order in this tie is the wire order; swapping two fields changes the encoded bytes.
        return std::tie(self.id, self.name, self.raw, self.values);
    }
    friend bool operator==(const sample_record&, const sample_record&) = default;
};

// Spaces are dropped first, so rows can group bytes by field. Digits are then taken in pairs, and
// an odd last digit would be ignored. "03000000 6162" gives six bytes.
std::vector<std::byte> codec_from_hex(std::string_view hex)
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

template <class T>
std::vector<std::byte> encode_one(const T& value)
{
    std::vector<std::byte> block;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // void functions. After a refused encode the block is still returned, with the failure already
    // recorded.
    EXPECT_TRUE(ipc_rpc::encode_values(block, value));
    return block;
}

// One golden row: the value's exact bytes, and those bytes decoding back to
// the value with nothing left over.
struct golden_row {
    std::string name;
    std::function<std::vector<std::byte>()> encode;
    std::function<bool(std::span<const std::byte>)> decodes_back;
    std::string hex;
    // GoogleTest picks this up to show a row by name in its output instead of dumping the object's
    // raw bytes.
    friend void PrintTo(const golden_row& row, std::ostream* os) { *os << row.name; }
};

// Erases T behind two callables so rows of different types fit in one table. Both lambdas capture
// the value by copy, since they run long after this function has returned.
template <class T>
golden_row golden(std::string name, T value, std::string hex)
{
    return {std::move(name), [value] { return encode_one(value); },
            [value](std::span<const std::byte> bytes) {
                ipc_rpc::value_reader in(bytes);
                T decoded{};
                // Comparing re-encoded bytes is stricter than == for doubles: -0.0 equals 0.0, but
                // their encodings differ in the last byte.
                return ipc_rpc::decode_value(in, decoded) && in.at_end() && encode_one(decoded) == encode_one(value);
            },
            std::move(hex)};
}

std::vector<golden_row> golden_rows()
{
    using ipc_rpc::make_error_code;
    const std::error_code generic_22(22, std::generic_category());
    // Integers are little-endian; strings and vectors start with a 32-bit count, arrays have none.
    // An error code is a 64-bit value followed by a 64-bit category id, except that success is
    // eight zero bytes with no id. The rows fix the ids 0 for rpc, 1 for system and 2 for generic:
    // generic 22 is 0x16, giving "16..." then "02...". A success in std::expected is those eight
    // zero bytes followed by the value.
    return {
        golden("u8", std::uint8_t{0xAB}, "ab"),
        golden("i16_negative", std::int16_t{-2}, "feff"),
        golden("u32", std::uint32_t{0x01020304}, "04030201"),
        golden("i32_min", std::numeric_limits<std::int32_t>::min(), "00000080"),
        golden("i64_negative", std::int64_t{-5}, "fbffffffffffffff"),
        golden("u64", std::uint64_t{0x1122334455667788}, "8877665544332211"),
        golden("bool_true", true, "01"),
        golden("bool_false", false, "00"),
        golden("double_one", 1.0, "000000000000f03f"),
        golden("double_negative_zero", -0.0, "0000000000000080"),
        golden("string", std::string("abc"), "03000000 616263"),
        golden("string_empty", std::string(), "00000000"),
        golden("string_with_nul", std::string("a\0b", 3), "03000000 610062"),
        golden("bytes", std::vector<std::byte>{std::byte{0x00}, std::byte{0xFF}}, "02000000 00ff"),
        golden("vector_u16", std::vector<std::uint16_t>{1, 0x0203}, "02000000 0100 0302"),
        golden("vector_string", std::vector<std::string>{"a", ""}, "02000000 01000000 61 00000000"),
        golden("vector_empty", std::vector<std::uint64_t>{}, "00000000"),
        golden("array_without_count", std::array<std::uint32_t, 2>{1, 2}, "01000000 02000000"),
        golden("record_fields_in_order", sample_record{7, "id", {1, 2, 3}, {9}},
               "07000000 02000000 6964 010203 01000000 0900"),
        golden("error_code_success", std::error_code(), "0000000000000000"),
        golden("error_code_generic", generic_22, "1600000000000000 0200000000000000"),
        golden("error_code_rpc", make_error_code(42), "2a00000000000000 0000000000000000"),
        golden("error_code_system", std::error_code(2, std::system_category()), "0200000000000000 0100000000000000"),
        golden("error_code_negative_sign_extended", std::error_code(-5, std::generic_category()),
               "fbffffffffffffff 0200000000000000"),
        golden("expected_string_value", std::expected<std::string, std::error_code>("abc"),
               "0000000000000000 03000000 616263"),
        golden("expected_string_error",
               std::expected<std::string, std::error_code>(std::unexpected(generic_22)),
               "1600000000000000 0200000000000000"),
        golden("expected_vector_value", std::expected<std::vector<std::uint32_t>, std::error_code>(
                                            std::vector<std::uint32_t>{5}),
               "0000000000000000 01000000 05000000"),
        golden("object_id", std::uint64_t{2}, "0200000000000000"),
    };
}

class ValueCodecGolden : public ::testing::TestWithParam<golden_row> {};

TEST_P(ValueCodecGolden, EncodesToExactBytesAndDecodesBack)
{
    const auto& row = GetParam();
    const auto expected = codec_from_hex(row.hex);
    // Both checks are EXPECT, so a broken encoder does not hide the decoder's result. Decoding
    // starts from the row's bytes, not from the encoder's output.
    EXPECT_EQ(row.encode(), expected);
    EXPECT_TRUE(row.decodes_back(expected));
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, ValueCodecGolden, ::testing::ValuesIn(golden_rows()),
                         [](const auto& info) { return info.param.name; });

TEST(ValueCodec, ParameterBlockIsTheArgumentsInOrderWithoutPadding)
{
    std::vector<std::byte> block;
    // The block is 1 + 4 + 1 + 2 + 1 = 9 bytes. The 16-bit value starts at offset 6 only because
    // the string is one character long; nothing is aligned.
    ASSERT_TRUE(ipc_rpc::encode_values(block, std::uint8_t{1}, std::string("x"), std::uint16_t{0x0302}, true));
    EXPECT_EQ(block, codec_from_hex("01 01000000 78 0203 01"));

    ipc_rpc::value_reader in(block);
    std::uint8_t a = 0;
    std::string b;
    std::uint16_t c = 0;
    bool d = false;
    // Values carry no type tag, so they have to be read in the order and with the types they were
    // written. ASSERT stops at the first failure, since later reads would start at the wrong
    // offset.
    ASSERT_TRUE(ipc_rpc::decode_value(in, a));
    ASSERT_TRUE(ipc_rpc::decode_value(in, b));
    ASSERT_TRUE(ipc_rpc::decode_value(in, c));
    ASSERT_TRUE(ipc_rpc::decode_value(in, d));
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, "x");
    EXPECT_EQ(c, 0x0302);
    EXPECT_TRUE(d);
}

// A decode that fails leaves the read position where it was, so the block
// is never read past its end and a caller can report exactly what failed.
struct refusal_row {
    const char* name;
    std::string hex;
    std::function<bool(ipc_rpc::value_reader&)> decode;
    friend void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }
};

// Decodes into a temporary and keeps only the success flag, which lets one table hold refusals for
// many types.
template <class T>
std::function<bool(ipc_rpc::value_reader&)> decoder_of()
{
    return [](ipc_rpc::value_reader& in) {
        T value{};
        return ipc_rpc::decode_value(in, value);
    };
}

// Several rows fail only after part of the value has been read. In vector_second_element_short the
// count 2 needs at least 8 bytes and 9 follow, so the first string "a" decodes; the second claims
// 5 bytes with none left. The position must then go back over the count and the first element too.
const refusal_row k_refusals[] = {
    {"u32_short", "010203", decoder_of<std::uint32_t>()},
    {"u64_empty", "", decoder_of<std::uint64_t>()},
    {"bool_other_than_0_or_1", "02", decoder_of<bool>()},
    {"string_length_past_end", "05000000 616263", decoder_of<std::string>()},
    {"string_length_field_short", "0300", decoder_of<std::string>()},
    {"bytes_length_past_end", "ffffffff 00", decoder_of<std::vector<std::byte>>()},
    {"vector_count_beyond_block", "ffffffff 0100000000000000", decoder_of<std::vector<std::uint64_t>>()},
    {"vector_second_element_short", "02000000 01000000 61 05000000", decoder_of<std::vector<std::string>>()},
    {"array_short", "01000000 0200", decoder_of<std::array<std::uint32_t, 2>>()},
    {"error_code_id_missing", "1600000000000000 0200", decoder_of<std::error_code>()},
    {"expected_value_missing", "0000000000000000 0300", decoder_of<std::expected<std::string, std::error_code>>()},
    {"record_last_field_short", "07000000 02000000 6964 010203 02000000 0900", decoder_of<sample_record>()},
};

class ValueCodecRefusal : public ::testing::TestWithParam<refusal_row> {};

TEST_P(ValueCodecRefusal, FailsWithoutMovingTheReadPosition)
{
    const auto block = codec_from_hex(GetParam().hex);
    // A leading byte that was read before shows the position is restored to
    // it, not to the start of the block.
    std::vector<std::byte> prefixed{std::byte{0x55}};
    prefixed.insert(prefixed.end(), block.begin(), block.end());
    ipc_rpc::value_reader in(prefixed);
    std::uint8_t lead = 0;
    ASSERT_TRUE(in.get_int(lead));
    EXPECT_FALSE(GetParam().decode(in));
    EXPECT_EQ(in.position(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, ValueCodecRefusal, ::testing::ValuesIn(k_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ValueCodec, FailedDecodeLeavesTheTargetUntouched)
{
    const auto block = codec_from_hex("07000000 02000000 6964 010203 02000000 0900");
    ipc_rpc::value_reader in(block);
    // Every field differs from the bytes in the block. The first three fields decode well and only
    // the last fails, its count of 2 needing four bytes where two remain, so writing fields
    // straight into the target would show up here.
    sample_record target{1, "kept", {4, 5, 6}, {8}};
    const auto before = target;
    EXPECT_FALSE(ipc_rpc::decode_value(in, target));
    EXPECT_EQ(target, before);
}

// Error values are 32-bit on the wire's 64-bit field: both ends of the
// 32-bit range decode to themselves, one step beyond either is rpc_error::bad_return_value.
TEST(ValueCodec, ErrorValueDecodesOnlyWithinInt32)
{
    const std::error_code bad = ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value);
    const struct {
        const char* hex;
        std::error_code expected;
    } cases[] = {
        {"00000080ffffffff 0200000000000000", std::error_code(std::numeric_limits<std::int32_t>::min(), std::generic_category())},
        {"ffffff7f00000000 0200000000000000", std::error_code(std::numeric_limits<std::int32_t>::max(), std::generic_category())},
        {"ffffff7fffffffff 0200000000000000", bad},   // INT32_MIN - 1
        {"0000008000000000 0200000000000000", bad},   // INT32_MAX + 1
        {"0000000001000000 0200000000000000", bad},
    };
    // An out-of-range value is still a successful decode: all 16 bytes are consumed and the
    // problem is reported through the resulting code. The last row holds 2^32, whose low 32 bits
    // are zero, so plain truncation would turn an error into success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto block = codec_from_hex(c.hex);
        ipc_rpc::value_reader in(block);
        std::error_code ec;
        ASSERT_TRUE(ipc_rpc::decode_value(in, ec));
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(ec, c.expected);
    }
}

TEST(ValueCodec, UnknownCategoryIdDecodesAsRpcError7)
{
    const auto block = codec_from_hex("0500000000000000 6300000000000000");   // id 99 was never registered
    const auto result = ipc_rpc::decode_result<std::error_code>(block);
    // The decode itself succeeds, so the outer result has a value, and that value is the
    // substitute code. The original 5 is not kept.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ipc_rpc::make_error_code(ipc_rpc::rpc_error::unregistered_category));
}

TEST(ValueCodec, UnregisteredCategoryIsSentAsRpcError7)
{
    class private_category final : public std::error_category {
    public:
        const char* name() const noexcept override { return "private"; }
        std::string message(int) const override { return {}; }
    };
    // std::error_code refers to its category by address, so the category must outlive every code
    // made from it.
    static const private_category category;
    // The 3 does not reach the wire; the whole code is replaced by value 7 under category id 0.
    EXPECT_EQ(encode_one(std::error_code(3, category)), codec_from_hex("0700000000000000 0000000000000000"));
}

TEST(ValueCodec, ErrorBranchDoesNotReadAValue)
{
    // The bytes after the error code belong to whatever follows in the block.
    const auto block = codec_from_hex("1600000000000000 0200000000000000 ab");
    ipc_rpc::value_reader in(block);
    // Starts out holding the value 0, so the decode has to switch it to the error side.
    std::expected<std::uint64_t, std::error_code> value;
    ASSERT_TRUE(ipc_rpc::decode_value(in, value));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), std::errc::invalid_argument);
    // The error takes 16 of the 17 bytes; reading a 64-bit value as well would fail on the single
    // byte left.
    EXPECT_EQ(in.remaining(), 1u);
}

TEST(ValueCodec, FailureHoldingTheSuccessCodeIsNotEncoded)
{
    // On the wire it would read as a success followed by a value that is not there.
    std::vector<std::byte> block;
    // Holds an error whose value is zero, and zero is exactly how the wire marks success.
    const std::expected<std::uint32_t, std::error_code> broken = std::unexpected(std::error_code());
    EXPECT_FALSE(ipc_rpc::encode_values(block, broken));
}

TEST(ValueCodec, DecodeResultReportsAShortBlockAsRpcError21)
{
    const auto block = codec_from_hex("03000000 6162");
    // The length says 3 but two bytes follow. Here the decode itself fails, so the code arrives as
    // the result's error, unlike an unknown category, which arrives as the value.
    const auto result = ipc_rpc::decode_result<std::string>(block);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value));
}

TEST(ValueCodec, MinimumWireSizesBoundElementCounts)
{
    // The minimum counts each length field with no elements behind it: 4 for a string, 50 * 4 for
    // the array, and 15 for the record, whose name and values may both be empty.
    static_assert(ipc_rpc::min_wire_size<std::uint16_t>() == 2);
    static_assert(ipc_rpc::min_wire_size<std::string>() == 4);
    static_assert(ipc_rpc::min_wire_size<std::array<std::uint32_t, 50>>() == 200);
    static_assert(ipc_rpc::min_wire_size<sample_record>() == 4 + 4 + 3 + 4);

    // 3 strings need at least 12 bytes: a count of 3 over 11 bytes is refused
    // before any element is read.
    const auto block = codec_from_hex("03000000 00000000 00000000 000000");
    ipc_rpc::value_reader in(block);
    std::vector<std::string> strings;
    EXPECT_FALSE(ipc_rpc::decode_value(in, strings));
    // Position 0 shows that the four count bytes were handed back as well.
    EXPECT_EQ(in.position(), 0u);
}

} // namespace
