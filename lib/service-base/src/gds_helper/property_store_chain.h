#pragma once
// Read-only store that answers from an ordered list of other stores: the
// first store whose read succeeds gives the value; a store holding the key
// with another kind is passed over. Some members are owned, the others must
// outlive the chain. Filled during start-up; afterwards read from any thread.
#include <memory>
#include <vector>

#include "gds_helper/property_store_ro.h"

namespace gds_helper {

class property_store_chain final : public property_store_ro {
public:
    property_store_chain() = default;
    explicit property_store_chain(std::vector<std::unique_ptr<property_store_ro>> owned);

    std::error_code get_string(std::string_view key, std::string& out) const override;
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override;
    std::error_code get_double(std::string_view key, double& out) const override;
    std::shared_ptr<property_store_ro> get_child(std::string_view key) const override;
    bool has_key(std::string_view key) const override;

    // Null and empty pointers are ignored.
    void add_store(property_store_ro* store);
    void add_store(std::unique_ptr<property_store_ro> store);
    void add_store(std::vector<std::unique_ptr<property_store_ro>> stores);

private:
    template <class T, class Get>
    std::error_code first_success(T& out, Get&& get) const;

    std::vector<property_store_ro*> m_asked;                    // never holds null
    std::vector<std::unique_ptr<property_store_ro>> m_owned;    // each also on m_asked
};

} // namespace gds_helper
