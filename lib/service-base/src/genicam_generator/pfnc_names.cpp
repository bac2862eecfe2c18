/*
 * Turns a pixel format value into its name by binary search over a table that is sorted and
 * checked at compile time, so a lookup allocates nothing and needs no set-up.
 */
#include "genicam_generator/pfnc_names.h"

#include <algorithm>
#include <array>

namespace genicam_gen {

namespace {

struct pfnc_row {
    std::uint32_t value;
    const char* name;
};

constexpr auto k_rows = [] {
    auto rows = std::to_array<pfnc_row>({
#include "genicam_generator/pfnc_table.inc"
    });
    std::sort(rows.begin(), rows.end(), [](const pfnc_row& a, const pfnc_row& b) { return a.value < b.value; });
    return rows;
}();

// Adding or removing a row means changing this count as well; the next check relies on the sort,
// which puts equal values side by side.
static_assert(k_rows.size() == 283);
static_assert(std::adjacent_find(k_rows.begin(), k_rows.end(),
                                 [](const pfnc_row& a, const pfnc_row& b) { return a.value == b.value; }) ==
              k_rows.end());
static_assert(k_rows.front().value != 0);

constexpr const char* k_invalid = "InvalidPixelFormat";
constexpr const char* k_unknown = "UnknownPixelFormat";

} // namespace

const char* pfnc_name(std::uint32_t pixel_format) noexcept
{
    if (pixel_format == 0)
        return k_invalid;
    const auto it = std::lower_bound(k_rows.begin(), k_rows.end(), pixel_format,
                                     [](const pfnc_row& row, std::uint32_t value) { return row.value < value; });
    if (it == k_rows.end() || it->value != pixel_format)
        return k_unknown;
    return it->name;
}

const char* pfnc_name_if_known(std::uint32_t pixel_format) noexcept
{
    const char* name = pfnc_name(pixel_format);
    // Compares pointers, not text, so pfnc_name has to return these very constants as its
    // fallbacks.
    return name == k_invalid || name == k_unknown ? nullptr : name;
}

} // namespace genicam_gen
