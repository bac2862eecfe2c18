#pragma once
// A small service for the endpoint tests: global functions and one object
// type, registered the way the service framework registers its methods,
// with the state the test watches from outside.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "ipc_rpc/value_codec.h"

#include "endpoint_fixtures.h"

namespace {

constexpr const char* k_counter_type = "N4test7counterE";

// Closed until opened once; opening again changes nothing.
class gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;   // guards m_open
    std::condition_variable m_opened;
    bool m_open = false;
};

struct service_state {
    std::atomic<int> live_counters{0};
    std::atomic<bool> holding{false};      // "hold" has started
    gate release;                          // lets "hold" return
    std::mutex mutex;                      // guards subscriber
    std::weak_ptr<ipc_rpc::rpc_connection_client> subscriber;

    std::shared_ptr<ipc_rpc::rpc_connection_client> subscribed()
    {
        std::lock_guard lock(mutex);
        return subscriber.lock();
    }
};

struct counter {
    explicit counter(service_state& s) : state(s) { ++state.live_counters; }
    counter(const counter&) = delete;
    counter& operator=(const counter&) = delete;
    ~counter() { --state.live_counters; }

    service_state& state;
    std::uint64_t total = 0;
};

inline bytes rest_of(ipc_rpc::rpc_call_context& c)
{
    std::span<const std::byte> rest;
    c.parameters.take(c.parameters.remaining(), rest);
    return bytes(rest.begin(), rest.end());
}

template <class T>
T parameter(ipc_rpc::rpc_call_context& c)
{
    T value{};
    if (!ipc_rpc::decode_value(c.parameters, value))
        throw ipc_rpc::status{ipc_rpc::rpc_error::bad_parameter};
    return value;
}

template <class... T>
ipc_rpc::status answer(ipc_rpc::rpc_call_context& c, const T&... values)
{
    if (!ipc_rpc::encode_values(c.result, values...))
        return ipc_rpc::status{ipc_rpc::rpc_error::bad_return_value};
    return {};
}

//   echo (raw bytes) -> the same bytes
//   make_counter () -> expected<object>; counter.add (u32) -> expected<u64> running total
//   open_exclusive () -> u64 id of a counter, 0 while another counter lives
//   live_counters () -> u64
//   hold () -> error_code, returns once the test opens the gate
//   sized (u64 n) -> expected<bytes> of n pattern bytes
//   subscribe () -> error_code; the test then raises notifications on the caller's connection
//   fail () -> error_code std::errc::invalid_argument
inline ipc_rpc::impl::object_function_table_root make_service_functions(service_state& state)
{
    using ipc_rpc::rpc_call_context;
    using ipc_rpc::status;
    ipc_rpc::impl::object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar(root);
    registrar.add_global_function("echo", [](rpc_call_context& c) {
        c.result = rest_of(c);
        return status{};
    });
    registrar.add_global_function("make_counter", [&state](rpc_call_context& c) {
        if (c.connection == nullptr)
            return status{ipc_rpc::rpc_error::connection_closed};
        const auto id = c.connection->register_object(k_counter_type, std::make_shared<counter>(state), {});
        if (!id)
            return status{id.error().value()};
        return answer(c, std::expected<std::uint64_t, std::error_code>(*id));
    });
    registrar.add_method(k_counter_type, "add", [](rpc_call_context& c) {
        auto& target = *static_cast<counter*>(c.object);
        target.total += parameter<std::uint32_t>(c);
        return answer(c, std::expected<std::uint64_t, std::error_code>(target.total));
    });
    registrar.add_global_function("open_exclusive", [&state](rpc_call_context& c) {
        if (c.connection == nullptr)
            return status{ipc_rpc::rpc_error::connection_closed};
        if (state.live_counters.load() > 0)
            return answer(c, std::uint64_t{0});
        const auto id = c.connection->register_object(k_counter_type, std::make_shared<counter>(state), {});
        return answer(c, id ? *id : std::uint64_t{0});
    });
    registrar.add_global_function("live_counters", [&state](rpc_call_context& c) {
        return answer(c, static_cast<std::uint64_t>(state.live_counters.load()));
    });
    registrar.add_global_function("hold", [&state](rpc_call_context& c) {
        state.holding = true;
        state.release.wait();
        return answer(c, std::error_code());
    });
    registrar.add_global_function("sized", [](rpc_call_context& c) {
        const auto size = parameter<std::uint64_t>(c);
        if (size > 64 * 1024 * 1024)
            return status{ipc_rpc::rpc_error::bad_parameter};
        return answer(c, std::expected<bytes, std::error_code>(pattern(size, 5)));
    });
    registrar.add_global_function("subscribe", [&state](rpc_call_context& c) {
        {
            std::lock_guard lock(state.mutex);
            state.subscriber = *c.connection_owner;
        }
        return answer(c, std::error_code());
    });
    registrar.add_global_function("fail", [](rpc_call_context& c) {
        return answer(c, std::make_error_code(std::errc::invalid_argument));
    });
    return root;
}

} // namespace
