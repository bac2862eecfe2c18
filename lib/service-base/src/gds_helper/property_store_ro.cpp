/*
 * Turns the getters that fill an output argument into calls that return either the value or the
 * error, leaving the lookup to the derived store.
 */
#include "gds_helper/property_store_ro.h"

namespace gds_helper {

namespace {

// The getter's error code passes through unchanged, so an absent key and a wrong kind look the
// same here as in the getter.
template <class T, class Get>
std::expected<T, std::error_code> read_value(Get&& get)
{
    T value{};
    if (const auto ec = get(value); ec)
        return std::unexpected(ec);
    return value;
}

} // namespace

std::expected<std::string, std::error_code> property_store_ro::read_string(std::string_view key) const
{
    return read_value<std::string>([&](std::string& v) { return get_string(key, v); });
}

std::expected<std::int64_t, std::error_code> property_store_ro::read_int64(std::string_view key) const
{
    return read_value<std::int64_t>([&](std::int64_t& v) { return get_int64(key, v); });
}

std::expected<double, std::error_code> property_store_ro::read_double(std::string_view key) const
{
    return read_value<double>([&](double& v) { return get_double(key, v); });
}

} // namespace gds_helper
