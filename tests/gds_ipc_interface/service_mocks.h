/*
 * Lets tests stand in for the system, interface, device and stream channel services and script
 * their answers with GoogleMock. The mocks follow the chain of the real calls: the system opens an
 * interface, the interface opens a device, and the device hands out a stream channel, each as a
 * shared_ptr to the next interface. The override marker on the methods makes the build fail when a
 * signature here drifts from its interface. The mocks hold no state of their own, so what a call
 * returns comes from the expectation set on it.
 */
#pragma once
// GoogleMock stand-ins for the four service interfaces.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>

#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_ipc_interface/system_service.h"

namespace gds_ipc_interface_test {

using gds_ipc_interface::device_dyn_info;
using gds_ipc_interface::device_event_entry;
using gds_ipc_interface::device_genicam_url_info;
using gds_ipc_interface::device_info;
using gds_ipc_interface::device_service;
using gds_ipc_interface::device_service_info;
using gds_ipc_interface::interface_info;
using gds_ipc_interface::interface_service;
using gds_ipc_interface::interface_service_info;
using gds_ipc_interface::stream_channel_pending_buffers_result;
using gds_ipc_interface::stream_channel_service;
using gds_ipc_interface::stream_channel_setup_info;
using gds_ipc_interface::stream_channel_shm_info;
using gds_ipc_interface::system_service;

using byte_result = std::expected<std::vector<std::byte>, std::error_code>;
using count_result = std::expected<std::uint64_t, std::error_code>;
using data_view = std::span<const std::byte>;

// Return types with a comma, such as std::expected<A, B>, stand in an extra pair of parentheses,
// because the macro would otherwise split them into two arguments. The aliases byte_result and
// count_result need none.
class mock_system : public system_service {
public:
    MOCK_METHOD(std::vector<interface_info>, enum_interfaces, (), (override));
    // An expectation without an action yields a default-constructed std::expected, which is a
    // success holding a null shared_ptr. Set a Return for both the opened object and the error
    // case.
    MOCK_METHOD((std::expected<std::shared_ptr<interface_service>, std::error_code>), open_interface,
                (std::string), (override));
    MOCK_METHOD(std::uint64_t, get_interface_list_notification_id, (), (override));
    MOCK_METHOD(std::string, genicam_document, (), (override));
    MOCK_METHOD(byte_result, genicam_read_mem, (std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t),
                (override));
    // The data_view argument is a non-owning span, so an action that keeps the bytes for a later
    // check has to copy them.
    MOCK_METHOD(count_result, genicam_write_mem, (std::uint64_t, data_view, std::uint32_t, std::uint64_t),
                (override));
    // The three typed reads can report an error, while property_store_has_entry answers with a
    // plain bool that defaults to false in an expectation without an action.
    MOCK_METHOD((std::expected<std::int64_t, std::error_code>), property_store_read_int64, (std::string),
                (override));
    MOCK_METHOD((std::expected<std::string, std::error_code>), property_store_read_string, (std::string),
                (override));
    MOCK_METHOD((std::expected<double, std::error_code>), property_store_read_double, (std::string),
                (override));
    MOCK_METHOD(bool, property_store_has_entry, (std::string), (override));
};

class mock_interface : public interface_service {
public:
    MOCK_METHOD(std::vector<device_info>, enum_devices, (), (override));
    // Takes the device id by value as a std::string, whereas get_device_dyn_info below takes a
    // std::string_view whose text an action must copy if it outlives the call.
    MOCK_METHOD((std::expected<std::shared_ptr<device_service>, std::error_code>), open_device,
                (std::string, std::uint32_t), (override));
    // A default-constructed std::error_code means success, so an expectation without an action
    // reports that the command worked.
    MOCK_METHOD(std::error_code, send_force_ip, (std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t),
                (override));
    // The arguments are mostly integers that convert into one another silently. Check them by
    // position with distinct values, since swapped ones would still compile; the bool is fourth
    // and the signed 64-bit value fifth.
    MOCK_METHOD(std::error_code, send_action_cmd,
                (std::uint32_t, std::uint32_t, std::uint32_t, bool, std::int64_t, std::uint32_t,
                 std::uint32_t),
                (override));
    MOCK_METHOD((std::expected<device_dyn_info, std::error_code>), get_device_dyn_info, (std::string_view),
                (override));
    // Returns the entries without an error channel: an empty vector is the result of an
    // expectation without an action.
    MOCK_METHOD(std::vector<device_event_entry>, get_event_messages, (), (override));
    MOCK_METHOD(interface_service_info, get_interface_service_info, (), (override));
    MOCK_METHOD(std::string, genicam_document, (), (override));
    MOCK_METHOD(byte_result, genicam_read_mem, (std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t),
                (override));
    MOCK_METHOD(count_result, genicam_write_mem, (std::uint64_t, data_view, std::uint32_t, std::uint64_t),
                (override));
    MOCK_METHOD(std::error_code, execute_device_function, (std::string_view, std::string_view), (override));
    // The package bytes and both texts are borrowed views, valid for the duration of the call.
    MOCK_METHOD(std::error_code, firmware_package_upload,
                (std::string_view, data_view, std::string_view, std::uint32_t), (override));
    MOCK_METHOD((std::expected<std::string, std::error_code>), firmware_package_upload_state,
                (std::string_view), (override));
};

class mock_device : public device_service {
public:
    MOCK_METHOD((std::expected<std::vector<device_genicam_url_info>, std::error_code>), get_url_info_list, (),
                (override));
    MOCK_METHOD(device_service_info, get_device_service_info, (), (override));
    MOCK_METHOD(byte_result, get_remote_device_original_genicam, (std::uint64_t), (override));
    // Has the same parameter types and result as genicam_read_mem below. The two differ by name
    // alone, so a mix-up in dispatch shows as an unexpected call on a strict mock.
    MOCK_METHOD(byte_result, read_mem, (std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t),
                (override));
    MOCK_METHOD(count_result, write_mem, (std::uint64_t, data_view, std::uint32_t, std::uint64_t),
                (override));
    // Carries a single 32-bit value, unlike read_mem, which returns a byte vector.
    MOCK_METHOD((std::expected<std::uint32_t, std::error_code>), read_reg,
                (std::uint64_t, std::uint32_t, std::uint64_t), (override));
    MOCK_METHOD(std::error_code, write_reg, (std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t),
                (override));
    // As with the other opening calls, the default answer is a success with a null pointer, so
    // tests that go on to use the channel must return one.
    MOCK_METHOD((std::expected<std::shared_ptr<stream_channel_service>, std::error_code>),
                acquire_stream_channel, (), (override));
    MOCK_METHOD(stream_channel_setup_info, get_stream_channel_setup_info, (std::uint32_t), (override));
    MOCK_METHOD(std::vector<device_event_entry>, get_event_messages, (), (override));
    MOCK_METHOD(std::string, genicam_document, (), (override));
    MOCK_METHOD(byte_result, genicam_read_mem, (std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t),
                (override));
    MOCK_METHOD(count_result, genicam_write_mem, (std::uint64_t, data_view, std::uint32_t, std::uint64_t),
                (override));
    MOCK_METHOD((std::expected<std::string, std::error_code>), get_device_user_id, (), (override));
    MOCK_METHOD(std::error_code, set_device_user_id, (std::string), (override));
    // Returns nothing, so the arguments seen by the expectation are the only evidence that the
    // command arrived.
    MOCK_METHOD(void, send_resend_cmd, (std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, bool),
                (override));
    MOCK_METHOD(void, send_write_auto_values_cmd, (), (override));
};

class mock_stream_channel : public stream_channel_service {
public:
    MOCK_METHOD((std::expected<stream_channel_shm_info, std::error_code>), get_stream_open_info, (),
                (override));
    MOCK_METHOD(std::error_code, stream_close, (), (override));
    MOCK_METHOD(std::error_code, queue_free_buffer, (std::uint64_t), (override));
    // The default answer is a success whose buffer_ready is 0, meaning that no buffer is pending.
    MOCK_METHOD((std::expected<stream_channel_pending_buffers_result, std::error_code>), get_pending_buffers,
                (), (override));
};

} // namespace gds_ipc_interface_test
