/*
 * Gives derived properties do-nothing defaults for the virtual steps, so that each overrides just
 * what it needs, and routes log prefixes and change notices through the owning device.
 */
#include "gds_service/software_prop/software_prop_base.h"

#include "gds_service/device_with_software_props_base.h"

namespace gds_service::software_prop {

// The block pointer is fetched once, here.
software_prop_base::software_prop_base(device_with_software_props_base& owner)
    : m_owner(&owner), m_soft_props(owner.soft_props())
{
}

void software_prop_base::init_from_runtime_genicam_document(GenICam::IGenICamDoc&) {}

void software_prop_base::apply_requested_value() {}

void software_prop_base::on_stream_ended() {}

std::string_view software_prop_base::log_prefix() const
{
    return m_owner->log_prefix();
}

void software_prop_base::notify_register_changed(std::uint64_t register_id)
{
    m_owner->notify_register_changed(register_id, 0);
}

} // namespace gds_service::software_prop
