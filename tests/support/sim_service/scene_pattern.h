#pragma once
// A simulated scene in front of the camera, drawn with the controls as they
// act on each frame: its brightness follows exposure time times gain, its
// colours are tinted per Bayer channel, and its fine texture loses contrast
// as the focus moves away from the sharpest position. Automatic functions
// can so be driven end to end. Mono frames show the luma; 8-bit Bayer
// frames in RGGB order show each channel's share.
#include <cstdint>
#include <optional>
#include <span>

#include "support/v4l2_sim/sim_camera.h"

namespace sim_service {

struct scene_description {
    double brightness = 100.0; // the luma at 1 ms exposure and unit gain, before clipping to 0..255
    double red = 1.0;          // the channels' factors on Bayer frames
    double green = 1.0;
    double blue = 1.0;
    // How the gain control's raw value becomes a factor: raw / unity, or
    // raw x dB per unit; without either the gain acts not at all.
    std::optional<double> gain_unity;
    std::optional<double> gain_db_per_unit;
    // Without a best position the scene is flat.
    std::optional<std::int32_t> best_focus;
    double focus_depth = 50.0; // the distance from the best position that halves the texture's contrast
};

class scene_pattern final : public v4l2_sim::frame_pattern {
public:
    explicit scene_pattern(scene_description scene);

    void fill(std::span<std::byte> frame, const v4l2_sim::frame_desc& desc, std::uint64_t sequence) override;

    // The luma the frame shows before the texture and clipping.
    double luma(const v4l2_sim::frame_desc& desc) const;
    // The texture's contrast, 0 (flat) to the sharpest 0.5.
    double contrast(const v4l2_sim::frame_desc& desc) const;

private:
    double gain_factor(const v4l2_sim::frame_desc& desc) const;

    scene_description m_scene;
};

} // namespace sim_service
