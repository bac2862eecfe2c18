#pragma once
// Read-only view of the process environment: a key is the name of an
// environment variable. Stateless; every read sees the environment of that
// moment. As thread-safe as getenv.
#include "gds_helper/property_store_ro.h"

namespace gds_helper {

class property_store_env final : public property_store_ro {
public:
    std::error_code get_string(std::string_view key, std::string& out) const override;
    // Optional minus, decimal digits; trailing characters are ignored.
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override;
    // Fixed or scientific notation; trailing characters are ignored.
    std::error_code get_double(std::string_view key, double& out) const override;
    std::shared_ptr<property_store_ro> get_child(std::string_view) const override { return {}; }
    bool has_key(std::string_view key) const override;
};

} // namespace gds_helper
