#pragma once
// Read-only key/value settings interface shared by every settings source.
// Keys are byte strings compared exactly. Absent keys and values of another
// kind answer std::errc::invalid_argument; an output argument is written only on success.
// Not thread-safe by itself: stores are written during start-up only and read
// afterwards from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace gds_helper {

// The file a string value was read from, when that file's owner is a user
// the process does not trust (entry_trust.h): a path in it is that user's
// choice, as a link's text is.
struct text_source {
    uid_t owner;
    std::filesystem::path file;
};

class property_store_ro {
public:
    virtual std::error_code get_string(std::string_view key, std::string& out) const = 0;
    virtual std::error_code get_int64(std::string_view key, std::int64_t& out) const = 0;
    virtual std::error_code get_double(std::string_view key, double& out) const = 0;
    virtual ~property_store_ro() = default;
    // Empty when there is no child under the key.
    virtual std::shared_ptr<property_store_ro> get_child(std::string_view key) const = 0;
    virtual bool has_key(std::string_view key) const = 0;
    // Where the string value under the key came from, when it is such a
    // file; nothing for any other value.
    virtual std::optional<text_source> text_source_of(std::string_view) const { return std::nullopt; }

    std::expected<std::string, std::error_code> read_string(std::string_view key) const;
    std::expected<std::int64_t, std::error_code> read_int64(std::string_view key) const;
    std::expected<double, std::error_code> read_double(std::string_view key) const;

protected:
    property_store_ro() = default;
    property_store_ro(const property_store_ro&) = default;
    property_store_ro& operator=(const property_store_ro&) = default;
};

} // namespace gds_helper
