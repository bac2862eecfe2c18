// The tone-mapping features of a device document: switch, automatic mode,
// the two strengths and the hidden state register, all over the
// software-property block and stored in user sets.
#include "gds_service/device_with_software_props_base.h"

#include <memory>
#include <string>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/image_setting_ranges.h"
#include "gds_service/tonemapping_state_register.h"
#include "gds_service/value_registers.h"
#include "genicam_generator/node_builders.h"

namespace gds_service {
namespace {

namespace gg = genicam_gen;

template <class Description>
Description tonemapping_feature(const std::string& text, std::string display_name, const gg::link_elem& is_available)
{
    Description desc;
    desc.NameSpace = gg::name_space::Custom;
    desc.Visibility = gg::visibility::Beginner;
    desc.ToolTip = text;
    desc.Description = text;
    desc.DisplayName = std::move(display_name);
    desc.pIsAvailable = is_available.Name;
    desc.Streamable = gg::yes_no::Yes;
    return desc;
}

gg::Boolean& add_tonemapping_switch(device_document_builder& builder, std::string name, std::string register_name,
                                    std::uint32_t* field, const std::string& text, std::string display_name,
                                    const gg::link_elem& is_available)
{
    auto& reg = add_uint32_value_register(builder, std::move(register_name), field);
    auto desc = tonemapping_feature<gg::boolean_description>(text, std::move(display_name), is_available);
    desc.Value = gg::make_link_elem(reg);
    return builder.nodes.add_node(gg::make_boolean(std::move(name), std::move(desc)));
}

gg::Float& add_tonemapping_float(device_document_builder& builder, std::string name, std::string register_name,
                                 float* field, const std::string& text, std::string display_name,
                                 const gg::link_elem& is_available, double min, double max)
{
    auto& reg = add_float_value_register(builder, std::move(register_name), field);
    auto desc = tonemapping_feature<gg::float_description>(text, std::move(display_name), is_available);
    desc.Value = gg::make_link_elem(reg);
    desc.Min = min;
    desc.Max = max;
    desc.Representation = gg::float_representation::Linear;
    return builder.nodes.add_node(gg::make_float(std::move(name), std::move(desc)));
}

} // namespace

void device_with_software_props_base::add_software_tonemapping_properties(device_document_builder& builder,
                                                                          const gg::link_elem& is_available,
                                                                          gg::Category& parent)
{
    auto* block = soft_props();
    if (!block)
        return;
    gg::category_description category_desc;
    category_desc.NameSpace = gg::name_space::Custom;
    category_desc.ToolTip = "Category that contains the ToneMapping control features.";
    category_desc.Description = category_desc.ToolTip;
    category_desc.DisplayName = "Tone Mapping Control";
    auto& category = builder.nodes.add_node(gg::make_category("ToneMappingControl", std::move(category_desc)));
    parent.add_feature(category.Name);

    auto& enable = add_tonemapping_switch(builder, "ToneMappingEnable", "TonemappingEnableRegister",
                                          &block->tonemapping_enable, "Enables tone mapping.", "Tone Mapping Enable",
                                          is_available);
    m_serializer.add_bool<false>("ToneMappingEnable", &block->tonemapping_enable);

    auto& automatic = add_tonemapping_switch(builder, "ToneMappingAuto", "TonemappingAutoRegister",
                                             &block->tonemapping_auto, "Enables tone mapping auto.",
                                             "Tone Mapping Auto", is_available);
    m_serializer.add_bool<true>("ToneMappingAuto", &block->tonemapping_auto);

    auto& intensity = add_tonemapping_float(
        builder, "ToneMappingIntensity", "TonemappingIntensityRegister", &block->tonemapping_intensity,
        "Adjusts the intensity of the tone mapping algorithm.", "Tone Mapping Intensity", is_available,
        img_lib::tonemapping::intensity::lo, img_lib::tonemapping::intensity::hi);
    m_serializer.add_checked<img_lib::tonemapping::intensity>("ToneMappingIntensity", &block->tonemapping_intensity);

    auto& brightness = add_tonemapping_float(
        builder, "ToneMappingGlobalBrightness", "TonemappingGlobalBrightnessRegister",
        &block->tonemapping_global_brightness,
        "Changes the brightness reference used for a individual pixel, which is interpolated between local and "
        "global.",
        "Tone Mapping Global Brightness", is_available, img_lib::tonemapping::global_brightness::lo,
        img_lib::tonemapping::global_brightness::hi);
    m_serializer.add_checked<img_lib::tonemapping::global_brightness>("TonemappingGlobalBrightness",
                                                                      &block->tonemapping_global_brightness);

    add_tonemapping_state(builder, *block, is_available);

    category.add_feature(enable.Name);
    category.add_feature(automatic.Name);
    category.add_feature(intensity.Name);
    category.add_feature(brightness.Name);
}

void device_with_software_props_base::add_tonemapping_state(device_document_builder& builder,
                                                            gds_shared::shm_software_properties& block,
                                                            const gg::link_elem& is_available)
{
    gg::register_description desc;
    desc.NameSpace = gg::name_space::Custom;
    desc.Visibility = gg::visibility::Invisible;
    desc.Description = "Internal state of Tonemapping.";
    desc.DisplayName = "Tonemapping Internal State";
    desc.pIsAvailable = is_available.Name;
    desc.pIsLocked = "ToneMappingAuto";
    desc.Length = tonemapping_state_register::k_length;
    desc.AccessMode = gg::access_mode::RW;
    desc.Cachable = gg::cachable::NoCache;
    desc.Streamable = gg::yes_no::Yes;
    auto& reg = builder.nodes.add_node(gg::make_register("TonemappingInternalState", std::move(desc)));
    const auto [address, length] = builder.registry.allocate(reg);
    builder.registry.add_range(address, length, std::make_unique<tonemapping_state_register>(block));

    // A state saved while the automatic mode runs would be stale at once, so
    // it is neither saved nor restored then.
    m_serializer.add_range_entry(
        "TonemappingInternalState",
        [this, record = &block](std::span<const std::byte> bytes) {
            if (bytes.size() != tonemapping_state_register::k_length) {
                BRUMO_LOG(spdlog::level::warn, k_log_category,
                          "{} Invalid value for TonemappingInternalState", log_prefix());
                return;
            }
            if (gds_shared::load_field(record->tonemapping_auto) != 0)
                return;
            gds_shared::write_tonemapping_state(*record, bytes.first<tonemapping_state_register::k_length>());
        },
        [record = &block]() -> std::vector<std::byte> {
            if (gds_shared::load_field(record->tonemapping_auto) != 0)
                return {};
            const auto state = gds_shared::read_tonemapping_state(*record);
            return {state.begin(), state.end()};
        },
        [](std::string_view) {});
}

} // namespace gds_service
