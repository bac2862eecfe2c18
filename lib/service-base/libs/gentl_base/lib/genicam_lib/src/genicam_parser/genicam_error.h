#pragma once
// Error domain of the GenICam node-map library ("GenICam Error"). The service
// and the producer each carry this same table, so a code that crosses the
// RPC connection decodes to the same message on both ends.
// Thread-safe: everything here is immutable.
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace GenICam {

// Codes of the category; the 32-bit pattern is stored as a signed int, so
// every failure is negative as an int.
enum class error : std::uint32_t {
    success = 0,
    generic_error = 0x80000001,
    timeout = 0x80000002,
    device_lost = 0x80000003,
    not_implemented = 0x80000004,
    access_denied = 0x80000005,
    out_of_memory = 0x80000006,
    resource_exhausted = 0x80000007,
    no_data = 0x80000008,
    buffer_too_small = 0x80000010,
    invalid_parameter = 0x80000011,
    invalid_address = 0x80000012,
    bad_alignment = 0x80000013,
    no_cached_value = 0x80000101,
    index_out_of_range = 0x80000102,
    formula_parse_failed = 0x80000103,
    invalid_document = 0x80000104,
    out_of_range = 0x80000110,
    node_not_implemented = 0x80000111,
    node_locked = 0x80000112,
    node_not_available = 0x80000113,
    value_not_in_set = 0x80000114,
    not_dividable_by_inc = 0x80000115,
    port_not_bound = 0x80000116,
    enum_entry_not_found = 0x80000117,
};

template <class T>
using expected = std::expected<T, std::error_code>;

const std::error_category& get_error_category() noexcept;

// Does not check that the code is one of the table's.
std::error_code make_error_code(std::uint32_t code) noexcept;
std::error_code make_error_code(error code) noexcept;

inline std::unexpected<std::error_code> make_unexpected(error code) noexcept
{
    return std::unexpected(make_error_code(code));
}

// A view into the fixed table; "Unknown error" for a code not in it.
std::string_view error_message(std::uint32_t code) noexcept;

} // namespace GenICam

template <>
struct std::is_error_code_enum<GenICam::error> : std::true_type {};
