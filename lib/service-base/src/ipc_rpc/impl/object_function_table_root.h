#pragma once
// The function table: invokers of the global functions and of the methods of
// each service interface, filled once at start-up and copied into every
// connection. Not thread-safe; written before any connection exists.
#include <memory>
#include <string>
#include <vector>

#include "ipc_rpc/rpc_invoker.h"

namespace ipc_rpc::impl {

struct method_entry {
    std::string name;
    rpc_invoker invoker;
};

using method_list = std::vector<method_entry>;

struct interface_entry {
    std::string type_name;        // mangled interface type name, compared as opaque bytes
    method_list methods;
};

struct function_table {
    method_list global_functions;
    std::vector<interface_entry> interfaces;
};

// Owner of one heap table; moving hands the table over and leaves the source
// without one.
class object_function_table_root {
public:
    object_function_table_root();
    object_function_table_root(object_function_table_root&&) noexcept = default;
    object_function_table_root& operator=(object_function_table_root&&) noexcept = default;
    object_function_table_root(const object_function_table_root&) = delete;
    object_function_table_root& operator=(const object_function_table_root&) = delete;
    ~object_function_table_root();

    // Null after the table was moved away.
    function_table* table() noexcept { return m_table.get(); }
    const function_table* table() const noexcept { return m_table.get(); }

private:
    std::unique_ptr<function_table> m_table;
};

} // namespace ipc_rpc::impl
