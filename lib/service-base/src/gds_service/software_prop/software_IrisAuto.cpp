/*
 * Gives a camera that has an integer Iris, but no automatic mode for it, an Off/Continuous mode
 * kept in the shared property block. create() adds the mode's nodes and register entries to the
 * document under construction; once the runtime node map exists, init copies the range and the
 * position into the block and keeps the node pointer. After that, mode writes and the worker's
 * apply step meet under the owner's node-map lock, where m_run tells requests of the current run
 * from older ones.
 */
#include "gds_service/software_prop/software_IrisAuto.h"

#include <utility>

#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/software_auto_support.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

} // namespace

std::unique_ptr<software_prop_base> software_IrisAuto::create(device_with_software_props_base& owner,
                                                              device_document_builder& builder)
{
    // The block is tested here because the later steps use m_soft_props without a check of their
    // own.
    if (builder.has_node("IrisAuto") || !owner.soft_props())
        return nullptr;
    const auto existing = existing_document_of(builder);
    auto* iris = builder.get_or_import_integer(existing, "Iris");
    if (!iris)
        return nullptr;
    auto* lens = builder.get_or_import_category(existing, "Lens");
    if (!lens)
        return nullptr;
    auto property = std::make_unique<software_IrisAuto>(owner);
    property->add_properties(builder, *iris, *lens);
    return property;
}

software_IrisAuto::software_IrisAuto(device_with_software_props_base& owner) : software_prop_base(owner) {}

void software_IrisAuto::add_properties(device_document_builder& builder, gg::Integer& iris, gg::Category& lens)
{
    auto& mode_reg = builder.nodes.add_node(make_mode_register(builder, "IrisAutoRegister"));
    // The entries capture this, so the object must live as long as the registry can call them.
    // Handing on the unique_ptr is harmless, since the object itself does not move.
    builder.registry.add_function_entry(
        mode_reg, [this](std::uint32_t& value) { return read_mode(value); },
        [this](std::uint32_t value) { return write_mode(value); });

    builder.nodes.add_node(make_off_continuous_mode("IrisAuto", gg::name_space::Custom,
                                                    {"Sets the automatic iris control mode.", "Auto Iris",
                                                     "Iris is User controlled using Iris.",
                                                     "Iris is constantly adjusted by the device."},
                                                    mode_reg));

    lens.insert_features(iris.Name, {"IrisAuto"});
    // The mode value doubles as the lock: Off is 0 and leaves Iris writable, Continuous is 1 and
    // locks it.
    iris.pIsLocked = mode_reg.Name;
    // A mode change makes a cached Iris value stale, so the next read fetches it anew.
    iris.pInvalidator.push_back("IrisAuto");
    // The same id that apply_requested_value() reports, which ties that notification to Iris.
    iris.EventID = gds_shared::soft_prop_register_id::iris;
    // The function starts in Continuous, so requests can be applied without a client ever writing
    // the mode.
    gds_shared::store_field(m_soft_props->iris_auto, k_continuous);
}

std::error_code software_IrisAuto::read_mode(std::uint32_t& value)
{
    value = gds_shared::load_field(m_soft_props->iris_auto);
    return {};
}

std::error_code software_IrisAuto::write_mode(std::uint32_t value)
{
    if (auto error = check_mode_value(value, {k_off, k_continuous}))
        return error;
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    // Raised on each accepted write, also one that repeats the current mode, so a pass already
    // under way no longer counts as part of the current run.
    m_run.raise();
    // Needs the old mode, so it must come before the store below. Continuous to Continuous keeps a
    // waiting request.
    if (value != k_off && gds_shared::load_field(m_soft_props->iris_auto) == k_off)
        drop_request(m_soft_props->iris_request);
    // The node is null until init has succeeded; the mode is then stored without refreshing the
    // position.
    if (value != k_off && m_iris_node) {
        // The auto pass starts from the camera's iris as it is now.
        if (const auto iris = m_iris_node->get_val(GenICam::op_flags::bypass_cache))
            gds_shared::store_field(m_soft_props->iris, *iris);
    }
    gds_shared::store_field(m_soft_props->iris_auto, value);
    return {};
}

void software_IrisAuto::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    using GenICam::NodeType_t;
    auto* iris = dynamic_cast<GenICam::IInteger*>(document.find_node("Iris", NodeType_t::Integer));
    if (!iris)
        return;
    auto& block = *m_soft_props;
    // Each early return from here on leaves m_iris_node null, and apply then does nothing.
    const auto min = iris->min(GenICam::op_flags::none);
    if (!min) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'Iris.Min', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(block.iris_min, *min);
    const auto max = iris->max(GenICam::op_flags::none);
    if (!max) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'Iris.Max', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(block.iris_max, *max);
    const auto value = iris->get_val(GenICam::op_flags::none);
    if (!value) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to fetch 'Iris.Val', needed for software_auto.", log_prefix());
        return;
    }
    gds_shared::store_field(block.iris, *value);
    // A readable IrisAutoMin replaces the lower limit stored above: with Iris.Min 0 and
    // IrisAutoMin 20 the search starts at 20. If it is missing or cannot be read, Iris.Min stands.
    if (auto* auto_min = dynamic_cast<GenICam::IInteger*>(document.find_node("IrisAutoMin", NodeType_t::Integer))) {
        if (const auto lower = auto_min->get_val(GenICam::op_flags::none))
            gds_shared::store_field(block.iris_min, *lower);
    }
    if (document.find_node("PWMIris", NodeType_t::Integer))
        gds_shared::store_field(block.iris_is_pwm, 1u);
    // Set last, so that a node pointer implies a filled range and position in the block.
    m_iris_node = iris;
}

void software_IrisAuto::apply_requested_value()
{
    if (!m_iris_node)
        return;
    const auto request = take_automatic_integer_request(m_soft_props->iris_request, m_run.current(),
                                                        gds_shared::load_field(m_soft_props->iris_auto) != k_off);
    if (!request)
        return;
    // Clients are notified only when the mirror took a new value; a write that left the iris where
    // it was stays silent.
    if (apply_integer_request(*m_iris_node, *request, m_soft_props->iris, log_prefix(), "Iris",
                              &m_soft_props->iris_applied_ns) == apply_outcome::changed)
        notify_register_changed(gds_shared::soft_prop_register_id::iris);
}

} // namespace gds_service::software_prop
