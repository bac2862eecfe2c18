/*
 * Files each invoker under an interface's method list or the global list, both held by the root's
 * table. An interface's entry appears on first use, and a name has to be unique only within its
 * own list.
 */
#include "ipc_rpc/rpc_function_registrar.h"

#include <algorithm>
#include <utility>

namespace ipc_rpc {
namespace {

impl::method_list& target_list(impl::function_table& table, std::string_view interface_type)
{
    if (interface_type.empty())
        return table.global_functions;
    auto it = std::find_if(table.interfaces.begin(), table.interfaces.end(),
                           [&](const impl::interface_entry& entry) { return entry.type_name == interface_type; });
    if (it == table.interfaces.end())
        it = table.interfaces.insert(table.interfaces.end(), impl::interface_entry{std::string(interface_type), {}});
    return it->methods;
}

} // namespace

std::error_code rpc_function_registrar::add_method(std::string_view interface_type, std::string_view method,
                                                   rpc_invoker invoker)
{
    auto* table = m_root.table();
    // Checked before the list lookup, so a registration refused here creates no interface entry.
    if (!invoker || table == nullptr)
        return make_error_code(rpc_error::null_registration);
    auto& methods = target_list(*table, interface_type);
    // A newly made interface has no methods, so a duplicate can only turn up in a list that was
    // there before. The same name under two interfaces, or under one and globally, is accepted.
    const bool taken = std::any_of(methods.begin(), methods.end(),
                                   [&](const impl::method_entry& entry) { return entry.name == method; });
    if (taken)
        return make_error_code(rpc_error::duplicate_function_name);
    methods.push_back({std::string(method), std::move(invoker)});
    return {};
}

std::error_code rpc_function_registrar::add_global_function(std::string_view name, rpc_invoker invoker)
{
    return add_method({}, name, std::move(invoker));
}

} // namespace ipc_rpc
