#pragma once
// The entries behind the address ranges of a generated document's register
// map: each turns a read or write at an offset into its range into calls of
// a getter and setter, a referenced variable, an address-space callback
// pair, a command function or a read-only text. Entries take no lock; what
// their functions and variables need is up to their owner.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

#include "genicam_generator/register_space.h"
#include "genicam_parser/genicam_error.h"

namespace genicam_gen {

using access_result = std::expected<std::size_t, std::error_code>;

class document_port_registry_entry {
public:
    virtual ~document_port_registry_entry() = default;
    // Offset from the start of the range; the span runs from there and may
    // reach past the range's end (each entry checks what it needs).
    virtual access_result read(std::uint64_t offset, std::span<std::byte> data) = 0;
    virtual access_result write(std::uint64_t offset, std::span<const std::byte> data) = 0;
};

namespace detail {

inline std::unexpected<std::error_code> fail(GenICam::error code)
{
    return GenICam::make_unexpected(code);
}

} // namespace detail

// A register served by a getter and a setter of T (std::uint32_t, bool or
// float); either may be empty, which makes that direction access-denied.
template <class T>
class map_entry_func_rw final : public document_port_registry_entry {
public:
    using getter = std::function<std::error_code(T&)>;
    using setter = std::function<std::error_code(T)>;

    map_entry_func_rw(getter get, setter set) : m_get(std::move(get)), m_set(std::move(set)) {}

    access_result read(std::uint64_t offset, std::span<std::byte> data) override
    {
        if (!m_get)
            return detail::fail(GenICam::error::access_denied);
        if (offset != 0)
            return detail::fail(GenICam::error::bad_alignment);
        if (data.size() != sizeof(T))
            return detail::fail(GenICam::error::invalid_parameter);
        T value{};
        if (auto ec = m_get(value); ec.value() != 0)
            return std::unexpected(ec);
        register_value_to_bytes(value, data.data());
        return sizeof(T);
    }

    access_result write(std::uint64_t offset, std::span<const std::byte> data) override
    {
        if (!m_set)
            return detail::fail(GenICam::error::access_denied);
        if (offset != 0)
            return detail::fail(GenICam::error::bad_alignment);
        if (data.size() != sizeof(T))
            return detail::fail(GenICam::error::invalid_parameter);
        if (auto ec = m_set(register_value_from_bytes<T>(data.data())); ec.value() != 0)
            return std::unexpected(ec);
        return sizeof(T);
    }

private:
    getter m_get;
    setter m_set;
};

// A register that is a variable of its owner, accessed at its own width
// (atomically, relaxed): clients' RPC threads and, for shared-memory
// variables, another process may use it at the same time. Reads copy the value to the
// start of the span and report the bytes really written, so a caller never
// takes the untouched rest of a longer span for register content.
template <class T>
class register_entry_for_value_ref final : public document_port_registry_entry {
public:
    register_entry_for_value_ref(T* value, std::function<void()> on_change)
        : m_value(value), m_on_change(std::move(on_change))
    {
    }

    access_result read(std::uint64_t offset, std::span<std::byte> data) override
    {
        if (offset != 0)
            return detail::fail(GenICam::error::bad_alignment);
        if (data.size() < sizeof(T))
            return detail::fail(GenICam::error::invalid_parameter);
        register_value_to_bytes(std::atomic_ref<T>(*m_value).load(std::memory_order_relaxed), data.data());
        return sizeof(T);
    }

    access_result write(std::uint64_t offset, std::span<const std::byte> data) override
    {
        if (offset != 0)
            return detail::fail(GenICam::error::bad_alignment);
        if (data.size() < sizeof(T))
            return detail::fail(GenICam::error::invalid_parameter);
        std::atomic_ref<T>(*m_value).store(register_value_from_bytes<T>(data.data()), std::memory_order_relaxed);
        if (m_on_change)
            m_on_change();
        return sizeof(T);
    }

private:
    T* m_value;
    std::function<void()> m_on_change;
};

// A block of registers served by callbacks that get the offset and the span.
class register_map_address_space final : public document_port_registry_entry {
public:
    using read_callback = std::function<std::error_code(std::uint64_t, std::span<std::byte>)>;
    using write_callback = std::function<std::error_code(std::uint64_t, std::span<const std::byte>)>;

    register_map_address_space(read_callback read, write_callback write)
        : m_read(std::move(read)), m_write(std::move(write))
    {
    }

    access_result read(std::uint64_t offset, std::span<std::byte> data) override;
    access_result write(std::uint64_t offset, std::span<const std::byte> data) override;

private:
    read_callback m_read;
    write_callback m_write;
};

// A write-only register whose every write runs the command.
class register_map_command final : public document_port_registry_entry {
public:
    using command = std::function<std::error_code()>;

    explicit register_map_command(command run) : m_run(std::move(run)) {}

    access_result read(std::uint64_t offset, std::span<std::byte> data) override;
    access_result write(std::uint64_t offset, std::span<const std::byte> data) override;

private:
    command m_run;
};

// A read-only text it does not own (the document text itself).
class register_map_ro_string final : public document_port_registry_entry {
public:
    explicit register_map_ro_string(std::string_view text) : m_text(text) {}

    access_result read(std::uint64_t offset, std::span<std::byte> data) override;
    access_result write(std::uint64_t offset, std::span<const std::byte> data) override;

private:
    std::string_view m_text;
};

} // namespace genicam_gen
