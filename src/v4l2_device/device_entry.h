#pragma once
// One device of an adapter: the id under which clients name it, the device
// reference that serves it and the node that reference was made for. A
// value; copies share the reference.
#include <memory>
#include <string>

#include "gds_ipc_interface/device_info.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace v4l2drv {

struct device_entry {
    std::string id;             // the reference's device name
    std::string device_node;    // the node path the reference was made for
    std::shared_ptr<v4l2_device_ref> device;
};

// The id is the reference's name. The reference must not be empty.
device_entry make_device_entry(std::shared_ptr<v4l2_device_ref> device, std::string device_node);

// What clients are told about the entry's device, with its current access mode.
gds_ipc_interface::device_info to_device_info(const device_entry& entry);

} // namespace v4l2drv
