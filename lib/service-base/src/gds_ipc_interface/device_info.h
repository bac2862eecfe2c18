#pragma once
// One entry of an interface object's device list: ten identity strings, the
// entry's state, then a 24-byte identity block in the order below.
#include <cstdint>
#include <string>
#include <tuple>

namespace gds_ipc_interface {

// device_info::status
enum class device_status : std::uint32_t {
    no_device_object = 1, // not reachable
    device_object = 2,
};

// device_info::access_mode; also the open mode of "open_device" (1 to 3)
enum class device_access_mode : std::uint32_t {
    none = 0,
    read = 1,
    write = 2,
    write_exclusive = 3,
};

struct device_info {
    std::string id; // the key for "open_device" and "get_device_dyn_info"
    std::string model_name;
    std::string vendor_name;
    std::string tl_type; // "UVC" here
    std::string display_name;
    std::string serial_number;
    std::string identity_7;
    std::string identity_8;
    std::string identity_9;
    std::string identity_10;
    std::uint32_t status = 0;      // device_status
    std::uint32_t access_mode = 0; // device_access_mode
    std::uint32_t info_a = 0;
    std::uint32_t info_b = 0;
    std::uint32_t info_c = 0;
    std::uint32_t unused = 0; // the block's alignment gap: sent as 0, ignored when read
    std::uint64_t info_d = 0;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.id, self.model_name, self.vendor_name, self.tl_type, self.display_name,
                        self.serial_number, self.identity_7, self.identity_8, self.identity_9,
                        self.identity_10, self.status, self.access_mode, self.info_a, self.info_b,
                        self.info_c, self.unused, self.info_d);
    }
};

} // namespace gds_ipc_interface
