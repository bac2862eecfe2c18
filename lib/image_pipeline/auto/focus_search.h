#pragma once
// The one-push focus search: moves the lens step by step, judging the
// sharpness of one region of each settled frame, and narrows the range
// around the sharpest position until it is two positions wide.

#include <cstdint>

#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/img/img_descriptor.h"

namespace auto_alg {

class focus_search {
public:
    struct outcome {
        bool running = false;
        std::int32_t position = 0; // the position the search asks for
    };

    // Drives the search with one frame. `focus_once` (re)starts it,
    // `focus_cancel` ends it; a frame of another size or region origin than
    // at the start ends it too.
    outcome step(const img::img_descriptor& image, const auto_params& p) noexcept;

    bool running() const noexcept { return m_phase != phase::idle; }

private:
    enum class phase { idle, sweep, fine };

    void start(const img::img_descriptor& image, const auto_params& p) noexcept;
    void settled_frame(const img::img_descriptor& image, const auto_params& p) noexcept;
    void sweep(std::int64_t sharpness, const auto_params& p) noexcept;
    void fine(std::int64_t sharpness, const auto_params& p) noexcept;
    // Moves from `from` towards the farther bound by the divisor's share of the distance.
    void move_towards_farther_bound(std::int32_t from, const auto_params& p) noexcept;
    void move_to(std::int32_t position, const auto_params& p) noexcept;
    bool settled(const auto_params& p) noexcept;
    // Ends the search at the sharpest position seen.
    void finish() noexcept;

    phase m_phase = phase::idle;
    img::point m_size;
    img::point m_roi_offset;
    img::point_pair m_focus_region;
    img::rect m_region;
    std::int32_t m_lower = 0;
    std::int32_t m_upper = 0;
    std::int64_t m_best_sharpness = 0;
    std::int32_t m_best_position = 0;
    std::int32_t m_position = 0;
    std::int32_t m_sweep_step = 0;
    std::int32_t m_sweep_start = 0;
    bool m_sweep_reversed = false;
    std::int32_t m_measurements = 0;
    std::int32_t m_frames_to_wait = 0;
    std::int64_t m_wait_until_ns = 0;
    std::int32_t m_final_position = 0;
};

} // namespace auto_alg
