#include "gds_service/software_prop/software_ColorTransformation.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/serializer_object.h"
#include "gds_service/value_registers.h"
#include "genicam_generator/registry_feature.h"
#include "genicam_parser/genicam_error.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;
namespace sps = soft_prop_serialization;

constexpr double k_value_min = -1.0;
constexpr double k_value_max = 3.0;

void describe_transformation_node(gg::node_base& node, std::string text, std::string display_name, const gg::link_elem& is_available)
{
    node.NameSpace = gg::name_space::Standard;
    node.Visibility = gg::visibility::Expert;
    node.pIsAvailable = is_available.Name;
    node.ToolTip = text;
    node.Description = std::move(text);
    node.DisplayName = std::move(display_name);
}

gg::EnumEntry make_entry(std::string name, std::int64_t value, std::string text, std::string display_name)
{
    gg::EnumEntry entry(std::move(name));
    entry.Value = value;
    entry.NameSpace = gg::name_space::Standard;
    entry.ToolTip = text;
    entry.Description = std::move(text);
    entry.DisplayName = std::move(display_name);
    return entry;
}

gg::registry_feature matrix_value_feature(const gg::link_elem& is_available)
{
    constexpr std::string_view text =
        "Represents the value of the selected Gain factor or Offset inside the Transformation matrix.";
    return {.feature = {.name = "ColorTransformationValue", .kind = gg::feature_kind::Float, .ToolTip = text,
                        .Description = text, .DisplayName = "Color Transformation Value",
                        .Visibility = gg::visibility::Expert, .NameSpace = gg::name_space::Standard,
                        .Streamable = gg::yes_no::Yes, .pIsAvailable = is_available.Name,
                        .floating = {.Min = k_value_min, .Max = k_value_max, .Inc = 0.01, .DisplayPrecision = 3},
                        .pValue = "ColorTransformationValueRegister"}};
}

} // namespace

std::unique_ptr<software_prop_base> software_ColorTransformation::create(
    device_with_software_props_base& owner, std::optional<std::uint32_t> sensor_id, device_document_builder& builder,
    sps::serializer_object& serializer, gg::Category& category, const gg::link_elem& is_available)
{
    for (const auto name : {"ColorTransformationEnable", "ColorTransformationValue", "ColorTransformationValueSelector"})
        if (builder.has_node(name))
            return nullptr;
    auto property = std::make_unique<software_ColorTransformation>(owner, sensor_id);
    if (!property->m_soft_props)
        return nullptr;
    property->add_properties(builder, serializer, category, is_available);
    return property;
}

software_ColorTransformation::software_ColorTransformation(device_with_software_props_base& owner,
                                                           std::optional<std::uint32_t> sensor_id)
    : software_prop_base(owner), m_sensor_id(sensor_id.value_or(0))
{
}

void software_ColorTransformation::add_properties(device_document_builder& builder,
                                                  sps::serializer_object& serializer, gg::Category& category,
                                                  const gg::link_elem& is_available)
{
    auto* block = m_soft_props;
    auto& enable_reg = add_uint32_value_register(builder, "ColorTransformationEnableRegister",
                                                 &block->color_transformation_enable);
    gg::Boolean enable("ColorTransformationEnable");
    describe_transformation_node(enable, "Activates the selected Color Transformation module.", "Color Transformation Enable",
             is_available);
    enable.Streamable = gg::yes_no::Yes;
    enable.Value = gg::make_link_elem(enable_reg);
    category.add_feature(builder.nodes.add_node(std::move(enable)).Name);
    serializer.add_bool<false>("ColorTransformationEnable", &block->color_transformation_enable);

    add_matrix_registers(builder, is_available);
    add_matrix_serializer_entries(serializer);
    category.add_feature("ColorTransformationValueSelector");
    category.add_feature("ColorTransformationValue");

    gg::Enumeration selector("ColorTransformationSelector");
    describe_transformation_node(selector, "Selects which Color Transformation module is controlled by the various Color Transformation "
                       "features.",
             "Color Transformation Selector", is_available);
    selector.Value = std::int64_t{0};
    selector.entries.push_back(make_entry("RGBtoRGB", 0, "RGB to RGB color transformation.", "RGB to RGB"));
    category.add_feature(builder.nodes.add_node(std::move(selector)).Name);
}

void software_ColorTransformation::add_matrix_registers(device_document_builder& builder,
                                                        const gg::link_elem& is_available)
{
    add_indexed_float_register(builder, "ColorTransformationValueSelectorIndex", "ColorTransformationValueRegister",
                               add_matrix_entries(builder));
    const auto value = matrix_value_feature(is_available);
    builder.add_features({&value, 1});
    builder.nodes.add_node(make_value_selector(is_available));
}

std::uint64_t software_ColorTransformation::add_matrix_entries(device_document_builder& builder)
{
    auto* matrix = m_soft_props->color_transformation_matrix.data();
    const auto addresses = builder.registry.allocate_array(9, 4);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        float* element = matrix + i;
        builder.registry.add_function_entry(
            addresses[i], 4,
            [element](float& value) {
                value = gds_shared::load_field(*element);
                return std::error_code{};
            },
            [element](float value) {
                // The client's node map checks the range; a value that is no
                // number at all would reach every frame's matrix.
                if (!std::isfinite(value))
                    return GenICam::make_error_code(GenICam::error::invalid_parameter);
                gds_shared::store_field(*element, value);
                return std::error_code{};
            });
    }
    return addresses.front();
}

gg::Enumeration software_ColorTransformation::make_value_selector(const gg::link_elem& is_available)
{
    gg::Enumeration selector("ColorTransformationValueSelector");
    describe_transformation_node(selector, "Selects the Gain factor or Offset of the Transformation matrix to access in the selected "
                       "Color Transformation module.",
             "Color Transformation Value Selector", is_available);
    selector.Value = gg::make_link_elem("ColorTransformationValueSelectorIndex");
    selector.pSelected.push_back("ColorTransformationValue");
    for (std::int64_t i = 0; i < 9; ++i) {
        const auto row = i / 3;
        const auto column = i % 3;
        selector.entries.push_back(make_entry(fmt::format("Gain{}{}", row, column), i,
                                              fmt::format("Gain {},{} of the transformation matrix.", row, column),
                                              fmt::format("Gain {}{}", row, column)));
    }
    return selector;
}

void software_ColorTransformation::add_matrix_serializer_entries(sps::serializer_object& serializer)
{
    for (std::size_t i = 0; i < 9; ++i) {
        float* element = &m_soft_props->color_transformation_matrix[i];
        const float* preset = &m_default_matrix[i];
        serializer.add_entry(
            fmt::format("ColorTransformation_Idx_{}", i),
            [element](sps::ser_entry_value stored) {
                const double value = stored.as_double();
                if (std::isnan(value) || value < k_value_min || value > k_value_max)
                    return;
                gds_shared::store_field(*element, static_cast<float>(value));
            },
            [element]() -> std::optional<sps::ser_entry_value> {
                return sps::ser_entry_value::from_double(gds_shared::load_field(*element));
            },
            [element, preset](std::string_view) { gds_shared::store_field(*element, *preset); });
    }
}

void software_ColorTransformation::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    if (auto matrix = get_default_color_matrix(document, m_sensor_id))
        m_default_matrix = *matrix;
    else
        BRUMO_LOG(spdlog::level::warn, k_log_category, "{} Failed to fetch default color matrix for sensor id {:#x}.",
                  log_prefix(), m_sensor_id);
    for (std::size_t i = 0; i < m_default_matrix.size(); ++i)
        gds_shared::store_field(m_soft_props->color_transformation_matrix[i], m_default_matrix[i]);
}

} // namespace gds_service::software_prop
