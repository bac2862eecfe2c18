#include "sim_service/scene_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <linux/videodev2.h>

namespace sim_service {
namespace {

constexpr double k_sharpest_contrast = 0.5;
constexpr std::size_t k_cell = 16;           // pixels, an even number: whole Bayer cells
constexpr double k_exposure_unit_us = 100.0; // V4L2's absolute exposure counts 100 µs
constexpr double k_unexposed_us = 1000.0;    // a camera without an exposure control

bool is_bayer_rggb(std::uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_SRGGB8;
}

std::byte clipped(double value)
{
    return static_cast<std::byte>(static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))));
}

} // namespace

scene_pattern::scene_pattern(scene_description scene) : m_scene(scene) {}

double scene_pattern::gain_factor(const v4l2_sim::frame_desc& desc) const
{
    const auto raw = v4l2_sim::acting_control(desc, V4L2_CID_GAIN);
    if (!raw)
        return 1.0;
    if (m_scene.gain_db_per_unit)
        return std::pow(10.0, *raw * *m_scene.gain_db_per_unit / 20.0);
    if (m_scene.gain_unity && *m_scene.gain_unity > 0.0)
        return *raw / *m_scene.gain_unity;
    return 1.0;
}

double scene_pattern::luma(const v4l2_sim::frame_desc& desc) const
{
    const auto exposure = v4l2_sim::acting_control(desc, V4L2_CID_EXPOSURE_ABSOLUTE);
    const double exposure_us = exposure ? *exposure * k_exposure_unit_us : k_unexposed_us;
    return m_scene.brightness * exposure_us / 1000.0 * gain_factor(desc);
}

double scene_pattern::contrast(const v4l2_sim::frame_desc& desc) const
{
    if (!m_scene.best_focus)
        return 0.0;
    const auto focus = v4l2_sim::acting_control(desc, V4L2_CID_FOCUS_ABSOLUTE).value_or(*m_scene.best_focus);
    const double distance = std::abs(double(focus) - *m_scene.best_focus);
    return k_sharpest_contrast / (1.0 + distance / std::max(m_scene.focus_depth, 1e-9));
}

void scene_pattern::fill(std::span<std::byte> frame, const v4l2_sim::frame_desc& desc, std::uint64_t)
{
    const double base = luma(desc);
    const double texture = contrast(desc);
    const bool bayer = is_bayer_rggb(desc.fourcc);
    // Red, green, blue of an RGGB cell by its row and column parity.
    const double factors[2][2] = {{m_scene.red, m_scene.green}, {m_scene.green, m_scene.blue}};
    for (std::size_t y = 0; y < desc.height; ++y) {
        const std::size_t line = y * desc.bytes_per_line;
        for (std::size_t x = 0; x < desc.width && line + x < frame.size(); ++x) {
            // A checkerboard of cells wide enough for a sharpness measure
            // over blocks of pixels to see; whole Bayer cells light up or
            // darken together, so every channel keeps its mean.
            const double lift = ((x / k_cell + y / k_cell) & 1) ? 1.0 + texture : 1.0 - texture;
            const double channel = bayer ? factors[y & 1][x & 1] : 1.0;
            frame[line + x] = clipped(base * channel * lift);
        }
    }
}

} // namespace sim_service
