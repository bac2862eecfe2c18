// The test consumer's check of one frame's buffer information: the size its
// format gives, the geometry and format expected, completeness and rising
// frame ids; a raw frame of any camera only within the buffer.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "frame_expectation.h"

namespace {

using e2e::frame_expectation;
using e2e::frame_report;

// In each code the byte after the leading 0x01 or 0x02 is the bits a pixel: 0x08 is 8, 0x10 is 16,
// 0x18 is 24, 0x0C is 12.
constexpr std::uint64_t k_mono8 = 0x01080001;
constexpr std::uint64_t k_mono16 = 0x01100007;
constexpr std::uint64_t k_bgr8 = 0x02180015;
constexpr std::uint64_t k_mono12p = 0x010C0047;  // 12 bits a pixel, packed
// Two bytes a pixel, 153600 in all. The expected texts below spell that number out, so a new size
// means new texts too.
constexpr std::size_t k_buffer = 320 * 240 * 2;

// 320x240 Mono8 from a camera whose raw frames' size is not known.
constexpr frame_expectation k_any_mono8{320, 240, k_mono8, 320 * 240, false};
// Format 0 stands for a raw frame. With the last field false, the byte count is only an upper
// bound, so 1 to 153600 bytes fit; with it true, as in k_exact_raw, exactly 153600 do.
constexpr frame_expectation k_any_raw{320, 240, 0, k_buffer, false};
// The simulated cameras' raw frames fill the whole buffer.
constexpr frame_expectation k_exact_raw{320, 240, 0, k_buffer, true};

// One row of the table: the frame, what is expected of it, and the exact text of the complaint.
struct frame_case {
    const char* name;
    frame_expectation expected;
    frame_report frame;
    // Serves the text, as in "frame 3: ...".
    int index;
    // The id the new frame has to exceed. The first frame, index 0, is exempt: id 0 after 0 fits
    // there, while 7 after 7 at index 2 is a fault.
    std::uint64_t previous_id;
    std::string fault;  // empty: the frame fits
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// frame_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const frame_case& c, std::ostream* os)
{
    *os << c.name;
}

// A frame lists bytes, width, height, format, id and incomplete, in that order. Sizes are worked
// out by hand: 3x3 pixels of 12 bits are 108 bits, or 13.5 bytes, so that row expects 14. Most
// faulty rows spoil one property of a fitting frame, so that no other check can hide a missing
// one.
const frame_case k_cases[] = {
    {"mono8_of_the_expected_size", k_any_mono8, {76800, 320, 240, k_mono8, 8, false}, 1, 7, ""},
    {"bgr8_three_bytes_a_pixel", {320, 240, k_bgr8, 230400, false}, {230400, 320, 240, k_bgr8, 1, false}, 0, 0, ""},
    {"packed_bits_round_up_to_a_byte", {3, 3, k_mono12p, 14, false}, {14, 3, 3, k_mono12p, 1, false}, 0, 0, ""},
    {"first_frame_takes_any_id", k_any_mono8, {76800, 320, 240, k_mono8, 0, false}, 0, 0, ""},
    {"one_byte_short", k_any_mono8, {76799, 320, 240, k_mono8, 8, false}, 3, 7,
     "frame 3: 76799 bytes 320x240 format 0x1080001 incomplete 0, expected 76800 bytes 320x240 0x1080001"},
    {"one_byte_over_the_bgr8_size", {320, 240, k_bgr8, 230400, false}, {230401, 320, 240, k_bgr8, 1, false}, 0, 0,
     "frame 0: 230401 bytes 320x240 format 0x2180015 incomplete 0, expected 230400 bytes 320x240 0x2180015"},
    {"wrong_width", k_any_mono8, {76800, 321, 240, k_mono8, 8, false}, 1, 7,
     "frame 1: 76800 bytes 321x240 format 0x1080001 incomplete 0, expected 76800 bytes 320x240 0x1080001"},
    {"wrong_height", k_any_mono8, {76800, 320, 239, k_mono8, 8, false}, 1, 7,
     "frame 1: 76800 bytes 320x239 format 0x1080001 incomplete 0, expected 76800 bytes 320x240 0x1080001"},
    {"wrong_format", k_any_mono8, {76800, 320, 240, k_mono16, 8, false}, 1, 7,
     "frame 1: 76800 bytes 320x240 format 0x1100007 incomplete 0, expected 76800 bytes 320x240 0x1080001"},
    {"raw_frame_where_mono8_is_expected", k_any_mono8, {76800, 320, 240, 0, 8, false}, 1, 7,
     "frame 1: 76800 bytes 320x240 format 0x0 incomplete 0, expected 76800 bytes 320x240 0x1080001"},
    {"incomplete", k_any_mono8, {76800, 320, 240, k_mono8, 8, true}, 1, 7,
     "frame 1: 76800 bytes 320x240 format 0x1080001 incomplete 1, expected 76800 bytes 320x240 0x1080001"},
    {"repeated_id", k_any_mono8, {76800, 320, 240, k_mono8, 7, false}, 2, 7, "frame 2: id 7 after 7"},
    {"shrinking_id", k_any_mono8, {76800, 320, 240, k_mono8, 3, false}, 2, 7, "frame 2: id 3 after 7"},
    {"raw_frame_within_the_buffer", k_any_raw, {1000, 320, 240, 0, 8, false}, 1, 7, ""},
    {"raw_frame_filling_the_buffer", k_any_raw, {k_buffer, 320, 240, 0, 8, false}, 1, 7, ""},
    {"empty_raw_frame", k_any_raw, {0, 320, 240, 0, 8, false}, 1, 7,
     "frame 1: 0 bytes 320x240 format 0x0 incomplete 0, expected 1 to 153600 bytes 320x240 0x0"},
    {"raw_frame_past_the_buffer", k_any_raw, {k_buffer + 1, 320, 240, 0, 8, false}, 1, 7,
     "frame 1: 153601 bytes 320x240 format 0x0 incomplete 0, expected 1 to 153600 bytes 320x240 0x0"},
    {"raw_frame_of_the_wrong_width", k_any_raw, {1000, 640, 240, 0, 8, false}, 1, 7,
     "frame 1: 1000 bytes 640x240 format 0x0 incomplete 0, expected 1 to 153600 bytes 320x240 0x0"},
    {"simulated_raw_frame_filling_the_buffer", k_exact_raw, {k_buffer, 320, 240, 0, 8, false}, 1, 7, ""},
    {"simulated_raw_frame_short_of_the_buffer", k_exact_raw, {1000, 320, 240, 0, 8, false}, 1, 7,
     "frame 1: 1000 bytes 320x240 format 0x0 incomplete 0, expected 153600 bytes 320x240 0x0"},
};

class FrameExpectationTest : public ::testing::TestWithParam<frame_case> {};

// The whole text is compared, so a reworded message in frame_fault fails the faulty rows, and a
// fitting frame has to give an empty text.
TEST_P(FrameExpectationTest, NamesWhatIsWrongWithTheFrame)
{
    const auto& c = GetParam();
    EXPECT_EQ(e2e::frame_fault(c.expected, c.frame, c.index, c.previous_id), c.fault);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FrameExpectationTest, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
