#include "gds_service/software_prop/software_ExposureAuto.h"

#include <cmath>
#include <string>
#include <utility>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "gds_service/value_registers.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

constexpr std::int32_t k_default_granularity = 1;

void describe_companion(gg::node_base& node, std::string text, std::string display_name)
{
    node.NameSpace = gg::name_space::Custom;
    node.Visibility = gg::visibility::Expert;
    set_texts(node, std::move(text), std::move(display_name));
}

gg::Float make_exposure_limit(const gg::Float& exposure_time, std::string name, std::string text, std::string display_name,
                     const gg::FloatReg& value_reg)
{
    gg::Float limit(std::move(name));
    describe_companion(limit, std::move(text), std::move(display_name));
    limit.Streamable = gg::yes_no::Yes;
    limit.Value = gg::make_link_elem(value_reg);
    limit.Min = exposure_time.Min;
    limit.Max = exposure_time.Max;
    limit.Inc = exposure_time.Inc;
    limit.Unit = exposure_time.Unit;
    limit.Representation = exposure_time.Representation;
    return limit;
}

gg::FloatReg make_float_register(const device_document_builder& builder, std::string name, bool no_cache)
{
    gg::FloatReg reg(std::move(name));
    reg.Length = std::uint64_t{4};
    reg.AccessMode = gg::access_mode::RW;
    if (no_cache)
        reg.Cachable = gg::cachable::NoCache;
    reg.Endianess = gg::endianess::LittleEndian;
    reg.pPort = builder.port_name();
    return reg;
}

gg::Boolean make_switch(std::string name, std::string text, std::string display_name, const gg::IntReg& value_reg)
{
    gg::Boolean feature(std::move(name));
    describe_companion(feature, std::move(text), std::move(display_name));
    feature.Streamable = gg::yes_no::Yes;
    feature.Value = gg::make_link_elem(value_reg);
    return feature;
}

template <class Node>
Node* implemented_node(GenICam::IGenICamDoc& document, std::string_view name, GenICam::NodeType_t type)
{
    auto* node = dynamic_cast<Node*>(document.find_node(name, type));
    return node && node->is_implemented() ? node : nullptr;
}

// The duration of one sensor line in microseconds, from the camera's own
// granularity or from its frame rate, height and blanking; 1 when unknown.
std::int32_t exposure_granularity(GenICam::IGenICamDoc& document)
{
    using GenICam::NodeType_t;
    if (auto* granularity = implemented_node<GenICam::IInteger>(document, "ExposureGranularity", NodeType_t::Integer)) {
        const auto value = granularity->get_val(GenICam::op_flags::none);
        return value ? static_cast<std::int32_t>(*value) : k_default_granularity;
    }
    auto* fps = implemented_node<GenICam::IFloat>(document, "FPS", NodeType_t::Float);
    auto* height = implemented_node<GenICam::IInteger>(document, "Height", NodeType_t::Integer);
    auto* blanking = implemented_node<GenICam::IInteger>(document, "MinVerticalBlanking", NodeType_t::Integer);
    if (!fps || !height || !blanking)
        return k_default_granularity;
    const auto rate = fps->get_val(GenICam::op_flags::none);
    if (!rate)
        return k_default_granularity;
    const auto blanking_lines = blanking->get_val(GenICam::op_flags::none);
    if (!blanking_lines)
        return k_default_granularity;
    const auto lines = height->get_val(GenICam::op_flags::none);
    if (!lines)
        return k_default_granularity;
    const float line_rate = static_cast<float>(*lines + *blanking_lines) * static_cast<float>(*rate);
    if (line_rate == 0.0f)
        return k_default_granularity;
    return static_cast<std::int32_t>((1.0f / line_rate) * 1000000.0f);
}

} // namespace

std::unique_ptr<software_prop_base> software_ExposureAuto::create(device_with_software_props_base& owner,
                                                                  device_document_builder& builder)
{
    if (builder.has_node("ExposureAuto") || !owner.soft_props())
        return nullptr;
    const auto existing = existing_document_of(builder);
    auto* exposure_time = builder.get_or_import_float(existing, "ExposureTime");
    if (!exposure_time)
        return nullptr;
    auto* acquisition_control = builder.get_or_import_category(existing, "AcquisitionControl");
    if (!acquisition_control)
        return nullptr;
    auto property = std::make_unique<software_ExposureAuto>(owner);
    property->add_properties(builder, *exposure_time, *acquisition_control);
    return property;
}

software_ExposureAuto::software_ExposureAuto(device_with_software_props_base& owner) : software_prop_base(owner) {}

void software_ExposureAuto::add_properties(device_document_builder& builder, gg::Float& exposure_time,
                                           gg::Category& acquisition_control)
{
    auto* block = m_soft_props;
    if (exposure_time.Inc.is_value()) {
        m_increment = static_cast<float>(exposure_time.Inc.value);
        m_has_increment = true;
        if (m_increment > 1.0f)
            gds_shared::store_field(block->exposure_time_increment, m_increment);
    }

    auto& mode_reg = builder.nodes.add_node(make_mode_register(builder, "ExposureAutoRegister"));
    builder.registry.add_function_entry(
        mode_reg, [this](std::uint32_t& value) { return read_mode(value); },
        [this](std::uint32_t value) { return write_mode(value); });
    builder.nodes.add_node(make_off_continuous_mode(
        "ExposureAuto", gg::name_space::Standard,
        {"Sets the automatic exposure control mode.", "Exposure Auto",
         "Exposure is User controlled using ExposureTime.", "Exposure is constantly adjusted by the device."},
        mode_reg));

    add_limit_features(builder, exposure_time);
    add_reference_features(builder);

    acquisition_control.insert_features(exposure_time.Name,
                                        {"ExposureAutoHighlightReduction", "ExposureAutoUpperLimitAuto",
                                         "ExposureAutoUpperLimit", "ExposureAutoLowerLimit", "ExposureAutoReference",
                                         "ExposureAuto"});
    exposure_time.pIsLocked = mode_reg.Name;
    exposure_time.pInvalidator.push_back("ExposureAuto");
    exposure_time.EventID = gds_shared::soft_prop_register_id::exposure_time;
    gds_shared::store_field(block->exposure_auto, k_continuous);
}

void software_ExposureAuto::add_limit_features(device_document_builder& builder, const gg::Float& exposure_time)
{
    auto& limit_auto_reg = builder.nodes.add_node(make_mode_register(builder, "ExposureAutoUpperLimitAutoRegister"));
    builder.registry.add_function_entry(
        limit_auto_reg, [this](std::uint32_t& value) { return read_upper_limit_auto(value); },
        [this](std::uint32_t value) { return write_upper_limit_auto(value); });
    builder.nodes.add_node(make_switch("ExposureAutoUpperLimitAuto",
                                       "Automatically sets the upper limit to match the Acquisition Frame Rate.",
                                       "Exposure Auto Upper Limit Auto", limit_auto_reg));

    auto& upper_reg =
        builder.nodes.add_node(make_float_register(builder, "ExposureAutoUpperLimitRegister", false));
    builder.registry.add_function_entry(
        upper_reg, [this](float& value) { return read_upper_limit(value); },
        [this](float value) { return write_upper_limit(value); });
    auto upper = make_exposure_limit(exposure_time, "ExposureAutoUpperLimit", "Upper limit of the ExposureAuto function.",
                            "Exposure Auto Upper Limit", upper_reg);
    upper.pIsLocked = "ExposureAutoUpperLimitAuto";
    // The automatic limit follows the frame rate; a camera without that
    // feature must not get a link to nothing.
    if (builder.has_node("AcquisitionFrameRate"))
        upper.pInvalidator.push_back("AcquisitionFrameRate");
    upper.pInvalidator.push_back(limit_auto_reg.Name);
    builder.nodes.add_node(std::move(upper));

    auto& lower_reg = add_float_value_register(
        builder, make_float_register(builder, "ExposureAutoLowerLimitRegister", true),
        &m_soft_props->exposure_auto_lower_limit);
    builder.nodes.add_node(make_exposure_limit(exposure_time, "ExposureAutoLowerLimit",
                                      "Lower limit of the ExposureAuto function.", "Exposure Auto Lower Limit",
                                      lower_reg));
}

void software_ExposureAuto::add_reference_features(device_document_builder& builder)
{
    auto reference_node = make_mode_register(builder, "ExposureAutoReferenceRegister");
    reference_node.Sign = gg::sign::Signed;
    auto& reference_reg =
        add_int32_value_register(builder, std::move(reference_node), &m_soft_props->exposure_auto_reference);
    gg::Integer reference("ExposureAutoReference");
    describe_companion(reference, "Configures the target image brightness of the ExposureAuto/GainAuto algorithm.",
                       "Exposure Auto Reference");
    reference.Streamable = gg::yes_no::Yes;
    reference.Value = gg::make_link_elem(reference_reg);
    reference.Min = std::int64_t{0};
    reference.Max = std::int64_t{255};
    reference.Representation = gg::int_representation::Linear;
    builder.nodes.add_node(std::move(reference));

    auto highlight_node = make_mode_register(builder, "ExposureAutoHighlightReductionRegister");
    highlight_node.Sign = gg::sign::Unsigned;
    auto& highlight_reg = builder.nodes.add_node(std::move(highlight_node));
    builder.registry.add_value_entry(highlight_reg, &m_soft_props->exposure_auto_highlight_reduction);
    builder.nodes.add_node(make_switch("ExposureAutoHighlightReduction",
                                       "Lets the ExposureAuto/GainAuto algorithm try to avoid over-exposures.",
                                       "Exposure Auto Highlight Reduction", highlight_reg));
}

std::error_code software_ExposureAuto::read_mode(std::uint32_t& value)
{
    value = gds_shared::load_field(m_soft_props->exposure_auto);
    return {};
}

std::error_code software_ExposureAuto::write_mode(std::uint32_t value)
{
    if (auto error = check_mode_value(value, {k_off, k_continuous}))
        return error;
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    m_run.raise();
    if (value != k_off && gds_shared::load_field(m_soft_props->exposure_auto) == k_off)
        drop_request(m_soft_props->exposure_time_request);
    if (value != k_off && m_exposure_time_node) {
        // The auto pass starts from the camera's exposure as it is now.
        if (const auto time = m_exposure_time_node->get_val(GenICam::op_flags::bypass_cache))
            gds_shared::store_field(m_soft_props->exposure_time, static_cast<float>(*time));
    }
    gds_shared::store_field(m_soft_props->exposure_auto, value);
    return {};
}

std::error_code software_ExposureAuto::read_upper_limit_auto(std::uint32_t& value)
{
    value = gds_shared::load_field(m_soft_props->exposure_auto_upper_limit_auto);
    return {};
}

std::error_code software_ExposureAuto::write_upper_limit_auto(std::uint32_t value)
{
    gds_shared::store_field(m_soft_props->exposure_auto_upper_limit_auto, value);
    return {};
}

std::error_code software_ExposureAuto::read_upper_limit(float& value)
{
    const double frame_interval = gds_shared::load_field(m_soft_props->frame_interval_us);
    if (gds_shared::load_field(m_soft_props->exposure_auto_upper_limit_auto) == 0 || frame_interval == 0.0) {
        value = gds_shared::load_field(m_soft_props->exposure_auto_upper_limit);
        return {};
    }
    value = static_cast<float>(frame_interval);
    if (m_has_increment)
        value -= std::fmod(value, m_increment);
    return {};
}

std::error_code software_ExposureAuto::write_upper_limit(float value)
{
    if (gds_shared::load_field(m_soft_props->exposure_auto_upper_limit_auto) != 0)
        return GenICam::make_error_code(GenICam::error::node_locked);
    gds_shared::store_field(m_soft_props->exposure_auto_upper_limit, value);
    return {};
}

void software_ExposureAuto::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    auto* exposure_time =
        dynamic_cast<GenICam::IFloat*>(document.find_node("ExposureTime", GenICam::NodeType_t::Float));
    if (!exposure_time)
        return;
    const auto min = exposure_time->min(GenICam::op_flags::none);
    if (!min) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'ExposureTime.Min', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(m_soft_props->exposure_auto_lower_limit, static_cast<float>(*min));
    const auto max = exposure_time->max(GenICam::op_flags::none);
    if (!max) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'ExposureTime.Max', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(m_soft_props->exposure_auto_upper_limit, static_cast<float>(*max));
    gds_shared::store_field(m_soft_props->exposure_time_min, static_cast<float>(*min));
    gds_shared::store_field(m_soft_props->exposure_time_max, static_cast<float>(*max));
    const auto value = exposure_time->get_val(GenICam::op_flags::none);
    if (!value) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'ExposureTime.Val', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(m_soft_props->exposure_time, static_cast<float>(*value));
    gds_shared::store_field(m_soft_props->exposure_granularity, exposure_granularity(document));
    m_exposure_time_node = exposure_time;
}

void software_ExposureAuto::apply_requested_value()
{
    if (!m_exposure_time_node)
        return;
    const auto request = take_automatic_float_request(m_soft_props->exposure_time_request, m_run.current(),
                                                      gds_shared::load_field(m_soft_props->exposure_auto) != k_off);
    if (!request)
        return;
    if (apply_float_request(*m_exposure_time_node, *request, m_soft_props->exposure_time, log_prefix(),
                            "ExposureTime", &m_soft_props->exposure_time_applied_ns) == apply_outcome::changed)
        notify_register_changed(gds_shared::soft_prop_register_id::exposure_time);
}

} // namespace gds_service::software_prop
