#pragma once
// Error domain of the RPC layer ("RPC Error") and the status value that
// method invokers return or throw. Thread-safe: everything here is immutable.
#include <cstdint>
#include <system_error>

namespace ipc_rpc {

// Values of the RPC category; 0 is success.
enum rpc_error : int {
    success = 0,
    function_not_found = 5,
    object_not_found = 6,
    unregistered_category = 7,
    null_registration = 10,
    duplicate_function_name = 11,
    bad_parameter = 20,
    bad_return_value = 21,
    bad_packet = 30,
    unknown_transaction = 31,
    block_too_large = 40,
    object_expired = 41,
    connection_closed = 42,
    resource_exhausted = 43,
};

const std::error_category& get_rpc_error_category() noexcept;

std::error_code make_error_code(int rpc_value) noexcept;

// One RPC error value carried out of an invoker: its result, or thrown by
// value when a parameter cannot be decoded or an object cannot be registered.
struct status {
    std::int32_t value = 0;

    constexpr status() noexcept = default;
    constexpr status(std::int32_t v) noexcept : value(v) {}
    constexpr bool ok() const noexcept { return value == 0; }
    std::error_code code() const noexcept { return make_error_code(value); }
    friend constexpr bool operator==(status, status) noexcept = default;
};
static_assert(sizeof(status) == 4);

} // namespace ipc_rpc
