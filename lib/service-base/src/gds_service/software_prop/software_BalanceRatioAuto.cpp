/*
 * Adds an automatic white balance mode to a device document that has balance ratios but no such
 * mode, and carries requested ratios to the camera. The mode is a register backed by two flags in
 * the shared block; writing it starts a new run, against which requests and completions are
 * matched. A worker pass takes the pending requests, writes them through the channel selector and
 * then ends a finished Once. Mode writes take the owner's node-map lock themselves, while the pass
 * relies on its caller to hold it. Until the runtime nodes are set, no ratio is read or written.
 */
#include "gds_service/software_prop/software_BalanceRatioAuto.h"

#include <array>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

constexpr std::uint32_t k_balance_once = 2;

// Ties a selector entry name to its two block fields through member pointers, so one loop serves
// the three channels. The mirror holds the ratio last known, the request the one asked for.
struct channel_fields {
    std::string_view name;
    float gds_shared::shm_software_properties::*mirror;
    std::uint64_t gds_shared::shm_software_properties::*request;
};

constexpr std::array<channel_fields, 3> k_channels{{
    {"Red", &gds_shared::shm_software_properties::balance_ratio_red,
     &gds_shared::shm_software_properties::balance_ratio_red_request},
    {"Green", &gds_shared::shm_software_properties::balance_ratio_green,
     &gds_shared::shm_software_properties::balance_ratio_green_request},
    {"Blue", &gds_shared::shm_software_properties::balance_ratio_blue,
     &gds_shared::shm_software_properties::balance_ratio_blue_request},
}};

// The standard BalanceWhiteAuto over the mode register: Off, Continuous
// and Once.
gg::Enumeration make_balance_white_auto(const gg::IntReg& mode_reg)
{
    // The enumeration has no value of its own; it links to the mode register, so reading or
    // writing it ends in read_mode or write_mode.
    gg::Enumeration mode("BalanceWhiteAuto");
    mode.NameSpace = gg::name_space::Standard;
    set_texts(
        mode,
        "Controls the mode for automatic white balancing between the color channels. The white balancing "
        "ratios are automatically adjusted.",
        "Balance White Auto");
    mode.Streamable = gg::yes_no::Yes;
    mode.Value = gg::make_link_elem(mode_reg);
    mode.entries.push_back(make_mode_entry(
        "Off", k_off, "White balancing is user controlled using BalanceRatioSelector and BalanceRatio.",
        "Off"));
    mode.entries.push_back(make_mode_entry(
        "Continuous", k_continuous, "White balancing is constantly adjusted by the device.", "Continuous"));
    mode.entries.push_back(
        make_mode_entry("Once", k_balance_once,
                        "White balancing is automatically adjusted once by the device. Once it "
                        "has converged, it automatically returns to the Off state.",
                        "Once"));
    return mode;
}

} // namespace

std::optional<float> read_BalancRatioChannel(std::string_view log_prefix, GenICam::IEnumeration& selector,
                                             GenICam::IFloat& ratio, std::string_view channel)
{
    // Without a successful selection the ratio read below would belong to whichever channel was
    // selected before, so the read is skipped.
    if (selector.set_selected_entry(selector.find_entry(channel), GenICam::op_flags::none)) {
        BRUMO_LOG(spdlog::level::warn, k_log_category,
                  "{} Failed to write 'BalanceRatioSelector', needed to initialize BalanceRatio for '{}'.",
                  log_prefix, channel);
        return std::nullopt;
    }
    // Past the cache: a client sets the ratios through its own node map,
    // and this one's copy is whatever it last read or wrote.
    const auto value = ratio.get_val(GenICam::op_flags::bypass_cache);
    if (!value)
        return std::nullopt;
    return static_cast<float>(*value);
}

std::unique_ptr<software_prop_base> software_BalanceRatioAuto::create(device_with_software_props_base& owner,
                                                                      device_document_builder& builder)
{
    // The block is tested here because add_properties writes to it unchecked. A document that
    // already has BalanceWhiteAuto keeps its own.
    if (builder.has_node("BalanceWhiteAuto") || !builder.has_node("BalanceRatioSelector") ||
        !builder.has_node("BalanceRatio") || !owner.soft_props())
        return nullptr;
    auto property = std::make_unique<software_BalanceRatioAuto>(owner);
    if (!property->add_properties(builder))
        return nullptr;
    return property;
}

software_BalanceRatioAuto::software_BalanceRatioAuto(device_with_software_props_base& owner)
    : software_prop_base(owner)
{
}

bool software_BalanceRatioAuto::add_properties(device_document_builder& builder)
{
    const auto existing = existing_document_of(builder);
    auto* ratio = builder.get_or_import_float(existing, "BalanceRatio");
    if (!ratio || !builder.has_node("BalanceRatioSelector"))
        return false;
    auto* analog_control = builder.get_or_import_category(existing, "AnalogControl");
    if (!analog_control)
        return false;

    auto mode_node = make_mode_register(builder, "BalanceRatioAutoRegister");
    mode_node.EventID = gds_shared::soft_prop_register_id::balance_white_auto_once_finished;
    auto& mode_reg = builder.nodes.add_node(std::move(mode_node));
    builder.registry.add_function_entry(
        mode_reg, [this](std::uint32_t& value) { return read_mode(value); },
        [this](std::uint32_t value) { return write_mode(value); });

    builder.nodes.add_node(make_balance_white_auto(mode_reg));

    analog_control->insert_features("BalanceRatioSelector", {"BalanceWhiteAuto"});
    ratio->Streamable = gg::yes_no::Yes;
    // A non-zero mode value locks the ratio: with Once, value 2, a client cannot write
    // BalanceRatio while the automatic is setting it. The invalidator below makes a mode change
    // discard the cached ratio.
    ratio->pIsLocked = mode_reg.Name;
    ratio->pInvalidator.push_back("BalanceWhiteAuto");
    ratio->EventID = gds_shared::soft_prop_register_id::balance_ratio;
    gds_shared::store_field(m_soft_props->balance_white_auto_continuous, 1u);
    return true;
}

std::error_code software_BalanceRatioAuto::read_mode(std::uint32_t& value)
{
    if (gds_shared::load_field(m_soft_props->balance_white_auto_continuous) != 0)
        value = k_continuous;
    else if (gds_shared::load_field(m_soft_props->balance_white_auto_once) != 0)
        value = k_balance_once;
    else
        value = k_off;
    return {};
}

std::error_code software_BalanceRatioAuto::write_mode(std::uint32_t value)
{
    // Checked before the lock and the new run, so a refused value leaves mode, run and requests as
    // they were.
    if (auto error = check_mode_value(value, {k_off, k_continuous, k_balance_once}))
        return error;
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    auto& block = *m_soft_props;
    // Raised before any flag changes, so what an earlier pass still delivers belongs to an older
    // run and is dropped when taken.
    m_run.raise();
    // Asks for the mode before this write, since the flags are stored further down. Only a change
    // from Off to an automatic mode clears old requests here; a repeated write of Continuous does
    // not.
    if (value != k_off && !automatic_locked()) {
        for (const auto& channel : k_channels)
            drop_request(block.*channel.request);
        // A Once that finished before the switch to Off would end this one.
        gds_shared::drop_tagged_word(block.balance_white_auto_once_done);
    }
    // Done before the flag goes up, so the mirrors have been refreshed from the camera when the
    // mode becomes visible as automatic.
    if (value != k_off)
        refresh_mirrors();
    if (value == k_balance_once) {
        gds_shared::store_field(block.balance_white_auto_once, 1u);
    } else if (value == k_continuous) {
        gds_shared::store_field(block.balance_white_auto_continuous, 1u);
    } else {
        // Two stores: the producer reads each flag at its own width.
        gds_shared::store_field(block.balance_white_auto_continuous, 0u);
        gds_shared::store_field(block.balance_white_auto_once, 0u);
    }
    return {};
}

bool software_BalanceRatioAuto::automatic_locked() const
{
    return gds_shared::load_field(m_soft_props->balance_white_auto_continuous) != 0
           || gds_shared::load_field(m_soft_props->balance_white_auto_once) != 0;
}

void software_BalanceRatioAuto::refresh_mirrors()
{
    if (!m_selector_node || !m_ratio_node)
        return;
    for (const auto& channel : k_channels)
        if (const auto value = read_BalancRatioChannel(log_prefix(), *m_selector_node, *m_ratio_node, channel.name))
            gds_shared::store_field(m_soft_props->*channel.mirror, *value);
}

void software_BalanceRatioAuto::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    auto* selector = dynamic_cast<GenICam::IEnumeration*>(
        document.find_node("BalanceRatioSelector", GenICam::NodeType_t::Enumeration));
    auto* ratio = dynamic_cast<GenICam::IFloat*>(document.find_node("BalanceRatio", GenICam::NodeType_t::Float));
    // Both nodes are kept or neither, so later null checks never see a mixed pair. Without them
    // mode writes still store their flags, but no ratio reaches the camera.
    if (!selector || !ratio)
        return;
    m_selector_node = selector;
    m_ratio_node = ratio;
    refresh_mirrors();
}

bool software_BalanceRatioAuto::apply_channel(std::string_view channel, std::uint64_t& request_field,
                                              float& mirror, bool automatic)
{
    // Taking consumes the request, so one whose selection or write then fails is not tried again.
    // With the mode Off, or for a request of an earlier run, nothing comes back and the camera is
    // not touched.
    const auto request = take_automatic_float_request(request_field, m_run.current(), automatic);
    if (!request)
        return false;
    // The selection must succeed before the write, or this channel's ratio would land on the
    // channel selected before.
    if (auto error = m_selector_node->set_selected_entry(m_selector_node->find_entry(channel),
                                                         GenICam::op_flags::ignore_lock)) {
        warn_request_not_written(log_prefix(), "BalanceRatioSelector", error);
        return false;
    }
    return apply_float_request(*m_ratio_node, *request, mirror, log_prefix(), "BalanceRatio") ==
           apply_outcome::changed;
}

void software_BalanceRatioAuto::apply_requested_value()
{
    auto& block = *m_soft_props;
    if (m_selector_node && m_ratio_node) {
        // Read under the node-map lock that the mode's writes hold too: a
        // request of a pass that began before a switch to Off is taken and
        // dropped, and the ratios a client set after the switch stay.
        const bool automatic = automatic_locked();
        bool changed = false;
        // The compound |= calls apply_channel for each channel even after one has changed; a
        // short-circuiting || would leave Green and Blue unserved once Red changed. However many
        // change, a single notification follows.
        for (const auto& channel : k_channels)
            changed |= apply_channel(channel.name, block.*channel.request, block.*channel.mirror, automatic);
        if (changed)
            notify_register_changed(gds_shared::soft_prop_register_id::balance_ratio);
    }
    // Runs after the ratios: were the Once flag cleared first, the mode could already read Off and
    // the last requested ratios would be dropped.
    finish_once_if_done();
}

void software_BalanceRatioAuto::finish_once_if_done()
{
    auto& block = *m_soft_props;
    // Only the completion of the current run ends the Once: one of a Once
    // before a later mode write would end a Once that has not yet run.
    if (!gds_shared::take_completion(block.balance_white_auto_once_done, m_run.current()))
        return;
    if (gds_shared::load_field(block.balance_white_auto_once) != 0) {
        gds_shared::store_field(block.balance_white_auto_once, 0u);
        notify_register_changed(gds_shared::soft_prop_register_id::balance_white_auto_once_finished);
    }
}

} // namespace gds_service::software_prop
