// The tone-mapping features of a device document: switch, automatic mode,
// the two strengths and the hidden state register, all over the
// software-property block and stored in user sets.
#include "gds_service/device_with_software_props_base.h"

#include <memory>
#include <string_view>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "gds_helper/log.h"
#include "gds_helper/throttled_lines.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/image_setting_ranges.h"
#include "gds_service/tonemapping_state_register.h"
#include "genicam_generator/node_builders.h"
#include "genicam_generator/registry_feature.h"

namespace gds_service {
namespace {

namespace gg = genicam_gen;

// Describes the tone-mapping part of a device document and ties it to the shared software-property
// block. The member function adds a category under the caller's parent, then the feature rows over
// block fields, and registers those fields with the serializer so that user sets carry them. The
// internal state gets a register object of its own with separate load and save callbacks, and both
// callbacks stand back while the automatic mode is on. Registers and serializer entries point into
// one block, so the block must be there before any of them is created and must outlive them.
constexpr std::string_view k_tonemapping_category = "ToneMappingControl";

// A tone-mapping feature of our own, shown to beginners while the transform
// can run, listed in the tone-mapping category.
gg::feature_description tonemapping_feature(std::string_view name, gg::feature_kind kind,
                                            std::string_view text, std::string_view display_name,
                                            std::string_view is_available)
{
    return {.name = name,
            .kind = kind,
            .ToolTip = text,
            .Description = text,
            .DisplayName = display_name,
            .Visibility = gg::visibility::Beginner,
            .NameSpace = gg::name_space::Custom,
            .Streamable = gg::yes_no::Yes,
            .pIsAvailable = is_available,
            .category = k_tonemapping_category};
}

// Binds a register to a block field by pointer, so a node access works on the field itself. The
// field's type picks the branch at compile time: a float register gets no sign, while the switches
// are declared unsigned.
template <class T>
gg::registry_register tonemapping_register(std::string_view name, T* field)
{
    if constexpr (std::is_same_v<T, float>)
        return {.name = name, .access = gg::registry_value<T>{.value = field}};
    else
        return {.name = name, .access = gg::registry_value<T>{.value = field}, .Sign = gg::sign::Unsigned};
}

// The two switches and the two strengths, in document order.
std::vector<gg::registry_feature> tonemapping_rows(gds_shared::shm_software_properties& block,
                                                   std::string_view is_available)
{
    using gg::feature_kind;
    // The two strengths differ in name, text and limits but share kind and representation. Their
    // limits come from the same range types that the serializer entries are given, so a change of
    // a range reaches the node and the stored setting together.
    const auto strength = [&](std::string_view name, std::string_view text, std::string_view display_name,
                              double min, double max) {
        auto feature = tonemapping_feature(name, feature_kind::Float, text, display_name, is_available);
        feature.floating = {.Min = min, .Max = max, .Representation = gg::float_representation::Linear};
        return feature;
    };
    std::vector<gg::registry_feature> rows;
    rows.push_back({tonemapping_feature("ToneMappingEnable", feature_kind::Boolean, "Enables tone mapping.",
                                        "Tone Mapping Enable", is_available),
                    tonemapping_register("TonemappingEnableRegister", &block.tonemapping_enable)});
    rows.push_back({tonemapping_feature("ToneMappingAuto", feature_kind::Boolean,
                                        "Enables tone mapping auto.", "Tone Mapping Auto", is_available),
                    tonemapping_register("TonemappingAutoRegister", &block.tonemapping_auto)});
    rows.push_back({strength("ToneMappingIntensity", "Adjusts the intensity of the tone mapping algorithm.",
                             "Tone Mapping Intensity", img_lib::tonemapping::intensity::lo,
                             img_lib::tonemapping::intensity::hi),
                    tonemapping_register("TonemappingIntensityRegister", &block.tonemapping_intensity)});
    rows.push_back(
        {strength("ToneMappingGlobalBrightness",
                  "Changes the brightness reference used for a individual pixel, which is interpolated "
                  "between local and global.",
                  "Tone Mapping Global Brightness", img_lib::tonemapping::global_brightness::lo,
                  img_lib::tonemapping::global_brightness::hi),
         tonemapping_register("TonemappingGlobalBrightnessRegister", &block.tonemapping_global_brightness)});
    return rows;
}

} // namespace

void device_with_software_props_base::add_software_tonemapping_properties(device_document_builder& builder,
                                                                          const gg::link_elem& is_available,
                                                                          gg::Category& parent)
{
    auto* block = soft_props();
    // Without the block there is no field to point a register at, so the document gets neither the
    // category nor its features, and the serializer gets no entries.
    if (!block)
        return;
    gg::category_description category_desc;
    category_desc.NameSpace = gg::name_space::Custom;
    category_desc.ToolTip = "Category that contains the ToneMapping control features.";
    category_desc.Description = category_desc.ToolTip;
    category_desc.DisplayName = "Tone Mapping Control";
    // The rows name their category through the same constant, so the node and the references to it
    // cannot drift apart.
    auto& category = builder.nodes.add_node(
        gg::make_category(std::string(k_tonemapping_category), std::move(category_desc)));
    parent.add_feature(category.Name);

    builder.add_features(tonemapping_rows(*block, is_available.Name));
    // These entries take the addresses of the fields the registers use, so a value written through
    // a node is the one that gets saved.
    m_serializer.add_bool<false>("ToneMappingEnable", &block->tonemapping_enable);
    m_serializer.add_bool<true>("ToneMappingAuto", &block->tonemapping_auto);
    m_serializer.add_checked<img_lib::tonemapping::intensity>("ToneMappingIntensity",
                                                              &block->tonemapping_intensity);
    m_serializer.add_checked<img_lib::tonemapping::global_brightness>("TonemappingGlobalBrightness",
                                                                      &block->tonemapping_global_brightness);
    add_tonemapping_state(builder, *block, is_available);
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
    // The automatic mode works on the state while it runs, so clients are locked out through the
    // node for that time. The serializer callbacks reach the block without passing the node, which
    // is why they test the same field themselves.
    desc.pIsLocked = "ToneMappingAuto";
    desc.Length = tonemapping_state_register::k_length;
    desc.AccessMode = gg::access_mode::RW;
    // The state can change without a write through the node map, so a cached value could be out of
    // date.
    desc.Cachable = gg::cachable::NoCache;
    desc.Streamable = gg::yes_no::Yes;
    auto& reg = builder.nodes.add_node(gg::make_register("TonemappingInternalState", std::move(desc)));
    // The address is known only after the allocation, and the register object has to be attached
    // to exactly that range to serve the node's reads and writes.
    const auto [address, length] = builder.registry.allocate(reg);
    builder.registry.add_range(address, length, std::make_unique<tonemapping_state_register>(block));

    // A state saved while the automatic mode runs would be stale at once, so
    // it is neither saved nor restored then.
    m_serializer.add_range_entry(
        "TonemappingInternalState",
        [this, record = &block](std::span<const std::byte> bytes) {
            // The length must match exactly, because first<k_length>() below is undefined on a
            // shorter span. A wrong length, an empty one included, is logged and leaves the block
            // untouched.
            if (bytes.size() != tonemapping_state_register::k_length) {
                // A client may load a bad user set as often as it likes.
                BRUMO_LOG_THROTTLED(gds_helper::log::throttled_lines::k_no_subject,
                                    "invalid values for TonemappingInternalState", spdlog::level::warn,
                                    k_log_category, "{} Invalid value for TonemappingInternalState", log_prefix());
                return;
            }
            // The switch is read at the time of loading, so the mode in force now decides, not the
            // one in force when the state was saved.
            if (gds_shared::load_field(record->tonemapping_auto) != 0)
                return;
            gds_shared::write_tonemapping_state(*record, bytes.first<tonemapping_state_register::k_length>());
        },
        [record = &block]() -> std::vector<std::byte> {
            // An empty vector stands for no state. Handed back to the load callback it fails the
            // length check, so it cannot overwrite a good state.
            if (gds_shared::load_field(record->tonemapping_auto) != 0)
                return {};
            const auto state = gds_shared::read_tonemapping_state(*record);
            return {state.begin(), state.end()};
        },
        [](std::string_view) {});
}

} // namespace gds_service
