#pragma once
// In-memory writable store: the one store every settings source writes into.
// Kinds are strict: a value is read only as the kind it was set with.
// Not thread-safe; written during start-up, read-only afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "gds_helper/property_store_rw.h"

namespace gds_helper {

class property_store_map final : public property_store_rw {
public:
    std::error_code get_string(std::string_view key, std::string& out) const override;
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override;
    std::error_code get_double(std::string_view key, double& out) const override;
    std::shared_ptr<property_store_ro> get_child(std::string_view key) const override;
    bool has_key(std::string_view key) const override;

    std::error_code set_string(std::string_view key, std::string_view value) override;
    std::error_code set_int64(std::string_view key, std::int64_t value) override;
    std::error_code set_double(std::string_view key, double value) override;
    std::error_code erase(std::string_view key) override;
    // Empty when the key holds a value without a child.
    std::shared_ptr<property_store_rw> get_or_create_child(std::string_view key) override;
    void flush_back() override {}

    // Copies every entry of other over this store; a child is copied one
    // level deep (grandchildren are shared) under the integer value 0.
    void merge_from(const property_store_map& other);

private:
    struct entry {
        std::variant<std::int64_t, double, std::string> value;    // new entries start as integer 0
        std::shared_ptr<property_store_map> child;                 // shared with whoever obtained it
    };

    template <class T>
    std::error_code get_value(std::string_view key, T& out) const;
    template <class T>
    void set_value(std::string_view key, T value);

    std::map<std::string, entry, std::less<>> m_entries;
};

} // namespace gds_helper
