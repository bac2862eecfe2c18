/*
 * Gives the software properties access to the global instance's stores and works out a device's
 * default colour matrix. The matrix search tries three sources in a fixed order: two families of
 * nine float features in the node map, then a table keyed by sensor id. The first family whose
 * leading feature exists is final, and its values pass one by one through the reader that logs
 * failures. No state is kept here between calls.
 */
#include "gds_service/software_prop/device_property_shims.h"

#include <algorithm>
#include <span>
#include <string>

#include "gds_helper/log.h"
#include "gds_service/log_category.h"
#include "gds_service/service_instance_base.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"

namespace gds_service {

// Hands out the address of the instance's own store, not a copy, so writes through it reach the
// instance. Callers must test for null.
gds_helper::property_store_map* get_service_prop_init_store() noexcept
{
    auto* instance = get_service_instance();
    return instance ? &instance->prop_init_store() : nullptr;
}

const gds_helper::property_store_ro* get_service_property_store() noexcept
{
    const auto* instance = get_service_instance();
    return instance ? &instance->property_store() : nullptr;
}

} // namespace gds_service

namespace gds_service::software_prop {
namespace {

constexpr color_matrix k_identity{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

struct sensor_matrix {
    std::uint32_t sensor_id;
    color_matrix matrix;
};

// Each row of this matrix and the next adds up to 1, as in 1.15 - 0.14 - 0.01, so a grey input
// with equal channels keeps its value.
constexpr color_matrix k_matrix_a{1.15f, -0.14f, -0.01f, -0.20f, 1.12f, 0.08f, 0.20f, -0.55f, 1.35f};
constexpr color_matrix k_matrix_b{1.00f, -0.05f, 0.05f, -0.07f, 0.96f, 0.11f, 0.09f, -0.27f, 1.18f};

// Ids may have gaps: 0x13 has no entry and yields no matrix. Keep the array size equal to the
// number of entries; a larger size would add zero-filled elements that match id 0.
constexpr std::array<sensor_matrix, 22> k_sensor_matrices{{
    {0x01, k_matrix_a},
    {0x02, {1.38f, -0.20f, -0.18f, -0.16f, 1.27f, -0.11f, 0.14f, -0.64f, 1.50f}},
    {0x03, {1.12f, -0.01f, -0.11f, -0.11f, 1.20f, -0.09f, 0.06f, -0.31f, 1.25f}},
    {0x04, k_identity},
    {0x05, k_matrix_a},
    {0x06, k_identity},
    {0x07, {1.34f, -0.08f, -0.26f, -0.27f, 1.40f, -0.13f, 0.19f, -0.74f, 1.55f}},
    {0x08, k_identity},
    {0x09, k_matrix_a},
    {0x0A, k_matrix_a},
    {0x0B, k_identity},
    {0x0C, k_identity},
    {0x0D, k_matrix_b},
    {0x0E, k_matrix_b},
    {0x0F, k_identity},
    {0x10, k_identity},
    {0x11, k_matrix_b},
    {0x12, k_matrix_b},
    {0x14, {1.17f, 0.02f, -0.19f, 0.03f, 1.09f, -0.12f, 0.08f, -0.34f, 1.26f}},
    {0x15, {0.99f, 0.12f, -0.11f, -0.16f, 1.22f, -0.06f, 0.00f, -0.02f, 1.02f}},
    {0x16, {1.06f, 0.22f, -0.28f, 0.33f, 1.43f, -0.10f, 0.05f, -0.46f, 1.41f}},
    {0x17, k_matrix_a},
}};

// The order is that of color_matrix, row by row: names[i] fills matrix[i], so "CCMDefaultGR" at
// index 3 starts the second row.
constexpr std::array<std::string_view, 9> k_ccm_default_names{
    "CCMDefaultRR", "CCMDefaultRG", "CCMDefaultRB", "CCMDefaultGR", "CCMDefaultGG",
    "CCMDefaultGB", "CCMDefaultBR", "CCMDefaultBG", "CCMDefaultBB"};
constexpr std::array<std::string_view, 9> k_color_transformation_default_names{
    "ColorTransformationValue00_Default", "ColorTransformationValue01_Default", "ColorTransformationValue02_Default",
    "ColorTransformationValue10_Default", "ColorTransformationValue11_Default", "ColorTransformationValue12_Default",
    "ColorTransformationValue20_Default", "ColorTransformationValue21_Default", "ColorTransformationValue22_Default"};

// A quiet probe: a missing node is normal here, while read_float_feature would log a warning for
// it.
bool has_float(GenICam::IGenICamDoc& document, std::string_view name)
{
    return document.find_node(name, GenICam::NodeType_t::Float) != nullptr;
}

// All nine values or none: the first failed read ends the loop and discards what was gathered.
std::optional<color_matrix> read_matrix(GenICam::IGenICamDoc& document, std::span<const std::string_view, 9> names)
{
    color_matrix matrix{};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!read_float_feature(document, names[i], matrix[i]))
            return std::nullopt;
    return matrix;
}

// Clears bit 7 before the lookup, so 0x8D finds the entry of 0x0D. Higher bits stay and make the
// search miss.
std::optional<color_matrix> built_in_matrix(std::uint32_t sensor_id)
{
    const std::uint32_t id = sensor_id & ~std::uint32_t{0x80};
    const auto found = std::ranges::find(k_sensor_matrices, id, &sensor_matrix::sensor_id);
    if (found == k_sensor_matrices.end())
        return std::nullopt;
    return found->matrix;
}

} // namespace

std::string_view symbolic_name(const GenICam::IEnumEntry& entry)
{
    const auto symbolic = entry.symbolic();
    return symbolic.empty() ? entry.name() : symbolic;
}

// On failure `value` is left untouched, so a caller must look at the result before using it.
bool read_float_feature(GenICam::IGenICamDoc& document, std::string_view name, float& value)
{
    auto* node = dynamic_cast<GenICam::IFloat*>(document.find_node(name, GenICam::NodeType_t::Float));
    if (!node) {
        BRUMO_LOG(spdlog::level::warn, k_log_category, "Failed to find GenICam::IFloat '{}'.", name);
        return false;
    }
    const auto read = node->get_val(0);
    if (!read) {
        BRUMO_LOG(spdlog::level::warn, k_log_category, "Failed to read GenICam::IFloat '{}' due to '{}'.", name,
                  read.error().message());
        return false;
    }
    value = static_cast<float>(*read);
    return true;
}

std::optional<color_matrix> get_default_color_matrix(GenICam::IGenICamDoc& document,
                                                     std::optional<std::uint32_t> sensor_id)
{
    // This feature alone commits the search to its family: if it exists but, say, "CCMDefaultGB"
    // cannot be read, the result is empty and neither later source is tried.
    if (has_float(document, "CCMDefaultRR")) {
        BRUMO_LOG(spdlog::level::trace, k_log_category, "Initializing ColorTransformation matrix via 'CCMDefaultRR'");
        return read_matrix(document, k_ccm_default_names);
    }
    if (has_float(document, "ColorTransformationValue00_Default")) {
        BRUMO_LOG(spdlog::level::trace, k_log_category,
                  "Initializing ColorTransformation matrix via 'ColorTransformationValue00_Default'");
        return read_matrix(document, k_color_transformation_default_names);
    }
    // An id of 0 is treated like a missing one.
    if (sensor_id && *sensor_id != 0)
        return built_in_matrix(*sensor_id);
    return std::nullopt;
}

} // namespace gds_service::software_prop
