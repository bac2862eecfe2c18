#pragma once
// Images for kernel tests: every line is followed by guard bytes and the
// whole buffer is framed by guards, so a kernel that writes outside its
// lines is caught by guards_intact(); in AddressSanitizer builds the guards
// are also poisoned, which catches reads outside the lines at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "image_pipeline/img/img_descriptor.h"

namespace kernel_test {

class guarded_image {
public:
    // extra_pitch adds bytes to each line's pitch beyond the guard;
    // start_offset moves every line off its 8-byte alignment.
    guarded_image(img::fourcc_t fourcc, int width, int height, int extra_pitch = 0, int start_offset = 0);
    ~guarded_image();
    guarded_image(const guarded_image&) = delete;
    guarded_image& operator=(const guarded_image&) = delete;

    const img::img_descriptor& desc() const { return m_desc; }
    int plane_count() const { return m_plane_count; }
    int lines(int plane) const { return m_lines[plane]; }
    int line_bytes(int plane) const { return m_line_bytes[plane]; }
    std::uint8_t* line(int plane, int y) const { return m_desc.planes[plane].data + std::ptrdiff_t(y) * m_desc.planes[plane].pitch; }

    void fill_random(std::uint32_t seed);
    void fill(std::uint8_t value);
    // The bytes of every line of every plane, without padding.
    std::vector<std::uint8_t> pixels() const;

    ::testing::AssertionResult guards_intact() const;

private:
    void set_guard_poison(bool poisoned) const;
    // Calls gap(begin, end) for every run of guard bytes, as storage
    // offsets, in address order.
    void for_each_guard_run(const std::function<void(std::size_t, std::size_t)>& gap) const;

    img::img_descriptor m_desc{};
    int m_plane_count = 0;
    int m_lines[4] = {};
    int m_line_bytes[4] = {};
    std::vector<std::uint8_t> m_storage;
};

// Runs a two-image kernel and checks the guards of both images afterwards.
template <typename Kernel, typename... Args>
void run_guarded(Kernel kernel, const guarded_image& dst, const guarded_image& src, const Args&... args)
{
    if (!kernel) {
        ADD_FAILURE() << "no kernel";
        return;
    }
    kernel(dst.desc(), src.desc(), args...);
    EXPECT_TRUE(dst.guards_intact()) << "destination";
    EXPECT_TRUE(src.guards_intact()) << "source";
}

} // namespace kernel_test
