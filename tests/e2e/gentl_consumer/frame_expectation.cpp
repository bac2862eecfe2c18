/*
 * Compares a delivered frame's report with what the stream should carry and puts the first
 * mismatch into words. The size test and the text naming the wanted size choose between range and
 * exact size by the same condition, so both must change together.
 */
#include "frame_expectation.h"

#include <fmt/format.h>

namespace e2e {
namespace {

bool size_fits(const frame_expectation& expected, std::size_t filled)
{
    // An empty frame fails even here, where the exact size is unknown.
    if (expected.pixel_format == 0 && !expected.raw_size_exact)
        return filled > 0 && filled <= expected.buffer_size;
    return filled == expected_frame_size(expected);
}

std::string size_wanted(const frame_expectation& expected)
{
    if (expected.pixel_format == 0 && !expected.raw_size_exact)
        return fmt::format("1 to {}", expected.buffer_size);
    return fmt::format("{}", expected_frame_size(expected));
}

} // namespace

std::size_t expected_frame_size(const frame_expectation& expected)
{
    if (expected.pixel_format == 0)
        return expected.buffer_size;
    // For 0x01080009 the shift leaves 0x0108 and the mask 8 bits per pixel.
    const std::uint64_t bits = (expected.pixel_format >> 16) & 0xFF;
    // Rounds up to whole bytes: 3x1 pixels of 12 bits are 36 bits, and (36 + 7) / 8 gives 5.
    return static_cast<std::size_t>((expected.width * expected.height * bits + 7) / 8);
}

std::string frame_fault(const frame_expectation& expected, const frame_report& frame, int index,
                        std::uint64_t previous_id)
{
    if (!size_fits(expected, frame.filled) || frame.width != expected.width || frame.height != expected.height
        || frame.pixel_format != expected.pixel_format || frame.incomplete)
        return fmt::format("frame {}: {} bytes {}x{} format {:#x} incomplete {}, expected {} bytes {}x{} {:#x}", index,
                           frame.filled, frame.width, frame.height, frame.pixel_format, int(frame.incomplete),
                           size_wanted(expected), expected.width, expected.height, expected.pixel_format);
    // The first frame has no predecessor, so previous_id is ignored for it. Gaps between ids pass;
    // a repeated or falling id does not.
    if (index > 0 && frame.frame_id <= previous_id)
        return fmt::format("frame {}: id {} after {}", index, frame.frame_id, previous_id);
    return {};
}

} // namespace e2e
