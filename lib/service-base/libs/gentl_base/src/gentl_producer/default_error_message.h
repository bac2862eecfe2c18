#pragma once
// Default texts of the GenTL codes, for failures that carry no text of their
// own. Thread-safe: the table is immutable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace GenTL::Producer {

// The standard text of a known code (GC_ERR_SUCCESS and GC_ERR_ERROR to GC_ERR_AMBIGUOUS); nothing for any
// other code. Never allocates, so the last-error store can use it anywhere.
std::optional<std::string_view> standard_error_text(std::int32_t code) noexcept;

// The standard text, or "Unknown Error ID: {}" with the code in decimal.
std::string default_error_message(std::int32_t code);

} // namespace GenTL::Producer
