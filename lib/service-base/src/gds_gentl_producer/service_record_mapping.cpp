/*
 * Turns the records the service sends into the structures the GenTL layer works with, copying the
 * identity and network fields unchanged. A device record also gets a fixed transport-layer version
 * and an access status, which to_device_info takes from to_access_status. Nothing is kept between
 * calls, so a result depends on the arguments alone.
 */
#include "gds_gentl_producer/service_record_mapping.h"

namespace gds_producer {

namespace {

constexpr std::uint32_t k_tl_version_major = 1;
constexpr std::uint32_t k_tl_version_minor = 5;

} // namespace

GenTL::Producer::InterfaceInfo to_interface_info(const gds_ipc_interface::interface_info& record)
{
    GenTL::Producer::InterfaceInfo info;
    info.id = record.id;
    info.display_name = record.display_name;
    info.tl_type = record.tl_type;
    info.mac_address = record.mac_address;
    info.default_ip_address = record.ip_address;
    info.default_subnet_mask = record.subnet_mask;
    info.default_gateway = record.gateway;
    return info;
}

// The tests run in order and the device state outranks the access mode: status 0 with
// write_exclusive gives UNKNOWN, not BUSY.
GenTL::DEVICE_ACCESS_STATUS to_access_status(std::uint32_t status, std::uint32_t access_mode) noexcept
{
    using gds_ipc_interface::device_access_mode;
    if (status == 0)
        return GenTL::DEVICE_ACCESS_STATUS_UNKNOWN;
    if (status == static_cast<std::uint32_t>(gds_ipc_interface::device_status::no_device_object))
        return GenTL::DEVICE_ACCESS_STATUS_NOACCESS;
    // A range test, so it leans on the order of the enumerators: 0 and whatever else is numbered
    // up to write give READWRITE. A new mode numbered below write would be reported as READWRITE
    // too.
    if (access_mode <= static_cast<std::uint32_t>(device_access_mode::write))
        return GenTL::DEVICE_ACCESS_STATUS_READWRITE;
    if (access_mode == static_cast<std::uint32_t>(device_access_mode::write_exclusive))
        return GenTL::DEVICE_ACCESS_STATUS_BUSY;
    return GenTL::DEVICE_ACCESS_STATUS_UNKNOWN;
}

GenTL::Producer::DeviceInfo to_device_info(const gds_ipc_interface::device_info& record)
{
    GenTL::Producer::DeviceInfo info;
    info.id = record.id;
    info.model = record.model_name;
    info.vendor = record.vendor_name;
    info.tl_type = record.tl_type;
    info.tl_version_major = k_tl_version_major;
    info.tl_version_minor = k_tl_version_minor;
    info.display_name = record.display_name;
    info.serial_number = record.serial_number;
    info.version = record.identity_7;
    if (!record.identity_8.empty())
        info.user_defined_name = record.identity_8;
    info.manufacturer_info = record.identity_9;
    info.family_name = record.identity_10;
    info.access_status = to_access_status(record.status, record.access_mode);
    info.ip_address = record.info_a;
    info.subnet_mask = record.info_b;
    info.gateway = record.info_c;
    info.mac_address = record.info_d;
    return info;
}

} // namespace gds_producer
