// The software image features of a device document: which the camera gets,
// the pixel-format selectors that make them available, and their registers
// over the software-property block.
#include "gds_service/device_with_software_props_base.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/image_setting_ranges.h"
#include "gds_service/software_prop/standard_factories.h"
#include "gds_service/value_registers.h"
#include "genicam_generator/node_builders.h"

namespace gds_service {
namespace {

namespace gg = genicam_gen;

constexpr std::array<std::uint32_t, 4> k_bayer8{0x0108000B, 0x0108000A, 0x01080008, 0x01080009};
constexpr std::array<std::uint32_t, 8> k_bayer10p{0x010A0052, 0x010A0054, 0x010A0056, 0x010A0058,
                                                  0x010C0029, 0x010C0028, 0x010C0026, 0x010C0027};
constexpr std::array<std::uint32_t, 8> k_bayer12p{0x010C0053, 0x010C0055, 0x010C0057, 0x010C0059,
                                                  0x010C002D, 0x010C002C, 0x010C002A, 0x010C002B};
constexpr std::array<std::uint32_t, 4> k_bayer16{0x01100031, 0x01100030, 0x0110002E, 0x0110002F};
constexpr std::array<std::uint32_t, 6> k_mono{0x01080001, 0x01100007, 0x010A0046,
                                              0x010C0004, 0x010C0047, 0x010C0006};
constexpr std::array<std::uint32_t, 4> k_yuv{0x02100032, 0x0210003B, 0x020C005A, 0x020C003C};

struct pixel_format_group {
    std::string_view name;
    std::span<const std::uint32_t> values;
};

constexpr std::array<pixel_format_group, 6> k_groups{{
    {"IsPixelFormatBayer8", k_bayer8},
    {"IsPixelFormatBayer10p", k_bayer10p},
    {"IsPixelFormatBayer12p", k_bayer12p},
    {"IsPixelFormatBayer16", k_bayer16},
    {"IsPixelFormatMonoXX", k_mono},
    {"IsPixelFormatYUV", k_yuv},
}};
constexpr std::size_t k_bayer_group_count = 4;
constexpr std::size_t k_mono_group = 4;

constexpr std::string_view k_color_available = "IsColorTransformAvailable";
constexpr std::string_view k_color_or_mono_available = "IsColorOrMonoTransformAvailable";

bool in_group(const pixel_format_group& group, std::int64_t value)
{
    for (const auto format : group.values)
        if (value == static_cast<std::int64_t>(format))
            return true;
    return false;
}

struct pixel_format_classes {
    bool bayer = false;
    bool mono = false;
};

pixel_format_classes classify(const gg::Enumeration& pixel_format)
{
    pixel_format_classes classes;
    for (const auto& entry : pixel_format.entries) {
        for (std::size_t i = 0; i < k_bayer_group_count; ++i)
            classes.bayer = classes.bayer || in_group(k_groups[i], entry.Value);
        classes.mono = classes.mono || in_group(k_groups[k_mono_group], entry.Value);
    }
    return classes;
}

// The generated PixelFormat, else the camera's imported into the generated
// nodes; null when neither exists.
gg::Enumeration* find_pixel_format(device_document_builder& builder)
{
    auto* document = builder.existing_document();
    if (!document)
        return builder.nodes.find_node<gg::Enumeration>("PixelFormat");
    return builder.get_or_import_enumeration(*document, "PixelFormat");
}

struct feature_decisions {
    bool gamma = false;
    bool contrast = false;
    bool saturation_and_hue = false;
    bool sharpness_and_denoise = false;
    bool color_transformation = false;
    bool color_category = false;
    bool tonemapping = false;
};

feature_decisions decide(const device_document_builder& builder, pixel_format_classes classes)
{
    feature_decisions decided;
    const bool any = classes.bayer || classes.mono;
    const auto lacks = [&](std::string_view name) { return !builder.has_node(name); };
    decided.gamma = any && lacks("Gamma");
    decided.contrast = any && lacks("Contrast");
    decided.saturation_and_hue = classes.bayer && lacks("Saturation") && lacks("Hue");
    decided.sharpness_and_denoise = any && lacks("Sharpness") && lacks("Denoise");
    decided.color_transformation = classes.bayer && lacks("ColorTransformationSelector") &&
                                   lacks("ColorTransformationEnable") &&
                                   lacks("ColorTransformationValueSelector") && lacks("ColorTransformationValue");
    decided.color_category = decided.color_transformation || decided.saturation_and_hue;
    // A camera's own "ToneMappingControl" would be replaced by ours in the
    // merged document, so that name counts as well.
    decided.tonemapping = any && lacks("TonemappingControl") && lacks("ToneMappingControl");
    return decided;
}

gg::register_description no_cache_register()
{
    gg::register_description desc;
    desc.Cachable = gg::cachable::NoCache;
    return desc;
}

// An unsigned register of the given length over a block field.
template <class T>
gg::IntReg& add_unsigned_field_register(device_document_builder& builder, std::string name, T* field,
                                        std::uint64_t length)
{
    auto node = gg::make_int_reg(std::move(name), no_cache_register());
    if (!node.Sign)
        node.Sign = gg::sign::Unsigned;
    node.set_length(length);
    auto& added = builder.nodes.add_node(std::move(node));
    builder.registry.add_value_entry(added, field);
    return added;
}

gg::FloatReg& add_float_field_register(device_document_builder& builder, std::string name, float* field)
{
    return add_float_value_register(builder, gg::make_float_reg(std::move(name), no_cache_register()), field);
}

gg::IntReg& add_int32_field_register(device_document_builder& builder, std::string name, std::int32_t* field)
{
    auto desc = no_cache_register();
    desc.Sign = gg::sign::Signed;
    return add_int32_value_register(builder, gg::make_int_reg(std::move(name), std::move(desc)), field);
}

void describe(gg::node_description& desc, std::string tool_tip, std::string description, std::string display_name,
              gg::visibility visibility, std::string_view is_available = {})
{
    desc.NameSpace = gg::name_space::Custom;
    desc.ToolTip = std::move(tool_tip);
    desc.Description = std::move(description);
    desc.DisplayName = std::move(display_name);
    desc.Visibility = visibility;
    desc.pIsAvailable = std::string(is_available);
}

gg::Category make_custom_category(std::string name, std::string text, std::string display_name,
                                  std::optional<gg::visibility> visibility)
{
    gg::category_description desc;
    desc.NameSpace = gg::name_space::Custom;
    desc.ToolTip = text;
    desc.Description = std::move(text);
    desc.DisplayName = std::move(display_name);
    desc.Visibility = visibility;
    return gg::make_category(std::move(name), std::move(desc));
}

// A software category listed in the named standard category, which is
// found, imported or added under Root; null when that category cannot be
// had, e.g. its name is taken by a node of another kind.
gg::Category* add_software_category(device_document_builder& builder, std::string_view parent_name, std::string name,
                                    std::string text, std::string display_name)
{
    auto* parent = builder.get_or_add_category(parent_name, "Root");
    if (!parent) {
        BRUMO_LOG(spdlog::level::warn, k_log_category, "Could not fetch or add '{}' category",
                  gds_helper::log::escaped(parent_name));
        return nullptr;
    }
    auto& category = builder.nodes.add_node(
        make_custom_category(std::move(name), std::move(text), std::move(display_name), std::nullopt));
    parent->add_feature(category.Name);
    return &category;
}

struct int_limits {
    std::int64_t min;
    std::int64_t max;
};

gg::Integer& add_integer_feature(device_document_builder& builder, std::string name, std::string text,
                                 const gg::IntReg& reg, int_limits limits)
{
    gg::integer_description desc;
    describe(desc, text, text, name, gg::visibility::Beginner, k_color_or_mono_available);
    desc.Value = gg::make_link_elem(reg);
    desc.Min = limits.min;
    desc.Max = limits.max;
    desc.Representation = gg::int_representation::Linear;
    desc.Streamable = gg::yes_no::Yes;
    return builder.nodes.add_node(gg::make_integer(std::move(name), std::move(desc)));
}

gg::float_description float_feature(std::string text, std::string display_name, std::string_view is_available,
                                    const gg::FloatReg& reg, double min, double max)
{
    gg::float_description desc;
    describe(desc, text, text, std::move(display_name), gg::visibility::Beginner, is_available);
    desc.Value = gg::make_link_elem(reg);
    desc.Min = min;
    desc.Max = max;
    desc.Representation = gg::float_representation::Linear;
    desc.DisplayNotation = gg::display_notation::Fixed;
    desc.Streamable = gg::yes_no::Yes;
    return desc;
}

gg::Boolean& add_switch(device_document_builder& builder, std::string name, gg::boolean_description desc,
                        const gg::IntReg& reg)
{
    desc.Value = gg::make_link_elem(reg);
    return builder.nodes.add_node(gg::make_boolean(std::move(name), std::move(desc)));
}

gg::IntSwissKnife& add_availability(device_document_builder& builder, std::string_view name,
                                    std::initializer_list<std::string_view> variables, std::string formula)
{
    gg::IntSwissKnife node{std::string(name)};
    for (const auto variable : variables)
        node.pVariable.push_back({std::string(variable), std::string(variable)});
    node.Formula = std::move(formula);
    return builder.nodes.add_node_copy(node);
}


// The master switch of the producer's transform.
void add_transform_switch(device_document_builder& builder, gds_shared::shm_software_properties& block,
                          gg::Category& category)
{
    auto& reg = add_unsigned_field_register(builder, "SoftwareTransformEnableRegister",
                                            &block.software_transform_enable, 4);
    gg::boolean_description desc;
    describe(desc, "Enables Software Transform properties.",
             "Enables Software Transform properties. If enabled properties like Sharpness, etc. can be enabled and "
             "lead to a software transformation in the driver.",
             "Software Transform Enable", gg::visibility::Guru);
    // Only a lock that exists: a link to no node would break the document.
    if (builder.has_node("TLParamsLocked"))
        desc.pIsLocked = "TLParamsLocked";
    desc.Streamable = gg::yes_no::Yes;
    auto& feature = add_switch(builder, "SoftwareTransformEnable", std::move(desc), reg);
    category.add_feature(feature.Name);
}

void add_software_gamma(device_document_builder& builder, gds_shared::shm_software_properties& block,
                        soft_prop_serialization::serializer_object& serializer, gg::Category& category)
{
    auto& reg = add_float_field_register(builder, "SoftwareGammaRegister", &block.gamma);
    const std::string text = "Controls the gamma correction of pixel intensity. This is typically used to "
                             "compensate for nonlinearity of the display system (such as CRT).";
    // The block holds single precision: the limit is 0.01f as a double.
    auto desc = float_feature(text, "Gamma", k_color_or_mono_available, reg, double{img_lib::gamma::lo},
                              double{img_lib::gamma::hi});
    desc.NameSpace = gg::name_space::Standard;
    desc.Inc = 0.01;
    desc.DisplayPrecision = 5;
    auto& feature = builder.nodes.add_node(gg::make_float("Gamma", std::move(desc)));
    serializer.add_checked<img_lib::gamma>("Gamma", &block.gamma);
    category.add_feature(feature.Name);
}

void add_software_contrast(device_document_builder& builder, gds_shared::shm_software_properties& block,
                           soft_prop_serialization::serializer_object& serializer, gg::Category& category)
{
    auto& reg = add_int32_field_register(builder, "SoftwareContrastRegister", &block.contrast);
    auto& feature = add_integer_feature(builder, "Contrast", "Controls Contrast.", reg,
                                        {img_lib::contrast::lo, img_lib::contrast::hi});
    serializer.add_checked<img_lib::contrast>("Contrast", &block.contrast);
    category.add_feature(feature.Name);
}

void add_software_saturation_and_hue(device_document_builder& builder, gds_shared::shm_software_properties& block,
                                     soft_prop_serialization::serializer_object& serializer, gg::Category& category)
{
    auto& saturation_reg = add_float_field_register(builder, "SoftwareSaturationRegister", &block.saturation);
    auto saturation_desc = float_feature("Color Saturation", "Saturation", k_color_available, saturation_reg,
                                         img_lib::saturation::lo, img_lib::saturation::hi);
    saturation_desc.Unit = "%";
    saturation_desc.DisplayPrecision = 5;
    auto& saturation = builder.nodes.add_node(gg::make_float("Saturation", std::move(saturation_desc)));
    serializer.add_checked<img_lib::saturation>("saturation", &block.saturation);

    auto& hue_reg = add_float_field_register(builder, "SoftwareHueRegister", &block.hue);
    auto hue_desc = float_feature("Color Hue", "Hue", k_color_available, hue_reg, img_lib::hue::lo, img_lib::hue::hi);
    hue_desc.DisplayPrecision = 3;
    auto& hue = builder.nodes.add_node(gg::make_float("Hue", std::move(hue_desc)));
    serializer.add_checked<img_lib::hue>("hue", &block.hue);

    category.add_feature(saturation.Name);
    category.add_feature(hue.Name);
}

void add_software_sharpness_and_denoise(device_document_builder& builder, gds_shared::shm_software_properties& block,
                                        soft_prop_serialization::serializer_object& serializer, gg::Category& category)
{
    auto& sharpness_reg = add_int32_field_register(builder, "SharpnessRegister", &block.sharpness);
    auto& sharpness = add_integer_feature(builder, "Sharpness", "Controls the strength of the sharpness algorithm.",
                                          sharpness_reg, {img_lib::sharpness::lo, img_lib::sharpness::hi});
    serializer.add_checked<img_lib::sharpness>("sharpness", &block.sharpness);

    auto& denoise_reg = add_int32_field_register(builder, "DenoiseRegister", &block.denoise);
    auto& denoise = add_integer_feature(builder, "Denoise", "Controls the strength of the denoise algorithm.",
                                        denoise_reg, {img_lib::denoise::lo, img_lib::denoise::hi});
    serializer.add_checked<img_lib::denoise>("denoise", &block.denoise);

    category.add_feature(sharpness.Name);
    category.add_feature(denoise.Name);
}

void add_show_overlay(device_document_builder& builder, gds_shared::shm_software_properties& block,
                      gg::Category& category)
{
    auto& reg = add_unsigned_field_register(builder, "ShowOverlay_Register", &block.show_debug_overlay, 8);
    gg::boolean_description desc;
    describe(desc, "Show debug overlay in stream.", "Show debug overlay in stream.", "Show Overlay",
             gg::visibility::Guru);
    desc.Streamable = gg::yes_no::No;
    auto& feature = add_switch(builder, "ShowOverlay", std::move(desc), reg);
    category.add_feature(feature.Name);
}

} // namespace

gg::IntSwissKnife& device_with_software_props_base::add_pixel_format_is_selector(gg::node_collection& nodes,
                                                                                std::string name,
                                                                                std::span<const std::uint32_t> values)
{
    auto& selector = nodes.add_node_copy(gg::IntSwissKnife{std::move(name)});
    selector.pVariable.push_back({"F", "PixelFormat"});
    std::string formula = "0";
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto expression_name = fmt::format("v{}", i);
        selector.Expression.push_back({expression_name, fmt::format("(F = 0x{:08X}) ? 1 : {}", values[i], formula)});
        formula = std::move(expression_name);
    }
    selector.Formula = std::move(formula);
    return selector;
}

void device_with_software_props_base::add_software_transform_features(device_document_builder& builder)
{
    auto* block = soft_props();
    auto* pixel_format = find_pixel_format(builder);
    if (!block || !pixel_format)
        return;
    const auto decided = decide(builder, classify(*pixel_format));

    gg::Category* color_category =
        decided.color_category
            ? add_software_category(builder, "ColorTransformationControl", "SoftwareColorTransformationControl",
                                    "Category that contains the Software Color Transformation control features.",
                                    "Software Color Transformation Control")
            : nullptr;
    gg::Category* analog_category =
        decided.gamma ? add_software_category(builder, "AnalogControl", "SoftwareAnalogControl",
                                              "Category that contains the software analog control features.",
                                              "Software Analog Control")
                      : nullptr;
    auto transform_category = make_custom_category("SoftwareTransformControl", "Software transform control properties",
                                                   "Software Transform Control", gg::visibility::Beginner);
    add_transform_switch(builder, *block, transform_category);
    add_transform_availability(builder);
    if (decided.color_transformation && color_category) {
        std::unique_ptr<software_prop::software_prop_base> property;
        if (auto make = software_prop::default_factories().color_transformation)
            property = make(*this, get_sensor_id(), builder, m_serializer, *color_category,
                            gg::make_link_elem(k_color_available));
        add_owned_prop(m_color_transformation, std::move(property));
    }
    if (decided.gamma && analog_category)
        add_software_gamma(builder, *block, m_serializer, *analog_category);
    if (decided.contrast)
        add_software_contrast(builder, *block, m_serializer, transform_category);
    if (decided.saturation_and_hue && color_category)
        add_software_saturation_and_hue(builder, *block, m_serializer, *color_category);
    if (decided.sharpness_and_denoise)
        add_software_sharpness_and_denoise(builder, *block, m_serializer, transform_category);
    add_show_overlay(builder, *block, transform_category);
    if (decided.tonemapping)
        add_software_tonemapping_properties(builder, gg::make_link_elem(k_color_or_mono_available),
                                            transform_category);

    auto& added = builder.nodes.add_node(std::move(transform_category));
    if (auto* root = builder.root())
        root->add_feature(added.Name);
}

void device_with_software_props_base::add_transform_availability(device_document_builder& builder)
{
    for (const auto& group : k_groups)
        add_pixel_format_is_selector(builder.nodes, std::string(group.name), group.values);
    add_availability(builder, k_color_available,
                     {"SoftwareTransformEnable", "IsPixelFormatBayer8", "IsPixelFormatBayer10p",
                      "IsPixelFormatBayer12p", "IsPixelFormatBayer16"},
                     "SoftwareTransformEnable && (IsPixelFormatBayer8 || IsPixelFormatBayer10p || "
                     "IsPixelFormatBayer12p || IsPixelFormatBayer16)");
    add_availability(builder, k_color_or_mono_available,
                     {"SoftwareTransformEnable", k_color_available, "IsPixelFormatMonoXX", "IsPixelFormatYUV"},
                     "SoftwareTransformEnable && (IsColorTransformAvailable || IsPixelFormatMonoXX || "
                     "IsPixelFormatYUV)");
}

} // namespace gds_service
