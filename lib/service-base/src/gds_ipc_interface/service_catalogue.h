/*
 * Ties member functions of the service interfaces to the text they are called by, as one constexpr
 * tuple per interface. The register functions in service_method_tables.cpp name an interface type,
 * and register_catalogue takes the matching list to the function table. Each specialization has
 * the same shape, an alias s and a tuple called methods, so the interface type alone selects the
 * list. A member renamed in an interface stops the build here, but the compiler cannot tell that a
 * string no longer matches the other end.
 */
#pragma once
// The methods of the four service interfaces under their wire names. The
// order of each list is the order of the interface's slots in the function
// table; neither names nor order may change without both ends changing.
#include <tuple>

#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/method_catalogue.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_ipc_interface/system_service.h"

namespace gds_ipc_interface {

// The genicam_* names recur in the interface and device lists. They do not clash, because each
// interface's methods are keyed by its own type_name.
template <>
struct method_catalogue<system_service> {
    using s = system_service;
    // Position counts from 0: enum_interfaces is 0 and property_store_has_entry is 9. An entry
    // inserted in the middle shifts all those after it.
    static constexpr auto methods = std::make_tuple(
        method<&s::enum_interfaces>("enum_interfaces"),
        method<&s::open_interface>("open_interface"),
        method<&s::get_interface_list_notification_id>("get_interface_list_notification_id"),
        method<&s::genicam_document>("genicam_document"),
        method<&s::genicam_read_mem>("genicam_read_mem"),
        method<&s::genicam_write_mem>("genicam_write_mem"),
        method<&s::property_store_read_int64>("property_store_read_int64"),
        method<&s::property_store_read_string>("property_store_read_string"),
        method<&s::property_store_read_double>("property_store_read_double"),
        method<&s::property_store_has_entry>("property_store_has_entry"));
};

template <>
struct method_catalogue<interface_service> {
    using s = interface_service;
    static constexpr auto methods = std::make_tuple(
        method<&s::enum_devices>("enum_devices"),
        method<&s::open_device>("open_device"),
        method<&s::send_force_ip>("send_force_ip"),
        method<&s::send_action_cmd>("send_action_cmd"),
        method<&s::get_device_dyn_info>("get_device_dyn_info"),
        method<&s::get_event_messages>("get_event_messages"),
        method<&s::get_interface_service_info>("get_interface_service_info"),
        method<&s::genicam_document>("genicam_document"),
        method<&s::genicam_read_mem>("genicam_read_mem"),
        method<&s::genicam_write_mem>("genicam_write_mem"),
        method<&s::execute_device_function>("execute_device_function"),
        method<&s::firmware_package_upload>("firmware_package_upload"),
        method<&s::firmware_package_upload_state>("firmware_package_upload_state"));
};

// For the two user id methods the wire name differs from the member name: get_device_user_id is
// called as "get_DeviceUserID". Making the strings match the members would change the protocol.
template <>
struct method_catalogue<device_service> {
    using s = device_service;
    // "read_mem"/"genicam_read_mem" and "write_mem"/"genicam_write_mem" share
    // their shapes; only the member tells them apart.
    static constexpr auto methods = std::make_tuple(
        method<&s::get_url_info_list>("get_url_info_list"),
        method<&s::get_device_service_info>("get_device_service_info"),
        method<&s::get_remote_device_original_genicam>("get_remote_device_original_genicam"),
        method<&s::read_mem>("read_mem"),
        method<&s::write_mem>("write_mem"),
        method<&s::read_reg>("read_reg"),
        method<&s::write_reg>("write_reg"),
        method<&s::acquire_stream_channel>("acquire_stream_channel"),
        method<&s::get_stream_channel_setup_info>("get_stream_channel_setup_info"),
        method<&s::get_event_messages>("get_event_messages"),
        method<&s::genicam_document>("genicam_document"),
        method<&s::genicam_read_mem>("genicam_read_mem"),
        method<&s::genicam_write_mem>("genicam_write_mem"),
        method<&s::get_device_user_id>("get_DeviceUserID"),
        method<&s::set_device_user_id>("set_DeviceUserID"),
        method<&s::send_resend_cmd>("send_resend_cmd"),
        method<&s::send_write_auto_values_cmd>("send_write_auto_values_cmd"));
};

template <>
struct method_catalogue<stream_channel_service> {
    using s = stream_channel_service;
    // The last two entries work as a pair: a buffer handed out through get_pending_buffers belongs
    // to the client until queue_free_buffer gives it back.
    static constexpr auto methods = std::make_tuple(
        method<&s::get_stream_open_info>("get_stream_open_info"),
        method<&s::stream_close>("stream_close"),
        method<&s::queue_free_buffer>("queue_free_buffer"),
        method<&s::get_pending_buffers>("get_pending_buffers"));
};

// These checks run at compile time in every source file that includes this header. They must
// follow the specializations, since an explicit specialization has to be declared before its first
// use.
static_assert(catalogue_well_formed<system_service>());
static_assert(catalogue_well_formed<interface_service>());
static_assert(catalogue_well_formed<device_service>());
static_assert(catalogue_well_formed<stream_channel_service>());

} // namespace gds_ipc_interface
