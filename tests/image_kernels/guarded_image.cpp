/*
 * Lays out a test image in one buffer in which the bytes outside the lines hold a value that
 * depends on their position. The constructor sizes and places the planes, writes the guards and
 * then poisons them; guards_intact lifts the poison, compares the guards and poisons them again.
 * Writing, poisoning and checking find the gaps through for_each_guard_run, so they agree on what
 * is a guard.
 */
#include "guarded_image.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "image_pipeline/img/fcc_info.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kernel_test {
namespace {

constexpr int k_frame_guard = 64;
// A minimum: rounding the pitch up to 8 can only add to it. A 5-byte line gets a pitch of 24 and
// thus 19 guard bytes.
constexpr int k_line_guard = 16;

// 29 is odd, so 256 neighbouring indices give 256 different values. A run overwritten with one
// constant can therefore match in at most one byte out of 256.
std::uint8_t guard_value(std::size_t index)
{
    return static_cast<std::uint8_t>(0xA5 ^ (index * 29));
}

// guard_value repeats every 256 bytes: guards are written and compared in
// blocks from this table, since test code runs unoptimised and images reach
// megabytes.
constexpr std::size_t k_guard_period = 256;
constexpr std::size_t k_guard_block = 4096;

const std::vector<std::uint8_t>& guard_table()
{
    static const std::vector<std::uint8_t> table = [] {
        // One period longer than a block, so that a full block can be read from any phase: 255 +
        // 4096 is still inside the 4352 bytes.
        std::vector<std::uint8_t> t(k_guard_period + k_guard_block);
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = guard_value(i);
        return t;
    }();
    return table;
}

// The guard bytes that storage[begin, end) should hold.
const std::uint8_t* expected_guards(std::size_t begin)
{
    // Valid for at most k_guard_block bytes from here. Offset 300 starts at table index 44, where
    // the values are the same.
    return guard_table().data() + begin % k_guard_period;
}

// For sizes of 0 and above: 21 becomes 24, and 24 stays 24.
int round_up8(int v) { return (v + 7) / 8 * 8; }

} // namespace

guarded_image::guarded_image(img::fourcc_t fourcc, int width, int height, int extra_pitch, int start_offset)
{
    const img::fcc_info info = img::get_fcc_info(fourcc);
    // A format that reports no planes is laid out as a single one.
    m_plane_count = info.plane_count < 1 ? 1 : info.plane_count;
    int pitches[4] = {};
    std::size_t total = k_frame_guard;
    for (int p = 0; p < m_plane_count; ++p) {
        m_line_bytes[p] = img::plane_bytes_per_line(info, p, width);
        m_lines[p] = info.plane_count < 2 ? height : height / info.planes[p].subsampling_y;
        // Lines start 8-aligned so that the poisoned guards are exact.
        pitches[p] = round_up8(m_line_bytes[p] + k_line_guard + extra_pitch);
        total += std::size_t(pitches[p]) * m_lines[p];
    }
    total += k_frame_guard;
    // Alignment takes up to 7 bytes and the start offset up to 7 more.
    m_storage.assign(total + 16, 0); // room for the alignment and the start offset

    auto base = reinterpret_cast<std::uintptr_t>(m_storage.data());
    // Only the remainder by 8 counts, so a start_offset of 8 moves nothing. Pitches are multiples
    // of 8, so every line gets the same shift.
    std::size_t offset = (8 - base % 8) % 8 + k_frame_guard + std::size_t(start_offset % 8);
    m_desc.fourcc = fourcc;
    m_desc.width = width;
    m_desc.height = height;
    m_desc.buffer_size = img::calc_buffer_size(fourcc, width, height);
    for (int p = 0; p < m_plane_count; ++p) {
        m_desc.planes[p] = {m_storage.data() + offset, pitches[p], 0};
        offset += std::size_t(pitches[p]) * m_lines[p];
    }
    for_each_guard_run([this](std::size_t begin, std::size_t end) {
        for (std::size_t at = begin; at < end; at += k_guard_block)
            std::memcpy(m_storage.data() + at, expected_guards(at), std::min(k_guard_block, end - at));
    });
    // Comes last, because the memcpy above writes to the guards and would be reported if they were
    // already poisoned.
    set_guard_poison(true);
}

guarded_image::~guarded_image()
{
    // Runs while m_storage still exists; members are destroyed only after this body.
    set_guard_poison(false);
}

void guarded_image::set_guard_poison([[maybe_unused]] bool poisoned) const
{
#if defined(__SANITIZE_ADDRESS__)
    for_each_guard_run([this, poisoned](std::size_t begin, std::size_t end) {
        if (poisoned)
            ASAN_POISON_MEMORY_REGION(m_storage.data() + begin, end - begin);
        else
            ASAN_UNPOISON_MEMORY_REGION(m_storage.data() + begin, end - begin);
    });
#endif
}

void guarded_image::for_each_guard_run(const std::function<void(std::size_t, std::size_t)>& gap) const
{
    // cursor is the end of the last line seen and only moves forward. This works because planes
    // and lines are visited in address order; the final run takes in the rest of the buffer.
    std::size_t cursor = 0;
    for (int p = 0; p < m_plane_count; ++p)
        for (int y = 0; y < m_lines[p]; ++y) {
            const auto start = static_cast<std::size_t>(line(p, y) - m_storage.data());
            if (start > cursor)
                gap(cursor, start);
            cursor = start + std::size_t(m_line_bytes[p]);
        }
    if (m_storage.size() > cursor)
        gap(cursor, m_storage.size());
}

void guarded_image::fill_random(std::uint32_t seed)
{
    // The same seed gives the same bytes on every run. Only the lines are written, so the guards
    // stay valid.
    std::mt19937 gen(seed);
    for (int p = 0; p < m_plane_count; ++p)
        for (int y = 0; y < m_lines[p]; ++y)
            for (int x = 0; x < m_line_bytes[p]; ++x)
                line(p, y)[x] = static_cast<std::uint8_t>(gen());
}

void guarded_image::fill(std::uint8_t value)
{
    for (int p = 0; p < m_plane_count; ++p)
        for (int y = 0; y < m_lines[p]; ++y)
            std::memset(line(p, y), value, std::size_t(m_line_bytes[p]));
}

// Leaves the pitch out, so images with different padding or start offsets can be compared
// directly.
std::vector<std::uint8_t> guarded_image::pixels() const
{
    std::vector<std::uint8_t> out;
    for (int p = 0; p < m_plane_count; ++p)
        for (int y = 0; y < m_lines[p]; ++y)
            out.insert(out.end(), line(p, y), line(p, y) + m_line_bytes[p]);
    return out;
}

::testing::AssertionResult guarded_image::guards_intact() const
{
    // The comparison reads the guards, which must not be poisoned then.
    set_guard_poison(false);
    std::size_t broken = 0;
    std::size_t first = 0;
    for_each_guard_run([&](std::size_t begin, std::size_t end) {
        for (std::size_t at = begin; at < end; at += k_guard_block) {
            const std::size_t n = std::min(k_guard_block, end - at);
            if (std::memcmp(m_storage.data() + at, expected_guards(at), n) == 0)
                continue;
            // Reached only for a block that differs. Runs come in address order, so the first hit
            // is the lowest broken offset.
            for (std::size_t i = at; i < at + n; ++i)
                if (m_storage[i] != guard_value(i) && broken++ == 0)
                    first = i;
        }
    });
    // Restores the poison so that the image can serve another kernel run.
    set_guard_poison(true);
    if (broken == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << broken << " guard bytes overwritten, first at storage offset " << first;
}

} // namespace kernel_test
