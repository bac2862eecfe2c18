#pragma once
// Writable settings store. A set creates the key or replaces its value (and
// drops a child held under that key in stores that have children).
// Not thread-safe; the owner serialises.
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "gds_helper/property_store_ro.h"

namespace gds_helper {

class property_store_rw : public property_store_ro {
public:
    virtual std::error_code set_string(std::string_view key, std::string_view value) = 0;
    virtual std::error_code set_int64(std::string_view key, std::int64_t value) = 0;
    virtual std::error_code set_double(std::string_view key, double value) = 0;
    // Generic 22 when the key is absent.
    virtual std::error_code erase(std::string_view key) = 0;
    // The writable child under the key, created when the key is absent.
    virtual std::shared_ptr<property_store_rw> get_or_create_child(std::string_view key) = 0;
    // Writes the store back to its backing medium, if it has one.
    virtual void flush_back() = 0;
};

} // namespace gds_helper
