/*
 * Gives a camera with a Float Gain a continuous GainAuto whose mode, limits and current gain all
 * live in the software-property block shared with the producer. create adds the nodes with the
 * mode already Continuous, and init_from_runtime_genicam_document fills in the camera's range and
 * gain. The producer's auto pass leaves gain requests in the block, and the worker's
 * apply_requested_value writes them to the camera. Requests are tagged with a run that each
 * accepted write of the mode raises, so those from before the write are discarded. Until init has
 * succeeded the mode can be read and written, but no gain is applied.
 */
#include "gds_service/software_prop/software_GainAuto.h"

#include <string>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "gds_service/value_registers.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

// The limit takes range, unit and representation from Gain but not its step.
gg::Float make_gain_limit(const gg::Float& gain, std::string name, std::string text, std::string display_name,
                     const gg::FloatReg& value_reg)
{
    gg::Float limit(std::move(name));
    limit.NameSpace = gg::name_space::Custom;
    set_texts(limit, std::move(text), std::move(display_name));
    limit.Visibility = gg::visibility::Expert;
    limit.Streamable = gg::yes_no::Yes;
    limit.Value = gg::make_link_elem(value_reg);
    limit.Min = gain.Min;
    limit.Max = gain.Max;
    limit.Unit = gain.Unit;
    limit.Representation = gain.Representation;
    return limit;
}

// Not cached, because the value can change without a write through the node: init stores the
// camera's range straight into the block, and a cached limit would hide that.
gg::FloatReg make_limit_register(const device_document_builder& builder, std::string name)
{
    gg::FloatReg reg(std::move(name));
    reg.AccessMode = gg::access_mode::RW;
    reg.Cachable = gg::cachable::NoCache;
    reg.Endianess = gg::endianess::LittleEndian;
    reg.pPort = builder.port_name();
    return reg;
}

} // namespace

// Every condition is checked before the object exists, so add_properties cannot fail. The mode's
// entry captures the object's address, so the object must outlive the use of that entry.
std::unique_ptr<software_prop_base> software_GainAuto::create(device_with_software_props_base& owner,
                                                              device_document_builder& builder)
{
    if (builder.has_node("GainAuto") || !owner.soft_props())
        return nullptr;
    const auto existing = existing_document_of(builder);
    auto* gain = builder.get_or_import_float(existing, "Gain");
    if (!gain)
        return nullptr;
    auto* analog_control = builder.get_or_import_category(existing, "AnalogControl");
    if (!analog_control)
        return nullptr;
    auto property = std::make_unique<software_GainAuto>(owner);
    property->add_properties(builder, *gain, *analog_control);
    return property;
}

software_GainAuto::software_GainAuto(device_with_software_props_base& owner) : software_prop_base(owner) {}

void software_GainAuto::add_properties(device_document_builder& builder, gg::Float& gain,
                                       gg::Category& analog_control)
{
    auto* block = m_soft_props;
    // The auto pass moves the gain at least by the camera's step, which a
    // smaller change would round away.
    if (gain.Inc.is_value() && gain.Inc.value > 0.0)
        gds_shared::store_field(block->gain_increment, static_cast<float>(gain.Inc.value));
    auto& mode_reg = builder.nodes.add_node(make_mode_register(builder, "GainAutoRegister"));
    builder.registry.add_function_entry(
        mode_reg, [this](std::uint32_t& value) { return read_mode(value); },
        [this](std::uint32_t value) { return write_mode(value); });

    builder.nodes.add_node(make_off_continuous_mode("GainAuto", gg::name_space::Standard,
                                                    {"Sets the automatic gain control mode.", "Gain Auto",
                                                     "Gain is User controlled using Gain.",
                                                     "Gain is constantly adjusted by the device."},
                                                    mode_reg));

    // The register lies directly over the block's field, so a client's new limit is there for the
    // auto pass without a copying step, even while the mode is Continuous.
    auto& upper_reg = add_float_value_register(builder, make_limit_register(builder, "GainAutoUpperLimitRegister"),
                                               &block->gain_auto_upper_limit);
    builder.nodes.add_node(make_gain_limit(gain, "GainAutoUpperLimit", "Upper limit of the GainAuto function.",
                                      "Gain Auto Upper Limit", upper_reg));
    auto& lower_reg = add_float_value_register(builder, make_limit_register(builder, "GainAutoLowerLimitRegister"),
                                               &block->gain_auto_lower_limit);
    builder.nodes.add_node(make_gain_limit(gain, "GainAutoLowerLimit", "Lower limit of the GainAuto function.",
                                      "Gain Auto Lower Limit", lower_reg));

    analog_control.insert_features(gain.Name, {"GainAutoUpperLimit", "GainAutoLowerLimit", "GainAuto"});
    // The feature starts switched on, so Gain is locked for clients until one of them writes Off.
    gds_shared::store_field(block->gain_auto, k_continuous);

    // While the mode's register reads Continuous, Gain is locked; the invalidator makes that be
    // evaluated again when GainAuto changes. The event id is the one apply_requested_value sends
    // after a change.
    gain.pIsLocked = mode_reg.Name;
    gain.pInvalidator = {"GainAuto"};
    gain.EventID = gds_shared::soft_prop_register_id::gain;
}

// One field is the whole mode, so a single load needs no node-map lock.
std::error_code software_GainAuto::read_mode(std::uint32_t& value)
{
    value = gds_shared::load_field(m_soft_props->gain_auto);
    return {};
}

std::error_code software_GainAuto::write_mode(std::uint32_t value)
{
    if (auto error = check_mode_value(value, {k_off, k_continuous}))
        return error;
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    m_run.raise();
    // Compares with the mode still stored, so it has to come before the new value is written. A
    // request left over from the time of Off would otherwise wait for the worker as the mode comes
    // on.
    if (value != k_off && gds_shared::load_field(m_soft_props->gain_auto) == k_off)
        drop_request(m_soft_props->gain_request);
    // Before init there is no node, and the mode is switched without a start value. A failed read
    // does not refuse the write either: the block keeps the gain it had.
    if (value != k_off && m_gain_node) {
        // The auto pass starts from the camera's gain as it is now.
        if (const auto gain = m_gain_node->get_val(GenICam::op_flags::bypass_cache))
            gds_shared::store_field(m_soft_props->gain, static_cast<float>(*gain));
    }
    // Stored after the gain, so that the start value is in place when the mode is switched on.
    gds_shared::store_field(m_soft_props->gain_auto, value);
    return {};
}

// Gives up at the first failed read, unlike the focus counterpart: m_gain_node is then not set
// here, and without it apply_requested_value does nothing. Values stored before the failure stay
// in the block.
void software_GainAuto::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    auto* gain = dynamic_cast<GenICam::IFloat*>(document.find_node("Gain", GenICam::NodeType_t::Float));
    if (!gain)
        return;
    const auto min = gain->min(GenICam::op_flags::none);
    if (!min) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'Gain.Min', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(m_soft_props->gain_auto_lower_limit, static_cast<float>(*min));
    const auto max = gain->max(GenICam::op_flags::none);
    if (!max) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'Gain.Max', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(m_soft_props->gain_auto_upper_limit, static_cast<float>(*max));
    // The camera's own range is kept apart from the limits, which start equal to it but can be
    // narrowed by clients.
    gds_shared::store_field(m_soft_props->gain_min, static_cast<float>(*min));
    gds_shared::store_field(m_soft_props->gain_max, static_cast<float>(*max));
    const auto value = gain->get_val(GenICam::op_flags::none);
    if (!value) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'Gain.Val', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(m_soft_props->gain, static_cast<float>(*value));
    // Set last, as it opens the way for requests: by now range, limits and current gain are all in
    // the block.
    m_gain_node = gain;
}

void software_GainAuto::apply_requested_value()
{
    if (!m_gain_node)
        return;
    // Yields nothing when no request waits, the mode is Off or the request belongs to an earlier
    // run.
    const auto request = take_automatic_float_request(m_soft_props->gain_request, m_run.current(),
                                                      gds_shared::load_field(m_soft_props->gain_auto) != k_off);
    if (!request)
        return;
    // Clients hear of the gain only when it changed; a failed write sends no notification.
    if (apply_float_request(*m_gain_node, *request, m_soft_props->gain, log_prefix(), "Gain",
                            &m_soft_props->gain_applied_ns) == apply_outcome::changed)
        notify_register_changed(gds_shared::soft_prop_register_id::gain);
}

} // namespace gds_service::software_prop
