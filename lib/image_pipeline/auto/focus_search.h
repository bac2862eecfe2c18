#pragma once
// The one-push focus search: moves the lens step by step, judging the
// sharpness of one region of each frame that shows the position asked for
// (the first of them the position it starts from), and narrows the range
// around the sharpest position until it is two positions wide.

#include <cstdint>

#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/auto/focus_settling.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/img/img_descriptor.h"

namespace auto_alg {

class focus_search {
public:
    struct outcome {
        bool running = false;
        std::int32_t position = 0; // the position the search asks for
        bool failed = false;       // asked to start over an empty or inverted range
    };

    // Drives the search with one frame. `focus_once` (re)starts it,
    // `focus_cancel` ends it; a frame of another size or region origin than
    // at the start ends it too. The range, speed, divisor and sweep hint are
    // taken from the frame that starts the search and kept until it ends:
    // later frames may carry anything there.
    outcome step(const img::img_descriptor& image, const auto_params& p) noexcept;

    bool running() const noexcept { return m_phase != phase::idle; }

private:
    // `start`: waiting for a frame that shows the position it starts from.
    enum class phase { idle, start, sweep, fine };

    // What a run keeps from the frame that started it.
    struct run_limits {
        std::int32_t min = 0;
        std::int32_t max = 0; // above min
        std::int32_t speed = 0;
        std::int32_t divisor = 1;
    };

    // False when the range is empty or inverted: the search cannot run.
    bool start(const img::img_descriptor& image, const auto_params& p) noexcept;
    // The first sample, at the position the search starts from.
    void begin() noexcept;
    void settled_frame(const img::img_descriptor& image) noexcept;
    void sweep(std::int64_t sharpness) noexcept;
    void fine(std::int64_t sharpness) noexcept;
    // Moves from `from` towards the farther bound by the divisor's share of the distance.
    void move_towards_farther_bound(std::int32_t from) noexcept;
    void move_to(std::int64_t position) noexcept;
    // Whether this frame shows the position asked for with the lens at
    // rest; measures it into m_sample.
    bool settled(const img::img_descriptor& image, const auto_params& p) noexcept;
    // Ends the search at the sharpest position seen.
    void finish() noexcept;

    phase m_phase = phase::idle;
    run_limits m_limits;
    std::int64_t m_now_ns = 0;         // time of the frame in work
    std::int64_t m_now_applied_ns = 0; // the last application of a position its block records
    std::uint8_t m_sweep_hint = 0;
    img::point m_size;
    img::point m_roi_offset;
    img::point_pair m_focus_region;
    img::rect m_region;
    std::int64_t m_sample = 0; // sharpness of the frame in work, in the region
    std::int32_t m_lower = 0;
    std::int32_t m_upper = 0;
    std::int64_t m_best_sharpness = 0;
    std::int32_t m_best_position = 0;
    std::int32_t m_position = 0;
    std::int64_t m_sweep_step = 0;
    std::int32_t m_sweep_start = 0;
    bool m_sweep_reversed = false;
    std::int32_t m_measurements = 0;
    focus_settling m_settling;
    std::int64_t m_wait_until_ns = 0;
    std::int32_t m_final_position = 0;
};

} // namespace auto_alg
