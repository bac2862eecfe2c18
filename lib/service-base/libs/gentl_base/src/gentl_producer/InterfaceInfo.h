#pragma once
// One interface as the system lists it, and one subnet of a GigE Vision
// interface. Value records; the system compares whole records to tell
// whether its interface list changed.
#include <cstdint>
#include <string>
#include <vector>

namespace GenTL::Producer {

struct GEVSubnet {
    std::uint32_t ip_address = 0;
    std::uint32_t subnet_mask = 0;

    bool operator==(const GEVSubnet&) const = default;
};

struct InterfaceInfo {
    std::string id;
    std::string display_name;
    std::string tl_type; // "GEV" switches the GigE Vision nodes on
    std::uint64_t mac_address = 0;
    std::uint32_t default_ip_address = 0;
    std::uint32_t default_subnet_mask = 0;
    std::uint32_t default_gateway = 0;
    std::vector<std::uint32_t> gateways;
    std::vector<GEVSubnet> subnets;

    bool operator==(const InterfaceInfo&) const = default;
};

} // namespace GenTL::Producer
