/*
 * Declares a chain of service objects together with the helpers that compute their answers. A
 * system object opens an interface, which opens a device, which hands out a stream channel; each
 * is returned as a shared pointer and keeps no link to its parent, so it can outlive it. Ids
 * travel down the chain as strings and reappear in later answers. The helpers build on each other:
 * digest hashes what echo_block encodes, and digest_error folds that hash into an error code. Both
 * sides must therefore use the same tags, argument order and argument types to agree.
 */
#pragma once
// Fake service objects whose answers are a function of what they received,
// so a client in another process can predict every answer and thereby check
// that each argument crossed intact and reached the right operation:
//   - byte answers echo a tag and the encoded arguments (echo_block);
//   - numeric answers are a digest of a tag and the encoded arguments;
//   - error-code answers carry a generic error derived from that digest;
//   - one-way commands are queued as device event entries.
// Ids "missing" (and keys "missing") are refused with std::errc::invalid_argument.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service.h"
#include "gds_ipc_interface/stream_channel_service.h"
#include "gds_ipc_interface/system_service.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/value_codec.h"

namespace gds_ipc_interface_test::echo {

using namespace gds_ipc_interface;

// The tag comes first and the arguments follow in call order. Argument types are deduced at the
// call, so a prediction should pass the types the service method has, for example std::uint64_t
// for an address and not a bare int literal, or a different encoding may be chosen.
template <class... Args>
std::vector<std::byte> echo_block(std::string_view tag, const Args&... args)
{
    std::vector<std::byte> block;
    ipc_rpc::encode_values(block, tag, args...);
    return block;
}

// FNV-1a over the echo block.
template <class... Args>
std::uint64_t digest(std::string_view tag, const Args&... args)
{
    std::uint64_t hash = 0xcbf29ce484222325;
    // The temporary vector lives until the loop ends, so iterating over it directly is valid.
    for (std::byte b : echo_block(tag, args...)) {
        // The order matters: FNV-1a mixes the byte in before it multiplies. Swapping the two steps
        // gives another hash and breaks any value computed elsewhere.
        hash ^= static_cast<std::uint8_t>(b);
        // The product wraps modulo 2 to the power 64, which is defined for unsigned types and part
        // of the algorithm.
        hash *= 0x100000001b3;
    }
    return hash;
}

// Maps the digest to a code from 1 to 100000, so it always fits an int and is never the success
// value 0. A digest of 300000 has remainder 0 and gives 1; 1234567 gives 34568.
template <class... Args>
std::error_code digest_error(std::string_view tag, const Args&... args)
{
    // The generic category is used because a category that is not registered loses its value on
    // the way, as the invoker tests show.
    return {static_cast<int>(digest(tag, args...) % 100000) + 1, std::generic_category()};
}

// The one error for rejected input. It belongs to the generic category, like the codes from
// digest_error.
inline std::error_code refused()
{
    return std::make_error_code(std::errc::invalid_argument);
}

// The functions from here to interface_event keep no state and give equal records for equal input,
// so an expectation can be built by calling them again.
interface_info interface_entry(std::size_t index);
device_info device_entry(std::string_view interface_id);
device_genicam_url_info url_entry();
device_service_info service_info();
interface_service_info interface_ids();
device_event_entry interface_event();
// Served in two ways: as text by echo_device::genicam_document and as bytes by
// get_remote_device_original_genicam. Its length also feeds url_entry.
inline constexpr std::string_view k_device_document = "<RegisterDescription ModelName=\"Echo\"/>";
inline constexpr std::string_view k_semaphore = "/echo_semaphore";

// The n-th system object of a connection (counting from 0) lists n interfaces.
class echo_system final : public system_service {
public:
    // The object takes over the notification id and releases it when destroyed, so the creator
    // must not release it as well.
    echo_system(std::weak_ptr<ipc_rpc::rpc_connection_client> connection, std::uint64_t notification_id,
                std::size_t interface_count);
    ~echo_system() override;

    std::vector<interface_info> enum_interfaces() override;
    std::expected<std::shared_ptr<interface_service>, std::error_code>
    open_interface(std::string id) override;
    // The id stays reserved for as long as this object lives.
    std::uint64_t get_interface_list_notification_id() override { return m_notification_id; }
    std::string genicam_document() override { return "<system/>"; }
    std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms) override;
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                    std::span<const std::byte> data,
                                                                    std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override;
    std::expected<std::int64_t, std::error_code> property_store_read_int64(std::string key) override;
    std::expected<std::string, std::error_code> property_store_read_string(std::string key) override;
    std::expected<double, std::error_code> property_store_read_double(std::string key) override;
    // Agrees with the three property reads: they succeed for exactly the keys that give true here.
    bool property_store_has_entry(std::string key) override { return key != "missing"; }

private:
    // Weak, so that this object does not keep the connection alive. If the connection's object
    // table holds this object, a strong pointer would form a cycle and neither would be freed.
    std::weak_ptr<ipc_rpc::rpc_connection_client> m_connection;
    std::uint64_t m_notification_id;
    std::size_t m_interface_count;
};

// Keeps nothing but a constant id, so its methods can run at the same time without a lock.
class echo_interface final : public interface_service {
public:
    explicit echo_interface(std::string id) : m_id(std::move(id)) {}

    // Lists one device whose id contains this interface's id.
    std::vector<device_info> enum_devices() override { return {device_entry(m_id)}; }
    std::expected<std::shared_ptr<device_service>, std::error_code>
    open_device(std::string id, std::uint32_t open_mode) override;
    std::error_code send_force_ip(std::uint64_t mac_address, std::uint32_t ip_address,
                                  std::uint32_t subnet_mask, std::uint32_t gateway) override;
    std::error_code send_action_cmd(std::uint32_t device_key, std::uint32_t group_key,
                                    std::uint32_t group_mask, bool scheduled, std::int64_t action_time,
                                    std::uint32_t destination, std::uint32_t flags) override;
    std::expected<device_dyn_info, std::error_code> get_device_dyn_info(std::string_view id) override;
    // Answers the same single entry on each call, unlike echo_device, where reading empties the
    // queue.
    std::vector<device_event_entry> get_event_messages() override { return {interface_event()}; }
    interface_service_info get_interface_service_info() override { return interface_ids(); }
    // For the id "V4L2 Adapter 0" the text is "<interface V4L2 Adapter 0/>", so the document shows
    // which interface answered.
    std::string genicam_document() override { return "<interface " + m_id + "/>"; }
    std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms) override;
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                    std::span<const std::byte> data,
                                                                    std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override;
    std::error_code execute_device_function(std::string_view device_id,
                                            std::string_view function_name) override;
    std::error_code firmware_package_upload(std::string_view device_id, std::span<const std::byte> package,
                                            std::string_view package_name, std::uint32_t options) override;
    std::expected<std::string, std::error_code>
    firmware_package_upload_state(std::string_view device_id) override;

private:
    const std::string m_id;
};

// Apart from its constant id, the state of a device is the event queue: the two send commands add
// to it and get_event_messages empties it.
class echo_device final : public device_service {
public:
    explicit echo_device(std::string id) : m_id(std::move(id)) {}

    std::expected<std::vector<device_genicam_url_info>, std::error_code> get_url_info_list() override
    {
        // The single entry belongs to url index 0, the one index
        // get_remote_device_original_genicam accepts.
        return std::vector{url_entry()};
    }
    device_service_info get_device_service_info() override { return service_info(); }
    std::expected<std::vector<std::byte>, std::error_code>
    get_remote_device_original_genicam(std::uint64_t url_index) override;
    std::expected<std::vector<std::byte>, std::error_code> read_mem(std::uint64_t address,
                                                                    std::uint64_t length, std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override;
    std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t address,
                                                            std::span<const std::byte> data,
                                                            std::uint32_t flags,
                                                            std::uint64_t timeout_ms) override;
    std::expected<std::uint32_t, std::error_code> read_reg(std::uint64_t address, std::uint32_t flags,
                                                           std::uint64_t timeout_ms) override;
    std::error_code write_reg(std::uint64_t address, std::uint32_t value, std::uint32_t flags,
                              std::uint64_t timeout_ms) override;
    std::expected<std::shared_ptr<stream_channel_service>, std::error_code> acquire_stream_channel() override;
    stream_channel_setup_info get_stream_channel_setup_info(std::uint32_t channel_index) override;
    std::vector<device_event_entry> get_event_messages() override;
    std::string genicam_document() override { return std::string(k_device_document); }
    std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms) override;
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                    std::span<const std::byte> data,
                                                                    std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override;
    // Built from the id the device was opened with, so "cam" gives "user:cam"; set_device_user_id
    // does not affect it.
    std::expected<std::string, std::error_code> get_device_user_id() override { return "user:" + m_id; }
    std::error_code set_device_user_id(std::string user_id) override;
    void send_resend_cmd(std::uint32_t stream_index, std::uint64_t block_id, std::uint32_t first_packet,
                         std::uint32_t last_packet, bool resend_all) override;
    void send_write_auto_values_cmd() override;

private:
    // Set once at construction, so it is read without taking m_mutex.
    const std::string m_id;
    std::mutex m_mutex;                       // guards m_events
    std::vector<device_event_entry> m_events; // one per one-way command received
};

// Open until "stream_close"; then "get_stream_open_info" and a second
// "stream_close" answer std::errc::not_connected. Buffer ids 0 and 1 exist.
class echo_stream_channel final : public stream_channel_service {
public:
    std::expected<stream_channel_shm_info, std::error_code> get_stream_open_info() override;
    std::error_code stream_close() override;
    // Works on the counter alone and does not look at the open flag, so the order relative to
    // stream_close makes no difference to its answer.
    std::error_code queue_free_buffer(std::uint64_t buffer_id) override;
    // lost_count reports how many buffers were queued back so far.
    std::expected<stream_channel_pending_buffers_result, std::error_code> get_pending_buffers() override;

private:
    // Goes from true to false once and is not set again; a client that needs an open stream after
    // a close has to acquire a new channel.
    std::atomic<bool> m_open{true};
    // Atomic so that returns from several threads are all counted without a mutex.
    std::atomic<std::uint64_t> m_queued{0};
};

} // namespace gds_ipc_interface_test::echo
