/*
 * Turns a port's module kind into the text answered for PORT_INFO_MODULE. A value outside the
 * enumeration reads as TLSystem, and the returned views refer to string literals, so they stay
 * valid.
 */
#include "gentl_producer/PortInfo.h"

namespace GenTL::Producer {

std::string_view port_module_text(PortModule module) noexcept
{
    switch (module) {
    case PortModule::TLInterface:
        return "TLInterface";
    case PortModule::TLDevice:
        return "TLDevice";
    case PortModule::TLDataStream:
        return "TLDataStream";
    case PortModule::TLBuffer:
        return "TLBuffer";
    case PortModule::Device:
        return "Device";
    case PortModule::TLSystem:
    default:
        return "TLSystem";
    }
}

} // namespace GenTL::Producer
