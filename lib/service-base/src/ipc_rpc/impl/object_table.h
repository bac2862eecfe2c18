#pragma once
// The objects one end of a connection has handed to its peer, numbered by
// id and kept alive until the peer releases them, plus the connection's copy
// of the function table that resolves a call's method name. Thread-safe:
// lookups share the lock, registration and removal take it exclusively.
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_types.h"

namespace ipc_rpc::impl {

enum class lookup_code : int {
    found = 0,
    global_function_not_found = 1,
    object_not_found = 2,
    method_not_found = 3,
    object_expired = 4,
};

struct lookup_result {
    lookup_code code = lookup_code::object_not_found;
    std::shared_ptr<void> object;           // empty for a global function
    const rpc_invoker* invoker = nullptr;   // into the table's function copy
};

class object_table {
public:
    // Copies the function table; later registrations do not reach this copy.
    // Ids are handed out from last_id + 1 on.
    explicit object_table(const object_function_table_root& functions, std::uint64_t last_id = 1);
    object_table(const object_table&) = delete;
    object_table& operator=(const object_table&) = delete;
    ~object_table();

    // Id 0 searches the global functions. Names are compared by length and bytes.
    lookup_result lookup(object_handle id, std::string_view method) const;

    // True when an entry was removed. The object is let go after the lock is
    // released, so its destructor may use this table.
    bool remove(object_handle id);

    friend std::expected<std::uint64_t, std::error_code> add_object_instance(object_table& table,
                                                                             std::string_view interface_type,
                                                                             std::shared_ptr<void> owned,
                                                                             std::weak_ptr<void> watched);

private:
    struct object_entry {
        object_handle id = 0;
        std::shared_ptr<void> owned;      // keeps the object alive
        std::weak_ptr<void> watched;      // calls fail once it has gone
        std::vector<const method_list*> methods;
    };

    const method_list* methods_of(std::string_view interface_type) const noexcept;
    object_handle next_id_locked() noexcept;    // caller holds m_mutex exclusively

    const function_table m_functions;     // never changes: read without the lock
    mutable std::shared_mutex m_mutex;    // guards m_entries and m_last_id
    std::vector<object_entry> m_entries;
    std::uint64_t m_last_id;
};

// Registers an object under a new id. rpc_error::null_registration when there is neither an
// owned object nor a live watched one. An interface type without methods in
// the function table still registers; every call on it then finds no method.
std::expected<std::uint64_t, std::error_code> add_object_instance(object_table& table,
                                                                  std::string_view interface_type,
                                                                  std::shared_ptr<void> owned,
                                                                  std::weak_ptr<void> watched);

} // namespace ipc_rpc::impl
