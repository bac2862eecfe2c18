#pragma once
// Connecting where the test is about what follows the connect, not its speed:
// on a loaded machine (a sanitizer build, one CPU, other tests beside it) one
// attempt may outlast the client's own connect wait. Each time-out is tried
// again until the bound has passed; a connect that keeps timing out, or that
// fails in any other way, is still a failure. Giving up after time-outs is
// printed, with how often and how long it tried.
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/service_id.h"
#include "support/eventually.h"

namespace {

using connect_result = std::expected<std::shared_ptr<ipc_rpc::rpc_connection_client>, std::error_code>;

// Makes the functions the client serves; a connect takes its table over, so
// each attempt gets a table of its own.
using function_table_maker = std::function<ipc_rpc::impl::object_function_table_root()>;

inline connect_result connect_within(ipc_rpc::client::client_instance& client, std::string_view name,
                                     const ipc_rpc::service_id& id, const function_table_maker& make_functions,
                                     std::function<void(unsigned long)> on_notification,
                                     std::shared_ptr<ipc_rpc::executor_thread_pool_interface> pool,
                                     std::chrono::milliseconds bound = test_support::k_process_wait)
{
    const auto start = std::chrono::steady_clock::now();
    for (int attempts = 1;; ++attempts) {
        auto connection = client.connect(name, id, make_functions(), on_notification, pool);
        if (connection || connection.error() != std::errc::timed_out)
            return connection;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < bound)
            continue;
        std::fprintf(stderr, "connect of '%s' to %s gave up after %d attempts in %lld ms: %s\n",
                     std::string(name).c_str(), id.socket_path.c_str(), attempts,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()),
                     connection.error().message().c_str());
        return connection;
    }
}

inline connect_result connect_within(ipc_rpc::client::client_instance& client, std::string_view name,
                                     const ipc_rpc::service_id& id,
                                     std::function<void(unsigned long)> on_notification = nullptr,
                                     std::chrono::milliseconds bound = test_support::k_process_wait)
{
    return connect_within(
        client, name, id, [] { return ipc_rpc::impl::object_function_table_root(); }, std::move(on_notification),
        nullptr, bound);
}

} // namespace
