/*
 * Maps error categories to numeric ids and back through one fixed array shared by the whole
 * process, so that an error code can travel as two numbers. Both lookups scan from the first slot
 * and stop at the first empty one. Nothing here locks, so registrations must finish before other
 * threads convert codes.
 */
#include "ipc_rpc/error_category_registry.h"

#include <ios>

#include "ipc_rpc/rpc_error.h"

namespace ipc_rpc {

error_category_registry& error_category_registry::instance()
{
    static error_category_registry registry;
    return registry;
}

error_category_registry::error_category_registry()
{
    // These ids go into serialized codes: renumbering them on one side alone would make the other
    // rebuild a different category.
    m_slots[0] = {&get_rpc_error_category(), 0};
    m_slots[1] = {&std::system_category(), 1};
    m_slots[2] = {&std::generic_category(), 2};
    m_slots[3] = {&std::iostream_category(), 3};
}

void error_category_registry::add(const std::error_category& category, std::uint64_t id) noexcept
{
    // Filled slots always form a prefix: slots are never freed.
    for (auto& s : m_slots) {
        if (s.category == nullptr) {
            s = {&category, id};
            return;
        }
        // Either match ends the scan: if id 20 is taken, a second category asking for 20 is
        // dropped.
        if (s.category == &category || s.id == id)
            return;
    }
}

const std::error_category* error_category_registry::find(std::uint64_t id) const noexcept
{
    for (const auto& s : m_slots) {
        if (s.category == nullptr)
            break;
        if (s.id == id)
            return s.category;
    }
    return nullptr;
}

const std::uint64_t* error_category_registry::find(const std::error_category& category) const noexcept
{
    for (const auto& s : m_slots) {
        if (s.category == nullptr)
            break;
        // Categories compare by address, so another object with the same name does not match.
        if (s.category == &category)
            return &s.id;
    }
    return nullptr;
}

std::size_t error_category_registry::used_slots() const noexcept
{
    std::size_t used = 0;
    while (used < m_slots.size() && m_slots[used].category != nullptr)
        ++used;
    return used;
}

void register_error_category(const std::error_category& category, std::uint64_t id) noexcept
{
    error_category_registry::instance().add(category, id);
}

std::pair<std::int64_t, std::uint64_t> serialize_error_code(const std::error_code& ec) noexcept
{
    const auto* id = error_category_registry::instance().find(ec.category());
    if (id == nullptr)
        return {rpc_error::unregistered_category, 0};
    return {static_cast<std::int64_t>(ec.value()), *id};
}

std::error_code deserialize_error_code(std::uint64_t id, std::int32_t value) noexcept
{
    const auto* category = error_category_registry::instance().find(id);
    // The received value is dropped here, since it means nothing without its category.
    if (category == nullptr)
        return make_error_code(rpc_error::unregistered_category);
    return {value, *category};
}

} // namespace ipc_rpc
