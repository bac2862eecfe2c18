#include "gds_ipc_interface/service/service_method_tables.h"

#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/service/method_invoker.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_ipc_interface/system_service.h"

namespace gds_ipc_interface {

// A failed add only means the name is already there (a second registration
// of the same table); the first entry stays and serves the calls.

void register_system_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    using s = system_service;
    register_method(registrar, "enum_interfaces", &s::enum_interfaces);
    register_method(registrar, "open_interface", &s::open_interface);
    register_method(registrar, "get_interface_list_notification_id", &s::get_interface_list_notification_id);
    register_method(registrar, "genicam_document", &s::genicam_document);
    register_method(registrar, "genicam_read_mem", &s::genicam_read_mem);
    register_method(registrar, "genicam_write_mem", &s::genicam_write_mem);
    register_method(registrar, "property_store_read_int64", &s::property_store_read_int64);
    register_method(registrar, "property_store_read_string", &s::property_store_read_string);
    register_method(registrar, "property_store_read_double", &s::property_store_read_double);
    register_method(registrar, "property_store_has_entry", &s::property_store_has_entry);
}

void register_interface_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    using s = interface_service;
    register_method(registrar, "enum_devices", &s::enum_devices);
    register_method(registrar, "open_device", &s::open_device);
    register_method(registrar, "send_force_ip", &s::send_force_ip);
    register_method(registrar, "send_action_cmd", &s::send_action_cmd);
    register_method(registrar, "get_device_dyn_info", &s::get_device_dyn_info);
    register_method(registrar, "get_event_messages", &s::get_event_messages);
    register_method(registrar, "get_interface_service_info", &s::get_interface_service_info);
    register_method(registrar, "genicam_document", &s::genicam_document);
    register_method(registrar, "genicam_read_mem", &s::genicam_read_mem);
    register_method(registrar, "genicam_write_mem", &s::genicam_write_mem);
    register_method(registrar, "execute_device_function", &s::execute_device_function);
    register_method(registrar, "firmware_package_upload", &s::firmware_package_upload);
    register_method(registrar, "firmware_package_upload_state", &s::firmware_package_upload_state);
}

void register_device_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    using s = device_service;
    register_method(registrar, "get_url_info_list", &s::get_url_info_list);
    register_method(registrar, "get_device_service_info", &s::get_device_service_info);
    register_method(registrar, "get_remote_device_original_genicam", &s::get_remote_device_original_genicam);
    // "read_mem"/"genicam_read_mem" and "write_mem"/"genicam_write_mem" share
    // their shapes; only the bound operation tells them apart.
    register_method(registrar, "read_mem", &s::read_mem);
    register_method(registrar, "write_mem", &s::write_mem);
    register_method(registrar, "read_reg", &s::read_reg);
    register_method(registrar, "write_reg", &s::write_reg);
    register_method(registrar, "acquire_stream_channel", &s::acquire_stream_channel);
    register_method(registrar, "get_stream_channel_setup_info", &s::get_stream_channel_setup_info);
    register_method(registrar, "get_event_messages", &s::get_event_messages);
    register_method(registrar, "genicam_document", &s::genicam_document);
    register_method(registrar, "genicam_read_mem", &s::genicam_read_mem);
    register_method(registrar, "genicam_write_mem", &s::genicam_write_mem);
    register_method(registrar, "get_DeviceUserID", &s::get_device_user_id);
    register_method(registrar, "set_DeviceUserID", &s::set_device_user_id);
    register_method(registrar, "send_resend_cmd", &s::send_resend_cmd);
    register_method(registrar, "send_write_auto_values_cmd", &s::send_write_auto_values_cmd);
}

void register_stream_channel_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    using s = stream_channel_service;
    register_method(registrar, "get_stream_open_info", &s::get_stream_open_info);
    register_method(registrar, "stream_close", &s::stream_close);
    register_method(registrar, "queue_free_buffer", &s::queue_free_buffer);
    register_method(registrar, "get_pending_buffers", &s::get_pending_buffers);
}

} // namespace gds_ipc_interface
