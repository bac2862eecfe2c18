#pragma once
// Whether a frame shows the lens at the position the focus search last
// asked for. The service applies a request some time after the search
// posted it, the camera moves the lens one to three frames after that, the
// lens may take some frames more to get there, and frames wait in the
// driver's queue and in the consumer's before the search sees them: a
// frame that still shows the lens elsewhere, judged as the new position,
// sends the search the wrong way and may end it where nothing is sharp. So
// a frame counts once the block holds the position and the frame was
// delivered after the service applied it (where the pass learns no
// delivery and application times: once the block holds it); of those, one
// is judged only after a few frames, once four in a row agree in sharpness
// (the lens at rest) and differ from the frame the search moved
// on (a frame that waited in the driver's queue still shows the lens where
// it was). A position that looks as sharp as the one before, one that never
// shows (a camera that rounds it, a write that failed) and a lens that
// never comes to rest are judged after bounded waits.

#include <array>
#include <cstdint>

#include "image_pipeline/auto/auto_params.h"

namespace auto_alg {

class focus_settling {
public:
    // Frames that show the position in the block, captured after it was
    // applied, that may still show the lens where it was: the camera's delay.
    static constexpr std::int32_t k_settle_frames = 3;
    // Frames after those that may still show the lens where it was: ones
    // that waited in the driver's queue (ten buffers) and the camera's
    // delay. A position as sharp as the one before is judged after them.
    static constexpr std::int32_t k_unchanged_frames = 16;
    // Frames a lens may take to come to rest once the frames show it move.
    static constexpr std::int32_t k_travel_frames = 10;
    // A position that never shows is judged after this many frames and
    // this much time since it was asked for, whichever comes later.
    static constexpr std::int32_t k_request_frames = 10;
    static constexpr std::int64_t k_request_wait_ns = 2'000'000'000;

    // A search starts at the position the block shows with frame `p`,
    // written by a client at the latest when it asked for the search;
    // `sharpness`: that frame's.
    void starting(const auto_params& p, std::int64_t sharpness) noexcept;
    // The search asked for `position` with a frame whose block recorded the
    // application `applied_ns`, that it judged at `now_ns` and that showed
    // `sharpness`; the service has yet to apply it.
    void requested(std::int32_t position, std::int64_t applied_ns, std::int64_t now_ns,
                   std::int64_t sharpness) noexcept;
    // Every later frame, in order: whether it shows the position, the
    // camera's delay past.
    bool shows(const auto_params& p) noexcept;
    // The sharpness of each frame that shows it, in order: whether the lens
    // is at rest, so that the frame is judged.
    bool at_rest(std::int64_t sharpness) noexcept;

private:
    std::int32_t m_position = 0;
    // The application the block recorded when the position was asked for:
    // the request is applied once the block records another.
    std::int64_t m_applied_before_ns = 0;
    bool m_awaits_application = false;
    std::int64_t m_asked_ns = 0;
    std::int64_t m_before_sharpness = 0; // of the frame the search moved on
    std::int32_t m_frames = 0;
    std::int32_t m_frames_showing = 0;
    bool m_overdue = false;
    std::int32_t m_samples = 0;
    std::int32_t m_moved_at = 0; // the first sample that differs from the frame the search moved on; 0 for none
    std::array<std::int64_t, 4> m_recent{}; // the last samples' sharpness, the latest last
};

} // namespace auto_alg
