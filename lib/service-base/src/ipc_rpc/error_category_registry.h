#pragma once
// Process-wide table that gives each error category a fixed id, so that an
// error code crosses the connection as (value, id) and is rebuilt with the
// same category on the other side. Registrations happen during start-up,
// before connections carry traffic; afterwards the table is only read.
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

namespace ipc_rpc {

class error_category_registry {
public:
    static constexpr std::size_t k_slot_count = 16;

    // Created on first use with the RPC (0), system (1), generic (2) and
    // iostream (3) categories.
    static error_category_registry& instance();

    // Fills the first free slot. A category or id that is already present is
    // left as it is, so repeated start-ups never fill the table; a full table
    // drops the registration.
    void add(const std::error_category& category, std::uint64_t id) noexcept;

    const std::error_category* find(std::uint64_t id) const noexcept;
    const std::uint64_t* find(const std::error_category& category) const noexcept;
    std::size_t used_slots() const noexcept;

private:
    struct slot {
        const std::error_category* category = nullptr;
        std::uint64_t id = 0;
    };

    error_category_registry();

    std::array<slot, k_slot_count> m_slots{};
};

void register_error_category(const std::error_category& category, std::uint64_t id) noexcept;

// {value sign-extended to 64 bits, category id}; an unregistered category
// travels as `unregistered_category` in the RPC category, {7, 0}.
std::pair<std::int64_t, std::uint64_t> serialize_error_code(const std::error_code& ec) noexcept;

// Unknown ids give `unregistered_category`.
std::error_code deserialize_error_code(std::uint64_t id, std::int32_t value) noexcept;

} // namespace ipc_rpc
