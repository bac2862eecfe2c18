/*
 * Three typed reads share one loop over the asked list, while child lookup and key checks walk the
 * same list themselves. Adding appends, so the order of the add_store calls sets precedence. Owned
 * stores are asked through raw pointers into the second list, which keeps them alive.
 */
#include "gds_helper/property_store_chain.h"

#include <utility>

namespace gds_helper {

property_store_chain::property_store_chain(std::vector<std::unique_ptr<property_store_ro>> owned)
{
    add_store(std::move(owned));
}

template <class T, class Get>
std::error_code property_store_chain::first_success(T& out, Get&& get) const
{
    for (const property_store_ro* store : m_asked) {
        // A fresh value for each store keeps a failed read from leaving anything in out, which
        // changes only on success.
        T value{};
        if (!get(*store, value)) {
            out = std::move(value);
            return {};
        }
    }
    // The stores' own errors are dropped: a wrong type in one and a missing key in another both
    // end here.
    return std::make_error_code(std::errc::invalid_argument);
}

std::error_code property_store_chain::get_string(std::string_view key, std::string& out) const
{
    return first_success(out, [&](const property_store_ro& s, std::string& v) { return s.get_string(key, v); });
}

std::error_code property_store_chain::get_int64(std::string_view key, std::int64_t& out) const
{
    return first_success(out, [&](const property_store_ro& s, std::int64_t& v) { return s.get_int64(key, v); });
}

std::error_code property_store_chain::get_double(std::string_view key, double& out) const
{
    return first_success(out, [&](const property_store_ro& s, double& v) { return s.get_double(key, v); });
}

// Children are not merged: if the first and second store both have the child, keys found only in
// the second's are not reachable through the result.
std::shared_ptr<property_store_ro> property_store_chain::get_child(std::string_view key) const
{
    for (const property_store_ro* store : m_asked) {
        if (auto child = store->get_child(key))
            return child;
    }
    return {};
}

// True does not promise that a typed read succeeds, since the kind is not checked.
bool property_store_chain::has_key(std::string_view key) const
{
    for (const property_store_ro* store : m_asked) {
        if (store->has_key(key))
            return true;
    }
    return false;
}

void property_store_chain::add_store(property_store_ro* store)
{
    if (store != nullptr)
        m_asked.push_back(store);
}

void property_store_chain::add_store(std::unique_ptr<property_store_ro> store)
{
    if (!store)
        return;
    // Reserve both first: once the store is on one list the two push_backs
    // cannot throw, so no owned store is left unasked and no asked one dangles.
    m_asked.reserve(m_asked.size() + 1);
    m_owned.reserve(m_owned.size() + 1);
    m_asked.push_back(store.get());
    m_owned.push_back(std::move(store));
}

void property_store_chain::add_store(std::vector<std::unique_ptr<property_store_ro>> stores)
{
    for (auto& store : stores)
        add_store(std::move(store));
}

} // namespace gds_helper
