#pragma once
// A model camera for the brightness regulator, driven frame by frame by the
// real auto pass: the image's brightness follows exposure time x
// 10^(gain / 20) x the scene, clipped to 0..1; the service takes each
// request some frames after it was posted and writes the camera value
// nearest to it (a decibel grid, or product 8207's raw gain whose feature
// reports a finer step than the camera's), stamping when it did; the camera
// shows a written value some frames late, and the judged image may be some
// frames behind the block the producer reads. Single-threaded.

#include <cstdint>
#include <string>
#include <vector>

namespace sweep {

enum class gain_curve : std::uint8_t {
    decibel_grid, // min + k x step
    raw_quarter,  // raw 1..255, unit gain at raw 4, the feature's step 0.1 dB
};

struct model_camera_spec {
    std::int32_t exposure_grid = 1; // us; the camera's values are min + k x grid
    std::int32_t exposure_min = 1;  // the feature's range, also the automatic function's limits
    std::int32_t exposure_max = 10000;
    std::int32_t exposure_start = 1000;
    bool exposure_auto = true;

    gain_curve curve = gain_curve::decibel_grid;
    double gain_step = 1.0; // dB, the step the feature reports
    double gain_min = 0.0;
    double gain_max = 24.0;
    double gain_start = 0.0; // dB; the camera starts at its value nearest to it
    bool gain_auto = true;

    int delay = 0;          // frames a written value reaches the image late
    int lag = 0;            // frames the judged image is behind the block
    int service_frames = 0; // frames the service takes a request late
    double noise = 0.0;     // share of the brightness, uniform
    double scene = 1e-4;    // brightness 0..1 at 1 us and 0 dB
    bool stamps = true;     // capture and application times known (else 0)
    std::uint32_t seed = 1;
};

std::string describe(const model_camera_spec& spec);

// The gain in dB the camera holds for the raw value.
double raw_quarter_db(int raw);

// What one run of the auto pass over the camera did. A run ends once no
// value changed and no request was posted for `k_quiet_frames` frames, or
// after `k_most_frames`; the "late" figures cover its last k_quiet_frames.
struct run_outcome {
    static constexpr int k_quiet_frames = 600;
    static constexpr int k_most_frames = 4000;

    int frames = 0;
    int late_changes = 0;         // value changes
    int late_reversals = 0;       // changes of direction, of each function
    int late_kept_back = 0;       // requests the camera left where they were
    int repeated_kept_back = 0;   // requests the camera had already shown it would keep back
    int stale_judgements = 0;     // requests posted from a frame that did not show a value the block held
    bool out_of_range = false;    // a request beyond the limits or a value beyond the range
    double end_ratio = 0;         // target over the noise-free brightness at the end
    double best_ratio = 0;        // the nearest to 1 any values within the limits give
    bool band_within_reach = false;  // some values put the image well inside the band, whatever the noise
    bool band_at_the_edge = false;   // some values put it inside the band only without the noise
    double late_mean = 0;         // mean brightness 0..255 of the last frames, noise-free
    std::int32_t end_exposure = 0;
    double end_gain = 0;
    std::vector<std::int32_t> exposures; // the distinct values in order
    std::vector<double> gains;
    int reversals = 0; // changes of direction over the whole run, of each function
};

run_outcome run_regulator(const model_camera_spec& spec);

} // namespace sweep
