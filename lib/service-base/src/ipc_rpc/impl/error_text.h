#pragma once
// How an error code is written in the RPC layer's log lines: its message in
// double quotes, then category name and value.
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace ipc_rpc::impl {

inline std::string error_text(const std::error_code& ec)
{
    return fmt::format("\"{}\" ({},{})", ec.message(), ec.category().name(), ec.value());
}

} // namespace ipc_rpc::impl
