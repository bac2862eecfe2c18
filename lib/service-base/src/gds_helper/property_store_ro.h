#pragma once
// Read-only key/value settings interface shared by every settings source.
// Keys are byte strings compared exactly. Absent keys and values of another
// kind answer std::errc::invalid_argument; an output argument is written only on success.
// Not thread-safe by itself: stores are written during start-up only and read
// afterwards from any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace gds_helper {

class property_store_ro {
public:
    virtual std::error_code get_string(std::string_view key, std::string& out) const = 0;
    virtual std::error_code get_int64(std::string_view key, std::int64_t& out) const = 0;
    virtual std::error_code get_double(std::string_view key, double& out) const = 0;
    virtual ~property_store_ro() = default;
    // Empty when there is no child under the key.
    virtual std::shared_ptr<property_store_ro> get_child(std::string_view key) const = 0;
    virtual bool has_key(std::string_view key) const = 0;

    std::expected<std::string, std::error_code> read_string(std::string_view key) const;
    std::expected<std::int64_t, std::error_code> read_int64(std::string_view key) const;
    std::expected<double, std::error_code> read_double(std::string_view key) const;

protected:
    property_store_ro() = default;
    property_store_ro(const property_store_ro&) = default;
    property_store_ro& operator=(const property_store_ro&) = default;
};

} // namespace gds_helper
