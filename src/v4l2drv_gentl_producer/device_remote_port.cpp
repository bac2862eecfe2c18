#include "v4l2drv_gentl_producer/device_remote_port.h"

#include "gentl_producer/HandleMap.h"

namespace v4l2drv::gentl {

device_remote_port::~device_remote_port()
{
    // A consumer's later call with the old handle answers as an unknown handle.
    GenTL::Producer::HandleMap::instance().remove(static_cast<GenTL::Producer::IHandleTarget*>(this));
}

} // namespace v4l2drv::gentl
