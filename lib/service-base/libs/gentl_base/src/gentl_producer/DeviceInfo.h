#pragma once
// One device as an interface lists it; every device object keeps a copy of
// the record it was opened from. Value record: equal when every field is,
// an absent optional text differing from an empty one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

struct DeviceInfo {
    std::string id;
    std::string model;
    std::string vendor;
    std::string tl_type;
    std::uint32_t tl_version_major = 0;
    std::uint32_t tl_version_minor = 0;
    std::string display_name;
    std::string serial_number; // empty: the device has none
    std::string version;       // empty: the device has none
    std::optional<std::string> user_defined_name;
    std::optional<std::string> manufacturer_info;
    std::optional<std::string> family_name;
    DEVICE_ACCESS_STATUS access_status = DEVICE_ACCESS_STATUS_UNKNOWN;
    std::uint32_t ip_address = 0;
    std::uint32_t subnet_mask = 0;
    std::uint32_t gateway = 0;
    std::uint64_t mac_address = 0;

    bool operator==(const DeviceInfo&) const = default;
};

// Device timestamps count nanoseconds.
inline constexpr std::uint64_t k_device_timestamp_frequency = 1'000'000'000;

// Answers one DEVICE_INFO command from the record through the info writers;
// the interface's IFGetDeviceInfo and the device's DevGetInfo share it.
// Thread-safe for a record nobody changes meanwhile.
Error query_device_info(const DeviceInfo& info, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                        void* pBuffer, std::size_t* piSize);

} // namespace GenTL::Producer
