#pragma once
// What became of the brightness requests (exposure, gain, iris) of the last
// pass. A camera applies a written control one to three frames late, and
// the service takes a request some time after it was posted: a frame drawn
// before then shows the old values, and judging it would ask for the same
// change again and overshoot. Where the service stamps when it applied the
// request and the frame carries when it was captured, in one clock, the
// image is judged again once a few frames captured after the application
// have come, however far the frames lag behind the block. Without those
// times, once the new value shows in the block and a few frames more have
// passed, or, for a request that never shows, after a bounded wait. A
// request that the service applied, or took, and that still left the value
// where it was is one the camera rounded back: it is remembered as refused,
// so that the regulator hands that change on. What became of the requests
// tells the regulator more of the camera's values (camera_knowledge).

#include <array>
#include <cstdint>

#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/auto/camera_knowledge.h"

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
    // Frames after the application showed in the block after which the
    // image is judged even when no frame captured after it came: a frame
    // clock that is not the service's must not stop the regulator.
    static constexpr std::int64_t k_capture_wait_frames = 30;

    // Every frame, before the pass: the values the block holds and whether
    // each request word still waits for the service. Frames are counted
    // here rather than taken by their numbers, which a source may repeat.
    void observe(const auto_params& p) noexcept;
    // Whether the image of this frame may be judged.
    bool settled() const noexcept;
    // A request the pass of the last observed frame posted.
    void requested(brightness_function f, double from, double to) noexcept;
    // The direction the pass wanted the image to go (+1 brighter, -1 darker,
    // 0 in the band): where it turned, a refusal the other way no longer
    // holds. A request against the way the image wants to go, the first of
    // two that reach the band together, keeps its refusal.
    void wanted(std::int8_t direction) noexcept;
    camera_refusal refusal(brightness_function f) const noexcept;
    const camera_knowledge& knowledge(brightness_function f) const noexcept;

private:
    // One function's part of a frame's parameters.
    struct sighting {
        bool automatic = false;
        double value = 0;
        bool waiting = false;
        std::int64_t applied_ns = 0;
        std::int64_t captured_ns = 0;
        double step = 0; // the camera's step as it reports it; 0 for none
    };
    struct tracked {
        bool pending = false;
        double from = 0;
        double to = 0;
        std::int64_t request_frame = 0;
        std::int64_t shown_frame = -1;
        std::int64_t taken_frame = -1;
        std::int64_t stamp_at_request = 0; // the application stamp before the request
        std::int64_t applied_ns = 0;       // when the service applied it; 0 before
        std::int64_t applied_frame = -1;
        std::int64_t captured_after = 0; // frames captured after the application
        bool known = false;
        double last_value = 0;
        std::int64_t last_stamp = 0;
        camera_knowledge learned;
    };
    static void observe_one(tracked& t, std::int64_t frame, const sighting& seen) noexcept;
    // By the capture and application times; false where they are unknown.
    static bool judged_by_capture(tracked& t, std::int64_t frame, const sighting& seen) noexcept;
    static void end_wait(tracked& t, bool refused, double step) noexcept;
    static void note_move(tracked& t, std::int64_t frame, double value, const camera_knowledge& before,
                          double step) noexcept;

    std::int64_t m_frame = 0;
    std::int8_t m_wanted = 0; // the last way the image wanted to go, 0 for none yet
    std::array<tracked, 3> m_functions{};
};

} // namespace auto_alg
