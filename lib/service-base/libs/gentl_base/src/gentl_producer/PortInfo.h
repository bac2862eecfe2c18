#pragma once
// The identity a port answers PORT_INFO queries with; fixed for the port's life.
#include <cstdint>
#include <string>
#include <string_view>

namespace GenTL::Producer {

enum class PortModule : std::uint8_t {
    TLSystem = 0,
    TLInterface = 1,
    TLDevice = 2,
    TLDataStream = 3,
    TLBuffer = 4,
    Device = 5,
};

// The PORT_INFO_MODULE text; "TLSystem" for a value outside the list.
std::string_view port_module_text(PortModule module) noexcept;

struct PortInfo {
    std::string vendor;
    std::string model;
    std::string tl_type;
    std::string version;
    std::string port_name;
    PortModule module = PortModule::TLSystem;

    bool operator==(const PortInfo&) const = default;
};

} // namespace GenTL::Producer
