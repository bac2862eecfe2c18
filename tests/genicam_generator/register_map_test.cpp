/*
 * Checks the register map that document_port_registry builds and generated_document then serves.
 * The registry is filled from a base address with functions, value references, address spaces,
 * commands or raw ranges, and finish turns it into a document with the XML text placed behind the
 * registers. Reads and writes go to the document by absolute address and answer in two layers: an
 * empty optional where no range covers the address, otherwise a byte count or an error code.
 * map_fixture bundles one such map with the values behind it.
 */
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_generator/document_port_registry.h"
#include "genicam_parser/genicam_error.h"

namespace {

using namespace genicam_gen;

// Leaves Address and pPort unset, which is what lets the registry choose both; a test that wants a
// fixed place fills them in afterwards.
IntReg reg_of_length(std::uint64_t length)
{
    IntReg reg("R");
    reg.Length = length;
    return reg;
}

std::error_code gc(GenICam::error code)
{
    return GenICam::make_error_code(code);
}

// Registers start on multiples of four, so the end of each is rounded up: 1 byte at 0x1000 moves
// next to 0x1004, 4 bytes move it to 0x1008, and 2 bytes move it to 0x100C.
TEST(RegisterMap, AllocatesContiguousAlignedAddressesFromTheBase)
{
    document_port_registry registry(0x1000, "Device");
    auto a = reg_of_length(1), b = reg_of_length(4), c = reg_of_length(2);
    EXPECT_EQ(registry.allocate(a), (std::pair<std::uint64_t, std::uint64_t>{0x1000, 1}));
    EXPECT_EQ(registry.allocate(b).first, 0x1004u);
    EXPECT_EQ(registry.allocate(c).first, 0x1008u);
    EXPECT_EQ(registry.next(), 0x100Cu);
    EXPECT_EQ(a.Address, (std::vector<std::int64_t>{0x1000}));
    EXPECT_EQ(a.pPort, "Device");

    // A register that brings its own Address keeps it and its pPort, and the running address stays
    // at 0x100C.
    auto fixed = reg_of_length(8);
    fixed.Address = {0x2000};
    fixed.pPort = "Other";
    EXPECT_EQ(registry.allocate(fixed), (std::pair<std::uint64_t, std::uint64_t>{0x2000, 8}));
    EXPECT_EQ(registry.next(), 0x100Cu);
    EXPECT_EQ(fixed.pPort, "Other");

    // Length 0 is given the current address but uses up none of it, so the next allocation starts
    // at the same 0x100C.
    auto empty = reg_of_length(0);
    EXPECT_EQ(registry.allocate(empty).first, 0x100Cu);
    EXPECT_EQ(registry.next(), 0x100Cu);

    // Array elements are packed at the plain element length: 0x100C, then 6 further 0x1012, then
    // 0x1018. Only the end, 0x101E, is rounded up to 0x1020.
    EXPECT_EQ(registry.allocate_array(3, 6), (std::vector<std::uint64_t>{0x100C, 0x1012, 0x1018}));
    EXPECT_EQ(registry.next(), 0x1020u);
}

// base() reports the address as passed in, while the first allocation rounds it up from 0x1002 to
// 0x1004. Text takes room by the same rule: 5 bytes at 0x1008 end at 0x100D, so next becomes
// 0x1010.
TEST(RegisterMap, UnalignedBaseStartsAtTheNextMultipleOfFour)
{
    document_port_registry registry(0x1002, "Port");
    EXPECT_EQ(registry.base(), 0x1002u);
    auto reg = reg_of_length(4);
    EXPECT_EQ(registry.allocate(reg).first, 0x1004u);
    EXPECT_EQ(registry.add_xml_text(5, "hello"), 0x1008u);
    EXPECT_EQ(registry.next(), 0x1010u);
}

// One finished map with an entry of each kind, for the table below.
struct map_fixture {
    // The entries made below hold pointers to these members or capture this, so a fixture has to
    // stay where it was built; a copied or moved one would have a document that still points at
    // the old object.
    std::uint32_t u32 = 0x11223344;
    std::int64_t i64 = -2;
    bool flag = false;
    float level = 0.5f;
    int notified = 0;
    int commands = 0;
    bool bool_fn = true;
    float float_fn = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> space_calls;
    // Declared after the values its entries refer to, so it is destroyed before them.
    generated_document document;
    std::uint64_t bool_fn_at = 0, u32_fn_at = 0, float_fn_at = 0, ro_fn_at = 0, failing_fn_at = 0, u32_ref_at = 0,
                  i64_ref_at = 0, bool_ref_at = 0, float_ref_at = 0, space_at = 0, ro_space_at = 0, command_at = 0,
                  failing_command_at = 0, odd_at = 0;

    map_fixture()
    {
        document_port_registry registry(0x1000, "Device");
        // The register goes in without an Address; the add call places it and writes the chosen
        // one back, which is why front() is valid afterwards. The order of the calls below
        // therefore decides the layout.
        auto at = [&](std::uint64_t length, auto add) {
            auto reg = reg_of_length(length);
            add(reg);
            return static_cast<std::uint64_t>(reg.Address.front());
        };
        bool_fn_at = at(1, [&](IntReg& r) {
            registry.add_function_entry(
                r, [this](bool& v) { v = bool_fn; return std::error_code{}; },
                [this](bool v) { bool_fn = v; return std::error_code{}; });
        });
        // The register is 8 bytes long but the value has 4, so the cases can tell a length check
        // against the value from one against the register. The setter is empty: reads work and
        // writes are denied.
        u32_fn_at = at(8, [&](IntReg& r) {
            registry.add_function_entry(r, map_entry_func_rw<std::uint32_t>::getter(
                                               [](std::uint32_t& v) { v = 0xAABBCCDD; return std::error_code{}; }),
                                        map_entry_func_rw<std::uint32_t>::setter());
        });
        float_fn_at = at(4, [&](IntReg& r) {
            registry.add_function_entry(r, map_entry_func_rw<float>::getter(),
                                        [this](float v) { float_fn = v; return std::error_code{}; });
        });
        // Neither function is set; the table uses this to show that the access check comes before
        // the offset and length checks.
        ro_fn_at = at(4, [&](IntReg& r) {
            registry.add_function_entry(r, map_entry_func_rw<std::uint32_t>::getter(),
                                        map_entry_func_rw<std::uint32_t>::setter());
        });
        failing_fn_at = at(4, [&](IntReg& r) {
            registry.add_function_entry(
                r, [](std::uint32_t&) { return gc(GenICam::error::node_not_available); },
                [](std::uint32_t) { return std::make_error_code(std::errc::io_error); });
        });
        u32_ref_at = at(4, [&](IntReg& r) { registry.add_value_entry(r, &u32, [this] { ++notified; }); });
        i64_ref_at = at(8, [&](IntReg& r) { registry.add_value_entry(r, &i64); });
        bool_ref_at = at(1, [&](IntReg& r) { registry.add_value_entry(r, &flag); });
        float_ref_at = at(4, [&](IntReg& r) { registry.add_value_entry(r, &level); });
        space_at = at(16, [&](IntReg& r) {
            // Both callbacks get an offset relative to the start of the register. Offset 12 fails
            // even though the data was filled in, which gives the table an error from a working
            // range.
            registry.add_address_space(
                r,
                [this](std::uint64_t offset, std::span<std::byte> data) {
                    space_calls.emplace_back(offset, data.size());
                    std::memset(data.data(), 0x5A, data.size());
                    return offset == 12 ? gc(GenICam::error::no_data) : std::error_code{};
                },
                [this](std::uint64_t offset, std::span<const std::byte> data) {
                    space_calls.emplace_back(offset, data.size());
                    return std::error_code{};
                });
        });
        ro_space_at = at(4, [&](IntReg& r) {
            registry.add_address_space(r, {}, {});
        });
        command_at = at(4, [&](IntReg& r) { registry.add_command_entry(r, [this] { ++commands; return std::error_code{}; }); });
        failing_command_at =
            at(4, [&](IntReg& r) { registry.add_command_entry(r, [] { return gc(GenICam::error::timeout); }); });
        // Two bytes long, so 0x1048 and 0x1049 are covered while the next address is 0x104C. The
        // two bytes between belong to no range, and the gap checks read there.
        odd_at = at(2, [&](IntReg& r) { registry.add_value_entry(r, &flag); });
        document = registry.finish("<RegisterDescription>0123456789</RegisterDescription>");
    }
};

struct access_case {
    const char* name;
    // A pointer to member, because the table is built before there is a fixture whose address
    // could be stored.
    std::uint64_t map_fixture::*where;
    std::uint64_t offset;
    bool write;
    std::vector<std::uint8_t> bytes;   // written, or the size of the read span
    std::error_code error;
    std::size_t count;
};

std::vector<std::uint8_t> zeros(std::size_t n)
{
    return std::vector<std::uint8_t>(n, 0);
}

// Function entries want a span of exactly the value's size: a uint32_t refuses 8 bytes even where
// the register has 8. Reference entries only want enough room, so 8 bytes for a uint32_t succeed
// and report 4, while 3 are refused. Both refuse an offset inside the value, and
// u32_ref_read_second_byte shows the offset being checked before the length. Address spaces report
// the span size. Commands cannot be read; a write at offset 3 with 9 bytes still runs one and
// reports 1.
const access_case k_access_cases[] = {
    {"bool_fn_read_4_bytes", &map_fixture::bool_fn_at, 0, false, zeros(4), gc(GenICam::error::invalid_parameter), 0},
    {"bool_fn_read_1_byte", &map_fixture::bool_fn_at, 0, false, zeros(1), {}, 1},
    {"bool_fn_write_1_byte", &map_fixture::bool_fn_at, 0, true, {0}, {}, 1},
    {"u32_fn_read_whole_8_byte_register", &map_fixture::u32_fn_at, 0, false, zeros(8),
     gc(GenICam::error::invalid_parameter), 0},
    {"u32_fn_read_first_4_bytes", &map_fixture::u32_fn_at, 0, false, zeros(4), {}, 4},
    {"u32_fn_read_second_byte", &map_fixture::u32_fn_at, 1, false, zeros(4), gc(GenICam::error::bad_alignment), 0},
    {"u32_fn_without_setter", &map_fixture::u32_fn_at, 0, true, zeros(4), gc(GenICam::error::access_denied), 0},
    {"float_fn_without_getter", &map_fixture::float_fn_at, 0, false, zeros(4), gc(GenICam::error::access_denied), 0},
    {"float_fn_write_wrong_length", &map_fixture::float_fn_at, 0, true, zeros(8),
     gc(GenICam::error::invalid_parameter), 0},
    {"no_functions_checks_access_first", &map_fixture::ro_fn_at, 3, false, zeros(1),
     gc(GenICam::error::access_denied), 0},
    {"getter_error_passes", &map_fixture::failing_fn_at, 0, false, zeros(4),
     gc(GenICam::error::node_not_available), 0},
    {"setter_error_passes", &map_fixture::failing_fn_at, 0, true, zeros(4), std::make_error_code(std::errc::io_error),
     0},
    {"u32_ref_read_8_reports_4", &map_fixture::u32_ref_at, 0, false, zeros(8), {}, 4},
    {"u32_ref_write_8_stores_4", &map_fixture::u32_ref_at, 0, true, {1, 0, 0, 0, 9, 9, 9, 9}, {}, 4},
    {"u32_ref_read_short_span", &map_fixture::u32_ref_at, 0, false, zeros(3), gc(GenICam::error::invalid_parameter),
     0},
    {"u32_ref_read_second_byte", &map_fixture::u32_ref_at, 1, false, zeros(3), gc(GenICam::error::bad_alignment), 0},
    {"i64_ref_write_short_span", &map_fixture::i64_ref_at, 0, true, zeros(4), gc(GenICam::error::invalid_parameter),
     0},
    {"i64_ref_read", &map_fixture::i64_ref_at, 0, false, zeros(8), {}, 8},
    {"bool_ref_write", &map_fixture::bool_ref_at, 0, true, {2, 7}, {}, 1},
    {"address_space_read", &map_fixture::space_at, 4, false, zeros(6), {}, 6},
    {"address_space_error", &map_fixture::space_at, 12, false, zeros(2), gc(GenICam::error::no_data), 0},
    {"address_space_write", &map_fixture::space_at, 2, true, zeros(3), {}, 3},
    {"address_space_without_read", &map_fixture::ro_space_at, 0, false, zeros(4), gc(GenICam::error::access_denied),
     0},
    {"address_space_without_write", &map_fixture::ro_space_at, 0, true, zeros(4), gc(GenICam::error::access_denied),
     0},
    {"command_read", &map_fixture::command_at, 0, false, zeros(4), gc(GenICam::error::access_denied), 0},
    {"command_write", &map_fixture::command_at, 3, true, zeros(9), {}, 1},
    {"command_error", &map_fixture::failing_command_at, 0, true, zeros(4), gc(GenICam::error::timeout), 0},
};

class RegisterMapAccess : public ::testing::TestWithParam<access_case> {};

TEST_P(RegisterMapAccess, AnswersAsTheEntryKindSays)
{
    const auto& c = GetParam();
    map_fixture map;
    std::vector<std::byte> buffer(c.bytes.size());
    std::memcpy(buffer.data(), c.bytes.data(), c.bytes.size());
    const auto address = map.*c.where + c.offset;
    auto result = c.write ? map.document.write(address, buffer) : map.document.read(address, buffer);
    ASSERT_TRUE(result.has_value()) << "no range found";
    if (c.error) {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), c.error);
    } else {
        ASSERT_TRUE(result->has_value()) << result->error().message();
        EXPECT_EQ(**result, c.count);
    }
}

INSTANTIATE_TEST_SUITE_P(All, RegisterMapAccess, ::testing::ValuesIn(k_access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterMap, EntriesMoveTheRightBytes)
{
    map_fixture map;
    std::array<std::byte, 8> buffer{};
    buffer.fill(std::byte{0xEE});
    ASSERT_TRUE(map.document.read(map.u32_ref_at, buffer)->has_value());
    std::uint32_t read_back = 0;
    std::memcpy(&read_back, buffer.data(), 4);
    EXPECT_EQ(read_back, 0x11223344u);
    EXPECT_EQ(buffer[4], std::byte{0xEE});   // the rest of the span is untouched

    const std::array<std::byte, 8> input{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},
                                         std::byte{9}, std::byte{9}, std::byte{9}, std::byte{9}};
    // Only the first four bytes count, so u32 becomes 1 on a little-endian machine and the nines
    // are ignored.
    ASSERT_TRUE(map.document.write(map.u32_ref_at, input)->has_value());
    EXPECT_EQ(map.u32, 1u);
    EXPECT_EQ(map.notified, 1);

    const std::array<std::byte, 1> two{std::byte{2}};
    ASSERT_TRUE(map.document.write(map.bool_ref_at, two)->has_value());
    EXPECT_TRUE(map.flag);
    ASSERT_TRUE(map.document.write(map.bool_fn_at, std::array<std::byte, 1>{std::byte{0}})->has_value());
    EXPECT_FALSE(map.bool_fn);

    const float half = -1.25f;
    std::array<std::byte, 4> float_bytes{};
    std::memcpy(float_bytes.data(), &half, 4);
    ASSERT_TRUE(map.document.write(map.float_fn_at, float_bytes)->has_value());
    EXPECT_EQ(map.float_fn, -1.25f);
    // A command needs no payload: an empty span still runs it once.
    ASSERT_TRUE(map.document.write(map.command_at, std::span<const std::byte>())->has_value());
    EXPECT_EQ(map.commands, 1);

    std::array<std::byte, 6> space{};
    ASSERT_TRUE(map.document.read(map.space_at + 4, space)->has_value());
    EXPECT_EQ(map.space_calls.back(), (std::pair<std::uint64_t, std::size_t>{4, 6}));
    EXPECT_EQ(space[5], std::byte{0x5A});
}

TEST(RegisterMap, DocumentTextIsReadOnlyAndReadsShortAtItsEnd)
{
    map_fixture map;
    const auto text = map.document.xml_text();
    ASSERT_EQ(text.size(), 53u);
    EXPECT_EQ(map.document.xml_address() % 4, 0u);
    EXPECT_EQ(map.document.xml_address(), map.odd_at + 4);

    std::vector<std::byte> buffer(100, std::byte{0x7F});
    // Starts 10 bytes before the end with room for 100: the read succeeds with 10 instead of
    // failing, so a caller has to use the returned count.
    auto tail = map.document.read(map.document.xml_address() + text.size() - 10, buffer);
    ASSERT_TRUE(tail && tail->has_value());
    EXPECT_EQ(**tail, 10u);
    EXPECT_EQ(std::memcmp(buffer.data(), text.data() + text.size() - 10, 10), 0);
    EXPECT_EQ(buffer[10], std::byte{0x7F});   // not padded

    auto write = map.document.write(map.document.xml_address(), std::span<const std::byte>(buffer.data(), 4));
    ASSERT_TRUE(write && !write->has_value());
    EXPECT_EQ(write->error(), gc(GenICam::error::access_denied));

    // Gaps: behind a 2-byte register and behind the text.
    EXPECT_FALSE(map.document.read(map.odd_at + 2, buffer));
    EXPECT_FALSE(map.document.read(map.document.xml_address() + text.size(), buffer));
    EXPECT_FALSE(map.document.read(0x0FFF, buffer));
}

// These forms return an optional error code, and read passes the byte count through a reference.
// The category is checked as well, since a zero value in another category would not compare equal
// to a default error_code.
TEST(RegisterMap, CodeFormsReportSuccessAsSystemZero)
{
    map_fixture map;
    std::array<std::byte, 8> buffer{};
    std::size_t count = 99;
    auto ok = map.document.read(map.u32_ref_at, buffer, count);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value(), 0);
    EXPECT_EQ(ok->category(), std::system_category());
    EXPECT_EQ(count, 4u);
    count = 99;
    auto failed = map.document.read(map.bool_fn_at, buffer, count);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, gc(GenICam::error::invalid_parameter));
    EXPECT_EQ(count, 99u);
    EXPECT_FALSE(map.document.read(0, buffer, count));

    buffer.fill(std::byte{0});
    auto written = map.document.write_code(map.i64_ref_at, buffer);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->value(), 0);
    EXPECT_EQ(map.i64, 0);
    EXPECT_FALSE(map.document.write_code(1, buffer));
}

TEST(RegisterMap, FirstOfOverlappingRangesAnswersAndEmptyRangesNever)
{
    document_port_registry registry(0, "Device");
    std::uint32_t first = 1, second = 2;
    auto zero = reg_of_length(0);
    registry.add_value_entry(zero, &second);
    // The first range covers 0x100 to 0x107 and the second 0x104 to 0x10B, so they share 0x104 to
    // 0x107.
    registry.add_range(0x100, 8, std::make_unique<register_entry_for_value_ref<std::uint32_t>>(&first, nullptr));
    registry.add_range(0x104, 8, std::make_unique<register_entry_for_value_ref<std::uint32_t>>(&second, nullptr));
    registry.add_range(0x300, 4, nullptr);   // dropped: nothing could answer there
    registry.add_function_entry(0x200, 4, [](float& v) { v = 2.0f; return std::error_code{}; }, {});
    EXPECT_EQ(registry.next(), 0u);   // fixed places and empty registers do not move it
    auto document = registry.finish("");

    std::array<std::byte, 4> buffer{};
    EXPECT_FALSE(document.read(0, buffer));   // the Length-0 register and the empty text
    EXPECT_TRUE(document.read(0x104, buffer));
    // 0x104 lies in both ranges: the first one added answers, at offset 4.
    EXPECT_EQ(document.read(0x104, buffer)->error(), gc(GenICam::error::bad_alignment));
    EXPECT_FALSE(document.read(0x300, buffer));
    ASSERT_TRUE(document.read(0x200, buffer)->has_value());
    float value = 0;
    std::memcpy(&value, buffer.data(), 4);
    EXPECT_EQ(value, 2.0f);
}

// A document must outlive its registry and survive being moved. The vector grows without a
// reserve, so records also move on reallocation. An entry that kept pointing into a string's own
// buffer would then read from the old place.
TEST(RegisterMap, TextStaysAddressableAfterTheRecordMoves)
{
    std::vector<generated_document> documents;
    for (int i = 0; i < 20; ++i) {
        document_port_registry registry(0x100, "Device");
        documents.push_back(registry.finish("short " + std::to_string(i)));   // short texts stay in SSO otherwise
    }
    generated_document moved = std::move(documents[3]);
    // Moves the following record into the slot that moved came from, so a leftover pointer to that
    // slot would read the text of document 4.
    documents.erase(documents.begin());
    const std::string expected = "short 3";
    EXPECT_EQ(moved.xml_text(), expected);
    std::array<std::byte, 32> buffer{};
    auto result = moved.read(moved.xml_address(), buffer);
    ASSERT_TRUE(result && result->has_value());
    ASSERT_EQ(**result, expected.size());
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
}

} // namespace
