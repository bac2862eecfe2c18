/*
 * Pins down the shared-memory record of software properties: the block that carries it, the byte
 * offsets and defaults of its fields, and the tagged words by which two processes pass requests
 * and results. Expected values are raw offsets and bits, so a shifted field fails here even when
 * all users of the record move with it. The tests go from making a block, through placing the
 * record in it, to posting and taking words, first in one process and then in two. The side that
 * owns the block initialises the record before the other side opens its view.
 */
#include "gds_shared/shm_software_properties.h"

#include <cmath>
#include <limits>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_device.h"
#include "gds_shared/run_tagged_word.h"
#include "gds_helper/uuid.h"
#include "stream_channel_fixture.h"
#include "support/child_process.h"

namespace {

// Copies with memcpy, so an offset need not be aligned for T; the double at 112 can also be read
// again as a 32-bit word at 116. Nothing checks the range: offset + sizeof(T) must lie within the
// span.
template <class T>
T read_at(std::span<const std::byte> bytes, std::size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(SoftwarePropertyBlock, MadeWithItsNameSizeAndAccess)
{
    auto block = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
    ASSERT_TRUE(block.has_value()) << block.error().message();
    const auto name = block->name();
    EXPECT_TRUE(gds_service_test::is_prefix_and_uuid(name, "/v4l2-device_shm-softprop_")) << name;
    EXPECT_EQ(block->data().size(), 4096u);
    struct stat st{};
    // The name begins with a slash, so appending it to /dev/shm gives the path at which Linux
    // shows the block.
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    // The mask drops the file type bits. Owner and group may read and write, others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // The same device name again must give another block, as the uuid in the name differs.
    auto second = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->name(), name);
}

TEST(SoftwarePropertyBlock, DeviceWritesTheRecordDefaultsAndRemovesTheBlockWithItself)
{
    auto block = gds_service::device_ref_base::make_soft_prop_shm("test-" + gds_helper::make_uuid_string());
    ASSERT_TRUE(block.has_value());
    // Filled with a non-zero pattern before the device takes the block: a field that reads 0 below
    // was really written, and bytes past the record show whether they were touched.
    std::fill(block->data().begin(), block->data().end(), std::byte{0xAB});
    const auto name = block->name();
    {
        // The device takes the block over, which is why the name was copied out before the move.
        // The inner scope ends the device, so that the check after it sees what destruction did.
        gds_service_test::fake_device device(std::move(*block));
        EXPECT_EQ(device.soft_prop_block_name(), name);
        const auto bytes = device.soft_prop_bytes();
        ASSERT_EQ(bytes.size(), 4096u);

        EXPECT_EQ(read_at<std::uint64_t>(bytes, 0), 0u);          // debug overlay off
        EXPECT_EQ(read_at<std::int32_t>(bytes, 12), 1);           // software transform on
        EXPECT_EQ(read_at<float>(bytes, 20), 1.0f);               // gamma
        EXPECT_EQ(read_at<float>(bytes, 24), 100.0f);             // saturation
        EXPECT_EQ(read_at<std::uint32_t>(bytes, 80), 0u);         // tone mapping off
        EXPECT_EQ(read_at<float>(bytes, 88), 1.0f);               // tone-mapping intensity
        EXPECT_EQ(read_at<double>(bytes, 112), 33333.0);          // frame interval
        // The upper half of the double at 112: 33333.0 has the bits 0x40E046A000000000, and the
        // little-endian layout puts the high word second.
        EXPECT_EQ(read_at<std::uint32_t>(bytes, 116), 0x40E046A0u);
        EXPECT_EQ(read_at<std::int32_t>(bytes, 128), 128);
        EXPECT_EQ(read_at<std::uint64_t>(bytes, 256), 4u);
        // Request and completion words hold none; the runs start at 0.
        for (std::size_t offset = 312; offset < 384; offset += 8)
            EXPECT_EQ(read_at<std::uint64_t>(bytes, offset), ~std::uint64_t{0}) << offset;
        // Five 32-bit words, at 384, 388, 392, 396 and 400.
        for (std::size_t offset = 384; offset < 404; offset += 4)
            EXPECT_EQ(read_at<std::uint32_t>(bytes, offset), 0u) << offset;
        EXPECT_EQ(read_at<std::uint64_t>(bytes, 608), 0u); // last word of the record cleared
        // The record lies in the block itself, at its first byte, and is not a copy that would
        // have to be written back.
        EXPECT_EQ(static_cast<void*>(device.soft_props()), static_cast<void*>(bytes.data()));
        // The record is all the device touches.
        EXPECT_TRUE(std::all_of(bytes.begin() + 616, bytes.end(), [](std::byte b) { return b == std::byte{0xAB}; }));
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name));
}

TEST(SoftwarePropertyBlock, BlockTooSmallOrMisalignedForTheRecordIsLeftAlone)
{
    // 640 bytes, more than the 616 of the record, and aligned to 8 by the element type, so each
    // refusal below has just one cause.
    std::array<std::uint64_t, 80> words{};
    words.fill(0xFFFFFFFFFFFFFFFFu);
    const auto bytes = std::as_writable_bytes(std::span(words));
    // One byte short of the record.
    EXPECT_EQ(gds_shared::init_software_properties(bytes.first(615)), nullptr);
    // Long enough with 636 bytes, but it starts 4 bytes past a multiple of 8.
    EXPECT_EQ(gds_shared::init_software_properties(bytes.subspan(4)), nullptr);
    EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0xFFFFFFFFFFFFFFFFu; }));
    EXPECT_NE(gds_shared::init_software_properties(bytes.first(616)), nullptr);
    // Word 77 starts at byte 77 * 8 = 616.
    EXPECT_EQ(words[77], 0xFFFFFFFFFFFFFFFFu); // the word after the record
}

TEST(SoftwarePropertyBlock, NewRecordHoldsTheDefaultsOfEveryField)
{
    alignas(8) std::array<std::byte, 616> bytes;
    // A field or gap that initialisation skipped would show up as 0x5A5A5A5A in the walk below.
    bytes.fill(std::byte{0x5A});
    auto* record = gds_shared::init_software_properties(bytes);
    ASSERT_NE(record, nullptr);
    // Bytes that a new record holds, besides zero, by offset.
    struct expected_word {
        std::size_t offset;
        std::uint32_t bits;
    };
    const auto f32 = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    const std::uint64_t interval = std::bit_cast<std::uint64_t>(33333.0);
    // Must stay in ascending order of offset, because the walk below keeps a single cursor into
    // it. The entry at 112 has the value 0, the low half of 33333.0, and is still matched and
    // counted like the others.
    std::vector<expected_word> non_zero{
        {8, 1}, {12, 1}, {20, f32(1.0f)}, {24, f32(100.0f)}, {44, f32(1.0f)}, {60, f32(1.0f)}, {76, f32(1.0f)},
        {88, f32(1.0f)}, {112, static_cast<std::uint32_t>(interval)}, {116, static_cast<std::uint32_t>(interval >> 32)},
        {124, 1}, {128, 128}, {148, 1}, {216, f32(1.0f)}, {220, f32(1.0f)}, {224, f32(1.0f)}, {256, 4}};
    // Every request and completion word, 312 to 383, holds none.
    for (std::size_t offset = 312; offset < 384; offset += 4)
        non_zero.push_back({offset, 0xFFFFFFFFu});
    std::size_t next = 0;
    for (std::size_t offset = 0; offset < 616; offset += 4) {
        std::uint32_t expected = 0;
        if (next < non_zero.size() && non_zero[next].offset == offset)
            expected = non_zero[next++].bits;
        EXPECT_EQ(read_at<std::uint32_t>(bytes, offset), expected) << "offset " << offset;
    }
    // An entry out of order, or at an offset that is no multiple of 4, would stop the cursor and
    // be noticed here.
    EXPECT_EQ(next, non_zero.size());
    // The record's own view agrees with the wire bytes.
    EXPECT_EQ(gds_shared::load_field(record->focus_request), gds_shared::k_no_tagged_word);
    EXPECT_EQ(gds_shared::load_field(record->color_transformation_matrix[4]), 1.0f);
}

TEST(SoftwarePropertyBlock, RequestsAreTakenOnceOnlyForTheirRunAndWhenAValue)
{
    alignas(8) std::array<std::byte, 616> bytes{};
    auto* record = gds_shared::init_software_properties(bytes);
    ASSERT_NE(record, nullptr);
    // A new record requests nothing, of any run.
    EXPECT_FALSE(gds_shared::take_float_request(record->gain_request, 0));
    EXPECT_FALSE(gds_shared::take_integer_request(record->iris_request, 0));
    EXPECT_FALSE(gds_shared::take_completion(record->focus_auto_done, 0));

    // Zero is a real request; the later of two requests wins.
    gds_shared::post_request(record->gain_request, 4, 3.0f);
    gds_shared::post_request(record->gain_request, 4, 0.0f);
    // The result has to hold a value equal to 0; an empty result would not compare equal. That
    // keeps a request of zero apart from no request.
    EXPECT_EQ(gds_shared::take_float_request(record->gain_request, 4), 0.0f);
    EXPECT_FALSE(gds_shared::take_float_request(record->gain_request, 4));
    EXPECT_EQ(gds_shared::load_field(record->gain_request), gds_shared::k_no_tagged_word);

    // A request or completion of another run is used up and counts for
    // nothing, whether older or newer.
    for (std::uint32_t other : {3u, 5u, 0xFFFFFFFFu}) {
        // Even run 0xFFFFFFFF is distinct from the all-ones word for none: with 2.0f the word is
        // 0xFFFFFFFF40000000, and the low half tells them apart.
        gds_shared::post_request(record->gain_request, other, 2.0f);
        EXPECT_FALSE(gds_shared::take_float_request(record->gain_request, 4)) << other;
        gds_shared::post_request(record->focus_request, other, std::int32_t{2});
        EXPECT_FALSE(gds_shared::take_integer_request(record->focus_request, 4)) << other;
        gds_shared::post_completion(record->focus_auto_done, other);
        EXPECT_FALSE(gds_shared::take_completion(record->focus_auto_done, 4)) << other;
        EXPECT_EQ(gds_shared::load_field(record->focus_auto_done), gds_shared::k_no_tagged_word);
    }
    gds_shared::post_completion(record->focus_auto_done, 4);
    EXPECT_TRUE(gds_shared::take_completion(record->focus_auto_done, 4));
    EXPECT_FALSE(gds_shared::take_completion(record->focus_auto_done, 4));
    // A word whose value is no completion ends nothing.
    gds_shared::post_tagged_word(record->focus_auto_done, 4, 7);
    EXPECT_FALSE(gds_shared::take_completion(record->focus_auto_done, 4));

    // A float below zero is a request like any other (a gain of -6 dB);
    // only NaN means none. Either way the field is reset to none.
    for (float value : {-6.0f, -1.0f, -0.5f, -std::numeric_limits<float>::infinity()}) {
        gds_shared::post_request(record->gain_request, 4, value);
        EXPECT_EQ(gds_shared::take_float_request(record->gain_request, 4), value);
        EXPECT_EQ(gds_shared::load_field(record->gain_request), gds_shared::k_no_tagged_word);
    }
    // Both signs, since NaN has many bit patterns and a comparison with a single one would let the
    // other through as a request.
    for (float none : {std::nanf(""), -std::nanf("")}) {
        gds_shared::post_request(record->exposure_time_request, 4, none);
        EXPECT_FALSE(gds_shared::take_float_request(record->exposure_time_request, 4)) << none;
        EXPECT_EQ(gds_shared::load_field(record->exposure_time_request), gds_shared::k_no_tagged_word);
    }
    // An integer request (iris, focus) below zero is none.
    gds_shared::post_request(record->focus_request, 4, std::int32_t{-7});
    EXPECT_FALSE(gds_shared::take_integer_request(record->focus_request, 4));
    // The largest 32-bit signed value, so the accepted integers reach from 0 up to the end of the
    // type.
    gds_shared::post_request(record->focus_request, 4, std::int32_t{0x7FFFFFFF});
    EXPECT_EQ(gds_shared::take_integer_request(record->focus_request, 4), 0x7FFFFFFF);
    EXPECT_EQ(read_at<std::uint64_t>(bytes, 368), gds_shared::k_no_tagged_word);
    // The run in the high half, the value's bits in the low half.
    gds_shared::post_request(record->exposure_time_request, 0x01020304u, 1.5f);
    // 1.5f has the bits 0x3FC00000, so the word at 320 is 0x010203043FC00000.
    EXPECT_EQ(read_at<std::uint64_t>(bytes, 320), (std::uint64_t{0x01020304u} << 32) | std::bit_cast<std::uint32_t>(1.5f));
}

// A second process maps the block by name, as the producer does: it sees
// what the service stored, and its requests and results come back.
TEST(SoftwarePropertyBlock, TwoProcessesExchangeSettingsAndRequests)
{
    auto block = gds_service::device_ref_base::make_soft_prop_shm("test-" + gds_helper::make_uuid_string());
    ASSERT_TRUE(block.has_value());
    gds_service_test::fake_device device(std::move(*block));
    auto* record = device.soft_props();
    ASSERT_NE(record, nullptr);
    gds_shared::store_field(record->contrast, std::int32_t{-42});
    // Bit 40 lies in the sixth byte, so a reader that looked at the first byte or the first 32
    // bits would see 0.
    gds_shared::store_field(record->show_debug_overlay, std::uint64_t{1} << 40);
    gds_shared::publish_run(record->gain_auto_run, 9);
    const auto name = device.soft_prop_block_name();

    // The child reports through its exit code, with a number of its own for each failed step, and
    // the parent compares that with 0. All fields it reads were stored before it starts.
    test_support::child_process producer([&] {
        auto mapped = gds_helper::shm_block::open(name);
        if (!mapped || mapped->data().size() < 4096)
            return 10;
        // Gives a view of the record that is already there. Initialising it again would put the
        // defaults back and lose the contrast and run stored by the parent.
        auto* shared = gds_shared::software_properties_in(mapped->data());
        if (!shared)
            return 11;
        // The whole 64-bit word says "show", not its first byte.
        if (gds_shared::load_field(shared->contrast) != -42 || gds_shared::load_field(shared->show_debug_overlay) == 0)
            return 12;
        if (gds_shared::load_field(shared->gain_request) != gds_shared::k_no_tagged_word
            || gds_shared::load_run(shared->gain_auto_run) != 9)
            return 13;
        gds_shared::post_request(shared->gain_request, 9, 6.5f);
        gds_shared::post_request(shared->iris_request, 2, std::int32_t{0x7FFF'0001});
        std::array<std::byte, 16> state;
        for (std::size_t i = 0; i < state.size(); ++i)
            state[i] = std::byte(i + 1);
        gds_shared::write_tonemapping_state(*shared, state);
        gds_shared::post_completion(shared->focus_auto_done, 3);
        return 0;
    });
    // The parent reads the results after the child has ended, so no further synchronisation is
    // needed and the words are complete.
    ASSERT_EQ(producer.wait(std::chrono::seconds(30)), 0);

    EXPECT_EQ(gds_shared::take_float_request(record->gain_request, 9), 6.5f);
    // 0x7FFF0001 needs 31 significant bits; a detour through float, which keeps 24, would change
    // it.
    EXPECT_EQ(gds_shared::take_integer_request(record->iris_request, 2), 0x7FFF'0001);
    EXPECT_FALSE(gds_shared::take_float_request(record->gain_request, 9));
    EXPECT_TRUE(gds_shared::take_completion(record->focus_auto_done, 3));
    const auto state = gds_shared::read_tonemapping_state(*record);
    EXPECT_EQ(state[0], std::byte{1});
    EXPECT_EQ(state[15], std::byte{16});
}

} // namespace
