#include "gds_helper/property_store_env.h"

#include <charconv>
#include <optional>
#include <string>

#include "gds_helper/process_helpers.h"

namespace gds_helper {

namespace {

// getenv stops a name at NUL and matches "A=B" against the variable A, so
// such keys would read another variable than the one named.
std::optional<std::string> lookup(std::string_view key)
{
    if (key.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return gds_helper::get_env(key);
}

template <class T, class... Format>
std::error_code parse_env(std::string_view key, T& out, Format... format)
{
    const auto text = lookup(key);
    if (!text)
        return std::make_error_code(std::errc::invalid_argument);
    T value{};
    const char* first = text->data();
    // from_chars refuses a leading blank or plus and an empty text, reports
    // overflow, and stops at the first character that does not belong.
    if (std::from_chars(first, first + text->size(), value, format...).ec != std::errc{})
        return std::make_error_code(std::errc::invalid_argument);
    out = value;
    return {};
}

} // namespace

std::error_code property_store_env::get_string(std::string_view key, std::string& out) const
{
    auto text = lookup(key);
    if (!text)
        return std::make_error_code(std::errc::invalid_argument);
    out = std::move(*text);
    return {};
}

std::error_code property_store_env::get_int64(std::string_view key, std::int64_t& out) const
{
    return parse_env(key, out, 10);
}

std::error_code property_store_env::get_double(std::string_view key, double& out) const
{
    return parse_env(key, out, std::chars_format::general);
}

bool property_store_env::has_key(std::string_view key) const
{
    return lookup(key).has_value();
}

} // namespace gds_helper
