/*
 * Keeps settings in an ordered map whose entries hold one typed value and possibly a child store.
 * The typed getters and setters go through get_value and set_value, so the rules on kinds and on
 * dropping a child sit in one place. Children are handed out as shared pointers, so a write
 * through one shows in this store for as long as the entry still holds it.
 */
#include "gds_helper/property_store_map.h"

#include <utility>

namespace gds_helper {

template <class T>
std::error_code property_store_map::get_value(std::string_view key, T& out) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::make_error_code(std::errc::invalid_argument);
    // Nothing is converted: after set_int64 with 5, get_double finds no double in the variant,
    // answers invalid_argument and leaves out untouched.
    const T* value = std::get_if<T>(&it->second.value);
    if (value == nullptr)
        return std::make_error_code(std::errc::invalid_argument);
    out = *value;
    return {};
}

template <class T>
void property_store_map::set_value(std::string_view key, T value)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        it = m_entries.emplace(std::string(key), entry{}).first;
    it->second.value = std::move(value);
    // Only this entry's reference goes. A caller still holding the child can go on using it, but
    // its writes no longer show here.
    it->second.child.reset();
}

std::error_code property_store_map::get_string(std::string_view key, std::string& out) const
{
    return get_value(key, out);
}

std::error_code property_store_map::get_int64(std::string_view key, std::int64_t& out) const
{
    return get_value(key, out);
}

std::error_code property_store_map::get_double(std::string_view key, double& out) const
{
    return get_value(key, out);
}

std::shared_ptr<property_store_ro> property_store_map::get_child(std::string_view key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return {};
    return it->second.child;
}

bool property_store_map::has_key(std::string_view key) const
{
    return m_entries.find(key) != m_entries.end();
}

std::error_code property_store_map::set_string(std::string_view key, std::string_view value)
{
    set_value(key, std::string(value));
    return {};
}

std::error_code property_store_map::set_int64(std::string_view key, std::int64_t value)
{
    set_value(key, value);
    return {};
}

std::error_code property_store_map::set_double(std::string_view key, double value)
{
    set_value(key, value);
    return {};
}

std::error_code property_store_map::erase(std::string_view key)
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::make_error_code(std::errc::invalid_argument);
    m_entries.erase(it);
    return {};
}

std::shared_ptr<property_store_rw> property_store_map::get_or_create_child(std::string_view key)
{
    const auto it = m_entries.find(key);
    if (it != m_entries.end())
        return it->second.child;
    auto child = std::make_shared<property_store_map>();
    m_entries.emplace(std::string(key), entry{std::string(), child});
    return child;
}

void property_store_map::merge_from(const property_store_map& other)
{
    // Each copy is complete before it replaces an entry, so merging a store
    // into itself reads no entry after overwriting it.
    for (const auto& [key, source] : other.m_entries) {
        entry copy;
        if (source.child) {
            copy.value = std::int64_t{0};
            copy.child = std::make_shared<property_store_map>(*source.child);
        } else {
            copy.value = source.value;
        }
        // The whole entry is replaced, children included: a child holding only b, merged over one
        // holding only a, leaves b alone. Keys absent from other stay as they are.
        m_entries.insert_or_assign(key, std::move(copy));
    }
}

} // namespace gds_helper
