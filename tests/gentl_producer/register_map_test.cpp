/*
 * Checks how a register map places registers and routes reads and writes to variables, getters,
 * setters, commands and a document text. The fixture registers one entry of each kind, collects
 * the addresses the map assigned, and records in its members what the callbacks did. Tests then
 * access registers by offset from the base and compare the code, the served length and those
 * members. Length is an in-out argument: the request goes in and the number of bytes served comes
 * out. A second fixture covers the document range, which follows its own rules for bounds and for
 * writes.
 */
#include "gentl_producer/RegisterMap.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace GenTL;
using namespace GenTL::Producer::Util;

constexpr std::uint64_t k_map_base = 0x0A120000;

// Leaves address and length unset, so the map has to assign them when the node is added.
genicam_gen::IntReg int_register(const char* name)
{
    return genicam_gen::IntReg{std::string(name)};
}

// Unlike an integer, a string register has no length implied by a value type, so it must be set
// before the node is added.
genicam_gen::StringReg string_register(const char* name, std::uint64_t length)
{
    genicam_gen::StringReg node{std::string(name)};
    node.Length = length;
    return node;
}

// One register of every kind, placed consecutively from the base:
//   +0  bool flag (ValueRef, 1 byte, gap to +4)
//   +4  u32 value (ReadWrite, getter and setter)
//   +8  u64 read-only (ReadWrite, getter only)
//   +16 i64 write-only (ReadWrite, setter only)
//   +24 command (1 byte, gap to +28)
//   +28 u32 ValueRef with change notice
//   +32 16-byte string buffer register (ReadWriteString)
//   +48 16-byte string function register (ReadWriteString_func)
//   +64 8-byte string register without getter or setter
class RegisterMapFixture : public ::testing::Test {
protected:
    // The order of the add calls determines the layout, and the access table relies on those
    // offsets. A new register belongs at the end, or the offsets after it have to be updated.
    void SetUp() override
    {
        auto flag = int_register("Flag");
        map.add_value_entry(flag, &flag_value, {});
        auto u32 = int_register("U32");
        map.add_function_entry(u32, ValueGetter<std::uint32_t>([this](std::uint32_t& v) {
                                   // Counted so that a test can prove a rejected read never
                                   // reached the getter.
                                   ++getter_calls;
                                   v = u32_value;
                                   return Error{};
                               }),
                               ValueSetter<std::uint32_t>([this](std::uint32_t v) {
                                   u32_value = v;
                                   return Error{};
                               }));
        auto u64 = int_register("U64");
        map.add_function_entry(u64, ValueGetter<std::uint64_t>([](std::uint64_t& v) {
                                   v = 0x1122334455667788;
                                   return Error{};
                               }),
                               ValueSetter<std::uint64_t>{});
        auto i64 = int_register("I64");
        map.add_function_entry(i64, ValueGetter<std::int64_t>{},
                               ValueSetter<std::int64_t>([this](std::int64_t v) {
                                   i64_value = v;
                                   return Error{};
                               }));
        auto command = int_register("Command");
        map.add_command_entry(command, [this] {
            ++command_runs;
            return Error{};
        });
        auto noticed = int_register("Noticed");
        // The notice copies the variable as it stands at that moment, which reveals whether the
        // store came first.
        map.add_value_entry(noticed, &noticed_value, [this] { seen_by_notice = noticed_value; });
        auto buffer_string = string_register("BufferString", 16);
        // This kind of getter fills the register's bytes itself, including the zeros after the
        // text. The function kind below hands over a std::string, and the map has to pad it.
        map.add_string_buffer_entry(buffer_string, [this](char* buffer, std::size_t size) {
            ++getter_calls;
            std::memset(buffer, 0, size);
            std::memcpy(buffer, text.data(), std::min(size, text.size()));
            return Error{};
        });
        auto function_string = string_register("FunctionString", 16);
        map.add_string_function_entry(
            function_string,
            [this](std::string& out) {
                out = text;
                return Error{};
            },
            [this](std::string_view in) {
                written = std::string(in);
                return Error{};
            });
        auto bare_string = string_register("BareString", 8);
        // Empty callbacks still reserve the eight bytes; reads and writes there are denied instead
        // of being treated as unmapped.
        map.add_string_function_entry(bare_string, {}, {});
        // Read after the nodes were added, because adding a node is what fills in its Address.
        addresses = {flag.Address.front(),          u32.Address.front(),
                     u64.Address.front(),           i64.Address.front(),
                     command.Address.front(),       noticed.Address.front(),
                     buffer_string.Address.front(), function_string.Address.front(),
                     bare_string.Address.front()};
    }

    // Takes an offset from the base and updates length to the served size. The buffer gets eight
    // bytes more than requested, all 0xEE, so a test can detect bytes written too far.
    Error read(std::uint64_t offset, std::uint64_t& length)
    {
        out.assign(std::max<std::uint64_t>(length, 1) + 8, 0xEE);
        return map.read(k_map_base + offset, out.data(), length);
    }

    // Drops the served length, so tests that check it call map.write directly.
    Error write(std::uint64_t offset, std::vector<std::uint8_t> bytes)
    {
        std::uint64_t length = bytes.size();
        return map.write(k_map_base + offset, bytes.data(), length);
    }

    RegisterMap map{k_map_base};
    bool flag_value = true;
    std::uint32_t u32_value = 0xA1B2C3D4;
    std::int64_t i64_value = 0;
    std::uint32_t noticed_value = 0;
    std::uint32_t seen_by_notice = 0;
    int command_runs = 0;
    int getter_calls = 0;
    std::string text = "abc";
    std::string written;
    std::vector<std::int64_t> addresses;
    std::vector<std::uint8_t> out;
};

// A one-byte register still takes up four bytes: the flag at +0 is followed by +4, and the command
// at +24 by +28.
TEST_F(RegisterMapFixture, RegistersArePlacedConsecutivelyWithLengthsRoundedToFour)
{
    const std::vector<std::int64_t> expected = {0, 4, 8, 16, 24, 28, 32, 48, 64};
    ASSERT_EQ(addresses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(addresses[i], static_cast<std::int64_t>(k_map_base) + expected[i]) << i;
    // The last register starts at +64 and is eight bytes long, so the next free address is +72.
    EXPECT_EQ(map.next_free_address(), k_map_base + 72);

    // A node that carries its address keeps it and does not move the next free one.
    auto placed = int_register("Placed");
    placed.Address = {0x1000};
    placed.Length = std::uint64_t{4};
    EXPECT_EQ(map.allocate_node_address(placed), (std::pair<std::uint64_t, std::uint64_t>{0x1000, 4}));
    EXPECT_EQ(map.next_free_address(), k_map_base + 72);
}

// One access and its expected outcome. A failed access must leave the length as requested; a
// successful one may shorten it.
struct access_case {
    const char* name;
    bool is_write;
    // Added to the base in unsigned arithmetic, so std::uint64_t(-4) wraps around to four bytes
    // below the base.
    std::uint64_t offset;
    std::uint64_t length;
    GC_ERROR code;
    std::uint64_t served_length; // length after the call
};

// Reads and writes at every kind's edges.
const access_case k_access_cases[] = {
    {"gap_after_one_byte_register", false, 1, 1, GC_ERR_INVALID_ADDRESS, 1},
    {"gap_after_command", false, 25, 1, GC_ERR_INVALID_ADDRESS, 1},
    {"past_every_register", false, 72, 4, GC_ERR_INVALID_ADDRESS, 4},
    {"below_the_base", false, std::uint64_t(-4), 4, GC_ERR_INVALID_ADDRESS, 4},
    {"whole_u32", false, 4, 4, GC_ERR_SUCCESS, 4},
    {"u32_shorter", false, 4, 1, GC_ERR_INVALID_PARAMETER, 1},
    {"u32_longer", false, 4, 8, GC_ERR_INVALID_PARAMETER, 8},
    {"u32_one_address_in", false, 5, 4, GC_ERR_INVALID_PARAMETER, 4},
    {"u32_write_shorter", true, 4, 2, GC_ERR_INVALID_PARAMETER, 2},
    {"read_without_getter", false, 16, 8, GC_ERR_ACCESS_DENIED, 8},
    {"write_without_setter", true, 8, 8, GC_ERR_ACCESS_DENIED, 8},
    {"read_of_command", false, 24, 1, GC_ERR_ACCESS_DENIED, 1},
    {"buffer_string_longer_than_register", false, 32, 64, GC_ERR_SUCCESS, 16},
    {"function_string_longer_than_register", false, 48, 64, GC_ERR_SUCCESS, 16},
    {"buffer_string_inside", false, 33, 64, GC_ERR_SUCCESS, 15},
    {"buffer_string_write", true, 32, 4, GC_ERR_ACCESS_DENIED, 4},
    {"buffer_string_write_inside", true, 33, 4, GC_ERR_INVALID_ADDRESS, 4},
    {"function_string_write_longer", true, 48, 64, GC_ERR_SUCCESS, 16},
    {"function_string_write_inside", true, 50, 2, GC_ERR_INVALID_ADDRESS, 2},
    {"string_without_getter", false, 64, 8, GC_ERR_ACCESS_DENIED, 8},
    {"string_without_setter", true, 64, 8, GC_ERR_ACCESS_DENIED, 8},
};

class RegisterMapAccess : public RegisterMapFixture, public ::testing::WithParamInterface<access_case> {};

// Numeric registers demand their exact start and length: four bytes at +5 touch the u32 yet give
// GC_ERR_INVALID_PARAMETER, while a gap gives GC_ERR_INVALID_ADDRESS. String reads are clamped
// instead: 64 bytes at +33 yield 15, the rest of the 16-byte register at +32. String writes must
// begin at the register's start, but an excess length is cut to 16.
TEST_P(RegisterMapAccess, AnswersWithTheExactCodeAndLength)
{
    const auto& row = GetParam();
    std::uint64_t length = row.length;
    Error result;
    if (row.is_write) {
        std::vector<std::uint8_t> bytes(row.length, 'x');
        // Called on the map itself because the write helper would hide the served length.
        result = map.write(k_map_base + row.offset, bytes.data(), length);
    } else {
        result = read(row.offset, length);
    }
    EXPECT_EQ(result.code, row.code);
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(length, row.served_length);
}

INSTANTIATE_TEST_SUITE_P(Table, RegisterMapAccess, ::testing::ValuesIn(k_access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The range check has to come before the getter, which may have side effects, as the counter here
// does.
TEST_F(RegisterMapFixture, ExactRangesNeverCallTheGetterForAPartialAccess)
{
    std::uint64_t length = 1;
    ASSERT_EQ(read(4, length).code, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(getter_calls, 0);
}

// The u64 getter returns 0x1122334455667788, so the lowest byte 0x88 must come first and 0x11
// last.
TEST_F(RegisterMapFixture, ValuesTravelInLittleEndianThroughUnalignedBuffers)
{
    // One byte in, so any cast of the consumer's pointer would be unaligned.
    std::array<std::uint8_t, 9> raw{};
    std::uint64_t length = 8;
    ASSERT_TRUE(map.read(k_map_base + 8, raw.data() + 1, length).ok());
    EXPECT_EQ(raw[1], 0x88);
    EXPECT_EQ(raw[8], 0x11);

    // The leading zero only shifts the data by one address. The eight bytes after it, FE followed
    // by seven FF, are -2 in little-endian two's complement.
    const std::array<std::uint8_t, 9> value{0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    length = 8;
    ASSERT_TRUE(map.write(k_map_base + 16, value.data() + 1, length).ok());
    EXPECT_EQ(i64_value, -2);

    ASSERT_TRUE(write(4, {0x78, 0x56, 0x34, 0x12}).ok());
    EXPECT_EQ(u32_value, 0x12345678u);
}

// 0x80 has its lowest bit clear, so a conversion that looked only at that bit would store false
// here.
TEST_F(RegisterMapFixture, BoolValueReadsOneAndAnyNonZeroByteWritesTrue)
{
    std::uint64_t length = 1;
    ASSERT_TRUE(read(0, length).ok());
    EXPECT_EQ(out[0], 1);
    ASSERT_TRUE(write(0, {0}).ok());
    EXPECT_FALSE(flag_value);
    ASSERT_TRUE(write(0, {0x80}).ok());
    EXPECT_TRUE(flag_value);
}

// If the notice ran before the store, seen_by_notice would still hold its initial 0.
TEST_F(RegisterMapFixture, ValueWriteStoresBeforeTheChangeNoticeRuns)
{
    ASSERT_TRUE(write(28, {7, 0, 0, 0}).ok());
    EXPECT_EQ(noticed_value, 7u);
    EXPECT_EQ(seen_by_notice, 7u);
}

// The written value does not matter, not even zero. Two bytes are accepted although the register
// is one byte long, unlike the exact length that numeric registers demand, and each write runs the
// command once.
TEST_F(RegisterMapFixture, CommandRunsOnAnyWrittenValue)
{
    ASSERT_TRUE(write(24, {0}).ok());
    ASSERT_TRUE(write(24, {0xFF, 0xFF}).ok());
    EXPECT_EQ(command_runs, 2);
}

// Runs the same checks on both string kinds: +32, whose getter fills the buffer, and +48, whose
// getter returns a string. Both must look alike to a reader.
TEST_F(RegisterMapFixture, StringsAreServedWithZerosPastTheirText)
{
    for (std::uint64_t offset : {32u, 48u}) {
        // Reset on each pass, because the read lowers it from 64 to 16.
        std::uint64_t length = 64;
        ASSERT_TRUE(read(offset, length).ok()) << offset;
        ASSERT_EQ(length, 16u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 3), "abc");
        for (std::size_t i = 3; i < 16; ++i)
            EXPECT_EQ(out[i], 0) << offset << " byte " << i;
        EXPECT_EQ(out[16], 0xEE) << "nothing is written past the served length";
    }
    // From inside the register: the bytes from that offset on.
    std::uint64_t length = 4;
    // +49 is one byte into "abc", so the read gives 'b', 'c' and two padding zeros. The expected
    // string needs its explicit length, since a plain literal would end at the first NUL.
    ASSERT_TRUE(read(49, length).ok());
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 4), std::string("bc\0\0", 4));
}

// Of the 64 bytes offered the setter receives 16. The zero at index 2 does not end the text: two
// letters, the NUL and 13 more letters arrive.
TEST_F(RegisterMapFixture, StringSetterGetsAtMostTheRegisterLengthNulBytesIncluded)
{
    std::vector<std::uint8_t> bytes(64, 'y');
    bytes[2] = 0;
    std::uint64_t length = bytes.size();
    ASSERT_TRUE(map.write(k_map_base + 48, bytes.data(), length).ok());
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(written, std::string("yy\0yyyyyyyyyyyyy", 16));
}

// The callback's code and message must both reach the caller, for a numeric register and for a
// string one. The bool takes +0, so the text register lands at +4.
TEST_F(RegisterMapFixture, GetterErrorsPassUnchangedWithTheirText)
{
    RegisterMap failing(k_map_base);
    auto node = int_register("Failing");
    failing.add_function_entry(node, ValueGetter<bool>([](bool&) {
                                   return Error{GC_ERR_NOT_AVAILABLE, "gone"};
                               }),
                               ValueSetter<bool>{});
    auto text_node = string_register("FailingText", 8);
    failing.add_string_buffer_entry(text_node, [](char*, std::size_t) { return Error{GC_ERR_IO, "broken"}; });
    std::array<std::uint8_t, 16> raw{};
    std::uint64_t length = 1;
    const auto result = failing.read(k_map_base, raw.data(), length);
    EXPECT_EQ(result.code, GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(result.message, "gone");
    length = 16; // past the register: through the scratch buffer
    const auto text_result = failing.read(k_map_base + 4, raw.data(), length);
    EXPECT_EQ(text_result.code, GC_ERR_IO);
    EXPECT_EQ(text_result.message, "broken");
}

// The text has six characters, so with its terminator the range covers seven bytes, offsets 0 to
// 6.
class DocumentRangeTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t k_document = 0xF0000000;
    void SetUp() override { map.set_document(k_document, "<doc/>"); }

    RegisterMap map{k_map_base};
    std::array<std::uint8_t, 32> raw{};
};

// A read that would cross the end is refused whole, not shortened as for string registers. From
// +5, two bytes fit ('>' and the terminator) and three do not; +7 is already outside.
TEST_F(DocumentRangeTest, ReadsReachTheTerminatorButNotBeyond)
{
    raw.fill(0xEE);
    std::uint64_t length = 7;
    ASSERT_TRUE(map.read(k_document, raw.data(), length).ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data())), "<doc/>");
    EXPECT_EQ(length, 7u);
    length = 8;
    EXPECT_EQ(map.read(k_document, raw.data(), length).code, GC_ERR_INVALID_ADDRESS);
    length = 3;
    EXPECT_EQ(map.read(k_document + 5, raw.data(), length).code, GC_ERR_INVALID_ADDRESS);
    length = 2;
    ASSERT_TRUE(map.read(k_document + 5, raw.data(), length).ok());
    EXPECT_EQ(raw[0], '>');
    EXPECT_EQ(raw[1], 0);
    length = 1;
    EXPECT_EQ(map.read(k_document + 7, raw.data(), length).code, GC_ERR_INVALID_ADDRESS);
}

// A write at the start ends the text where the written bytes end, so the document shrinks to three
// bytes. The readable range stays at seven, and the bytes after the text read as zero.
TEST_F(DocumentRangeTest, WritesReplaceTheTextWithinTheRange)
{
    const std::array<std::uint8_t, 3> bytes{'a', 0, 'b'};
    std::uint64_t length = bytes.size();
    ASSERT_TRUE(map.write(k_document, bytes.data(), length).ok());
    EXPECT_EQ(map.document(), std::string("a\0b", 3));
    raw.fill(0xEE);
    length = 7;
    ASSERT_TRUE(map.read(k_document, raw.data(), length).ok());
    const std::array<std::uint8_t, 7> expected{'a', 0, 'b', 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.begin()));

    length = 2;
    // Writes 'a' and a zero at +4. The text grows to six bytes, and the skipped position 3 is
    // filled with zero.
    ASSERT_TRUE(map.write(k_document + 4, bytes.data(), length).ok());
    EXPECT_EQ(map.document(), std::string("a\0b\0a\0", 6));

    std::array<std::uint8_t, 8> long_bytes{};
    length = long_bytes.size();
    // Eight bytes from the start exceed the seven-byte range. Four bytes at +4 would end at 8 and
    // fail too, but with a different code.
    EXPECT_EQ(map.write(k_document, long_bytes.data(), length).code, GC_ERR_INVALID_ADDRESS);
    length = 4;
    EXPECT_EQ(map.write(k_document + 4, long_bytes.data(), length).code, GC_ERR_BUFFER_TOO_SMALL);
    // Both refused writes must leave the text exactly as it was, with no partial copy.
    EXPECT_EQ(map.document(), std::string("a\0b\0a\0", 6));
}

} // namespace
