#pragma once
// Base of the service's software properties: objects that add GenICam
// features to a device's document and keep them working at run time. The
// owning device creates them while it builds the document, initialises them
// from its runtime node map and calls apply_requested_value from its
// software-property worker, always in creation order. Properties hold no
// locks of their own; block fields follow the block's access rules.
#include <cstdint>
#include <string_view>

#include "gds_shared/shm_software_properties.h"

namespace GenICam {
class IGenICamDoc;
}

namespace gds_service {
class device_with_software_props_base;
}

namespace gds_service::software_prop {

class software_prop_base {
public:
    explicit software_prop_base(device_with_software_props_base& owner);
    software_prop_base(const software_prop_base&) = delete;
    software_prop_base& operator=(const software_prop_base&) = delete;
    virtual ~software_prop_base() = default;

    // Looks up the camera nodes the property drives; a missing node leaves
    // the property inert.
    virtual void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document);
    // Applies what the producer requested in the block, if anything.
    virtual void apply_requested_value();
    // The device's stream ended (stopped, its channel closed, its client
    // gone) or its last client left; runs under the owner's node-map lock.
    virtual void on_stream_ended();

protected:
    std::string_view log_prefix() const;
    // Tells the owner's register-changed listeners that the value behind a
    // soft-prop register id changed.
    void notify_register_changed(std::uint64_t register_id);

    device_with_software_props_base* m_owner;
    gds_shared::shm_software_properties* m_soft_props; // null when the device has no block
};

} // namespace gds_service::software_prop
