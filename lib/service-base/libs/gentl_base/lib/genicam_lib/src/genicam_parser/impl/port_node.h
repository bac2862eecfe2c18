#pragma once
// The Port node: where a document's registers reach memory. Its user binds it
// to a device (IDevicePort) or to a span of bytes (chunk or event data).
// Public IPort accesses go straight to the binding; register nodes go through
// port_reg_interface and a cache of up to 8 bytes per address.
// Thread-safe: any number of accesses run at once under the binding lock held
// shared, (un)binding takes it exclusively; the register cache has its own
// mutex, never held together with the binding lock nor across a device access.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/iport.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/node_or_const_value.h"
#include "genicam_parser/impl/port_reg_interface.h"

namespace GenICam::impl {

class port_device_type final : public implement_inode<node_base_impl_value, IPort, NodeType_t::Port>,
                               public port_reg_interface {
public:
    // Reading these addresses of a memory binding with 8 bytes answers the
    // binding's size and 0.
    static constexpr std::int64_t size_address = 0x7ffffffffffffff0;
    static constexpr std::int64_t zero_address = 0x7fffffffffffffff;

    port_device_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;

    expected<std::size_t> read(std::int64_t address, void* buffer, std::size_t length,
                               std::uint32_t flags) override;
    std::error_code write(std::int64_t address, const void* data, std::size_t length,
                          std::uint32_t flags) override;
    std::error_code bind(std::span<std::byte> memory, bind_flags flags) override;
    std::error_code bind_readonly(std::span<const std::byte> memory, bind_flags flags) override;
    std::error_code bind(IDevicePort* device, bind_flags flags) override;
    void unbind(bind_flags flags) override;
    bool is_bound() const override;
    expected<std::int64_t> chunk_id(std::uint32_t flags) override;

    std::error_code reg_write(CachingMode_t mode, std::int64_t address, const void* data, std::size_t length,
                              std::uint32_t flags) override;
    std::error_code reg_read(CachingMode_t mode, std::int64_t address, void* buffer, std::size_t length,
                             std::uint32_t flags) override;
    void reg_invalidate(std::int64_t address, std::size_t length) override;
    std::unique_lock<std::mutex> lock_field_update() override { return std::unique_lock(m_field_mutex); }

private:
    // The caller's bytes, which the caller keeps alive until it binds again
    // or unbinds; `writable` is null for a read-only binding.
    struct borrowed_bytes {
        const std::byte* data;
        std::byte* writable;
        std::size_t size;
    };
    // Bytes the port copied at binding time and owns.
    using owned_bytes = std::vector<std::byte>;
    using memory_binding = std::variant<borrowed_bytes, owned_bytes>;

    struct cache_entry {
        std::int64_t address;
        std::uint64_t length;
        std::array<std::byte, 8> data;
        bool valid;
    };
    static constexpr std::size_t max_cached_length = 8;
    enum class store_mode { create, update_only };

    std::error_code bind_memory(std::span<const std::byte> memory, std::byte* writable, bind_flags flags);
    void apply_bind_flags(bind_flags flags);
    expected<std::size_t> read_memory_locked(std::int64_t address, void* buffer, std::size_t length) const;
    std::error_code write_memory_locked(std::int64_t address, const void* data, std::size_t length);
    std::span<const std::byte> memory_view_locked() const noexcept;
    std::byte* writable_memory_locked() noexcept;
    // The direct read of a register: a short answer is an error.
    std::error_code read_exactly(std::int64_t address, void* buffer, std::size_t length, std::uint32_t flags);
    bool cache_lookup(std::int64_t address, void* buffer, std::size_t length);
    bool cache_store(std::int64_t address, const void* data, std::size_t length, store_mode mode);

    node_or_const_value<std::int64_t> m_chunk_id;
    bool m_cache_chunk_data = false;

    mutable std::shared_mutex m_binding_mutex; // guards the three bindings fields below
    bool m_read_only = false;
    IDevicePort* m_device = nullptr;          // not owned; outlives the binding
    std::optional<memory_binding> m_memory;
    // Set with each binding, read by register accesses without the binding lock.
    std::atomic<bool> m_cache_enabled{true};

    // Taken before the binding lock and the cache mutex, never while either is held.
    std::mutex m_field_mutex;                 // serialises read-modify-write of register fields
    std::mutex m_cache_mutex;                 // guards m_cache
    std::vector<cache_entry> m_cache;         // descending address order
};

} // namespace GenICam::impl
