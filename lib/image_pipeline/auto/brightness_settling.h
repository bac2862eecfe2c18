#pragma once
// What became of the brightness requests (exposure, gain, iris) of the last
// pass. A camera applies a written control one to three frames late, and
// the service takes a request some time after it was posted: a frame drawn
// before then shows the old values, and judging it would ask for the same
// change again and overshoot. So after a request the image is judged again
// only once the new value shows in the block and a few frames more have
// passed, or, for a request that never shows, after a bounded wait. A
// request that the service took and that still left the value where it was
// is one the camera rounded back: it is remembered as refused, so that the
// regulator hands that change on.

#include <array>
#include <cstdint>

#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/auto/camera_refusal.h"

namespace auto_alg {

enum class brightness_function : std::uint8_t { exposure = 0, gain = 1, iris = 2 };

class brightness_settling {
public:
    // Frames a value that shows in the block may still be missing from the
    // image.
    static constexpr std::int64_t k_settle_frames = 3;
    // Frames after a request after which the image is judged even when the
    // value never showed.
    static constexpr std::int64_t k_request_frames = 10;

    // Every frame, before the pass: the values the block holds and whether
    // each request word still waits for the service. Frames are counted
    // here rather than taken by their numbers, which a source may repeat.
    void observe(const auto_params& p) noexcept;
    // Whether the image of this frame may be judged.
    bool settled() const noexcept;
    // A request the pass of the last observed frame posted.
    void requested(brightness_function f, double from, double to) noexcept;
    // The direction the pass wanted the image to go (+1 brighter, -1 darker,
    // 0 in the band): a refusal the other way no longer holds.
    void wanted(std::int8_t direction) noexcept;
    camera_refusal refusal(brightness_function f) const noexcept;

private:
    struct tracked {
        bool pending = false;
        double from = 0;
        double to = 0;
        std::int64_t request_frame = 0;
        std::int64_t shown_frame = -1;
        std::int64_t taken_frame = -1;
        bool known = false;
        double last_value = 0;
        camera_refusal refused;
    };
    static void observe_one(tracked& t, std::int64_t frame, bool automatic, double value, bool waiting) noexcept;

    std::int64_t m_frame = 0;
    std::array<tracked, 3> m_functions{};
};

} // namespace auto_alg
