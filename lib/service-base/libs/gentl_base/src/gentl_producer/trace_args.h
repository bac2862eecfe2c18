#pragma once
// Renderers of the items of an export's trace line, one item per argument or
// out-parameter. Built only when the trace is on. No renderer reads through a
// null pointer, and none reads more than the size it is given.
// Thread-safe: they work only on their arguments.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gentl_producer/gentl_types.h"
#include "gentl_producer/trace_names.h"

namespace GenTL {

// "name = 0x..." or "name = <null>".
std::string render_handle(std::string_view name, const void* value);

template <class T>
    requires std::integral<T> || std::floating_point<T>
std::string render_number(std::string_view name, T value)
{
    return fmt::format("{} = {}", name, +value);
}

// The text in double quotes, cut before the first carriage return (or,
// without one, the first line feed) and then followed by " (...)".
std::string render_string(std::string_view name, const char* text);
// The same for a caller's buffer of `size` bytes (null: nothing known about
// it): never reads past it, terminated or not.
std::string render_string(std::string_view name, const char* text, const std::size_t* size);

// Out-parameters: the pointee under "*name", or "name = <null>".
template <class T>
    requires std::integral<T> || std::floating_point<T>
std::string render_pointee_number(std::string_view name, const T* value)
{
    if (value == nullptr)
        return fmt::format("{} = <null>", name);
    return fmt::format("*{} = {}", name, +*value);
}
std::string render_pointee_handle(std::string_view name, void* const* value);
std::string render_pointee_value(value_names table, std::string_view name, const std::int32_t* value);
// A bool8_t flag as "*name = true" or "*name = false".
std::string render_pointee_flag(std::string_view name, const bool8_t* value);

// Items joined by ", ".
std::string join_items(std::initializer_list<std::string> items);

// The items every info query traces on entry: "iInfoCmd" by its table's
// name, *piType, pBuffer and *piSize.
std::string render_info_query(value_names table, std::int32_t iInfoCmd, const INFO_DATATYPE* piType,
                              const void* pBuffer, const std::size_t* piSize);
// The items of its successful answer: *piType, the typed answer under
// `label` (see Debug::dump_void_ptr) and *piSize.
std::string render_info_answer(std::string_view label, const INFO_DATATYPE* piType, const void* pBuffer,
                               const std::size_t* piSize);

namespace Debug {

// The typed answer of an info query; the shown name is the label's text
// between its first "(" and its first ",". `size` is the size the answer
// occupies in the buffer (the info call's *piSize); a value wider than that,
// or a null size, is shown by the buffer's address instead of being read.
std::string dump_void_ptr(std::string_view label, const void* buffer, const INFO_DATATYPE* type,
                          const std::size_t* size);

// Up to 16 bytes in hex; the shown name is the label's text between its first
// "(" and its last ",".
std::string dump_buffer(std::string_view label, const void* buffer, std::size_t size);
// For arrays of records: the byte count is count * element_size, saturated
// instead of wrapping around.
std::string dump_buffer(std::string_view label, const void* buffer, std::size_t count, std::size_t element_size);

// "name = 0x..." with the label's text between its first "{" and its last "}".
std::string dump_hex(std::string_view label, std::uint64_t value);

} // namespace Debug
} // namespace GenTL
