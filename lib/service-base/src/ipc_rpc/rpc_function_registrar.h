#pragma once
// Adds invokers to a function table during start-up, before the server
// starts. Not thread-safe.
#include <string_view>
#include <system_error>

#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_invoker.h"

namespace ipc_rpc {

class rpc_function_registrar {
public:
    explicit rpc_function_registrar(impl::object_function_table_root& root) noexcept : m_root(root) {}

    // An empty interface type name adds a global function. `null_registration` for
    // an empty invoker (or a root whose table was moved away), 11 when the
    // interface (or the global list) already has the name; the first
    // registration then stays in place.
    std::error_code add_method(std::string_view interface_type, std::string_view method, rpc_invoker invoker);

    std::error_code add_global_function(std::string_view name, rpc_invoker invoker);

private:
    impl::object_function_table_root& m_root;
};

} // namespace ipc_rpc
