/*
 * Runs a real RPC server inside the test process and backs it with fake objects. A client that
 * connects to fake_service asks for the system object, opens an interface from it and may open a
 * device from that. All of these work on one service_script, which the test fills beforehand and
 * inspects afterwards. Notifications go the other way: the fake system stores its connection in
 * the script, and raise_notification sends through it. The objects hold the script by reference,
 * so it must outlive the service.
 */
#pragma once
// A scripted service on the real RPC server endpoint, in this process, on a
// socket in a private directory under a service name of its own. Its system
// and interface objects answer from a shared script and record what they
// were asked; the test raises notifications through it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/lorvex_status_converter.h"
#include "gds_helper/driver_error_category.h"
#include "gds_ipc_interface/service/create_service_instance.h"
#include "gds_ipc_interface/service/service_method_tables.h"
#include "gds_ipc_interface/system_service.h"
#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/genicam_category_registration.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "ipc_rpc/server/rpc_server.h"
#include "ipc_rpc/service_id.h"

// Relative: the benchmarks include this header without the tests' include path.
#include "../support/private_service.h"

namespace {

using namespace gds_ipc_interface;

// The converters the factory registers at load, once per test process.
inline void register_producer_converters()
{
    // Initialising a function-local static runs the lambda on the first call only and is thread
    // safe, so tests may call this freely without adding the same converters again.
    static const bool registered = [] {
        GenTL::Producer::register_error_code_converter(ipc_rpc::make_ipc_error_converter());
        GenTL::Producer::register_error_code_converter(&gds_producer::lorvex_status_converter);
        ipc_rpc::register_genicam_error_category();
        ipc_rpc::register_error_category(get_driver_error_category(), k_driver_error_category_id);
        return true;
    }();
    (void)registered;
}

inline GenTL::Producer::TransportLayerInfo test_tl_info()
{
    return {"brumo-test", "Test Vendor", "test-model", "9.9.9", "UVC", "Test Producer"};
}

// A directory of its own under /tmp, removed with everything in it.
class scratch_dir : public test_support::temp_dir {
public:
    scratch_dir() : temp_dir("brumo_gp") {}
};

using mem_call = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t>;

// What the fake objects answer and what they saw; guarded by `mutex`.
struct service_script {
    // The service's threads and the test both use the fields below. The gate members at the end
    // have a mutex of their own, and enum_interfaces_calls is atomic.
    std::mutex mutex;
    std::vector<interface_info> interfaces;
    std::vector<device_info> devices;
    // Opening a device is refused by default. A test that wants a device sets open_device_answer,
    // which takes precedence over this error.
    std::error_code open_device_error = std::make_error_code(std::errc::permission_denied);
    std::vector<std::pair<std::string, std::uint32_t>> open_device_calls;
    // When set, "open_device" answers with it instead of `open_device_error`;
    // called without the script's lock held.
    std::function<std::expected<std::shared_ptr<device_service>, std::error_code>()> open_device_answer;
    std::expected<std::uint32_t, std::error_code> reachability = 2u;
    std::vector<std::string> reachability_calls;
    std::vector<device_event_entry> events;
    int event_fetches = 0;
    std::vector<mem_call> system_reads;
    std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> system_writes;
    std::vector<mem_call> interface_reads;
    // Weak, so the script does not keep a closed connection alive. Set by the fake system's
    // constructor.
    std::weak_ptr<ipc_rpc::rpc_connection_client> connection;
    std::uint64_t interface_list_id = 0;
    // Zero means not yet allocated; open_interface fills in this id and the next one.
    std::uint64_t device_list_id = 0;
    std::uint64_t event_messages_id = 0;
    std::atomic<int> enum_interfaces_calls{0};

    // Each fetch of event messages waits here until the test lets it go.
    std::mutex gate_mutex;
    // Whoever clears hold_fetches must do so under gate_mutex and then notify this, or a held
    // fetch stays asleep.
    std::condition_variable gate_changed;
    bool hold_fetches = false;
    // Lets a test wait until a fetch has really arrived at the gate before it goes on.
    int fetches_waiting = 0;
};

// Makes a predictable pattern that a test can rebuild from the size and seed. Seed 5 gives 5, 12,
// 19 and so on; at index 36 the sum is 257, which wraps to 1. The step of 7 shares no factor with
// 256, so the pattern repeats only after 256 bytes and shifted data shows up.
inline std::vector<std::byte> numbered_bytes(std::size_t size, unsigned seed)
{
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
    return out;
}

// Holds no state of its own, so several opened interfaces behave as one and their calls end up in
// the same lists.
class fake_interface final : public interface_service {
public:
    explicit fake_interface(service_script& script) : m_script(script) {}

    std::vector<device_info> enum_devices() override
    {
        std::lock_guard lock(m_script.mutex);
        return m_script.devices;
    }
    std::expected<std::shared_ptr<device_service>, std::error_code> open_device(std::string id,
                                                                               std::uint32_t mode) override
    {
        // The function is copied under the lock and called after the lock is released. The test's
        // function may therefore lock the script itself or block for a while without stopping the
        // other calls. The copy also stays valid if the test replaces the original meanwhile.
        std::function<std::expected<std::shared_ptr<device_service>, std::error_code>()> answer;
        {
            std::lock_guard lock(m_script.mutex);
            // Recorded before the outcome is known, so refused opens are listed too.
            m_script.open_device_calls.emplace_back(id, mode);
            if (!m_script.open_device_answer)
                return std::unexpected(m_script.open_device_error);
            answer = m_script.open_device_answer;
        }
        return answer();
    }
    std::error_code send_force_ip(std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
    std::error_code send_action_cmd(std::uint32_t, std::uint32_t, std::uint32_t, bool, std::int64_t, std::uint32_t,
                                    std::uint32_t) override
    {
        return {};
    }
    std::expected<device_dyn_info, std::error_code> get_device_dyn_info(std::string_view id) override
    {
        std::lock_guard lock(m_script.mutex);
        m_script.reachability_calls.emplace_back(id);
        // Holding an error in reachability makes the query fail with that error; the call has been
        // recorded by then.
        if (!m_script.reachability)
            return std::unexpected(m_script.reachability.error());
        return device_dyn_info{*m_script.reachability};
    }
    std::vector<device_event_entry> get_event_messages() override
    {
        {
            // Counts itself in and notifies, so a test waiting for the fetch to arrive wakes up,
            // then sleeps while hold_fetches is set. The wait releases gate_mutex, and the
            // script's own mutex is not held, so calls such as enum_devices are still answered
            // meanwhile.
            std::unique_lock gate(m_script.gate_mutex);
            ++m_script.fetches_waiting;
            m_script.gate_changed.notify_all();
            m_script.gate_changed.wait(gate, [this] { return !m_script.hold_fetches; });
            --m_script.fetches_waiting;
        }
        // Taken only after the gate has been passed, so events the test adds while the fetch is
        // held are part of the answer.
        std::lock_guard lock(m_script.mutex);
        ++m_script.event_fetches;
        return std::exchange(m_script.events, {});
    }
    interface_service_info get_interface_service_info() override
    {
        std::lock_guard lock(m_script.mutex);
        // Both ids are allocated by open_interface, which fills them in before it creates the
        // interface object.
        return {m_script.device_list_id, m_script.event_messages_id};
    }
    std::string genicam_document() override { return {}; }
    std::expected<std::vector<std::byte>, std::error_code> genicam_read_mem(std::uint64_t address,
                                                                           std::uint64_t length,
                                                                           std::uint32_t flags,
                                                                           std::uint64_t timeout) override
    {
        std::lock_guard lock(m_script.mutex);
        m_script.interface_reads.emplace_back(address, length, flags, timeout);
        // The seed differs from the 5 used by the system object, so a test can tell which of the
        // two answered a read.
        return numbered_bytes(length, 3);
    }
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t, std::span<const std::byte> data,
                                                                   std::uint32_t, std::uint64_t) override
    {
        return data.size();
    }
    std::error_code execute_device_function(std::string_view, std::string_view) override { return {}; }
    std::error_code firmware_package_upload(std::string_view, std::span<const std::byte>, std::string_view,
                                            std::uint32_t) override
    {
        return {};
    }
    std::expected<std::string, std::error_code> firmware_package_upload_state(std::string_view) override
    {
        return std::string();
    }

private:
    service_script& m_script;
};

// Created by the server's factory for a client connection. It owns the interface-list notification
// id and gives it back when destroyed.
class fake_system final : public system_service {
public:
    fake_system(service_script& script, std::weak_ptr<ipc_rpc::rpc_connection_client> connection,
                std::uint64_t notification_id)
        : m_script(script), m_connection(std::move(connection)), m_notification_id(notification_id)
    {
        std::lock_guard lock(m_script.mutex);
        // Copies the member because the parameter has already been moved from. A later system
        // object overwrites both values, so the script refers to the newest connection.
        m_script.connection = m_connection;
        m_script.interface_list_id = notification_id;
    }
    ~fake_system() override
    {
        // If the connection is already gone there is nothing to give the id back to, and the
        // release is skipped.
        if (const auto connection = m_connection.lock())
            connection->release_notification_id(m_notification_id);
    }

    std::vector<interface_info> enum_interfaces() override
    {
        // Counted outside the lock, which is why the counter is atomic; a test can poll it without
        // taking the mutex.
        ++m_script.enum_interfaces_calls;
        std::lock_guard lock(m_script.mutex);
        return m_script.interfaces;
    }
    std::expected<std::shared_ptr<interface_service>, std::error_code> open_interface(std::string) override
    {
        // Keeps the connection alive while ids are allocated on it. A client that has gone away
        // gets connection_closed.
        const auto connection = m_connection.lock();
        if (!connection)
            return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
        std::lock_guard lock(m_script.mutex);
        // Ids are allocated on the first open and reused afterwards, so every interface reports
        // the same pair. A failed allocation is stored as 0, and if that happens to the
        // device-list id, the next open tries again.
        if (m_script.device_list_id == 0) {
            m_script.device_list_id = connection->allocate_notification_id().value_or(0);
            m_script.event_messages_id = connection->allocate_notification_id().value_or(0);
        }
        return std::make_shared<fake_interface>(m_script);
    }
    std::uint64_t get_interface_list_notification_id() override { return m_notification_id; }
    std::string genicam_document() override { return {}; }
    std::expected<std::vector<std::byte>, std::error_code> genicam_read_mem(std::uint64_t address,
                                                                           std::uint64_t length,
                                                                           std::uint32_t flags,
                                                                           std::uint64_t timeout) override
    {
        std::lock_guard lock(m_script.mutex);
        m_script.system_reads.emplace_back(address, length, flags, timeout);
        return numbered_bytes(length, 5);
    }
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                   std::span<const std::byte> data,
                                                                   std::uint32_t, std::uint64_t) override
    {
        std::lock_guard lock(m_script.mutex);
        // Copies the bytes, since the span is only borrowed for the call.
        m_script.system_writes.emplace_back(address, std::vector<std::byte>(data.begin(), data.end()));
        return data.size();
    }
    std::expected<std::int64_t, std::error_code> property_store_read_int64(std::string key) override
    {
        // The store knows two entries, each readable as one type only. Reading "name" as an
        // integer fails although property_store_has_entry reports it as present.
        if (key == "answer")
            return 42;
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::expected<std::string, std::error_code> property_store_read_string(std::string key) override
    {
        if (key == "name")
            return std::string("fake");
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::expected<double, std::error_code> property_store_read_double(std::string) override
    {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    bool property_store_has_entry(std::string key) override { return key == "answer" || key == "name"; }

private:
    service_script& m_script;
    std::weak_ptr<ipc_rpc::rpc_connection_client> m_connection;
    std::uint64_t m_notification_id;
};

inline std::string unique_fake_name()
{
    return test_support::unique_service_name("brumo-gp-test-");
}

// How the fake answers "create_service_instance".
enum class create_answer { system_object, empty };

// Starts serving in its constructor and stops when destroyed or when stop() is called. The
// constructor does not throw on a failed start, so a test should check started() first.
class fake_service {
public:
    explicit fake_service(service_script& script, create_answer answer = create_answer::system_object)
        : m_id(test_support::private_service_id(m_dir, unique_fake_name()))
    {
        ipc_rpc::impl::object_function_table_root root;
        ipc_rpc::rpc_function_registrar registrar(root);
        if (answer == create_answer::empty) {
            // Answers with a default status and creates no system object, so a test can see how
            // the client copes with a service that returns nothing.
            registrar.add_global_function(k_create_service_instance,
                                          [](ipc_rpc::rpc_call_context&) { return ipc_rpc::status{}; });
        } else {
            // The factory keeps a reference to the script and runs whenever a client asks for an
            // instance, possibly long after this constructor has returned.
            register_create_service_instance(
                registrar, [&script](const std::weak_ptr<ipc_rpc::rpc_connection_client>& connection,
                                     std::uint64_t notification_id) {
                    return std::make_shared<fake_system>(script, connection, notification_id);
                });
        }
        // The method tables are registered in both modes; only the answer to the create call
        // differs.
        register_system_service_methods(registrar);
        register_interface_service_methods(registrar);
        register_device_service_methods(registrar);
        register_stream_channel_service_methods(registrar);
        m_server = ipc_rpc::server::service::service_instance::create();
        // The function table is moved into the server, so all registration has to be finished by
        // now. The result is kept for started().
        m_started = m_server->start(m_id, std::move(root), false);
    }

    const ipc_rpc::service_id& id() const noexcept { return m_id; }
    std::error_code started() const noexcept { return m_started; }
    // The service program ends: every connection closes.
    void stop() { m_server.reset(); }

private:
    // Declared first because m_id is built from it, and members are destroyed in reverse order, so
    // the server is gone before the directory holding its socket is removed.
    scratch_dir m_dir;
    ipc_rpc::service_id m_id;
    std::unique_ptr<ipc_rpc::server::service::service_instance> m_server;
    std::error_code m_started;
};

// Changes the listed devices while the fake service's threads may read them.
inline void set_devices(service_script& script, std::vector<device_info> devices)
{
    // Replaces the whole list under the lock, so a concurrent enum_devices returns either the old
    // list or the new one, never a mixture. It raises no notification; a test that wants the
    // client to look again calls raise_notification with device_list_id.
    std::lock_guard lock(script.mutex);
    script.devices = std::move(devices);
}

// Raises a notification on the client's connection, as the service does.
inline bool raise_notification(service_script& script, std::uint64_t id)
{
    // The connection is taken out under the lock and used after it is released, so sending does
    // not hold up fake objects that need the script. The shared pointer keeps it alive until the
    // send is done.
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
    {
        std::lock_guard lock(script.mutex);
        connection = script.connection.lock();
    }
    // Returns false when no client has created a system object yet or its connection is gone, and
    // otherwise passes on the result of the send.
    return connection && connection->send_notification(id);
}

} // namespace
