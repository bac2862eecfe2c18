/*
 * Builds the default record and moves records into and out of shared blocks. A raw block first
 * passes the size and alignment check in software_properties_in; init_software_properties then
 * copies the defaults over it with the same field-by-field routine that copy_software_properties
 * uses. No lock is taken, so a copy made while the other process writes can mix older and newer
 * fields.
 */
#include "gds_shared/shm_software_properties.h"

#include "gds_shared/run_tagged_word.h"

namespace gds_shared {
namespace {

constexpr shm_software_properties make_default_record() noexcept
{
    // Zeroes every field, so whatever is not set below starts at 0: the automatic modes are off,
    // the runs begin at 0 and the applied times say never.
    shm_software_properties record{};
    record.drop_incomplete_frames = 1;
    record.software_transform_enable = 1;
    record.gamma = 1.0f;
    record.saturation = 100.0f;
    // The identity matrix in row-major order, with ones at indices 0, 4 and 8, so each colour
    // channel maps to itself.
    record.color_transformation_matrix = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    record.tonemapping_intensity = 1.0f;
    // In microseconds, about one frame at 30 frames per second (1000000 / 30 = 33333.3).
    record.frame_interval_us = 33333.0;
    record.exposure_auto_upper_limit_auto = 1;
    record.exposure_auto_reference = 128;
    record.exposure_granularity = 1;
    record.balance_ratio_red = 1.0f;
    record.balance_ratio_green = 1.0f;
    record.balance_ratio_blue = 1.0f;
    record.focus_auto_step_divisor = 4;
    // The words need the all-ones marker because 0 is a valid word: run 0 with value 0. As the
    // runs also start at 0, a zeroed request field would be taken as a real request for 0.
    record.gain_request = k_no_tagged_word;
    record.exposure_time_request = k_no_tagged_word;
    record.iris_request = k_no_tagged_word;
    record.balance_ratio_red_request = k_no_tagged_word;
    record.balance_ratio_green_request = k_no_tagged_word;
    record.balance_ratio_blue_request = k_no_tagged_word;
    record.balance_white_auto_once_done = k_no_tagged_word;
    record.focus_request = k_no_tagged_word;
    record.focus_auto_done = k_no_tagged_word;
    return record;
}

// Built at compile time, so init only has to copy it.
constexpr shm_software_properties k_default_record = make_default_record();

// The load and the store are each atomic, but not as a pair: a change to the source between them
// is not carried over.
template <soft_prop_scalar T>
void copy_field(T& to, const T& from) noexcept
{
    store_field(to, load_field(from));
}

// Elements are copied one at a time, so a matrix that is being changed meanwhile may arrive with
// old and new entries mixed.
template <soft_prop_scalar T, std::size_t N>
void copy_field(std::array<T, N>& to, const std::array<T, N>& from) noexcept
{
    for (std::size_t i = 0; i < N; ++i)
        store_field(to[i], load_field(from[i]));
}

// Every field at its own width, on either side: either may be a shared block.
void copy_record(shm_software_properties& to, const shm_software_properties& from) noexcept
{
    // The list is kept by hand and must name every field of the struct. Nothing here fails to
    // compile when one is left out; the field would then keep its old value in the target, and
    // init would leave in it whatever the block held before.
    copy_field(to.show_debug_overlay, from.show_debug_overlay);
    copy_field(to.drop_incomplete_frames, from.drop_incomplete_frames);
    copy_field(to.software_transform_enable, from.software_transform_enable);
    copy_field(to.contrast, from.contrast);
    copy_field(to.gamma, from.gamma);
    copy_field(to.saturation, from.saturation);
    copy_field(to.hue, from.hue);
    copy_field(to.sharpness, from.sharpness);
    copy_field(to.denoise, from.denoise);
    copy_field(to.color_transformation_enable, from.color_transformation_enable);
    copy_field(to.color_transformation_matrix, from.color_transformation_matrix);
    copy_field(to.tonemapping_enable, from.tonemapping_enable);
    copy_field(to.tonemapping_auto, from.tonemapping_auto);
    copy_field(to.tonemapping_intensity, from.tonemapping_intensity);
    copy_field(to.tonemapping_global_brightness, from.tonemapping_global_brightness);
    // std::byte is not an arithmetic type, so copy_field does not accept this array; it goes
    // through the byte copy instead.
    write_tonemapping_state(to, from.tonemapping_internal_state);
    copy_field(to.frame_interval_us, from.frame_interval_us);
    copy_field(to.exposure_auto, from.exposure_auto);
    copy_field(to.exposure_auto_upper_limit_auto, from.exposure_auto_upper_limit_auto);
    copy_field(to.exposure_auto_reference, from.exposure_auto_reference);
    copy_field(to.exposure_auto_highlight_reduction, from.exposure_auto_highlight_reduction);
    copy_field(to.exposure_time, from.exposure_time);
    copy_field(to.exposure_auto_lower_limit, from.exposure_auto_lower_limit);
    copy_field(to.exposure_auto_upper_limit, from.exposure_auto_upper_limit);
    copy_field(to.exposure_granularity, from.exposure_granularity);
    copy_field(to.exposure_time_increment, from.exposure_time_increment);
    copy_field(to.gain_auto, from.gain_auto);
    copy_field(to.gain, from.gain);
    copy_field(to.gain_auto_lower_limit, from.gain_auto_lower_limit);
    copy_field(to.gain_auto_upper_limit, from.gain_auto_upper_limit);
    copy_field(to.iris_auto, from.iris_auto);
    copy_field(to.iris, from.iris);
    copy_field(to.iris_min, from.iris_min);
    copy_field(to.iris_max, from.iris_max);
    copy_field(to.iris_is_pwm, from.iris_is_pwm);
    copy_field(to.balance_white_auto_continuous, from.balance_white_auto_continuous);
    copy_field(to.balance_white_auto_once, from.balance_white_auto_once);
    copy_field(to.balance_ratio_software_applied, from.balance_ratio_software_applied);
    copy_field(to.balance_ratio_red, from.balance_ratio_red);
    copy_field(to.balance_ratio_green, from.balance_ratio_green);
    copy_field(to.balance_ratio_blue, from.balance_ratio_blue);
    copy_field(to.focus_auto_once_request, from.focus_auto_once_request);
    copy_field(to.focus, from.focus);
    copy_field(to.focus_auto_lower_limit, from.focus_auto_lower_limit);
    copy_field(to.focus_auto_upper_limit, from.focus_auto_upper_limit);
    copy_field(to.focus_auto_step_divisor, from.focus_auto_step_divisor);
    copy_field(to.focus_auto_sweep_hint, from.focus_auto_sweep_hint);
    copy_field(to.auto_focus_roi_enable, from.auto_focus_roi_enable);
    copy_field(to.auto_focus_roi_left, from.auto_focus_roi_left);
    copy_field(to.auto_focus_roi_top, from.auto_focus_roi_top);
    copy_field(to.auto_focus_roi_width, from.auto_focus_roi_width);
    copy_field(to.auto_focus_roi_height, from.auto_focus_roi_height);
    copy_field(to.focus_auto_running, from.focus_auto_running);
    copy_field(to.gain_increment, from.gain_increment);
    // Unlike a take, copying leaves the words in the source, so afterwards both records hold the
    // same waiting requests and completions.
    copy_field(to.gain_request, from.gain_request);
    copy_field(to.exposure_time_request, from.exposure_time_request);
    copy_field(to.iris_request, from.iris_request);
    copy_field(to.balance_ratio_red_request, from.balance_ratio_red_request);
    copy_field(to.balance_ratio_green_request, from.balance_ratio_green_request);
    copy_field(to.balance_ratio_blue_request, from.balance_ratio_blue_request);
    copy_field(to.balance_white_auto_once_done, from.balance_white_auto_once_done);
    copy_field(to.focus_request, from.focus_request);
    copy_field(to.focus_auto_done, from.focus_auto_done);
    // The runs go along with the words above, because a word counts only when its tag equals the
    // current run of its function.
    copy_field(to.exposure_auto_run, from.exposure_auto_run);
    copy_field(to.gain_auto_run, from.gain_auto_run);
    copy_field(to.iris_auto_run, from.iris_auto_run);
    copy_field(to.focus_auto_run, from.focus_auto_run);
    copy_field(to.balance_white_auto_run, from.balance_white_auto_run);
    // Reserved fields are copied too, so that init really sets them to zero in a block with old
    // contents.
    copy_field(to.reserved_404, from.reserved_404);
    copy_field(to.exposure_time_applied_ns, from.exposure_time_applied_ns);
    copy_field(to.gain_applied_ns, from.gain_applied_ns);
    copy_field(to.iris_applied_ns, from.iris_applied_ns);
    copy_field(to.focus_applied_ns, from.focus_applied_ns);
    // With the defaults both ends are 0, so min < max fails and the range counts as unknown until
    // real limits are stored.
    copy_field(to.gain_min, from.gain_min);
    copy_field(to.gain_max, from.gain_max);
    copy_field(to.exposure_time_min, from.exposure_time_min);
    copy_field(to.exposure_time_max, from.exposure_time_max);
    copy_field(to.reserved, from.reserved);
}

} // namespace

std::array<std::byte, 16> read_tonemapping_state(const shm_software_properties& record) noexcept
{
    // Left uninitialised because the copy below fills all 16 bytes.
    std::array<std::byte, 16> state;
    std::memcpy(state.data(), record.tonemapping_internal_state.data(), state.size());
    return state;
}

void write_tonemapping_state(shm_software_properties& record, std::span<const std::byte, 16> state) noexcept
{
    // The span's fixed extent of 16 matches the array, so the length needs no check at run time.
    std::memcpy(record.tonemapping_internal_state.data(), state.data(), state.size());
}

shm_software_properties* software_properties_in(std::span<std::byte> block) noexcept
{
    // A 615-byte block is refused and a 616-byte one accepted if its address is a multiple of 8.
    // The alignment matters beyond the cast: std::atomic_ref requires it for the 8-byte fields.
    if (block.size() < sizeof(shm_software_properties) ||
        reinterpret_cast<std::uintptr_t>(block.data()) % alignof(shm_software_properties) != 0)
        return nullptr;
    // Points into the caller's block and writes nothing, so the pointer is good only while the
    // block stays mapped.
    return reinterpret_cast<shm_software_properties*>(block.data());
}

void copy_software_properties(shm_software_properties& to, const shm_software_properties& from) noexcept
{
    // Checks nothing itself; for a raw block, get the record from software_properties_in first and
    // test it for null.
    copy_record(to, from);
}

shm_software_properties* init_software_properties(std::span<std::byte> block) noexcept
{
    auto* record = software_properties_in(block);
    // Overwrites the whole record, so waiting requests are dropped and every run goes back to 0,
    // even in a block that was already in use.
    if (record)
        copy_record(*record, k_default_record);
    return record;
}

} // namespace gds_shared
