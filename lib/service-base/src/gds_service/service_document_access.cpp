/*
 * Answers a client's reads and writes of document memory and its lookups in the service's property
 * store. Memory calls go to the generated document, and its empty result, meaning no register took
 * the address, becomes invalid_address. Setting reads share one template that checks the key and
 * the service instance before it touches the store.
 */
#include "gds_service/service_document_access.h"

#include "gds_service/service_instance_base.h"
#include "genicam_parser/genicam_error.h"

namespace gds_service {
namespace {

std::error_code refused()
{
    return std::make_error_code(std::errc::invalid_argument);
}

// The read callable fills value and returns an error code, where a set code means failure. A
// refused key and a missing service instance both yield invalid_argument, so a caller cannot tell
// them apart.
template <class T, class Read>
std::expected<T, std::error_code> read_setting(std::string_view key, Read&& read)
{
    const auto* instance = get_service_instance();
    if (!is_settings_key_allowed(key) || instance == nullptr)
        return std::unexpected(refused());
    T value{};
    if (const auto ec = read(instance->property_store(), value))
        return std::unexpected(ec);
    return value;
}

} // namespace

std::expected<std::vector<std::byte>, std::error_code>
read_document_memory(const genicam_gen::generated_document& document, std::uint64_t address, std::uint64_t length)
{
    // Compared at 64 bits, before the length is narrowed to size_t and allocated.
    if (length > k_max_read_length)
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    // A length from the wire is allocated only for an address that answers.
    if (!document.covers(address))
        return std::unexpected(GenICam::make_error_code(GenICam::error::invalid_address));
    std::vector<std::byte> data(static_cast<std::size_t>(length));
    std::size_t count = 0;
    const auto ec = document.read(address, data, count);
    // Two layers of result: no code at all means the address was not served, while a set code is
    // the register's own error and is passed on.
    if (!ec)
        return std::unexpected(GenICam::make_error_code(GenICam::error::invalid_address));
    if (*ec)
        return std::unexpected(*ec);
    // The read may deliver fewer bytes than asked for, so the buffer shrinks to what was filled.
    data.resize(count);
    return data;
}

std::expected<std::uint64_t, std::error_code>
write_document_memory(const genicam_gen::generated_document& document, std::uint64_t address,
                      std::span<const std::byte> data)
{
    const auto ec = document.write_code(address, data);
    if (!ec)
        return std::unexpected(GenICam::make_error_code(GenICam::error::invalid_address));
    if (*ec)
        return std::unexpected(*ec);
    // Success reports the full length of data; there is no partial count.
    return data.size();
}

bool is_settings_key_allowed(std::string_view key) noexcept
{
    // Refuses path-like keys. "a.b" passes, while "a..b", "a/b" and a key with a backslash do not;
    // an empty key passes.
    return key.find("..") == std::string_view::npos && key.find('/') == std::string_view::npos &&
           key.find('\\') == std::string_view::npos;
}

std::expected<std::int64_t, std::error_code> read_setting_int64(std::string_view key)
{
    return read_setting<std::int64_t>(key, [key](const auto& store, std::int64_t& out) { return store.get_int64(key, out); });
}

std::expected<std::string, std::error_code> read_setting_string(std::string_view key)
{
    return read_setting<std::string>(key, [key](const auto& store, std::string& out) { return store.get_string(key, out); });
}

std::expected<double, std::error_code> read_setting_double(std::string_view key)
{
    return read_setting<double>(key, [key](const auto& store, double& out) { return store.get_double(key, out); });
}

bool has_setting(std::string_view key)
{
    const auto* instance = get_service_instance();
    // False covers a refused key, a missing instance and an absent key alike. The instance test
    // must come before the store is used.
    return is_settings_key_allowed(key) && instance != nullptr && instance->property_store().has_key(key);
}

} // namespace gds_service
