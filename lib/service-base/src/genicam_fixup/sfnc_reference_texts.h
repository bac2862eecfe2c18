#pragma once
// The embedded reference register descriptions: our own reduced documents
// of the standard features, one per row. Each text is followed by a NUL that
// the view's length leaves out. The table is constant-initialised, so it is
// complete before any code of the program runs.
#include <array>
#include <cstddef>
#include <string_view>

namespace genicam_fixup {

enum class reference_row : std::size_t {
    gentl_system = 0,
    gentl_interface = 1,
    gentl_device = 2,
    gentl_data_stream = 3,
    gentl_buffer = 4,
    device_sfnc = 5,    // the camera features; the service reads only this one
};

inline constexpr std::size_t reference_row_count = 6;

extern const std::array<std::string_view, reference_row_count> sfnc_reference_texts;

inline std::string_view reference_text(reference_row row) noexcept
{
    return sfnc_reference_texts[static_cast<std::size_t>(row)];
}

} // namespace genicam_fixup
