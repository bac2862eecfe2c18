#pragma once
// Connecting where the test is about what follows the connect, not its speed:
// on a loaded machine (a sanitizer build, one CPU, other tests beside it) one
// attempt may outlast the client's own connect wait. Each time-out is tried
// again until the bound has passed; a connect that keeps timing out, or that
// fails in any other way, is still a failure.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/service_id.h"
#include "support/eventually.h"

namespace {

inline std::expected<std::shared_ptr<ipc_rpc::rpc_connection_client>, std::error_code> connect_within(
    ipc_rpc::client::client_instance& client, std::string_view name, const ipc_rpc::service_id& id,
    std::function<void(unsigned long)> on_notification = nullptr,
    std::chrono::milliseconds bound = test_support::k_process_wait)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto connection = client.connect(name, id, {}, on_notification, nullptr);
        if (connection || connection.error() != std::errc::timed_out || std::chrono::steady_clock::now() >= deadline)
            return connection;
    }
}

} // namespace
