#pragma once
// The source-to-destination conversions: the table that maps a pair of
// FourCCs to the step that converts between them, and the capability
// queries and format lists built on it (and on the in-place table).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/transform_step.h"

namespace img_pipe {

using conversion_factory = transform_step (*)(const img::img_type& dst, const img::img_type& src);

struct conversion_table_row {
    std::array<img::fourcc_t, 8> sources{};
    std::uint64_t source_count = 0;
    std::array<img::fourcc_t, 8> destinations{};
    std::uint64_t destination_count = 0;
    conversion_factory factory = nullptr;
    bool hidden = false; // served, but named by no list
};

std::span<const conversion_table_row> transform_conversion_table() noexcept;

// The step of the first row listing both FourCCs, made for the two types.
std::optional<transform_step> find_conversion_step(const img::img_type& dst, const img::img_type& src);

// The capability flags of the step that serves the pair (asked with 256 x 256
// probe images), or nullopt when no row does.
std::optional<std::array<std::uint8_t, 10>> can_transform(img::fourcc_t src, img::fourcc_t dst);
std::optional<std::array<std::uint8_t, 10>> can_transform_inplace(img::fourcc_t fourcc);

// Each FourCC once, in table order; hidden rows are never listed. A 0
// argument stands for every FourCC.
std::vector<img::fourcc_t> list_transform_inputs(img::fourcc_t dst);
std::vector<img::fourcc_t> list_transform_outputs(img::fourcc_t src);
std::vector<img::fourcc_t> list_inplace_formats();

} // namespace img_pipe
