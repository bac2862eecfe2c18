#pragma once
// One entry of a system object's interface list. The network fields travel
// as one 224-byte block in the order below; this service leaves them zero.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

namespace gds_ipc_interface {

struct interface_info {
    static constexpr std::size_t k_max_addresses = 50;

    std::string id; // the key for "open_interface"
    std::string display_name;
    std::string tl_type; // "UVC" here
    std::uint64_t mac_address = 0;
    std::uint32_t ip_address = 0;
    std::uint32_t subnet_mask = 0;
    std::uint32_t gateway = 0;
    std::uint32_t address_count = 0; // valid entries of addresses; untrusted after decoding
    std::array<std::uint32_t, k_max_addresses> addresses{};

    // The valid addresses, with a received count past the array clamped.
    std::span<const std::uint32_t> valid_addresses() const noexcept
    {
        return std::span(addresses).first(std::min<std::size_t>(address_count, k_max_addresses));
    }

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.id, self.display_name, self.tl_type, self.mac_address, self.ip_address,
                        self.subnet_mask, self.gateway, self.address_count, self.addresses);
    }
};

} // namespace gds_ipc_interface
