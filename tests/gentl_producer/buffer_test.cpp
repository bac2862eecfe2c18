/*
 * Tests a GenTL buffer from two sides: the parser that finds chunks in a frame's trailing bytes,
 * and the buffer object that holds the frame and answers queries about it. Small builders lay out
 * trailers byte by byte; a table sends them straight to the parser, and some of them then go
 * through a whole buffer, which keeps its parse result until the next frame is loaded. The
 * remaining tests cover memory bounds, allocation and the info commands. Trailers and expected
 * values are written for a little-endian host.
 */
#include "gentl_producer/Buffer.h"
#include "gentl_producer/Buffer_with_trailing_chunk_data.h"
#include "gentl_producer/make_buffer.h"
#include "gentl_producer/parse_trailing_chunk_data.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace GenTL;
using namespace GenTL::Producer;

// The byte order handed to the parser has to match how the trailer was built: 1234 for values
// stored as the host holds them, 4321 for values passed through byteswap. On a little-endian host
// the swapped form is the big-endian trailer of the table.
constexpr std::int32_t buf_native = 1234;
constexpr std::int32_t buf_swapped = 4321;

struct buf_chunk {
    std::uint32_t id;
    std::vector<std::uint8_t> data;
};

// Appends four bytes in host order, or reversed when `swapped` is set: 0x11 then becomes
// 0x11000000, stored as 00 00 00 11 on a little-endian host.
void buf_append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value, bool swapped)
{
    if (swapped)
        value = std::byteswap(value);
    // The old size is taken before the resize because it is where the new value starts. The data
    // pointer is fetched after it, since growing may move the bytes.
    const auto at = bytes.size();
    bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &value, 4);
}

// A filled area: `lead` bytes before the first chunk, then each chunk's data
// followed by its id and length.
std::vector<std::uint8_t> buf_trailer(std::size_t lead, const std::vector<buf_chunk>& chunks, bool swapped = false)
{
    // The lead is filled with 0xEE rather than zeros, so a parser that took it for an id or a
    // length would get a conspicuous value.
    std::vector<std::uint8_t> bytes(lead, 0xEE);
    for (const auto& chunk : chunks) {
        bytes.insert(bytes.end(), chunk.data.begin(), chunk.data.end());
        buf_append_u32(bytes, chunk.id, swapped);
        // The length is taken from the data, so trailers built here are consistent. It counts the
        // data alone: four data bytes give the length 4 but take up 12 bytes with id and length.
        buf_append_u32(bytes, static_cast<std::uint32_t>(chunk.data.size()), swapped);
    }
    return bytes;
}

// A trailer whose last length is `length`, behind `room` bytes.
std::vector<std::uint8_t> buf_bad_length(std::size_t room, std::uint32_t length)
{
    // The result is `room` + 8 bytes long. A length above `room` reaches back past the first byte:
    // with 8 bytes of room, 9 is the smallest length that does not fit.
    std::vector<std::uint8_t> bytes(room, 0);
    buf_append_u32(bytes, 7, false);
    buf_append_u32(bytes, length, false);
    return bytes;
}

// One row of the parser table: the input, then the expected answer. The chunks are compared after
// a success only, so failing rows leave them empty.
struct buf_parse_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t size_filled;    // of the bytes
    std::size_t size;           // the buffer's size; the bytes beyond are not there
    std::int32_t byte_order;
    bool null_base;
    GC_ERROR code;
    // Compared as a whole, so changing the parser's wording means changing the rows too.
    const char* message;
    std::vector<SINGLE_CHUNK_DATA> chunks;
};

// Takes 28 bytes: data at 0 to 3, id and length at 4 to 11, then data at 12 to 19, id and length
// at 20 to 27. Hence the expected offsets 0 and 12. These vectors must stay above the table, which
// copies them while it is initialised in order of definition.
const std::vector<std::uint8_t> buf_two_chunks = buf_trailer(0, {{0x11, {1, 2, 3, 4}}, {0x22, {5, 6, 7, 8, 9, 10, 11, 12}}});
const std::vector<std::uint8_t> buf_two_chunks_swapped =
    buf_trailer(0, {{0x11, {1, 2, 3, 4}}, {0x22, {5, 6, 7, 8, 9, 10, 11, 12}}}, true);
const std::vector<std::uint8_t> buf_whole = buf_trailer(0, {{0xABCD, {1, 2, 3, 4, 5, 6, 7, 8}}});
// 4 lead bytes, 4 data bytes and 8 bytes of id and length make 16. Once the chunk is taken off the
// end, the 4 bytes left are too few for another id and length.
const std::vector<std::uint8_t> buf_with_lead = buf_trailer(4, {{0x33, {9, 9, 9, 9}}});

// The failing rows each break one condition. A filled size of 10 is no multiple of four. The
// length 0xFFFFFFF8 plus the 8 bytes of id and length wraps to 0 in 32 bits, so a check done in
// that width would let it pass. A filled size of 12 in a buffer of 8 puts the last length outside
// the memory.
const buf_parse_case k_buf_parse_cases[] = {
    {"eight_bytes_hold_no_chunk", buf_trailer(0, {{5, {}}}), 8, 8, buf_native, false, GC_ERR_SUCCESS, "", {}},
    {"nothing_filled", std::vector<std::uint8_t>(4, 0), 0, 4, buf_native, false, GC_ERR_SUCCESS, "", {}},
    {"misaligned", std::vector<std::uint8_t>(12, 0), 10, 12, buf_native, false, GC_ERR_NOT_AVAILABLE,
     "The buffer's chunk data looks misaligned", {}},
    {"null_base", std::vector<std::uint8_t>(16, 0), 16, 16, buf_native, true, GC_ERR_NOT_AVAILABLE,
     "The buffer's pointer is invalid", {}},
    {"length_past_the_start", buf_bad_length(8, 9), 16, 16, buf_native, false, GC_ERR_NOT_AVAILABLE,
     "The buffer's chunk data couldn't be parsed", {}},
    {"length_near_the_32_bit_limit", buf_bad_length(8, 0xFFFFFFF8u), 16, 16, buf_native, false,
     GC_ERR_NOT_AVAILABLE, "The buffer's chunk data couldn't be parsed", {}},
    {"filled_size_beyond_the_buffer", buf_trailer(0, {{1, {1, 2, 3, 4}}}), 12, 8, buf_native, false,
     GC_ERR_NOT_AVAILABLE, "The buffer's chunk data couldn't be parsed", {}},
    {"two_chunks_in_buffer_order", buf_two_chunks, buf_two_chunks.size(), buf_two_chunks.size(), buf_native, false,
     GC_ERR_SUCCESS, "", {{0x11, 0, 4}, {0x22, 12, 8}}},
    {"big_endian_trailer", buf_two_chunks_swapped, buf_two_chunks_swapped.size(), buf_two_chunks_swapped.size(),
     buf_swapped, false, GC_ERR_SUCCESS, "", {{0x11, 0, 4}, {0x22, 12, 8}}},
    {"one_chunk_covers_the_whole_area", buf_whole, 16, 16, buf_native, false, GC_ERR_SUCCESS, "",
     {{0xABCD, 0, 8}}},
    {"lead_bytes_are_ignored", buf_with_lead, buf_with_lead.size(), buf_with_lead.size(), buf_native, false,
     GC_ERR_SUCCESS, "", {{0x33, 4, 4}}},
};

class ChunkParser : public ::testing::TestWithParam<buf_parse_case> {};

// Calls the parser directly, without a buffer around it, so that sizes and base pointers can be
// given which do not fit together.
TEST_P(ChunkParser, AnswersTheTrailer)
{
    const auto& row = GetParam();
    // Exactly `size` bytes on the heap, so ASan reports any read past them.
    std::vector<std::uint8_t> memory(row.bytes.begin(), row.bytes.begin() + std::min(row.size, row.bytes.size()));
    // Starts with a stale entry: a success must replace the list and not append to it, even when
    // the trailer holds no chunk.
    std::vector<SINGLE_CHUNK_DATA> chunks{{99, 99, 99}};
    const auto result = parse_trailing_chunk_data(row.null_base ? nullptr : memory.data(), row.size,
                                                  row.size_filled, row.byte_order, chunks);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    // After an error the contents of the list are left open; only the code and the message count.
    if (!result.ok())
        return;
    ASSERT_EQ(chunks.size(), row.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].ChunkID, row.chunks[i].ChunkID) << i;
        EXPECT_EQ(chunks[i].ChunkOffset, row.chunks[i].ChunkOffset) << i;
        EXPECT_EQ(chunks[i].ChunkLength, row.chunks[i].ChunkLength) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkParser, ::testing::ValuesIn(k_buf_parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A trailing-chunk buffer over the test's memory, holding one frame.
class ChunkBufferTest : public ::testing::Test {
protected:
    // The buffer works on the fixture's `memory`, which is why the bytes are copied there first
    // and why a test can change them later. A second call replaces that memory, so a buffer from
    // an earlier call must not be read afterwards.
    std::shared_ptr<Buffer> make(const std::vector<std::uint8_t>& bytes, bool contains = true)
    {
        memory = bytes;
        auto made = make_trailing_chunk_data_buffer(buf_native, memory.data(), memory.size(), nullptr);
        EXPECT_TRUE(made.has_value());
        auto buffer = *made;
        load_frame(*buffer, bytes.size(), contains);
        return buffer;
    }

    // Stands in for the arrival of a frame. The reset must come first because it sets the filled
    // size back to 0; done later, it would leave no trailer to parse. Calling this again on the
    // same buffer makes it parse anew.
    static void load_frame(Buffer& buffer, std::size_t filled, bool contains)
    {
        buffer.reset();
        buffer.set_size_filled(filled);
        Buffer::frame_fields frame;
        frame.contains_chunk_data = contains;
        frame.payload_status = Buffer::k_payload_complete;
        buffer.set_frame(frame);
    }

    std::vector<std::uint8_t> memory;
};

// Three ways to have no chunks give the same code: a buffer kind without chunk support, a frame
// whose flag is off, and a flagged frame whose trailer holds none.
TEST_F(ChunkBufferTest, KindsWithoutChunksOrWithoutTheFlagHaveNoChunkData)
{
    std::array<std::uint8_t, 16> plain_memory{};
    auto plain = make_buffer(plain_memory.data(), plain_memory.size(), nullptr);
    ASSERT_TRUE(plain.has_value());
    // An arbitrary value that must survive the first two refusals: a call answered with no data
    // leaves the count alone.
    std::size_t count = 5;
    const auto plain_result = (*plain)->get_chunk_data(nullptr, &count);
    EXPECT_EQ(plain_result.code, GC_ERR_NO_DATA);
    EXPECT_EQ(plain_result.message, "The buffer does not contain chunk data");

    auto unflagged = make(buf_two_chunks, false);
    const auto unflagged_result = unflagged->get_chunk_data(nullptr, &count);
    EXPECT_EQ(unflagged_result.code, GC_ERR_NO_DATA);
    EXPECT_EQ(count, 5u);

    // The parser accepts these eight bytes and returns an empty list; the buffer turns that into
    // GC_ERR_NO_DATA instead of a success with a count of 0.
    auto empty = make(buf_trailer(0, {{5, {}}}));
    EXPECT_EQ(empty->get_chunk_data(nullptr, &count).code, GC_ERR_NO_DATA);
}

// Follows a caller's usual steps: ask for the count with a null array, then pass an array and its
// capacity. The count goes in as capacity and comes back as the number of chunks.
TEST_F(ChunkBufferTest, SizeQueryShortArrayAndExactArray)
{
    auto buffer = make(buf_two_chunks);
    std::size_t count = 0;
    ASSERT_TRUE(buffer->get_chunk_data(nullptr, &count).ok());
    EXPECT_EQ(count, 2u);

    std::array<SINGLE_CHUNK_DATA, 2> chunks{};
    // Marks both entries, so that a partial write into the short array would show.
    chunks.fill({0xDEAD, -1, 0xDEAD});
    count = 1;
    const auto short_result = buffer->get_chunk_data(chunks.data(), &count);
    EXPECT_EQ(short_result.code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(short_result.message.empty());
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(chunks[0].ChunkID, 0xDEADu); // nothing written into the short array

    // The count is not set again: the refused call has already raised it from 1 to the 2 entries
    // needed, which is the array's capacity.
    ASSERT_TRUE(buffer->get_chunk_data(chunks.data(), &count).ok());
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(chunks[0].ChunkID, 0x11u);
    EXPECT_EQ(chunks[1].ChunkID, 0x22u);
    EXPECT_EQ(chunks[1].ChunkOffset, 12);
}

// The trailer is parsed once per frame and a failure is kept like any other result, so later
// changes to the memory do not alter the answer.
TEST_F(ChunkBufferTest, AParseErrorStaysUntilTheNextFrame)
{
    // 8 bytes of room plus id and length make 16, the size of `buf_whole`, so the good trailer
    // later fits exactly over the bad one.
    auto bad = buf_bad_length(8, 9);
    auto buffer = make(bad);
    std::size_t count = 0;
    EXPECT_EQ(buffer->get_chunk_data(nullptr, &count).code, GC_ERR_NOT_AVAILABLE);
    // The memory now holds a good trailer, but the frame's answer is kept.
    std::memcpy(memory.data(), buf_whole.data(), buf_whole.size());
    const auto kept = buffer->get_chunk_data(nullptr, &count);
    EXPECT_EQ(kept.code, GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(kept.message, "The buffer's chunk data couldn't be parsed");

    load_frame(*buffer, buf_whole.size(), true);
    ASSERT_TRUE(buffer->get_chunk_data(nullptr, &count).ok());
    EXPECT_EQ(count, 1u);
}

// The array is twice the announced size, so an overrun lands in the marked second half, where it
// can be seen, and not in foreign memory.
TEST(BufferMemory, AFillerCannotWritePastTheAnnouncedSize)
{
    std::array<std::uint8_t, 32> memory{};
    memory.fill(0xA5);
    auto made = make_buffer(memory.data(), 16, nullptr);
    ASSERT_TRUE(made.has_value());
    auto& buffer = **made;
    EXPECT_EQ(buffer.memory().size(), 16u);
    const std::vector<std::uint8_t> frame(32, 0x11);
    // Offers 32 bytes to a buffer of 16: the write is cut short and returns what it stored. Index
    // 15 is the last byte written, index 16 the first that must keep its mark.
    EXPECT_EQ(buffer.write_payload(frame.data(), frame.size()), 16u);
    EXPECT_EQ(buffer.size_filled(), 16u);
    EXPECT_EQ(memory[15], 0x11);
    EXPECT_EQ(memory[16], 0xA5);
    // A filled size set directly is held to the same limit, so 1000 becomes 16.
    buffer.set_size_filled(1000);
    EXPECT_EQ(buffer.size_filled(), 16u);
}

TEST(BufferMemory, AllocationFailureIsAnsweredWithTheSize)
{
    // 2 to the power of 62 is the 4611686018427387904 of the message. The shift needs a 64-bit
    // size_t.
    constexpr std::size_t huge = std::size_t(1) << 62;
    // The null base makes both factories allocate the memory themselves; they must fail with an
    // error value, not an exception, and with the same text.
    for (auto made : {make_buffer(nullptr, huge, nullptr), make_trailing_chunk_data_buffer(buf_native, nullptr, huge, nullptr)}) {
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().code, GC_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(made.error().message, "Failed to allocate 4611686018427387904 bytes for GenTL::Buffer.");
    }
}

// Without memory from the caller the buffer allocates its own and says so through user_memory(),
// while the user pointer is handed back unchanged.
TEST(BufferMemory, InternalMemoryIsTheBuffersOwn)
{
    int user = 0;
    auto made = make_buffer(nullptr, 64, &user);
    ASSERT_TRUE(made.has_value());
    EXPECT_NE((*made)->base(), nullptr);
    EXPECT_EQ((*made)->size(), 64u);
    EXPECT_FALSE((*made)->user_memory());
    EXPECT_EQ((*made)->user_ptr(), &user);
    EXPECT_EQ((*made)->state(), buffer_state::announced);
}

// For a command that is refused, the type and value are placeholders: the test returns before it
// compares them.
struct buf_info_case {
    const char* name;
    BUFFER_INFO_CMD command;
    GC_ERROR code;
    INFO_DATATYPE type;
    std::uint64_t value; // little-endian, of the type's width
};

// Expected from both timestamp commands, so the buffer must report the frame's value unscaled as
// nanoseconds.
constexpr std::uint64_t buf_timestamp = 123456789;
constexpr std::uint64_t buf_frame_id = 77;

// The values follow from the frame set up in the test below and must change with it. The data size
// of 300 exceeds the 256 bytes of memory, hence data_larger_than_buffer is 1; the delivered height
// is the frame's 10. Offsets, y padding and the chunk flag are not set there and are expected as
// 0.
const buf_info_case k_buf_info_cases[] = {
    {"size", BUFFER_INFO_SIZE, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 256},
    {"timestamp", BUFFER_INFO_TIMESTAMP, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, buf_timestamp},
    {"new_data", BUFFER_INFO_NEW_DATA, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 1},
    {"is_queued", BUFFER_INFO_IS_QUEUED, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 1},
    {"is_acquiring", BUFFER_INFO_IS_ACQUIRING, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 0},
    {"is_incomplete", BUFFER_INFO_IS_INCOMPLETE, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 1},
    {"size_filled", BUFFER_INFO_SIZE_FILLED, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 200},
    {"width", BUFFER_INFO_WIDTH, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 20},
    {"height", BUFFER_INFO_HEIGHT, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 10},
    {"x_offset", BUFFER_INFO_XOFFSET, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 0},
    {"y_offset", BUFFER_INFO_YOFFSET, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 0},
    {"x_padding", BUFFER_INFO_XPADDING, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 3},
    {"y_padding", BUFFER_INFO_YPADDING, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 0},
    {"frame_id", BUFFER_INFO_FRAMEID, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, buf_frame_id},
    {"image_present", BUFFER_INFO_IMAGEPRESENT, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 1},
    {"image_offset", BUFFER_INFO_IMAGEOFFSET, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 0},
    {"payload_type", BUFFER_INFO_PAYLOADTYPE, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, PAYLOAD_TYPE_IMAGE},
    {"pixel_format", BUFFER_INFO_PIXELFORMAT, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 0x01080001},
    {"pixel_format_namespace", BUFFER_INFO_PIXELFORMAT_NAMESPACE, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 4},
    {"delivered_image_height", BUFFER_INFO_DELIVERED_IMAGEHEIGHT, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 10},
    {"chunk_layout_id", BUFFER_INFO_CHUNKLAYOUTID, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 9},
    {"pixel_endianness", BUFFER_INFO_PIXEL_ENDIANNESS, GC_ERR_SUCCESS, INFO_DATATYPE_INT32, PIXELENDIANNESS_LITTLE},
    {"data_size", BUFFER_INFO_DATA_SIZE, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 300},
    {"timestamp_ns", BUFFER_INFO_TIMESTAMP_NS, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, buf_timestamp},
    {"data_larger_than_buffer", BUFFER_INFO_DATA_LARGER_THAN_BUFFER, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 1},
    {"contains_chunk_data", BUFFER_INFO_CONTAINS_CHUNKDATA, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 0},
    {"tl_type_is_the_streams", BUFFER_INFO_TLTYPE, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0},
    {"delivered_chunk_payload_size", BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE, GC_ERR_NOT_IMPLEMENTED,
     INFO_DATATYPE_UNKNOWN, 0},
    {"file_name", BUFFER_INFO_FILENAME, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0},
    {"is_composite", BUFFER_INFO_IS_COMPOSITE, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0},
    {"custom", BUFFER_INFO_CUSTOM_ID, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0},
};

class BufferInfo : public ::testing::TestWithParam<buf_info_case> {};

TEST_P(BufferInfo, AnswersTheFrameFields)
{
    const auto& row = GetParam();
    std::array<std::uint8_t, 256> memory{};
    Buffer buffer(memory.data(), memory.size(), nullptr, true);
    // The rows for new_data, is_queued and is_acquiring depend on this state.
    buffer.set_state(buffer_state::in_output_queue);
    buffer.set_size_filled(200);
    Buffer::frame_fields frame;
    frame.frame_id = buf_frame_id;
    frame.timestamp = buf_timestamp;
    frame.width = 20;
    frame.height = 10;
    frame.pixel_format = 0x01080001;
    frame.pixel_format_namespace = 4;
    frame.data_size = 300;
    frame.x_padding = 3;
    frame.chunk_layout_id = 9;
    // An incomplete frame still counts as having an image: the table expects 1 for both
    // is_incomplete and image_present.
    frame.payload_status = Buffer::k_payload_incomplete;
    buffer.set_frame(frame);

    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    // Eight bytes hold the widest type in the table. The size goes in as this capacity and comes
    // back as the width of the answer.
    std::array<std::uint8_t, 8> answer{};
    std::size_t size = answer.size();
    const auto result = buffer.get_info(row.command, &type, answer.data(), &size);
    EXPECT_EQ(result.code, row.code);
    if (!result.ok()) {
        EXPECT_TRUE(result.message.empty());
        return;
    }
    EXPECT_EQ(type, row.type);
    // Zeroed first because a BOOL8 answer fills just one byte; on a little-endian host the number
    // then reads correctly whatever its width.
    std::uint64_t value = 0;
    std::memcpy(&value, answer.data(), std::min<std::size_t>(size, sizeof(value)));
    EXPECT_EQ(value, row.value);
}

INSTANTIATE_TEST_SUITE_P(Table, BufferInfo, ::testing::ValuesIn(k_buf_info_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Addresses are known only at run time, so these two commands cannot be rows of the table.
TEST(BufferInfoPointers, BaseAndUserPointerAndTheResetFields)
{
    std::array<std::uint8_t, 16> memory{};
    int user = 0;
    Buffer buffer(memory.data(), memory.size(), &user, true);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    void* pointer = nullptr;
    std::size_t size = sizeof(pointer);
    ASSERT_TRUE(buffer.get_info(BUFFER_INFO_BASE, &type, &pointer, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_PTR);
    EXPECT_EQ(pointer, memory.data());
    ASSERT_TRUE(buffer.get_info(BUFFER_INFO_USER_PTR, &type, &pointer, &size).ok());
    EXPECT_EQ(pointer, &user);

    buffer.set_size_filled(8);
    Buffer::frame_fields frame;
    frame.payload_status = Buffer::k_payload_complete;
    frame.frame_id = 5;
    buffer.set_frame(frame);
    // The reset clears the filled size and the payload status but leaves the frame id at 5, so a
    // frame's old fields stay readable until set_frame replaces them.
    buffer.reset();
    EXPECT_EQ(buffer.size_filled(), 0u);
    EXPECT_EQ(buffer.frame().payload_status, Buffer::k_payload_none);
    EXPECT_EQ(buffer.frame().frame_id, 5u);
}

} // namespace
