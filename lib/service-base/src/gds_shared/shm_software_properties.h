#pragma once
// The record at the start of a device's software-property block, shared
// without a lock by the service and every producer that maps the block. Its
// byte layout is the wire format between the two processes: both compile
// this one definition, and every offset is pinned below.
//
// Access rules on both sides: every field is read and written at its own
// width through std::atomic_ref (relaxed), never through a store that spans
// two fields; request and completion words are stored and taken with atomic
// exchanges, and so is the focus search's request flag when the producer
// takes it; a function's run is published with release and read with
// acquire, so that a pass that sees a run sees the values stored before it;
// the
// 16-byte tone-mapping state is copied byte-wise (memcpy), never through a
// typed pointer. A reader may see each field older or newer independently;
// every frame rereads the settings.
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace gds_shared {

// Ids reported through the device's register-changed notification (and
// written as EventID of the affected nodes) when the service changed a
// value that clients may have cached.
namespace soft_prop_register_id {
inline constexpr std::uint64_t gain = 0x8210;
inline constexpr std::uint64_t iris = 0x8211;
inline constexpr std::uint64_t exposure_time = 0x8212;
inline constexpr std::uint64_t focus = 0x8213;
inline constexpr std::uint64_t focus_auto_finished = 0x8214;
inline constexpr std::uint64_t balance_ratio = 0x8301;
inline constexpr std::uint64_t balance_white_auto_once_finished = 0x8302;
} // namespace soft_prop_register_id

struct shm_software_properties {
    std::uint64_t show_debug_overlay;          // nonzero (whole word): draw the debug overlay
    std::uint32_t drop_incomplete_frames;
    std::uint32_t software_transform_enable;
    std::int32_t contrast;
    float gamma;
    float saturation;                          // percent
    float hue;                                 // degrees
    std::int32_t sharpness;                    // sharpness and denoise are tested together as one word
    std::int32_t denoise;
    std::uint32_t color_transformation_enable;
    std::array<float, 9> color_transformation_matrix; // row-major Gain00 .. Gain22
    std::uint32_t tonemapping_enable;
    std::uint32_t tonemapping_auto;
    float tonemapping_intensity;
    float tonemapping_global_brightness;
    std::array<std::byte, 16> tonemapping_internal_state;
    double frame_interval_us;                  // the automatic upper exposure limit
    std::uint32_t exposure_auto;
    std::uint32_t exposure_auto_upper_limit_auto;
    std::int32_t exposure_auto_reference;
    std::uint32_t exposure_auto_highlight_reduction;
    float exposure_time;
    float exposure_auto_lower_limit;
    float exposure_auto_upper_limit;
    std::int32_t exposure_granularity;
    float exposure_time_increment;
    std::uint32_t gain_auto;
    float gain;
    float gain_auto_lower_limit;
    float gain_auto_upper_limit;
    std::uint32_t iris_auto;
    std::int64_t iris;
    std::int64_t iris_min;
    std::int64_t iris_max;
    std::uint32_t iris_is_pwm;
    std::uint32_t balance_white_auto_continuous;
    std::uint32_t balance_white_auto_once;
    std::uint32_t balance_ratio_software_applied;
    float balance_ratio_red;
    float balance_ratio_green;
    float balance_ratio_blue;
    std::uint32_t focus_auto_once_request;
    std::int64_t focus;
    std::int64_t focus_auto_lower_limit;
    std::int64_t focus_auto_upper_limit;
    std::int64_t focus_auto_step_divisor;
    std::uint32_t focus_auto_sweep_hint;
    std::uint32_t auto_focus_roi_enable;
    std::uint64_t auto_focus_roi_left;
    std::uint64_t auto_focus_roi_top;
    std::uint64_t auto_focus_roi_width;
    std::uint64_t auto_focus_roi_height;
    std::uint32_t focus_auto_running;
    float gain_increment;                      // the camera's step of Gain; 0 when it gives none
    // Requests and completions of the producer's auto functions, each
    // tagged with the run of its function that the pass began under (see
    // run_tagged_word.h); all ones is none.
    std::uint64_t gain_request;
    std::uint64_t exposure_time_request;
    std::uint64_t iris_request;
    std::uint64_t balance_ratio_red_request;
    std::uint64_t balance_ratio_green_request;
    std::uint64_t balance_ratio_blue_request;
    std::uint64_t balance_white_auto_once_done;
    std::uint64_t focus_request;
    std::uint64_t focus_auto_done;
    // The current run of each auto function, raised by the service at every
    // write of the function's mode.
    std::uint32_t exposure_auto_run;
    std::uint32_t gain_auto_run;
    std::uint32_t iris_auto_run;
    std::uint32_t focus_auto_run;
    std::uint32_t balance_white_auto_run;
    std::uint32_t reserved_404; // stays zero
    // When the service last applied a request of each function to the
    // camera, in the clock of the frames' timestamps (frame_clock.h, ns); 0
    // for never. Stamped once the camera took the write, also where it kept
    // its value, and before the mirror shows the value. A frame stamped
    // before it was captured before the new value was written.
    std::int64_t exposure_time_applied_ns;
    std::int64_t gain_applied_ns;
    std::int64_t iris_applied_ns;
    std::int64_t focus_applied_ns;
    // The ranges of the Gain and ExposureTime features as the camera gives
    // them; each function keeps its requests within its feature's range
    // whatever its limits say. Unknown unless finite with min < max.
    float gain_min;
    float gain_max;
    float exposure_time_min;
    float exposure_time_max;
    std::array<std::uint32_t, 40> reserved; // 456 to 615, stays zero
};

inline constexpr std::size_t k_software_properties_size = 616;
inline constexpr std::size_t k_software_property_block_size = 4096;

static_assert(std::is_standard_layout_v<shm_software_properties>);
static_assert(std::is_trivially_copyable_v<shm_software_properties>);
static_assert(sizeof(shm_software_properties) == k_software_properties_size);
static_assert(alignof(shm_software_properties) == 8);
static_assert(offsetof(shm_software_properties, show_debug_overlay) == 0);
static_assert(offsetof(shm_software_properties, drop_incomplete_frames) == 8);
static_assert(offsetof(shm_software_properties, software_transform_enable) == 12);
static_assert(offsetof(shm_software_properties, contrast) == 16);
static_assert(offsetof(shm_software_properties, gamma) == 20);
static_assert(offsetof(shm_software_properties, saturation) == 24);
static_assert(offsetof(shm_software_properties, hue) == 28);
static_assert(offsetof(shm_software_properties, sharpness) == 32);
static_assert(offsetof(shm_software_properties, denoise) == 36);
static_assert(offsetof(shm_software_properties, color_transformation_enable) == 40);
static_assert(offsetof(shm_software_properties, color_transformation_matrix) == 44);
static_assert(offsetof(shm_software_properties, tonemapping_enable) == 80);
static_assert(offsetof(shm_software_properties, tonemapping_auto) == 84);
static_assert(offsetof(shm_software_properties, tonemapping_intensity) == 88);
static_assert(offsetof(shm_software_properties, tonemapping_global_brightness) == 92);
static_assert(offsetof(shm_software_properties, tonemapping_internal_state) == 96);
static_assert(offsetof(shm_software_properties, frame_interval_us) == 112);
static_assert(offsetof(shm_software_properties, exposure_auto) == 120);
static_assert(offsetof(shm_software_properties, exposure_auto_upper_limit_auto) == 124);
static_assert(offsetof(shm_software_properties, exposure_auto_reference) == 128);
static_assert(offsetof(shm_software_properties, exposure_auto_highlight_reduction) == 132);
static_assert(offsetof(shm_software_properties, exposure_time) == 136);
static_assert(offsetof(shm_software_properties, exposure_auto_lower_limit) == 140);
static_assert(offsetof(shm_software_properties, exposure_auto_upper_limit) == 144);
static_assert(offsetof(shm_software_properties, exposure_granularity) == 148);
static_assert(offsetof(shm_software_properties, exposure_time_increment) == 152);
static_assert(offsetof(shm_software_properties, gain_auto) == 156);
static_assert(offsetof(shm_software_properties, gain) == 160);
static_assert(offsetof(shm_software_properties, gain_auto_lower_limit) == 164);
static_assert(offsetof(shm_software_properties, gain_auto_upper_limit) == 168);
static_assert(offsetof(shm_software_properties, iris_auto) == 172);
static_assert(offsetof(shm_software_properties, iris) == 176);
static_assert(offsetof(shm_software_properties, iris_min) == 184);
static_assert(offsetof(shm_software_properties, iris_max) == 192);
static_assert(offsetof(shm_software_properties, iris_is_pwm) == 200);
static_assert(offsetof(shm_software_properties, balance_white_auto_continuous) == 204);
static_assert(offsetof(shm_software_properties, balance_white_auto_once) == 208);
static_assert(offsetof(shm_software_properties, balance_ratio_software_applied) == 212);
static_assert(offsetof(shm_software_properties, balance_ratio_red) == 216);
static_assert(offsetof(shm_software_properties, balance_ratio_green) == 220);
static_assert(offsetof(shm_software_properties, balance_ratio_blue) == 224);
static_assert(offsetof(shm_software_properties, focus_auto_once_request) == 228);
static_assert(offsetof(shm_software_properties, focus) == 232);
static_assert(offsetof(shm_software_properties, focus_auto_lower_limit) == 240);
static_assert(offsetof(shm_software_properties, focus_auto_upper_limit) == 248);
static_assert(offsetof(shm_software_properties, focus_auto_step_divisor) == 256);
static_assert(offsetof(shm_software_properties, focus_auto_sweep_hint) == 264);
static_assert(offsetof(shm_software_properties, auto_focus_roi_enable) == 268);
static_assert(offsetof(shm_software_properties, auto_focus_roi_left) == 272);
static_assert(offsetof(shm_software_properties, auto_focus_roi_top) == 280);
static_assert(offsetof(shm_software_properties, auto_focus_roi_width) == 288);
static_assert(offsetof(shm_software_properties, auto_focus_roi_height) == 296);
static_assert(offsetof(shm_software_properties, focus_auto_running) == 304);
static_assert(offsetof(shm_software_properties, gain_increment) == 308);
static_assert(offsetof(shm_software_properties, gain_request) == 312);
static_assert(offsetof(shm_software_properties, exposure_time_request) == 320);
static_assert(offsetof(shm_software_properties, iris_request) == 328);
static_assert(offsetof(shm_software_properties, balance_ratio_red_request) == 336);
static_assert(offsetof(shm_software_properties, balance_ratio_green_request) == 344);
static_assert(offsetof(shm_software_properties, balance_ratio_blue_request) == 352);
static_assert(offsetof(shm_software_properties, balance_white_auto_once_done) == 360);
static_assert(offsetof(shm_software_properties, focus_request) == 368);
static_assert(offsetof(shm_software_properties, focus_auto_done) == 376);
static_assert(offsetof(shm_software_properties, exposure_auto_run) == 384);
static_assert(offsetof(shm_software_properties, gain_auto_run) == 388);
static_assert(offsetof(shm_software_properties, iris_auto_run) == 392);
static_assert(offsetof(shm_software_properties, focus_auto_run) == 396);
static_assert(offsetof(shm_software_properties, balance_white_auto_run) == 400);
static_assert(offsetof(shm_software_properties, reserved_404) == 404);
static_assert(offsetof(shm_software_properties, exposure_time_applied_ns) == 408);
static_assert(offsetof(shm_software_properties, gain_applied_ns) == 416);
static_assert(offsetof(shm_software_properties, iris_applied_ns) == 424);
static_assert(offsetof(shm_software_properties, focus_applied_ns) == 432);
static_assert(offsetof(shm_software_properties, gain_min) == 440);
static_assert(offsetof(shm_software_properties, gain_max) == 444);
static_assert(offsetof(shm_software_properties, exposure_time_min) == 448);
static_assert(offsetof(shm_software_properties, exposure_time_max) == 452);
static_assert(offsetof(shm_software_properties, reserved) == 456);

template <class T>
concept soft_prop_scalar = (std::is_arithmetic_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));

// A field at its own width.
template <soft_prop_scalar T>
T load_field(const T& field) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <soft_prop_scalar T>
void store_field(T& field, T value) noexcept
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The producer's side of a flag the service raises: clears it and tells
// whether it was set, in one step, so that a clear the service makes
// meanwhile is never mistaken for a raise nor undone.
// Acquires: what the service stored before it raised the flag (the run of
// the function among it) is seen after the take.
inline bool take_flag(std::uint32_t& field) noexcept
{
    return std::atomic_ref<std::uint32_t>(field).exchange(0, std::memory_order_acquire) != 0;
}

// The service's side of such a flag: releases what it stored before.
inline void raise_flag(std::uint32_t& field) noexcept
{
    std::atomic_ref<std::uint32_t>(field).store(1, std::memory_order_release);
}

// Byte copies of the tone-mapping state, which has no scalar type.
std::array<std::byte, 16> read_tonemapping_state(const shm_software_properties& record) noexcept;
void write_tonemapping_state(shm_software_properties& record, std::span<const std::byte, 16> state) noexcept;

// The record inside a mapped block; null when the block is too small for it
// or not 8-byte aligned.
shm_software_properties* software_properties_in(std::span<std::byte> block) noexcept;

// Copies a record field by field, each at its own width; either side may be
// a shared block.
void copy_software_properties(shm_software_properties& to, const shm_software_properties& from) noexcept;

// Clears the record field by field and stores its defaults; the bytes after
// the record are left alone. Null, touching nothing, for a block that
// cannot hold the record.
shm_software_properties* init_software_properties(std::span<std::byte> block) noexcept;

} // namespace gds_shared
