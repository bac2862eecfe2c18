/*
 * Tests the StructEntry nodes of a GenICam StructReg, integers that each cover some bits of one
 * shared register. The fixture wraps the given elements in a StructReg at address 0x20 and binds
 * its port to a counting fake device. StructField runs a table of bit positions and byte orders
 * through a read, a write and a comparison of the two register bytes. The other tests cover signed
 * and 64-bit fields, settings inherited from the StructReg, and broken definitions that must fail
 * before the device is touched.
 */
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_device_port.h"
#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class StructEntryNode : public GenICamDocTest {
protected:
    // The register elements and the entries both go inside the same StructReg, so a test chooses
    // length, byte order and defaults separately from the fields. Text inserted by fmt is not
    // scanned for braces again.
    void load_struct(std::string_view register_elements, std::string_view entries)
    {
        load(fmt::format("<Port Name=\"Device\"/><StructReg Comment=\"Status\"><Address>0x20</Address>"
                         "<pPort>Device</pPort>{}{}</StructReg>",
                         register_elements, entries));
        ASSERT_FALSE(find<IPort>("Device")->bind(&m_device, 0));
    }

    IInteger& entry(std::string_view name)
    {
        auto* node = find<IInteger>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }

    counting_device_port m_device;
};

// One field in a two-byte register. Worked example: bits 4 to 11 of 0x1234 are 0x23, and writing
// 0xAB there gives 0x1AB4, stored as B4 1A in little endian and 1A B4 in big endian. The big
// endian row numbers its bits from the most significant end, so LSB 11 and MSB 4 select the same
// 0x23.
struct field_case {
    const char* name;
    const char* register_elements;
    const char* bits;
    std::int64_t read;
    std::int64_t write;
    std::uint8_t byte0_after;
    std::uint8_t byte1_after;
};

// The register holds 0x1234 in its byte order.
const field_case k_fields[] = {
    {"little_endian", "<Length>2</Length><Endianess>LittleEndian</Endianess>", "<LSB>4</LSB><MSB>11</MSB>", 0x23,
     0xAB, 0xB4, 0x1A},
    {"big_endian_is_the_default", "<Length>2</Length>", "<LSB>11</LSB><MSB>4</MSB>", 0x23, 0xAB, 0x1A, 0xB4},
    {"single_bit", "<Length>2</Length><Endianess>LittleEndian</Endianess>", "<Bit>2</Bit>", 1, 0, 0x30, 0x12},
    {"no_bits_is_bit_zero", "<Length>2</Length><Endianess>LittleEndian</Endianess>", "<LSB>3</LSB>", 0, 1, 0x35,
     0x12},
};

class StructField : public StructEntryNode, public ::testing::WithParamInterface<field_case> {};

TEST_P(StructField, ReadsAndWritesOnlyItsBits)
{
    const auto& c = GetParam();
    load_struct(c.register_elements, fmt::format("<StructEntry Name=\"Field\">{}</StructEntry>", c.bits));
    // The byte order is taken from the row's XML, so that the bytes put on the device spell 0x1234
    // in the order the node will use.
    const bool little = std::string_view(c.register_elements).find("Little") != std::string_view::npos;
    if (little)
        m_device.put(0x20, {0x34, 0x12});
    else
        m_device.put(0x20, {0x12, 0x34});
    EXPECT_EQ(entry("Field").get_val(0), c.read);
    // The neighbouring bits must survive. Clearing bit 2 of 0x34 gives 0x30, and an LSB without an
    // MSB falls back to bit 0, so writing 1 turns 0x34 into 0x35.
    ASSERT_FALSE(entry("Field").set_val(c.write, 0));
    EXPECT_EQ(m_device.at(0x20), c.byte0_after);
    EXPECT_EQ(m_device.at(0x21), c.byte1_after);
}

INSTANTIATE_TEST_SUITE_P(All, StructField, ::testing::ValuesIn(k_fields),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StructEntryNode, SignedAndWideFieldsHaveTheirBounds)
{
    load_struct("<Length>8</Length><Endianess>LittleEndian</Endianess>",
                "<StructEntry Name=\"SignBit\"><Bit>3</Bit><Sign>Signed</Sign></StructEntry>"
                "<StructEntry Name=\"Wide\"><LSB>0</LSB><MSB>63</MSB></StructEntry>"
                "<StructEntry Name=\"Byte\"><LSB>8</LSB><MSB>15</MSB></StructEntry>");
    // Sets bit 3 and nothing else. In a signed field of one bit that bit is the sign, so the field
    // can only hold -1 and 0.
    m_device.put(0x20, {0x08});
    EXPECT_EQ(entry("SignBit").get_val(0), -1);
    EXPECT_EQ(entry("SignBit").min(0), -1);
    EXPECT_EQ(entry("SignBit").max(0), 0);
    // Sixty-four unsigned bits would reach 2^64 - 1, but the interface works with signed 64-bit
    // values, so the upper bound stops at 2^63 - 1.
    EXPECT_EQ(entry("Wide").max(0), 0x7fffffffffffffff);
    EXPECT_EQ(entry("Wide").min(0), 0);

    // The field has eight bits and holds 0 to 255, while 0x1FF needs nine.
    EXPECT_EQ(entry("Byte").set_val(0x1FF, 0), code(error::out_of_range)) << "no bit is dropped silently";
    EXPECT_EQ(entry("Byte").set_val(-1, 0), code(error::out_of_range));
    EXPECT_EQ(m_device.writes, 0u);
    // Without the range check the value is cut to the width of the field: 0x1FF becomes 0xFF and
    // the ninth bit does not spill into the next byte.
    ASSERT_FALSE(entry("Byte").set_val(0x1FF, op_flags::skip_range_check));
    EXPECT_EQ(m_device.at(0x21), 0xFF);
    EXPECT_EQ(m_device.at(0x20), 0x08) << "the other entries' bits keep their values";
}

TEST_F(StructEntryNode, CachingAndAccessModeFallBackToTheStructReg)
{
    // The register is RO and names no Cachable. The first entry takes over both settings, the
    // second replaces both with its own.
    load_struct("<Length>4</Length><AccessMode>RO</AccessMode>",
                "<StructEntry Name=\"Uncached\"><Bit>0</Bit></StructEntry>"
                "<StructEntry Name=\"Cached\"><Bit>1</Bit><Cachable>WriteThrough</Cachable>"
                "<AccessMode>RW</AccessMode></StructEntry>");
    EXPECT_EQ(entry("Uncached").access_mode(), Access_t::RO);
    EXPECT_EQ(entry("Uncached").set_val(1, 0), code(error::access_denied));
    ASSERT_TRUE(entry("Uncached").get_val(0).has_value());
    ASSERT_TRUE(entry("Uncached").get_val(0).has_value());
    EXPECT_EQ(m_device.reads, 2u) << "an entry without Cachable on either level is NoCache";
    ASSERT_FALSE(entry("Cached").set_val(1, 0));
    // WriteThrough keeps the written value, so a cache_only read succeeds although this entry was
    // never read from the device.
    EXPECT_EQ(entry("Cached").get_val(op_flags::cache_only), 1);
}

TEST_F(StructEntryNode, BrokenStructRegsFailTheAccess)
{
    // Three separate faults: a pPort that names an Integer, a register without a Length, and bit
    // 40 in a register of 4 bytes, which has only bits 0 to 31. The missing Length answers
    // not_implemented, the other two invalid_document.
    load("<Integer Name=\"NotAPort\"><Value>1</Value></Integer>"
         "<StructReg><Address>0</Address><pPort>NotAPort</pPort><Length>4</Length>"
         "<StructEntry Name=\"NoPort\"><Bit>0</Bit></StructEntry></StructReg>"
         "<Port Name=\"Device\"/><StructReg><Address>0</Address><pPort>Device</pPort>"
         "<StructEntry Name=\"NoLength\"><Bit>0</Bit></StructEntry>"
         "<StructEntry Name=\"Outside\"><Bit>40</Bit></StructEntry></StructReg>"
         "<StructReg><Address>0</Address><pPort>Device</pPort><Length>4</Length>"
         "<StructEntry Name=\"Beyond\"><Bit>40</Bit></StructEntry></StructReg>");
    ASSERT_FALSE(find<IPort>("Device")->bind(&m_device, 0));
    EXPECT_EQ(error_of(entry("NoPort").get_val(0)), code(error::invalid_document));
    EXPECT_EQ(entry("NoPort").set_val(1, 0), code(error::invalid_document));
    EXPECT_EQ(error_of(entry("NoLength").get_val(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(entry("Beyond").get_val(0)), code(error::invalid_document));
    EXPECT_EQ(entry("Beyond").set_val(0, 0), code(error::invalid_document));
    // The sum is zero only if both counters are, so no failed access got as far as the device.
    EXPECT_EQ(m_device.reads + m_device.writes, 0u);
}

} // namespace
