#pragma once
// A settings store that answers from another and records the key of every
// text read from it, its children's included: a test runs a reader of the
// settings over it and checks which keys the reader takes as text. Header
// only, for tests that link gds_helper. Used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "gds_helper/property_store_ro.h"

namespace test_support {

class string_key_recorder final : public gds_helper::property_store_ro {
public:
    explicit string_key_recorder(std::shared_ptr<const gds_helper::property_store_ro> answers,
                                 std::shared_ptr<std::vector<std::string>> keys =
                                     std::make_shared<std::vector<std::string>>())
        : m_answers(std::move(answers)), m_keys(std::move(keys))
    {
    }

    std::error_code get_string(std::string_view key, std::string& out) const override
    {
        m_keys->emplace_back(key);
        return m_answers->get_string(key, out);
    }
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override
    {
        return m_answers->get_int64(key, out);
    }
    std::error_code get_double(std::string_view key, double& out) const override
    {
        return m_answers->get_double(key, out);
    }
    std::shared_ptr<gds_helper::property_store_ro> get_child(std::string_view key) const override
    {
        auto child = m_answers->get_child(key);
        if (!child)
            return {};
        return std::make_shared<string_key_recorder>(std::move(child), m_keys);
    }
    bool has_key(std::string_view key) const override { return m_answers->has_key(key); }

    // Every key a text was read under, in the order read.
    const std::vector<std::string>& string_keys() const noexcept { return *m_keys; }

private:
    std::shared_ptr<const gds_helper::property_store_ro> m_answers;
    std::shared_ptr<std::vector<std::string>> m_keys;     // shared with the children
};

} // namespace test_support
