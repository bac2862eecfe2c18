/*
 * Pairs a device reference with its name and node, and describes it.
 */
#include "v4l2_device/device_entry.h"

#include <utility>

namespace v4l2drv {

device_entry make_device_entry(std::shared_ptr<v4l2_device_ref> device, std::string device_node)
{
    // Read before the move below, which empties the pointer.
    std::string id = device->name();
    return device_entry{std::move(id), std::move(device_node), std::move(device)};
}

gds_ipc_interface::device_info to_device_info(const device_entry& entry)
{
    return entry.device->get_device_info();
}

} // namespace v4l2drv
