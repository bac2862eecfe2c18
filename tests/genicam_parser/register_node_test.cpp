/*
 * Checks how register nodes turn the bytes behind a port into integers, floats and raw blocks, and
 * back again. Documents are assembled from XML fragments on a port named Device, which is bound to
 * a fake device that stores bytes and counts reads and writes. Tests preload device bytes, read or
 * write through a node, then compare values, stored bytes, logged messages and the counters.
 * Tables of cases cover byte order and sign, bit fields and address sums. The later tests cover
 * broken documents, caching options and chains of access-mode links, where the counters show that
 * a refused access never reached the device.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_device_port.h"
#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

// A document whose registers live on the port "Device", bound to a counting
// memory-backed device.
class RegisterNode : public GenICamDocTest {
protected:
    // Puts the port ahead of the given nodes and binds it once the document is loaded. The device
    // belongs to the fixture, so its bytes and counters carry over when a test loads a second
    // document.
    void load_bound(std::string_view body, std::uint32_t options = 0)
    {
        load("<Port Name=\"Device\"/>" + std::string(body), options);
        auto* port = find<IPort>("Device");
        ASSERT_NE(port, nullptr);
        ASSERT_FALSE(port->bind(&m_device, 0));
    }

    IInteger& integer(std::string_view name)
    {
        auto* node = find<IInteger>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }

    counting_device_port m_device;
};

// Wraps the elements in an IntReg that already names the port, so the body supplies just the
// address, length and other options. Leaving the length out is a case some tests want.
std::string int_reg(std::string_view name, std::string_view body)
{
    return fmt::format("<IntReg Name=\"{}\"><pPort>Device</pPort>{}</IntReg>", name, body);
}

struct int_reg_case {
    const char* name;
    const char* elements;
    std::int64_t expected;
};

// The device holds FF FE 01 02 03 04 05 06. Two bytes read big-endian give 0xFFFE, which is 65534
// unsigned or -2 signed. Read little-endian they give 0xFEFF, which is 65279 or -257.
const int_reg_case k_int_regs[] = {
    {"signed_big_endian", "<Length>2</Length><Sign>Signed</Sign>", -2},
    {"unsigned_big_endian", "<Length>2</Length><Sign>Unsigned</Sign>", 65534},
    {"unsigned_is_the_default", "<Length>2</Length>", 65534},
    {"unsigned_little_endian", "<Length>2</Length><Endianess>LittleEndian</Endianess>", 65279},
    {"signed_little_endian", "<Length>2</Length><Sign>Signed</Sign><Endianess>LittleEndian</Endianess>", -257},
    {"eight_bytes_signed", "<Length>8</Length><Sign>Signed</Sign>", static_cast<std::int64_t>(0xFFFE010203040506)},
    {"one_byte", "<Length>1</Length>", 255},
};

class IntRegRead : public RegisterNode, public ::testing::WithParamInterface<int_reg_case> {};

TEST_P(IntRegRead, AssemblesBytesInOrderAndSign)
{
    const auto& c = GetParam();
    load_bound(int_reg("Value", std::string("<Address>0x10</Address>") + c.elements));
    m_device.put(0x10, {0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    EXPECT_EQ(integer("Value").get_val(0), c.expected);
    // Written back, the same bytes appear.
    m_device.put(0x10, {0, 0, 0, 0, 0, 0, 0, 0});
    // The device was zeroed first and the cache is bypassed in both directions, so the value read
    // back can only come from bytes that this write stored.
    ASSERT_FALSE(integer("Value").set_val(c.expected, op_flags::bypass_cache));
    EXPECT_EQ(integer("Value").get_val(op_flags::bypass_cache), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, IntRegRead, ::testing::ValuesIn(k_int_regs),
                         [](const auto& info) { return std::string(info.param.name); });

// The bounds derive from width and sign: two signed bytes give -32768 to 32767. An unsigned
// register of eight bytes could hold more than the signed 64-bit return type, so its maximum stops
// at 0x7fffffffffffffff. Computed takes its length from the node Len, whose value 1 gives 255.
TEST_F(RegisterNode, IntRegBoundsFollowWidthAndSign)
{
    load_bound(int_reg("Short", "<Address>0</Address><Length>2</Length><Sign>Signed</Sign>") +
               int_reg("Word", "<Address>0</Address><Length>8</Length>") +
               int_reg("Computed", "<Address>0</Address><pLength>Len</pLength>") +
               "<Integer Name=\"Len\"><Value>1</Value></Integer>");
    EXPECT_EQ(integer("Short").min(0), -32768);
    EXPECT_EQ(integer("Short").max(0), 32767);
    EXPECT_EQ(integer("Short").inc(0), 1);
    EXPECT_EQ(integer("Word").min(0), 0);
    EXPECT_EQ(integer("Word").max(0), 0x7fffffffffffffff);
    EXPECT_EQ(integer("Computed").max(0), 255);
    EXPECT_EQ(error_of(integer("Short").valid_value_set(0)), code(error::not_implemented));
}

// An IntReg does not refuse a value that is too wide but stores its low bytes: 300 is 0x12C, so
// one byte keeps 0x2C. The change is also reported for Reader, which gets its value from Byte
// through pValue.
TEST_F(RegisterNode, IntRegWriteKeepsTheLowBytesAndNotifiesReaders)
{
    load_bound(int_reg("Byte", "<Address>0x20</Address><Length>1</Length>") +
               "<Integer Name=\"Reader\"><pValue>Byte</pValue></Integer>");
    record_changes_of({"Byte", "Reader"});
    EXPECT_FALSE(integer("Byte").set_val(300, 0));
    EXPECT_EQ(m_device.at(0x20), 0x2C);
    EXPECT_EQ(m_changes, (std::vector<std::string>{"Byte", "Reader"}));
    EXPECT_EQ(integer("Reader").get_val(0), 0x2C);
}

// The length is checked on each access, hence two log entries for one read and one write, and the
// check comes before any device traffic.
TEST_F(RegisterNode, IntRegWithLengthOutsideOneToEightFailsEveryAccess)
{
    load_bound(int_reg("TooLong", "<Address>0</Address><Length>9</Length>"));
    EXPECT_EQ(error_of(integer("TooLong").get_val(0)), code(error::index_out_of_range));
    EXPECT_EQ(integer("TooLong").set_val(1, 0), code(error::index_out_of_range));
    EXPECT_EQ(times_logged("IntReg ('TooLong'). Invalid Length value=9 out of range [1;8]."), 2u);
    EXPECT_EQ(m_device.reads + m_device.writes, 0u);
}

// The register's own AccessMode decides here, since the device behind the port would accept both
// accesses.
TEST_F(RegisterNode, AccessModeOfTheRegisterIsChecked)
{
    load_bound(int_reg("ReadOnly", "<Address>0</Address><Length>4</Length><AccessMode>RO</AccessMode>") +
               int_reg("WriteOnly", "<Address>4</Address><Length>4</Length><AccessMode>WO</AccessMode>"));
    EXPECT_EQ(integer("ReadOnly").set_val(1, 0), code(error::access_denied));
    EXPECT_EQ(error_of(integer("WriteOnly").get_val(0)), code(error::access_denied));
    EXPECT_EQ(integer("ReadOnly").access_mode(), Access_t::RO);
}

// The expected value is the field taken from the register, and min and max follow from the field's
// width and sign, not from the width of the whole register.
struct masked_case {
    const char* name;
    const char* elements;
    std::int64_t expected;
    std::int64_t min;
    std::int64_t max;
};

// The register holds 0x12 0x34 0x56 0xF8.
const masked_case k_masked[] = {
    {"big_endian_lowest_byte", "<LSB>31</LSB><MSB>24</MSB>", 0xF8, 0, 255},
    {"little_endian_first_byte", "<LSB>0</LSB><MSB>7</MSB><Endianess>LittleEndian</Endianess>", 0x12, 0, 255},
    {"big_endian_bit", "<Bit>31</Bit>", 0, 0, 1},
    {"little_endian_bit", "<Bit>31</Bit><Endianess>LittleEndian</Endianess>", 1, 0, 1},
    {"signed_twelve_bits", "<LSB>31</LSB><MSB>20</MSB><Sign>Signed</Sign>", 0x6F8, -2048, 2047},
    {"signed_negative_byte", "<LSB>31</LSB><MSB>24</MSB><Sign>Signed</Sign>", -8, -128, 127},
    {"reversed_order_is_the_same_field", "<LSB>24</LSB><MSB>31</MSB>", 0xF8, 0, 255},
    {"whole_word", "<LSB>31</LSB><MSB>0</MSB>", 0x123456F8, 0, 0xFFFFFFFF},
};

// Bit numbers depend on the byte order. Big-endian, the register is 0x123456F8 and bit 31 is its
// lowest bit, so LSB 31 with MSB 24 selects 0xF8. Little-endian, it is 0xF8563412 and bit 31 is
// the highest bit, so the same Bit element gives 0 in one order and 1 in the other. The signed
// twelve-bit field 0x6F8 has its top bit clear and stays positive, while the signed byte 0xF8
// becomes -8.
class MaskedIntRegField : public RegisterNode, public ::testing::WithParamInterface<masked_case> {};

TEST_P(MaskedIntRegField, ReadsTheFieldAndWritesOnlyItsBits)
{
    const auto& c = GetParam();
    load_bound(fmt::format("<MaskedIntReg Name=\"Field\"><Address>0x40</Address><Length>4</Length>"
                           "<pPort>Device</pPort>{}</MaskedIntReg>",
                           c.elements));
    m_device.put(0x40, {0x12, 0x34, 0x56, 0xF8});
    auto& field = integer("Field");
    EXPECT_EQ(field.get_val(0), c.expected);
    EXPECT_EQ(field.min(0), c.min);
    EXPECT_EQ(field.max(0), c.max);
    const std::array<std::uint8_t, 4> before{0x12, 0x34, 0x56, 0xF8};
    // Writing the minimum changes the field, and writing the original value then restores it. If
    // either write disturbed bits outside the field, the bytes compared below would no longer
    // match the starting ones.
    ASSERT_FALSE(field.set_val(c.min, 0));
    EXPECT_EQ(field.get_val(op_flags::bypass_cache), c.min);
    ASSERT_FALSE(field.set_val(c.expected, 0));
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(m_device.at(0x40 + i), before[i]) << "byte " << i << " after writing the field back";
}

INSTANTIATE_TEST_SUITE_P(All, MaskedIntRegField, ::testing::ValuesIn(k_masked),
                         [](const auto& info) { return std::string(info.param.name); });

// Both fields share one byte, 0x5A, with Nibble in the low half and SignedNibble in the high half.
// Their ranges are 0 to 15 and -8 to 7, so 16, -1 and 8 are refused. Unlike a plain IntReg, a
// masked register rejects an oversized value instead of cutting it.
TEST_F(RegisterNode, MaskedIntRegRefusesValuesThatDoNotFitItsField)
{
    load_bound("<MaskedIntReg Name=\"Nibble\"><Address>0</Address><Length>1</Length><pPort>Device</pPort>"
               "<LSB>0</LSB><MSB>3</MSB><Endianess>LittleEndian</Endianess></MaskedIntReg>"
               "<MaskedIntReg Name=\"SignedNibble\"><Address>0</Address><Length>1</Length><pPort>Device</pPort>"
               "<LSB>4</LSB><MSB>7</MSB><Endianess>LittleEndian</Endianess><Sign>Signed</Sign></MaskedIntReg>");
    m_device.put(0, {0x5A});
    EXPECT_EQ(integer("Nibble").set_val(16, 0), code(error::out_of_range));
    EXPECT_EQ(integer("Nibble").set_val(-1, 0), code(error::out_of_range));
    EXPECT_EQ(integer("SignedNibble").set_val(8, 0), code(error::out_of_range));
    // The range check comes before the register is updated, so the three refusals leave the device
    // untouched.
    EXPECT_EQ(m_device.writes, 0u);
    EXPECT_FALSE(integer("SignedNibble").set_val(-8, 0));
    // The four bits of -8 are 1000, which replace the 5 in the high half and leave the A below it
    // alone.
    EXPECT_EQ(m_device.at(0), 0x8A);
    // Without the range check the value is still cut to the field: 0x1F becomes 0xF, and the high
    // half keeps its 8.
    EXPECT_FALSE(integer("Nibble").set_val(0x1F, op_flags::skip_range_check)) << "the caller asked for it";
    EXPECT_EQ(m_device.at(0), 0x8F);
}

// Bits 64 to 70 can't exist in a one-byte register, so each access fails with invalid_document and
// never reaches the device. A missing Length is treated more mildly: it is logged and the register
// is taken as four bytes wide.
TEST_F(RegisterNode, MaskedIntRegOutsideItsRegisterFailsEveryAccess)
{
    load_bound("<MaskedIntReg Name=\"Outside\"><Address>0</Address><Length>1</Length><pPort>Device</pPort>"
               "<LSB>70</LSB><MSB>64</MSB></MaskedIntReg>"
               "<MaskedIntReg Name=\"NoLength\"><Address>0</Address><pPort>Device</pPort><Bit>3</Bit>"
               "<Endianess>LittleEndian</Endianess></MaskedIntReg>");
    EXPECT_EQ(error_of(integer("Outside").get_val(0)), code(error::invalid_document));
    EXPECT_EQ(integer("Outside").set_val(1, 0), code(error::invalid_document));
    EXPECT_EQ(m_device.reads + m_device.writes, 0u);
    // NoLength has not been accessed at this point, so the message stems from loading the
    // document.
    EXPECT_EQ(times_logged("MaskedIntReg ('NoLength'). Failed to parse 'Length' XML element."), 1u);
    m_device.put(0, {0x08, 0, 0, 0});
    EXPECT_EQ(integer("NoLength").get_val(0), 1) << "a register of 4 bytes";
}

TEST_F(RegisterNode, FloatRegOfFourAndEightBytes)
{
    load_bound("<FloatReg Name=\"Single\"><Address>0</Address><Length>4</Length><pPort>Device</pPort></FloatReg>"
               "<FloatReg Name=\"Double\"><Address>8</Address><Length>8</Length><pPort>Device</pPort>"
               "<Endianess>LittleEndian</Endianess></FloatReg>"
               "<FloatReg Name=\"Odd\"><Address>16</Address><Length>6</Length><pPort>Device</pPort></FloatReg>");
    auto* single = find<IFloat>("Single");
    auto* dbl = find<IFloat>("Double");
    ASSERT_FALSE(single->set_val(0.1, 0));
    EXPECT_EQ(single->get_val(0), 0.10000000149011612);
    EXPECT_EQ(m_device.at(0), 0x3D) << "big-endian single 0x3DCCCCCD";
    ASSERT_FALSE(dbl->set_val(0.1, 0));
    EXPECT_EQ(dbl->get_val(0), 0.1);
    // Little-endian order puts the byte with the sign and upper exponent bits last, at 8 + 7 = 15.
    EXPECT_EQ(m_device.at(15), 0x3F) << "little-endian double";
    EXPECT_EQ(single->max(0), 3.4028234663852886e38);
    EXPECT_EQ(dbl->min(0), -1.7976931348623157e308);
    EXPECT_EQ(error_of(single->inc(0)), code(error::not_implemented));

    // A length of 6 matches neither format. The read and the write are both refused and each logs
    // the message once.
    auto* odd = find<IFloat>("Odd");
    EXPECT_EQ(error_of(odd->get_val(0)), code(error::index_out_of_range));
    EXPECT_EQ(odd->set_val(1.0, 0), code(error::index_out_of_range));
    EXPECT_EQ(times_logged("FloatReg ('Odd'). Invalid length value (6). For a FloatReg this must be either 4 or 8."),
              2u);
}

TEST_F(RegisterNode, RegisterGetAndSetCheckTheLength)
{
    load_bound("<Register Name=\"Raw\"><Address>0x80</Address><Length>4</Length><pPort>Device</pPort>"
               "<PollingTime>100</PollingTime></Register>"
               "<Register Name=\"Portless\"><Address>0</Address><Length>4</Length></Register>");
    auto* raw = find<IRegister>("Raw");
    ASSERT_NE(raw, nullptr);
    std::array<std::uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    // The buffer really has eight bytes, so the refusal is about the register's length of 4 and
    // not about the caller's memory.
    EXPECT_EQ(raw->set(bytes.data(), 8, 0), code(error::invalid_parameter));
    EXPECT_EQ(raw->get(bytes.data(), 8, 0), code(error::invalid_parameter));
    ASSERT_FALSE(raw->set(bytes.data(), 4, 0));
    std::array<std::uint8_t, 4> back{};
    ASSERT_FALSE(raw->get(back.data(), 4, 0));
    EXPECT_EQ(back, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    ASSERT_FALSE(raw->get(back.data(), 2, 0)) << "a shorter access is fine";
    EXPECT_EQ(raw->address(0), 0x80);
    EXPECT_EQ(raw->length(0), 4);
    EXPECT_EQ(raw->polling_time(), 100u);
    // The device now delivers three of the four bytes asked for, and the raw read must report that
    // as an error rather than return a partly filled buffer.
    m_device.short_reads_to = 3;
    EXPECT_EQ(raw->get(back.data(), 4, 0), code(error::generic_error));

    auto* portless = find<IRegister>("Portless");
    // A Register without a port answers not_implemented, whereas the integer and float registers
    // without one answer invalid_document in a later test.
    EXPECT_EQ(portless->get(back.data(), 4, 0), code(error::not_implemented));
    EXPECT_EQ(portless->set(back.data(), 4, 0), code(error::not_implemented));
}

// The address is the sum of all Address and pAddress terms plus index times step. The step is the
// register's length of 4 unless an offset is given, so X = 3 adds 12 to 0x1000 and gives 0x100C.
// With Offset 8 it adds 24, giving 0x1018. Offset and pOffset add up: (1 + 2) * 3 = 9 gives
// 0x1009. Terms may be negative, as in 0x10 - 8.
struct address_case {
    const char* name;
    const char* elements;
    std::int64_t address;
};

// X holds 3, P holds 2, Base holds 0x200.
const address_case k_addresses[] = {
    {"two_address_elements", "<Address>0x100</Address><Address>0x20</Address>", 0x120},
    {"address_and_paddress", "<Address>0x1000</Address><pAddress>Base</pAddress>", 0x1200},
    {"index_steps_by_length", "<Address>0x1000</Address><pIndex>X</pIndex>", 0x100C},
    {"index_with_offset", "<Address>0x1000</Address><pIndex Offset=\"8\">X</pIndex>", 0x1018},
    {"index_with_poffset", "<Address>0x1000</Address><pIndex Offset=\"1\" pOffset=\"P\">X</pIndex>", 0x1009},
    {"every_term", "<Address>0x10</Address><pAddress>Base</pAddress><pIndex Offset=\"2\">X</pIndex>", 0x216},
    {"negative_sum", "<Address>0x10</Address><Address>-8</Address>", 0x8},
};

class RegisterAddress : public RegisterNode, public ::testing::WithParamInterface<address_case> {};

TEST_P(RegisterAddress, SumsItsTerms)
{
    const auto& c = GetParam();
    load_bound(fmt::format("<Register Name=\"At\"><Length>4</Length><pPort>Device</pPort>{}</Register>"
                           "<Integer Name=\"X\"><Value>3</Value></Integer>"
                           "<Integer Name=\"P\"><Value>2</Value></Integer>"
                           "<Integer Name=\"Base\"><Value>0x200</Value></Integer>",
                           c.elements));
    EXPECT_EQ(find<IRegister>("At")->address(0), c.address);
    // An empty log shows that each of these address forms is accepted without complaint.
    EXPECT_TRUE(g_logged.empty());
}

INSTANTIATE_TEST_SUITE_P(All, RegisterAddress, ::testing::ValuesIn(k_addresses),
                         [](const auto& info) { return std::string(info.param.name); });

// Selector values 3 and 4 place the register at 0x100C and 0x1010. The value read for the first
// must not be returned after the index changes, even though the register itself was never written
// or invalidated by the test.
TEST_F(RegisterNode, IndexedRegisterFollowsItsIndex)
{
    load_bound(int_reg("Indexed", "<Address>0x1000</Address><Length>4</Length><pIndex>Selector</pIndex>") +
               "<Integer Name=\"Selector\"><Value>3</Value></Integer>");
    m_device.put(0x100C, {0, 0, 0, 42});
    m_device.put(0x1010, {0, 0, 0, 43});
    EXPECT_EQ(integer("Indexed").get_val(0), 42);
    ASSERT_FALSE(integer("Selector").set_val(4, 0));
    EXPECT_EQ(integer("Indexed").get_val(0), 43);
}

// An address with an unusable term must fail as a whole. The remaining terms here add up to small
// addresses that the device would accept, so ignoring the bad part would read or overwrite the
// wrong register.
TEST_F(RegisterNode, MissingOrInvalidAddressPartsFailTheAccess)
{
    load_bound(int_reg("BadAddress", "<Address>0x1g</Address><Address>zz</Address><Length>4</Length>") +
               int_reg("MissingPAddress", "<Address>0</Address><pAddress>Nowhere</pAddress><Length>4</Length>") +
               int_reg("MissingIndex", "<Address>0</Address><pIndex>Nowhere</pIndex><Length>4</Length>") +
               int_reg("BadOffset", "<Address>0</Address><pIndex Offset=\"x\">X</pIndex><Length>4</Length>") +
               int_reg("MissingPOffset", "<Address>0</Address><pIndex pOffset=\"Nowhere\">X</pIndex><Length>4</Length>") +
               int_reg("FailingPAddress", "<Address>0</Address><pAddress>WriteOnly</pAddress><Length>4</Length>") +
               "<Integer Name=\"X\"><Value>1</Value></Integer>"
               "<Integer Name=\"WriteOnly\"><ImposedAccessMode>WO</ImposedAccessMode><Value>1</Value></Integer>");
    // Two Address elements are malformed, yet the node logs the message once. These messages are
    // counted before any access is made, so they come from loading.
    EXPECT_EQ(times_logged("IntReg ('BadAddress'). Node contains invalid 'Address' XML element."), 1u);
    EXPECT_EQ(times_logged("IntReg ('MissingPAddress'). Node contains invalid 'pAddress' XML element."), 1u);
    EXPECT_EQ(times_logged("IntReg ('MissingIndex'). Node contains invalid 'pIndex' XML element."), 1u);
    EXPECT_EQ(times_logged("IntReg ('BadOffset'). Node contains invalid 'pIndex/@Offset' XML element."), 1u);
    EXPECT_EQ(times_logged("IntReg ('MissingPOffset'). Node contains invalid 'pIndex/@pOffset' XML element."),
              1u);
    for (const char* name : {"BadAddress", "MissingPAddress", "MissingIndex", "BadOffset", "MissingPOffset"}) {
        EXPECT_EQ(error_of(integer(name).get_val(0)), code(error::invalid_document)) << name;
        EXPECT_EQ(integer(name).set_val(1, 0), code(error::invalid_document)) << name;
    }
    // Here the document is valid, but the node that supplies the address can't be read. Its own
    // error, access_denied, is passed on instead of invalid_document.
    EXPECT_EQ(error_of(integer("FailingPAddress").get_val(0)), code(error::access_denied));
    EXPECT_EQ(times_logged("RegisterNodeTemplate ('Unknown'). Failed to fetch value from 'pAddress' element."), 1u);
    EXPECT_EQ(m_device.reads + m_device.writes, 0u) << "no wrong address was reached";
}

// A pPort that names a node of another type is handled like a missing one: the problem is logged
// and each access returns invalid_document. A missing length alone is not fatal, and such a
// register still works with four bytes.
TEST_F(RegisterNode, BrokenDocumentsAnswerErrorsInsteadOfCrashing)
{
    load_bound("<Integer Name=\"NotAPort\"><Value>1</Value></Integer>" +
               fmt::format("<IntReg Name=\"WrongPort\"><pPort>NotAPort</pPort><Address>0</Address>"
                           "<Length>4</Length></IntReg>") +
               "<IntReg Name=\"NoPort\"><Address>0</Address><Length>4</Length></IntReg>"
               "<FloatReg Name=\"NoPortFloat\"><Address>0</Address><Length>4</Length></FloatReg>"
               "<MaskedIntReg Name=\"NoPortMasked\"><Address>0</Address><Length>4</Length><Bit>1</Bit></MaskedIntReg>" +
               int_reg("NoLength", "<Address>0</Address><pIndex>NotAPort</pIndex>"));
    EXPECT_EQ(times_logged("IntReg ('WrongPort'). Failed to resolve port 'NotAPort'."), 1u);
    EXPECT_EQ(times_logged("IntReg ('NoPort'). Failed to resolve port ''."), 1u);
    EXPECT_EQ(error_of(integer("WrongPort").get_val(0)), code(error::invalid_document));
    EXPECT_EQ(integer("WrongPort").set_val(1, 0), code(error::invalid_document));
    EXPECT_EQ(error_of(integer("NoPort").get_val(0)), code(error::invalid_document));
    EXPECT_EQ(error_of(find<IFloat>("NoPortFloat")->get_val(0)), code(error::invalid_document));
    EXPECT_EQ(error_of(integer("NoPortMasked").get_val(0)), code(error::invalid_document));
    EXPECT_EQ(times_logged("IntReg ('NoLength'). Node contains neither pLength nor Length XML elements."), 1u);
    EXPECT_EQ(integer("NoLength").max(0), 0xFFFFFFFF) << "a register without length is 4 bytes wide";
    EXPECT_EQ(integer("NoLength").get_val(0), 0);
    // The one device read belongs to NoLength. The registers without a usable port contributed
    // none.
    EXPECT_EQ(m_device.reads, 1u);
}

TEST_F(RegisterNode, CachingOffOptionMakesIntAndFloatRegistersUncached)
{
    const std::string body = int_reg("Plain", "<Address>0</Address><Length>4</Length>") +
                             int_reg("Cached", "<Address>4</Address><Length>4</Length><Cachable>WriteThrough</Cachable>") +
                             "<FloatReg Name=\"Float\"><Address>8</Address><Length>4</Length><pPort>Device</pPort>"
                             "</FloatReg>";
    // Each pass reads every node twice. Without the option all three are cached, which makes three
    // device reads. With 0x100, Plain and Float go to the device both times and Cached once, so 2
    // + 2 + 1 = 5.
    for (const std::uint32_t options : {0x000u, 0x100u}) {
        SCOPED_TRACE(options);
        // The device outlives the document of the previous pass, so its counter has to start again
        // from zero.
        m_device.reads = 0;
        load_bound(body, options);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(integer("Plain").get_val(0).has_value());
            ASSERT_TRUE(integer("Cached").get_val(0).has_value());
            ASSERT_TRUE(find<IFloat>("Float")->get_val(0).has_value());
        }
        EXPECT_EQ(m_device.reads, options == 0 ? 3u : 5u) << "only Cachable WriteThrough still caches";
        m_doc.reset();
    }
}

// Each Gate names the next in pIsImplemented and pIsAvailable; the last
// reads an uncached register. Without remembering values read within one
// access, the head would read the register 2^29 times.
TEST_F(RegisterNode, DoubledAccessLinksReadTheirTargetOncePerAccess)
{
    // Both links of a gate lead to the same target, so the work doubles with each level unless
    // results are remembered. At this depth a lost memory shows up as a huge read count or an
    // endless run.
    constexpr int gates = 30;
    std::string body = int_reg("Counted", "<Address>0</Address><Length>4</Length><Cachable>NoCache</Cachable>");
    for (int i = 0; i < gates; ++i) {
        // Gate0 to Gate28 point to the next gate, and Gate29 points to the register that ends the
        // chain.
        const std::string target = i + 1 < gates ? fmt::format("Gate{}", i + 1) : "Counted";
        body += fmt::format("<Integer Name=\"Gate{}\"><pIsImplemented>{}</pIsImplemented>"
                            "<pIsAvailable>{}</pIsAvailable><Value>1</Value></Integer>",
                            i, target, target);
    }
    load_bound(body);
    // The register has to hold a non-zero value, because it decides whether the gates count as
    // implemented and available, and Gate0 must be readable for the test to mean anything.
    m_device.put(0, {0, 0, 0, 1});
    EXPECT_EQ(integer("Gate0").get_val(0), 1);
    EXPECT_LE(m_device.reads, 2u) << "once for the implemented check, once for the available check";
}

} // namespace
