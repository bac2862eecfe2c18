/*
 * Builds the fixed records and the method bodies of four in-process service objects that need no
 * hardware. A call passes its arguments, with a tag of its own, to echo_block, digest or
 * digest_error, or else gets a constant or a text derived from an id. Control runs down a chain: a
 * system opens interfaces, an interface opens devices, a device hands out stream channels, and
 * each open makes a new object. Little outlives a call: the notification id a system releases, the
 * events a device queues, and the open flag and counter of a stream channel.
 */
#include "echo_services.h"

#include <utility>

namespace gds_ipc_interface_test::echo {

// Only the id depends on the index, so index 1 gives "V4L2 Adapter 1" while the other two fields
// are the same for each entry.
interface_info interface_entry(std::size_t index)
{
    return {.id = "V4L2 Adapter " + std::to_string(index), .display_name = "V4L2 Devices", .tl_type = "UVC"};
}

// The interface id is built into the device id, so "V4L2 Adapter 0" gives "cam@V4L2 Adapter 0" and
// a list fetched through the wrong interface can be told apart.
device_info device_entry(std::string_view interface_id)
{
    // The numeric fields all differ, and info_d has eight different bytes, so a swapped field, a
    // cut value or a wrong byte order changes the decoded record.
    return {.id = "cam@" + std::string(interface_id),
            .model_name = "EchoCam",
            .vendor_name = "Echo",
            .tl_type = "UVC",
            .display_name = "EchoCam (0)",
            .serial_number = "E-0001",
            .identity_7 = "1.0",
            .identity_8 = "left",
            .identity_9 = "",
            .identity_10 = "fam",
            .status = 2,
            .access_mode = 3,
            .info_a = 0x11,
            .info_b = 0x22,
            .info_c = 0x33,
            .unused = 0,
            .info_d = 0x0102030405060708};
}

device_genicam_url_info url_entry()
{
    // The url text repeats two fields in hexadecimal: the register address, and 27 for the 39
    // bytes of k_device_document. file_size follows the document by itself, but the 27 in the text
    // has to be edited by hand when the document changes length.
    device_genicam_url_info url{.schema_version_major = 1,
                                .schema_version_minor = 1,
                                .file_version_major = 1,
                                .file_version_minor = 2,
                                .file_version_subminor = 3,
                                .url = "local:echo.xml;6F51AA54F2400000;27?SchemaVersion=1.1.0",
                                .register_address = 0x6F51AA54F2400000,
                                .file_size = k_device_document.size(),
                                .sha1 = {},
                                .file_name = "echo.xml"};
    // Fills the hash with a rising pattern instead of a real checksum: byte 0 is 0xC0, byte 1 is
    // 0xC1, and so on, so a shifted or reversed copy shows.
    for (std::size_t i = 0; i < url.sha1.bytes.size(); ++i)
        url.sha1.bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
    return url;
}

device_service_info service_info()
{
    // These ids are constants and are not allocated from a connection, so nothing has to release
    // them. They differ from the ids in interface_ids, which keeps the two records
    // distinguishable.
    return {.device_lost_notification_id = 20,
            .event_messages_notification_id = 21,
            .software_properties_block_name = "X"};
}

interface_service_info interface_ids()
{
    return {.device_list_changed_notification_id = 10, .event_messages_notification_id = 11};
}

device_event_entry interface_event()
{
    // The data holds the encoded tag alone, since there are no arguments to echo; the entry is
    // therefore equal on each call.
    return {.event_id = 0x9001, .value_1 = 1, .value_2 = 2, .data = echo_block("event")};
}

// system

echo_system::echo_system(std::weak_ptr<ipc_rpc::rpc_connection_client> connection,
                         std::uint64_t notification_id, std::size_t interface_count)
    : m_connection(std::move(connection)), m_notification_id(notification_id),
      m_interface_count(interface_count)
{
}

// Gives the id back so that the connection can hand it out again.
echo_system::~echo_system()
{
    // The connection may already be gone when the last reference to this object is dropped. lock()
    // then yields null and there is no id table left to update.
    if (auto connection = m_connection.lock())
        connection->release_notification_id(m_notification_id);
}

// Rebuilds the list on each call from the count alone. A count of 0 gives an empty list, and 2
// gives adapters 0 and 1.
std::vector<interface_info> echo_system::enum_interfaces()
{
    std::vector<interface_info> list;
    for (std::size_t i = 0; i < m_interface_count; ++i)
        list.push_back(interface_entry(i));
    return list;
}

std::expected<std::shared_ptr<interface_service>, std::error_code> echo_system::open_interface(std::string id)
{
    // Any other id opens, whether or not enum_interfaces lists it, and opening one id twice gives
    // two separate objects.
    if (id == "missing")
        return std::unexpected(refused());
    return std::make_shared<echo_interface>(std::move(id));
}

std::expected<std::vector<std::byte>, std::error_code> echo_system::genicam_read_mem(std::uint64_t address,
                                                                                     std::uint64_t length,
                                                                                     std::uint32_t flags,
                                                                                     std::uint64_t timeout_ms)
{
    // The length is echoed as a value and does not set the size of the answer, so even a huge
    // length allocates nothing extra. The tag differs from those of the interface and device
    // reads, which reveals a call that landed on the wrong object.
    return echo_block("system.read", address, length, flags, timeout_ms);
}

std::expected<std::uint64_t, std::error_code> echo_system::genicam_write_mem(std::uint64_t address,
                                                                             std::span<const std::byte> data,
                                                                             std::uint32_t flags,
                                                                             std::uint64_t timeout_ms)
{
    // The number returned is a digest that covers the data bytes too, not a count of bytes
    // written.
    return digest("system.write", address, data, flags, timeout_ms);
}

std::expected<std::int64_t, std::error_code> echo_system::property_store_read_int64(std::string key)
{
    if (key == "missing")
        return std::unexpected(refused());
    // A digest with its top bit set comes out negative, so a prediction needs the same cast.
    return static_cast<std::int64_t>(digest("int64", key));
}

std::expected<std::string, std::error_code> echo_system::property_store_read_string(std::string key)
{
    if (key == "missing")
        return std::unexpected(refused());
    return "value:" + key;
}

std::expected<double, std::error_code> echo_system::property_store_read_double(std::string key)
{
    if (key == "missing")
        return std::unexpected(refused());
    // The key "gain" gives 4.25. A quarter is exact in binary, so the answer can be compared
    // without a tolerance.
    return static_cast<double>(key.size()) + 0.25;
}

// interface

std::expected<std::shared_ptr<device_service>, std::error_code>
echo_interface::open_device(std::string id, std::uint32_t open_mode)
{
    // Modes 1, 2 and 3 are accepted; 0 and 4 are refused with the same error as a missing id.
    if (id == "missing" || open_mode < 1 || open_mode > 3)
        return std::unexpected(refused());
    return std::make_shared<echo_device>(std::move(id));
}

std::error_code echo_interface::send_force_ip(std::uint64_t mac_address, std::uint32_t ip_address,
                                              std::uint32_t subnet_mask, std::uint32_t gateway)
{
    return digest_error("force_ip", mac_address, ip_address, subnet_mask, gateway);
}

std::error_code echo_interface::send_action_cmd(std::uint32_t device_key, std::uint32_t group_key,
                                                std::uint32_t group_mask, bool scheduled,
                                                std::int64_t action_time, std::uint32_t destination,
                                                std::uint32_t flags)
{
    // This is the way to get a success answer from this method. It ignores the other arguments, so
    // they are only checked by calls with scheduled false.
    if (scheduled)
        return {};
    return digest_error("action", device_key, group_key, group_mask, scheduled, action_time, destination,
                        flags);
}

std::expected<device_dyn_info, std::error_code> echo_interface::get_device_dyn_info(std::string_view id)
{
    if (id == "missing")
        return std::unexpected(refused());
    return device_dyn_info{.reachability = 2};
}

std::expected<std::vector<std::byte>, std::error_code>
echo_interface::genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                                 std::uint64_t timeout_ms)
{
    return echo_block("interface.read", address, length, flags, timeout_ms);
}

std::expected<std::uint64_t, std::error_code>
echo_interface::genicam_write_mem(std::uint64_t address, std::span<const std::byte> data, std::uint32_t flags,
                                  std::uint64_t timeout_ms)
{
    return digest("interface.write", address, data, flags, timeout_ms);
}

std::error_code echo_interface::execute_device_function(std::string_view device_id,
                                                        std::string_view function_name)
{
    return digest_error("execute", device_id, function_name);
}

std::error_code echo_interface::firmware_package_upload(std::string_view device_id,
                                                        std::span<const std::byte> package,
                                                        std::string_view package_name, std::uint32_t options)
{
    return digest_error("upload", device_id, package, package_name, options);
}

std::expected<std::string, std::error_code>
echo_interface::firmware_package_upload_state(std::string_view device_id)
{
    // The answer depends on the id alone, so no upload has to come first. The view is copied into
    // a string because the concatenation needs one.
    return "state:" + std::string(device_id);
}

// device

std::expected<std::vector<std::byte>, std::error_code>
echo_device::get_remote_device_original_genicam(std::uint64_t url_index)
{
    // get_url_info_list returns one entry, so 0 is the only valid index. A longer list needs a
    // matching bound here.
    if (url_index >= 1)
        return std::unexpected(refused());
    const auto* text = reinterpret_cast<const std::byte*>(k_device_document.data());
    // Copies exactly the document's characters with no terminator, which matches the file_size in
    // url_entry.
    return std::vector<std::byte>(text, text + k_device_document.size());
}

std::expected<std::vector<std::byte>, std::error_code> echo_device::read_mem(std::uint64_t address,
                                                                             std::uint64_t length,
                                                                             std::uint32_t flags,
                                                                             std::uint64_t timeout_ms)
{
    return echo_block("device.read", address, length, flags, timeout_ms);
}

std::expected<std::uint64_t, std::error_code> echo_device::write_mem(std::uint64_t address,
                                                                     std::span<const std::byte> data,
                                                                     std::uint32_t flags,
                                                                     std::uint64_t timeout_ms)
{
    return digest("device.write", address, data, flags, timeout_ms);
}

std::expected<std::uint32_t, std::error_code>
echo_device::read_reg(std::uint64_t address, std::uint32_t flags, std::uint64_t timeout_ms)
{
    // Keeps the low 32 bits of the digest; a prediction must cut it the same way.
    return static_cast<std::uint32_t>(digest("read_reg", address, flags, timeout_ms));
}

std::error_code echo_device::write_reg(std::uint64_t address, std::uint32_t value, std::uint32_t flags,
                                       std::uint64_t timeout_ms)
{
    return digest_error("write_reg", address, value, flags, timeout_ms);
}

std::expected<std::shared_ptr<stream_channel_service>, std::error_code> echo_device::acquire_stream_channel()
{
    return std::make_shared<echo_stream_channel>();
}

stream_channel_setup_info echo_device::get_stream_channel_setup_info(std::uint32_t channel_index)
{
    // Index 5 gives 5 and 6. The sum is unsigned, so the highest index wraps to 0 in the second
    // field.
    return {.setup_u32_1 = channel_index,
            .setup_u32_2 = channel_index + 1,
            .setup_text_1 = "one",
            .setup_u32_3 = 3,
            .setup_u32_4 = 4,
            .setup_u64 = 0xFFFFFFFFFFFFFFFF,
            .setup_text_2 = "two"};
}

std::vector<device_event_entry> echo_device::get_event_messages()
{
    std::lock_guard lock(m_mutex);
    // Takes the whole queue and leaves it empty in one step under the lock, so a command arriving
    // meanwhile is neither lost nor reported twice. A second call with no command in between
    // returns an empty list.
    return std::exchange(m_events, {});
}

std::expected<std::vector<std::byte>, std::error_code> echo_device::genicam_read_mem(std::uint64_t address,
                                                                                     std::uint64_t length,
                                                                                     std::uint32_t flags,
                                                                                     std::uint64_t timeout_ms)
{
    return echo_block("device.genicam_read", address, length, flags, timeout_ms);
}

std::expected<std::uint64_t, std::error_code> echo_device::genicam_write_mem(std::uint64_t address,
                                                                             std::span<const std::byte> data,
                                                                             std::uint32_t flags,
                                                                             std::uint64_t timeout_ms)
{
    return digest("device.genicam_write", address, data, flags, timeout_ms);
}

std::error_code echo_device::set_device_user_id(std::string user_id)
{
    // The new name is checked but not stored, so get_device_user_id keeps answering from the id
    // given at construction.
    if (user_id.empty())
        return refused();
    return {};
}

void echo_device::send_resend_cmd(std::uint32_t stream_index, std::uint64_t block_id,
                                  std::uint32_t first_packet, std::uint32_t last_packet, bool resend_all)
{
    // Commands and get_event_messages may run on different threads, and both change the vector.
    std::lock_guard lock(m_mutex);
    // The command has no answer, so this entry is how a client learns what arrived. Note the
    // order: value_1 takes the block id and value_2 the stream index, while the data keeps the
    // order of the parameters.
    m_events.push_back(
        {.event_id = 16,
         .value_1 = block_id,
         .value_2 = stream_index,
         .data = echo_block("resend", stream_index, block_id, first_packet, last_packet, resend_all)});
}

void echo_device::send_write_auto_values_cmd()
{
    std::lock_guard lock(m_mutex);
    // There are no arguments to echo, so event id 17 by itself tells this entry from a resend
    // entry, which has 16.
    m_events.push_back({.event_id = 17, .value_1 = 0, .value_2 = 0, .data = {}});
}

// stream channel

std::expected<stream_channel_shm_info, std::error_code> echo_stream_channel::get_stream_open_info()
{
    if (!m_open)
        return std::unexpected(std::make_error_code(std::errc::not_connected));
    return stream_channel_shm_info{.semaphore_name = std::string(k_semaphore),
                                   .block_names = {"/echo_0", "/echo_1"}};
}

std::error_code echo_stream_channel::stream_close()
{
    // The exchange reads and clears the flag in one atomic step, so of two closes racing each
    // other exactly one succeeds.
    if (!m_open.exchange(false))
        return std::make_error_code(std::errc::not_connected);
    return {};
}

std::error_code echo_stream_channel::queue_free_buffer(std::uint64_t buffer_id)
{
    if (buffer_id > 1)
        return refused();
    // Counts calls, not distinct buffers: returning id 0 twice adds 2. A refused id leaves the
    // counter as it was.
    ++m_queued;
    return {};
}

std::expected<stream_channel_pending_buffers_result, std::error_code>
echo_stream_channel::get_pending_buffers()
{
    // Reading does not reset the counter, so repeated calls without a new free buffer give equal
    // answers.
    return stream_channel_pending_buffers_result{
        .lost_count = m_queued.load(), .dropped_count = 0, .buffer_ready = 0, .buffer_id = 0};
}

} // namespace gds_ipc_interface_test::echo
