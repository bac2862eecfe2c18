/*
 * Puts the info writers through one set of tests covering size queries, short, exact and larger
 * buffers, and null pointers. Each table row wraps a writer and a fixed value in a callable that
 * takes just the type, buffer and size pointers, and carries the expected outcome beside it. The
 * fixture refills its buffer with a marker byte before each test, so stray writes show up.
 * write_info_string_data takes no type pointer, so it has a test of its own outside the table.
 */
#include "gentl_producer/info_writers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace GenTL;
using namespace GenTL::Producer;

// Not zero, so a byte that was cleared can be told from one that was left alone.
constexpr unsigned char k_writer_fill = 0xAB;

using writer_call = std::function<Error(INFO_DATATYPE*, void*, std::size_t*)>;

// One writer with the results expected from it; the tests branch on these fields and not on the
// writer's name.
struct writer_case {
    const char* name;
    writer_call write;
    INFO_DATATYPE type;
    std::size_t needed;                    // *piSize after the call
    std::vector<unsigned char> answer;     // bytes at the buffer's start on success
    bool zero_fills;                       // strings clear the rest of the buffer
    bool refuses_small;                    // bool8 never answers GC_ERR_BUFFER_TOO_SMALL
    const char* too_small_message;
};

// Copies the value as it lies in memory, so the expected bytes follow the byte order of the
// machine running the test.
std::vector<unsigned char> bytes_of(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    return {p, p + size};
}

const std::uint32_t k_writer_u32 = 0x11223344;
const std::uint64_t k_writer_u64 = 0x1122334455667788ull;
const std::int32_t k_writer_i32 = -5;
const std::size_t k_writer_sizet = 12345;
// Exists to give the pointer case a real, non-null address; its value isn't read.
const int k_writer_pointee = 0;
const void* const k_writer_ptr = &k_writer_pointee;
const unsigned char k_writer_block[5] = {1, 2, 3, 4, 5};

// The sizet and ptr rows expect eight bytes, so the table assumes a 64-bit build. A new row must
// need at most 10 bytes, the size that the larger-buffer test passes.
const writer_case k_writer_cases[] = {
    {"string", [](auto t, auto b, auto s) { return write_info_string(t, b, s, "abc"); },
     INFO_DATATYPE_STRING, 4, {'a', 'b', 'c', 0}, true, true, ""},
    {"empty_string", [](auto t, auto b, auto s) { return write_info_string(t, b, s, ""); },
     INFO_DATATYPE_STRING, 1, {0}, true, true, ""},
    {"int32", [](auto t, auto b, auto s) { return write_info_int32(t, b, s, k_writer_i32); },
     INFO_DATATYPE_INT32, 4, bytes_of(&k_writer_i32, 4), false, true, "Buffer too small"},
    {"uint32", [](auto t, auto b, auto s) { return write_info_uint32(t, b, s, k_writer_u32); },
     INFO_DATATYPE_UINT32, 4, bytes_of(&k_writer_u32, 4), false, true, "Buffer too small"},
    {"uint64", [](auto t, auto b, auto s) { return write_info_uint64(t, b, s, k_writer_u64); },
     INFO_DATATYPE_UINT64, 8, bytes_of(&k_writer_u64, 8), false, true, "Buffer too small"},
    {"sizet", [](auto t, auto b, auto s) { return write_info_sizet(t, b, s, k_writer_sizet); },
     INFO_DATATYPE_SIZET, 8, bytes_of(&k_writer_sizet, 8), false, true, "Buffer too small"},
    {"ptr", [](auto t, auto b, auto s) { return write_info_ptr(t, b, s, k_writer_ptr); },
     INFO_DATATYPE_PTR, 8, bytes_of(&k_writer_ptr, 8), false, true, "Buffer too small"},
    {"bool8", [](auto t, auto b, auto s) { return write_info_bool8(t, b, s, 1); },
     INFO_DATATYPE_BOOL8, 1, {1}, false, false, ""},
    {"buffer", [](auto t, auto b, auto s) { return write_info_buffer(t, b, s, k_writer_block, sizeof(k_writer_block)); },
     INFO_DATATYPE_BUFFER, 5, {1, 2, 3, 4, 5}, false, true, "Buffer too small"},
};

class InfoWriter : public ::testing::TestWithParam<writer_case> {
protected:
    // Larger than the sizes the tests pass, so a write past the stated size lands inside the
    // array, where it can be seen.
    std::array<unsigned char, 32> m_buffer{};
    void SetUp() override { m_buffer.fill(k_writer_fill); }
    // Looks at all 32 bytes, not just those within the size given to the writer.
    bool untouched() const
    {
        return std::all_of(m_buffer.begin(), m_buffer.end(), [](unsigned char b) { return b == k_writer_fill; });
    }
};

TEST_P(InfoWriter, NullBufferIsASizeQuery)
{
    const auto& c = GetParam();
    // Starts at a value that no row expects, so a writer that fails to set the type is caught.
    INFO_DATATYPE type = -1;
    std::size_t size = 0;
    const Error result = c.write(&type, nullptr, &size);
    EXPECT_EQ(result.code, GC_ERR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.needed);
}

TEST_P(InfoWriter, TooSmallBufferIsLeftAloneAndTheNeededSizeReported)
{
    const auto& c = GetParam();
    INFO_DATATYPE type = -1;
    // One byte short: 3 for "abc", and 0 for the empty string and the flag, which need a single
    // byte.
    std::size_t size = c.needed - 1;
    const Error result = c.write(&type, m_buffer.data(), &size);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.needed);
    if (!c.refuses_small) {
        EXPECT_EQ(result.code, GC_ERR_SUCCESS);  // a zero-sized flag buffer just gets nothing
    } else {
        EXPECT_EQ(result.code, GC_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(result.message, c.too_small_message);
    }
    EXPECT_TRUE(untouched());
}

TEST_P(InfoWriter, ExactBufferGetsTheAnswer)
{
    const auto& c = GetParam();
    INFO_DATATYPE type = -1;
    std::size_t size = c.needed;
    ASSERT_EQ(c.write(&type, m_buffer.data(), &size).code, GC_ERR_SUCCESS);
    EXPECT_EQ(size, c.needed);
    EXPECT_EQ(std::vector<unsigned char>(m_buffer.begin(), m_buffer.begin() + c.answer.size()), c.answer);
    // The first byte past the answer must keep the marker; for "abc" that is index 4.
    EXPECT_EQ(m_buffer[c.needed], k_writer_fill);
}

TEST_P(InfoWriter, LargerBufferGetsTheAnswerAndOnlyStringsClearTheRest)
{
    const auto& c = GetParam();
    INFO_DATATYPE type = -1;
    std::size_t size = 10;
    ASSERT_EQ(c.write(&type, m_buffer.data(), &size).code, GC_ERR_SUCCESS);
    EXPECT_EQ(size, c.needed);
    EXPECT_EQ(std::vector<unsigned char>(m_buffer.begin(), m_buffer.begin() + c.answer.size()), c.answer);
    // Covers the rest of the stated ten bytes. For "abc", bytes 4 to 9 must be zero, while after a
    // four-byte number the same bytes must keep the marker.
    for (std::size_t i = c.answer.size(); i < 10; ++i)
        EXPECT_EQ(m_buffer[i], c.zero_fills ? 0 : k_writer_fill) << i;
    // Byte 10 lies just outside the stated size, so clearing the rest must stop before it.
    EXPECT_EQ(m_buffer[10], k_writer_fill);
}

TEST_P(InfoWriter, NullTypeIsRefusedFirstAndNothingWritten)
{
    const auto& c = GetParam();
    std::size_t size = 10;
    const Error result = c.write(nullptr, m_buffer.data(), &size);
    EXPECT_EQ(result.code, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(result.message, "piType == nullptr");
    EXPECT_EQ(size, 10u);
    EXPECT_TRUE(untouched());

    // With both pointers null the message still names the type, which fixes the order of the two
    // checks.
    EXPECT_EQ(c.write(nullptr, m_buffer.data(), nullptr).message, "piType == nullptr");
}

TEST_P(InfoWriter, NullSizeIsRefusedAfterTheType)
{
    const auto& c = GetParam();
    INFO_DATATYPE type = -1;
    const Error result = c.write(&type, m_buffer.data(), nullptr);
    EXPECT_EQ(result.code, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(result.message, "piSize == nullptr");
    // Every writer but the byte block has written the type before it tests the size.
    EXPECT_EQ(type, c.type == INFO_DATATYPE_BUFFER ? -1 : c.type);
    EXPECT_TRUE(untouched());
}

INSTANTIATE_TEST_SUITE_P(All, InfoWriter, ::testing::ValuesIn(k_writer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InfoStringData, WritesWithoutADatatypeAndRefusesANullSize)
{
    std::array<char, 8> buffer{};
    buffer.fill('x');
    std::size_t size = buffer.size();
    ASSERT_EQ(write_info_string_data(buffer.data(), &size, "id").code, GC_ERR_SUCCESS);
    EXPECT_EQ(size, 3u);
    // The explicit length keeps the zero bytes in the comparison: two letters and six zeros that
    // replaced the filler.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("id\0\0\0\0\0\0", 8));

    const Error refused = write_info_string_data(buffer.data(), nullptr, "id");
    EXPECT_EQ(refused.code, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(refused.message, "piSize == nullptr");

    // Room for both letters but not for the terminator, so the call is refused and reports 3.
    size = 2;
    const Error small = write_info_string_data(buffer.data(), &size, "id");
    EXPECT_EQ(small.code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.message, "");
    EXPECT_EQ(size, 3u);
}

} // namespace
