/*
 * Looks up GenTL codes in a fixed table built at compile time. The lookup hands out a view of
 * static text, or nothing for a code that is not listed; the string-returning function builds on
 * it and formats the number when the lookup comes back empty.
 */
#include "gentl_producer/default_error_message.h"

#include <array>

#include <fmt/format.h>

#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {
namespace {

struct error_text {
    std::int32_t code;
    std::string_view text;
};

// The lookup takes the first match, so order matters only if a code is listed twice. The array
// length is deduced from the list, so a new entry needs no other change here.
constexpr std::array k_error_texts{
    error_text{GC_ERR_SUCCESS, "No Error"},
    error_text{GC_ERR_ERROR, "Generic Error"},
    error_text{GC_ERR_NOT_INITIALIZED, "GCInitLib was not called"},
    error_text{GC_ERR_NOT_IMPLEMENTED, "Function is not implemented"},
    error_text{GC_ERR_RESOURCE_IN_USE, "Resource in use"},
    error_text{GC_ERR_ACCESS_DENIED, "Access Denied"},
    error_text{GC_ERR_INVALID_HANDLE, "Invalid Handle"},
    error_text{GC_ERR_INVALID_ID, "Invalid ID specified"},
    error_text{GC_ERR_NO_DATA, "No Data"},
    error_text{GC_ERR_INVALID_PARAMETER, "Invalid Parameter"},
    error_text{GC_ERR_IO, "IO Error"},
    error_text{GC_ERR_TIMEOUT, "Timeout"},
    error_text{GC_ERR_ABORT, "Operation Aborted"},
    error_text{GC_ERR_INVALID_BUFFER, "Invalid Buffer"},
    error_text{GC_ERR_NOT_AVAILABLE, "Not Available"},
    error_text{GC_ERR_INVALID_ADDRESS, "Invalid Address"},
    error_text{GC_ERR_BUFFER_TOO_SMALL, "Buffer too small"},
    error_text{GC_ERR_INVALID_INDEX, "Invalid Index"},
    error_text{GC_ERR_PARSING_CHUNK_DATA, "Error parsing chunk data"},
    error_text{GC_ERR_INVALID_VALUE, "Invalid Value specified"},
    error_text{GC_ERR_RESOURCE_EXHAUSTED, "Resource Exhausted"},
    error_text{GC_ERR_OUT_OF_MEMORY, "Out of memory"},
    error_text{GC_ERR_BUSY, "Busy"},
    error_text{GC_ERR_AMBIGUOUS, "Ambiguous"},
};

} // namespace

std::optional<std::string_view> standard_error_text(std::int32_t code) noexcept
{
    // The returned view points into string literals, so it stays valid after the call.
    for (const auto& entry : k_error_texts)
        if (entry.code == code)
            return entry.text;
    return std::nullopt;
}

std::string default_error_message(std::int32_t code)
{
    if (auto text = standard_error_text(code))
        return std::string(*text);
    // Codes outside the table, GC_ERR_CUSTOM_ID among them, end here; 7 becomes "Unknown Error ID:
    // 7".
    return fmt::format("Unknown Error ID: {}", code);
}

} // namespace GenTL::Producer
