/*
 * Tests the nodes of a GenICam document that carry text: StringReg, whose text lives in device
 * registers, and String, which holds its text itself or follows a link to another String. The
 * StringNode fixture loads XML and binds its port to a fake device that counts accesses, so a test
 * can compare the returned text, the raw bytes and the traffic. StringRegWrite runs one table
 * through a write, a byte comparison and a read back. The other tests cover caching, incomplete or
 * oversized registers and pValue links. A register node is only usable after the port has been
 * bound, which is why those tests start with load_bound.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_device_port.h"
#include "genicam_doc_fixture.h"
#include "genicam_parser/impl/ieval.h"

namespace {

using namespace GenICam;

class StringNode : public GenICamDocTest {
protected:
    // Puts the port in front of the given XML and binds it at once. bind returns an error code, so
    // a false result is success. The ASSERT leaves only this helper, and the calling test goes on
    // after a failed bind.
    void load_bound(std::string_view body)
    {
        load("<Port Name=\"Device\"/>" + std::string(body));
        ASSERT_FALSE(find<IPort>("Device")->bind(&m_device, 0));
    }

    IString& text(std::string_view name)
    {
        auto* node = find<IString>(name);
        EXPECT_NE(node, nullptr) << name;
        return *node;
    }

    // Takes the bytes straight from the fake device, so neither the node's text handling nor its
    // cache can hide what a write really did.
    std::string register_bytes(std::size_t address, std::size_t length) const
    {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(m_device.at(address + i)));
        return bytes;
    }

    counting_device_port m_device;
};

constexpr const char* k_string_reg =
    "<StringReg Name=\"Label\"><Address>0x10</Address><Length>8</Length><pPort>Device</pPort></StringReg>";

struct string_write_case {
    const char* name;
    std::string text;
    std::uint32_t flags;
    std::error_code error;
    // Compared over the full register, which was filled with 'x' beforehand: an 'x' that is still
    // there marks a byte the write left alone.
    std::string register_after; // the 8 register bytes
    // Compared only when the row expects no error.
    std::string read_back;
};

// Texts with a NUL inside need the constructor with a length, because a plain literal would end at
// the first NUL. For example, "ABC" writes four bytes, A, B, C and NUL, and leaves four 'x'. With
// raw_string, "AB" writes two bytes and no NUL, so the read back runs on through the old bytes to
// the end of the register.
const string_write_case k_string_writes[] = {
    {"shorter_gets_a_nul", "ABC", 0, {}, std::string("ABC\0xxxx", 8), "ABC"},
    {"exactly_full_has_no_nul", "ABCDEFGH", 0, {}, "ABCDEFGH", "ABCDEFGH"},
    {"too_long_writes_nothing", "ABCDEFGHI", 0, make_error_code(error::out_of_range), "xxxxxxxx", ""},
    {"empty_is_one_nul", "", 0, {}, std::string("\0xxxxxxx", 8), ""},
    {"raw_adds_no_nul", "AB", op_flags::raw_string, {}, "ABxxxxxx", "ABxxxxxx"},
    {"embedded_nul_is_written_as_is", std::string("A\0B", 3), 0, {}, std::string("A\0Bxxxxx", 8), "A"},
};

class StringRegWrite : public StringNode, public ::testing::WithParamInterface<string_write_case> {};

TEST_P(StringRegWrite, WritesTheTextAndLeavesTheRestOfTheRegister)
{
    const auto& c = GetParam();
    load_bound(k_string_reg);
    for (std::size_t i = 0; i < 8; ++i)
        m_device.put(0x10 + i, {'x'});
    EXPECT_EQ(text("Label").set_val(c.text, c.flags), c.error);
    EXPECT_EQ(register_bytes(0x10, 8), c.register_after);
    if (!c.error) {
        EXPECT_EQ(text("Label").get_val(0), c.read_back);
    }
}

INSTANTIATE_TEST_SUITE_P(All, StringRegWrite, ::testing::ValuesIn(k_string_writes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StringNode, StringRegReadsUpToTheFirstNulOrEverythingRaw)
{
    load_bound(k_string_reg);
    // The "zz" behind the first NUL tells the two read modes apart: the normal read must stop
    // before it and the raw read must return it.
    m_device.put(0x10, {'H', 'i', 0, 'z', 'z', 0, 0, 0});
    EXPECT_EQ(text("Label").get_val(0), "Hi");
    // The read above may have left "Hi" in the cache, so this one is sent to the device
    // explicitly.
    EXPECT_EQ(text("Label").get_val(op_flags::raw_string | op_flags::bypass_cache), std::string("Hi\0zz\0\0\0", 8));
    EXPECT_EQ(text("Label").max_length(0), 8);
}

TEST_F(StringNode, StringRegCachesItsTextUntilInvalidated)
{
    load_bound(k_string_reg + std::string("<Integer Name=\"Other\"><Value>0</Value></Integer>"));
    // Nothing has been read yet, and cache_only reports that instead of going to the device.
    EXPECT_EQ(error_of(text("Label").get_val(op_flags::cache_only)), code(error::no_cached_value));
    ASSERT_FALSE(text("Label").set_val("Cam", 0));
    EXPECT_EQ(error_of(text("Label").get_val(op_flags::cache_only)), code(error::no_cached_value))
        << "a write announces a change of the node itself, which drops its text";
    EXPECT_EQ(text("Label").get_val(0), "Cam");
    // Taken after the read that filled the cache. The two reads that follow must leave the counter
    // where it is.
    const auto reads = m_device.reads;
    EXPECT_EQ(text("Label").get_val(op_flags::cache_only), "Cam");
    EXPECT_EQ(text("Label").get_val(0), "Cam");
    EXPECT_EQ(m_device.reads, reads);
    text("Label").get_eval()->invalidate();
    EXPECT_EQ(error_of(text("Label").get_val(op_flags::cache_only)), code(error::no_cached_value));
}

TEST_F(StringNode, StringRegWithoutLengthOrPortOrWithAHugeLength)
{
    load_bound("<StringReg Name=\"NoLength\"><Address>0</Address><pPort>Device</pPort></StringReg>"
               "<StringReg Name=\"NoPort\"><Address>0</Address><Length>4</Length></StringReg>"
               "<StringReg Name=\"Huge\"><Address>0</Address><Length>0x10000000000</Length>"
               "<pPort>Device</pPort></StringReg>");
    EXPECT_EQ(times_logged("StringReg ('NoLength'). Node contains neither pLength nor Length XML elements."), 1u);
    EXPECT_EQ(error_of(text("NoLength").get_val(0)), code(error::not_implemented));
    EXPECT_EQ(text("NoLength").set_val("a", 0), code(error::not_implemented));
    EXPECT_EQ(error_of(text("NoLength").max_length(0)), code(error::not_implemented));
    EXPECT_EQ(error_of(text("NoPort").get_val(0)), code(error::not_implemented));
    EXPECT_EQ(text("NoPort").set_val("a", 0), code(error::not_implemented));
    // 0x10000000000 is 2^40 bytes, so the length has to be refused before a buffer of that size is
    // requested.
    EXPECT_EQ(error_of(text("Huge").get_val(0)), code(error::index_out_of_range)) << "nothing is allocated";
    EXPECT_EQ(m_device.reads, 0u);
}

TEST_F(StringNode, StringHoldsAnyTextOrFollowsAStringPValue)
{
    // Alias and Wrong carry both a link and a constant, to show which one counts. LoopA and LoopB
    // refer to each other, so reading one must end in an error instead of following the links
    // forever.
    load("<String Name=\"Held\"><Value>start</Value></String>"
         "<String Name=\"Alias\"><pValue>Held</pValue><Value>ignored</Value></String>"
         "<Integer Name=\"Number\"><Value>1</Value></Integer>"
         "<String Name=\"Wrong\"><pValue>Number</pValue><Value>ignored</Value></String>"
         "<String Name=\"LoopA\"><pValue>LoopB</pValue></String><String Name=\"LoopB\"><pValue>LoopA</pValue></String>");
    record_changes_of({"Held", "Alias"});
    EXPECT_EQ(text("Alias").get_val(0), "start");
    const std::string long_text(100000, 'q');
    ASSERT_FALSE(text("Alias").set_val(long_text, 0));
    EXPECT_EQ(text("Held").get_val(0), long_text);
    // The write went in through Alias but lands in Held, so Held is announced first and Alias
    // follows as its reader.
    EXPECT_EQ(m_changes, (std::vector<std::string>{"Held", "Alias"}));
    m_changes.clear();
    ASSERT_FALSE(text("Held").set_val(long_text, 0));
    EXPECT_EQ(m_changes.size(), 2u) << "an unchanged text is announced too";
    EXPECT_EQ(text("Held").max_length(0), 0x7fffffffffffffff);

    EXPECT_EQ(times_logged("String ('Wrong'). Failed to parse or resolve \"pValue\" xml node."), 1u);
    // The link names an Integer, which is no string source. The node then reads as empty and does
    // not fall back to its own Value.
    EXPECT_EQ(text("Wrong").get_val(0), "");
    EXPECT_EQ(error_of(text("LoopA").get_val(0)), code(error::invalid_document));
}

} // namespace
