/*
 * Resolves a call's object id and method name to an invoker, together with a strong reference that
 * keeps the object alive while the caller holds the result. Registration appends an entry, lookup
 * scans the entries and remove takes one out, all under one shared mutex. Entries and results
 * point into the table's own const function copy, so those pointers hold until the table is
 * destroyed.
 */
#include "ipc_rpc/impl/object_table.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "ipc_rpc/rpc_error.h"

namespace ipc_rpc::impl {
namespace {

const rpc_invoker* find_method(const method_list& methods, std::string_view name) noexcept
{
    const auto it = std::find_if(methods.begin(), methods.end(),
                                 [&](const method_entry& entry) { return entry.name == name; });
    return it == methods.end() ? nullptr : &it->invoker;
}

// A root whose table was moved away gives an empty copy, so names simply fail to resolve.
function_table copy_of(const object_function_table_root& root)
{
    const auto* table = root.table();
    return table != nullptr ? *table : function_table{};
}

} // namespace

// With the default last_id of 1, the first object registered gets id 2.
object_table::object_table(const object_function_table_root& functions, std::uint64_t last_id)
    : m_functions(copy_of(functions)), m_last_id(last_id)
{
}

object_table::~object_table() = default;

lookup_result object_table::lookup(object_handle id, std::string_view method) const
{
    if (id == k_global_object) {
        const auto* invoker = find_method(m_functions.global_functions, method);
        if (invoker == nullptr)
            return {lookup_code::global_function_not_found, {}, nullptr};
        return {lookup_code::found, {}, invoker};
    }

    std::shared_lock lock(m_mutex);
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                    [id](const object_entry& e) { return e.id == id; });
    if (entry == m_entries.end())
        return {lookup_code::object_not_found, {}, nullptr};
    // The first list with the name decides. Expiry is checked only after a match, so an unknown
    // method on an expired object reports method_not_found.
    for (const auto* methods : entry->methods) {
        const auto* invoker = find_method(*methods, method);
        if (invoker == nullptr)
            continue;
        if (entry->owned)
            return {lookup_code::found, entry->owned, invoker};
        // Locking the weak pointer tests and pins the object in one step; it cannot vanish between
        // the check and the call.
        auto object = entry->watched.lock();
        if (!object)
            return {lookup_code::object_expired, {}, nullptr};
        return {lookup_code::found, std::move(object), invoker};
    }
    return {lookup_code::method_not_found, {}, nullptr};
}

bool object_table::remove(object_handle id)
{
    object_entry removed;
    {
        std::unique_lock lock(m_mutex);
        const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                        [id](const object_entry& e) { return e.id == id; });
        if (entry == m_entries.end())
            return false;
        // Moved out first, so that erase does not run the object's destructor under the exclusive
        // lock.
        removed = std::move(*entry);
        m_entries.erase(entry);
    }
    // `removed` is destroyed here, outside the lock: an object owned only by
    // the table may release further objects of this table from its destructor.
    return true;
}

const method_list* object_table::methods_of(std::string_view interface_type) const noexcept
{
    // An object registered with an empty interface type therefore offers the global functions as
    // its methods.
    if (interface_type.empty())
        return &m_functions.global_functions;
    const auto it = std::find_if(m_functions.interfaces.begin(), m_functions.interfaces.end(),
                                 [&](const interface_entry& entry) { return entry.type_name == interface_type; });
    return it == m_functions.interfaces.end() ? nullptr : &it->methods;
}

object_handle object_table::next_id_locked() noexcept
{
    // Id 0 addresses the global functions: the counter wraps past it to 1.
    ++m_last_id;
    if (m_last_id == k_global_object)
        m_last_id = 1;
    return m_last_id;
}

std::expected<std::uint64_t, std::error_code> add_object_instance(object_table& table,
                                                                  std::string_view interface_type,
                                                                  std::shared_ptr<void> owned,
                                                                  std::weak_ptr<void> watched)
{
    if (!owned && watched.expired())
        return std::unexpected(make_error_code(rpc_error::null_registration));
    // Built before locking, which keeps the exclusive section short; methods_of reads only the
    // const copy.
    object_table::object_entry entry{0, std::move(owned), std::move(watched), {}};
    if (const auto* methods = table.methods_of(interface_type))
        entry.methods.push_back(methods);

    std::unique_lock lock(table.m_mutex);
    entry.id = table.next_id_locked();
    table.m_entries.push_back(std::move(entry));
    // Read before the lock is released, as another registration could append behind this entry.
    return table.m_entries.back().id;
}

} // namespace ipc_rpc::impl
