#include "gds_service/software_prop/software_BalanceRatio_software_applied.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "genicam_fixup/reference_document.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_parser/genicam_error.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

constexpr std::array<const char*, 3> k_channel_names{"Red", "Green", "Blue"};

template <gg::node_kind K>
K standard_template(std::string_view name)
{
    auto node = genicam_fixup::find_sfnc_template<K>(genicam_fixup::sfnc_reference_document(), name);
    // The embedded reference always has it; without it no document can be made.
    if (!node)
        throw std::runtime_error("No SFNC template " + std::string(name));
    return std::move(*node);
}

} // namespace

std::unique_ptr<software_prop_base> software_BalanceRatio_software_applied::create(
    device_with_software_props_base& owner, device_document_builder& builder)
{
    if (builder.has_node("BalanceRatioSelector") || builder.has_node("BalanceRatio"))
        return nullptr;
    auto property = std::make_unique<software_BalanceRatio_software_applied>(owner);
    if (!property->add_properties(builder))
        return nullptr;
    return property;
}

software_BalanceRatio_software_applied::software_BalanceRatio_software_applied(
    device_with_software_props_base& owner)
    : software_prop_base(owner)
{
}

bool software_BalanceRatio_software_applied::add_properties(device_document_builder& builder)
{
    auto* block = m_soft_props;
    auto* analog = builder.get_or_add_category("AnalogControl", "Root");
    if (!block || !analog)
        return false;
    const auto first_address = add_ratio_entries(builder, *block);
    add_indexed_float_register(builder, "BalanceRatioSelectorIndex", "BalanceRatioSelectorRegister", first_address);

    auto ratio = standard_template<gg::Float>("BalanceRatio");
    ratio.Value = gg::make_link_elem("BalanceRatioSelectorRegister");
    ratio.Streamable = gg::yes_no::Yes;
    ratio.Min = 0.0;
    ratio.Max = 4.0;
    analog->add_feature(builder.nodes.add_node(std::move(ratio)).Name);
    gds_shared::store_field(block->balance_ratio_software_applied, 1u);

    auto selector = standard_template<gg::Enumeration>("BalanceRatioSelector");
    selector.Value = gg::make_link_elem("BalanceRatioSelectorIndex");
    selector.retain_entries({k_channel_names.begin(), k_channel_names.end()});
    for (auto& entry : selector.entries)
        for (std::size_t i = 0; i < k_channel_names.size(); ++i)
            if (entry.Name == k_channel_names[i])
                entry.Value = static_cast<std::int64_t>(i);
    selector.Streamable = gg::yes_no::Yes;
    analog->add_feature(builder.nodes.add_node(std::move(selector)).Name);
    return true;
}

// One 4-byte map entry per channel, in channel order at consecutive
// addresses; answers the first address.
std::uint64_t
software_BalanceRatio_software_applied::add_ratio_entries(device_document_builder& builder,
                                                          gds_shared::shm_software_properties& block)
{
    const std::array<float*, 3> ratios{&block.balance_ratio_red, &block.balance_ratio_green,
                                       &block.balance_ratio_blue};
    const auto addresses = builder.registry.allocate_array(ratios.size(), 4);
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        float* ratio = ratios[i];
        builder.registry.add_function_entry(
            addresses[i], 4,
            [ratio](float& value) {
                value = gds_shared::load_field(*ratio);
                return std::error_code{};
            },
            [ratio](float value) {
                // The client's node map keeps 0 to 4 and the pipeline clamps;
                // a value that is no number at all is refused here.
                if (!std::isfinite(value))
                    return GenICam::make_error_code(GenICam::error::invalid_parameter);
                gds_shared::store_field(*ratio, value);
                return std::error_code{};
            });
    }
    return addresses.front();
}

} // namespace gds_service::software_prop
