/*
 * Carries register reads and writes to the device port or memory block the port is bound to, with
 * a cache of register bytes in front. reg_read and reg_write consult the cache and fall through to
 * read and write, which prefer the device over memory. One mutex covers the binding and another
 * the cache entries; neither is held while the other is taken or while dependents are notified.
 */
#include "genicam_parser/impl/port_node.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/value_eval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/text_parsers.h"

namespace GenICam::impl {
namespace {

// The end of [address, address + length), saturated instead of overflowing:
// addresses come from documents and callers.
std::int64_t range_end(std::int64_t address, std::size_t length) noexcept
{
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    // The length is checked first because the cast and the subtraction are only valid when it fits
    // a signed 64-bit value. An address 2 below the maximum with length 8 gives the maximum
    // instead of wrapping.
    if (length > static_cast<std::uint64_t>(highest) || address > highest - static_cast<std::int64_t>(length))
        return highest;
    return address + static_cast<std::int64_t>(length);
}

// Ranges are half-open, so neighbours do not overlap: 4 bytes at 0 and 4 bytes at 4 share nothing,
// while 4 bytes at 2 overlap both.
bool overlaps(std::int64_t a, std::size_t a_length, std::int64_t b, std::size_t b_length) noexcept
{
    return a < range_end(b, b_length) && b < range_end(a, a_length);
}

// An address of a memory binding of `size` bytes: negative ones count from
// the end. The offset of [address, address + length) when it lies inside.
std::optional<std::size_t> memory_offset(std::int64_t address, std::size_t length, std::size_t size) noexcept
{
    std::uint64_t offset = 0;
    if (address < 0) {
        // Negating as unsigned also works for the lowest int64 value, whose signed negation would
        // overflow. With size 100, address -8 gives back 8 and offset 92, so 8 bytes fit and 9 are
        // refused.
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(address);
        if (back > size)
            return std::nullopt;
        offset = size - back;
    } else {
        offset = static_cast<std::uint64_t>(address);
    }
    // Compares with the space left rather than adding offset and length, which could wrap. A zero
    // length at offset == size is accepted.
    if (offset > size || length > size - offset)
        return std::nullopt;
    return static_cast<std::size_t>(offset);
}

// Builds the bytes by shifting, so the result is little-endian on any host, and copies them so
// that the buffer needs no alignment. 0x0102 is stored as 02 01 followed by six zeros.
void store_le64(void* buffer, std::uint64_t value) noexcept
{
    std::byte bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::byte>(value >> (8 * i));
    std::memcpy(buffer, bytes, sizeof(bytes));
}

} // namespace

port_device_type::port_device_type(document_services& document, pugi::xml_node element)
    : implement_inode(document, element)
{
    m_cache_chunk_data = parse_YesNo(get_child_text(element, "CacheChunkData")) == YesNo_t::Yes;
}

// A ChunkID that parses wins over pChunkID. Its bits are kept unchanged in a signed value, so an
// id of sixteen F digits becomes -1.
void port_device_type::do_resolve_references(document_services& document, pugi::xml_node element)
{
    if (const auto id = parse_hex(get_child_text(element, "ChunkID")); id) {
        m_chunk_id = node_or_const_value<std::int64_t>::make_constant(std::bit_cast<std::int64_t>(*id));
        return;
    }
    if (INode* node = lookup_child_node(document, element, "pChunkID"); node != nullptr) {
        // Registers the port as a reader of the id node, so that a change of the id reaches the
        // port.
        register_dependent(*node, inode());
        m_chunk_id = node_or_const_value<std::int64_t>::make_link(*node);
    }
}

// The shared lock is held through the device call, so unbind, which needs the lock exclusively,
// waits until running accesses have finished with the device.
expected<std::size_t> port_device_type::read(std::int64_t address, void* buffer, std::size_t length,
                                             std::uint32_t flags)
{
    std::shared_lock lock(m_binding_mutex);
    if (m_device != nullptr)
        return m_device->read(static_cast<std::uint64_t>(address), buffer, length, flags);
    if (m_memory)
        return read_memory_locked(address, buffer, length);
    return make_unexpected(error::port_not_bound);
}

std::error_code port_device_type::write(std::int64_t address, const void* data, std::size_t length,
                                        std::uint32_t flags)
{
    std::shared_lock lock(m_binding_mutex);
    if (m_device == nullptr && !m_memory)
        return make_error_code(error::port_not_bound);
    // Tested after the binding, so an unbound port reports port_not_bound. A read-only memory
    // binding is refused here, before write_memory_locked would use its null writable pointer.
    if (m_read_only)
        return make_error_code(error::access_denied);
    if (m_device != nullptr)
        return m_device->write(static_cast<std::uint64_t>(address), data, length, flags);
    return write_memory_locked(address, data, length);
}

std::span<const std::byte> port_device_type::memory_view_locked() const noexcept
{
    if (!m_memory)
        return {};
    if (const auto* owned = std::get_if<owned_bytes>(&*m_memory))
        return *owned;
    const auto& borrowed = std::get<borrowed_bytes>(*m_memory);
    return {borrowed.data, borrowed.size};
}

std::byte* port_device_type::writable_memory_locked() noexcept
{
    if (!m_memory)
        return nullptr;
    if (auto* owned = std::get_if<owned_bytes>(&*m_memory))
        return owned->data();
    return std::get<borrowed_bytes>(*m_memory).writable;
}

// The caller must hold m_binding_mutex. Empty memory is answered like a missing binding.
expected<std::size_t> port_device_type::read_memory_locked(std::int64_t address, void* buffer,
                                                           std::size_t length) const
{
    const auto memory = memory_view_locked();
    if (memory.empty())
        return make_unexpected(error::port_not_bound);
    // These two addresses are answered without touching the memory, so they must be tested before
    // memory_offset treats them as ordinary ones. They yield the memory size and zero, each as
    // exactly 8 bytes.
    if (address == size_address || address == zero_address) {
        if (length != 8)
            return make_unexpected(error::invalid_parameter);
        store_le64(buffer, address == size_address ? memory.size() : 0);
        return length;
    }
    const auto offset = memory_offset(address, length, memory.size());
    if (!offset)
        return make_unexpected(error::index_out_of_range);
    if (length != 0)
        std::memcpy(buffer, memory.data() + *offset, length);
    return length;
}

std::error_code port_device_type::write_memory_locked(std::int64_t address, const void* data,
                                                      std::size_t length)
{
    const auto size = memory_view_locked().size();
    if (size == 0)
        return make_error_code(error::port_not_bound);
    const auto offset = memory_offset(address, length, size);
    if (!offset)
        return make_error_code(error::index_out_of_range);
    if (length != 0)
        std::memcpy(writable_memory_locked() + *offset, data, length);
    return {};
}

std::error_code port_device_type::bind(IDevicePort* device, bind_flags flags)
{
    if (device == nullptr)
        return make_error_code(error::invalid_parameter);
    {
        std::unique_lock lock(m_binding_mutex);
        if (m_device == nullptr && !m_memory) {
            m_read_only = false;
            m_cache_enabled = true;
            m_device = device;
            // The flags are applied after unlocking because notified callbacks may read through
            // this port, which takes the same mutex.
            lock.unlock();
            apply_bind_flags(flags);
            return {};
        }
    }
    log_node(log_error, "{}. Failed binding port because port was already bound.");
    return make_error_code(error::access_denied);
}

std::error_code port_device_type::bind(std::span<std::byte> memory, bind_flags flags)
{
    return bind_memory(memory, memory.data(), flags);
}

std::error_code port_device_type::bind_readonly(std::span<const std::byte> memory, bind_flags flags)
{
    return bind_memory(memory, nullptr, flags);
}

std::error_code port_device_type::bind_memory(std::span<const std::byte> memory, std::byte* writable,
                                              bind_flags flags)
{
    {
        std::unique_lock lock(m_binding_mutex);
        // Only a bound device blocks this; memory already bound is replaced by the new block.
        if (m_device == nullptr) {
            m_read_only = writable == nullptr;
            // Without a copy the port keeps only the pointer, so the caller's memory must stay
            // alive until it is unbound or replaced. Read-only memory stays read-only even when
            // copied.
            const bool copy = (flags & bind_copy_memory) != 0 || m_cache_chunk_data;
            if (copy)
                m_memory.emplace(std::in_place_type<owned_bytes>, memory.begin(), memory.end());
            else
                m_memory.emplace(borrowed_bytes{memory.data(), writable, memory.size()});
            // Chunk data copied once is not read again from a device: its
            // registers need no cache of their own.
            m_cache_enabled = !copy;
            lock.unlock();
            apply_bind_flags(flags);
            return {};
        }
    }
    log_node(log_error, "{}. Failed to bind, because port is already bound to a device port.");
    return make_error_code(error::access_denied);
}

// Cached register bytes are dropped only when the flags ask for it.
void port_device_type::unbind(bind_flags flags)
{
    {
        std::unique_lock lock(m_binding_mutex);
        m_read_only = false;
        m_device = nullptr;
        m_memory.reset();
    }
    apply_bind_flags(flags);
}

bool port_device_type::is_bound() const
{
    std::shared_lock lock(m_binding_mutex);
    return m_device != nullptr || m_memory.has_value();
}

void port_device_type::apply_bind_flags(bind_flags flags)
{
    // The cache goes first, so callbacks started by the notification below do not get bytes from
    // the previous binding.
    if ((flags & bind_invalidate_cache) != 0) {
        std::lock_guard lock(m_cache_mutex);
        for (auto& entry : m_cache)
            entry.valid = false;
    }
    if ((flags & bind_invalidate_dependents) != 0)
        invalidate_and_notify(false);
}

expected<std::int64_t> port_device_type::chunk_id(std::uint32_t flags)
{
    if (INode* link = m_chunk_id.link(); link != nullptr)
        return get_eval_val<std::int64_t>(*link, flags);
    if (m_chunk_id.is_absent())
        return make_unexpected(error::not_implemented);
    return m_chunk_id.constant();
}

std::error_code port_device_type::read_exactly(std::int64_t address, void* buffer, std::size_t length,
                                               std::uint32_t flags)
{
    const auto count = read(address, buffer, length, flags);
    if (!count)
        return count.error();
    // The rest of the caller's buffer would be garbage taken for a value.
    if (*count < length)
        return make_error_code(error::generic_error);
    return {};
}

// Tries the cache, then the port, and stores only what was read in full; a failed read leaves the
// cache as it was. Lengths above max_cached_length go straight to the port.
std::error_code port_device_type::reg_read(CachingMode_t mode, std::int64_t address, void* buffer,
                                           std::size_t length, std::uint32_t flags)
{
    if (!m_cache_enabled || length > max_cached_length || mode == CachingMode_t::NoCache ||
        (flags & op_flags::bypass_cache) != 0)
        return read_exactly(address, buffer, length, flags);
    if (cache_lookup(address, buffer, length))
        return {};
    if ((flags & op_flags::cache_only) != 0)
        return make_error_code(error::no_cached_value);
    if (auto ec = read_exactly(address, buffer, length, flags); ec)
        return ec;
    cache_store(address, buffer, length, store_mode::create);
    return {};
}

std::error_code port_device_type::reg_write(CachingMode_t mode, std::int64_t address, const void* data,
                                            std::size_t length, std::uint32_t flags)
{
    if (!m_cache_enabled || length > max_cached_length)
        return write(address, data, length, flags);
    // Changes the cached copy without writing to the port, and fails when there is no entry at
    // this address to update.
    if ((flags & op_flags::cache_only) != 0)
        return cache_store(address, data, length, store_mode::update_only) ? std::error_code{}
                                                                           : make_error_code(error::no_cached_value);
    // The port is written first, so a refused write leaves the cached bytes untouched.
    if (auto ec = write(address, data, length, flags); ec)
        return ec;
    // A write that does not refresh the cache must not leave the old value
    // there to be read back as current.
    if ((flags & op_flags::bypass_cache) != 0 || mode != CachingMode_t::WriteThrough)
        reg_invalidate(address, length);
    else
        cache_store(address, data, length, store_mode::create);
    return {};
}

void port_device_type::reg_invalidate(std::int64_t address, std::size_t length)
{
    // Entries are marked invalid, not removed, so a later store at the same address reuses the
    // slot.
    std::lock_guard lock(m_cache_mutex);
    for (auto& entry : m_cache)
        if (overlaps(entry.address, entry.length, address, length))
            entry.valid = false;
}

bool port_device_type::cache_lookup(std::int64_t address, void* buffer, std::size_t length)
{
    std::lock_guard lock(m_cache_mutex);
    for (const auto& entry : m_cache) {
        // Entries are kept in descending address order, so once a lower address appears the wanted
        // one cannot follow.
        if (entry.address < address)
            break;
        // A longer read than the entry holds is a miss, never a hit with
        // bytes the entry does not have.
        if (entry.address == address && entry.valid && length <= entry.length) {
            if (length != 0)
                std::memcpy(buffer, entry.data.data(), length);
            return true;
        }
    }
    return false;
}

// The length must not exceed max_cached_length; reg_read and reg_write check this before calling.
bool port_device_type::cache_store(std::int64_t address, const void* data, std::size_t length, store_mode mode)
{
    std::lock_guard lock(m_cache_mutex);
    const auto same = std::find_if(m_cache.begin(), m_cache.end(),
                                   [&](const cache_entry& entry) { return entry.address == address; });
    if (same == m_cache.end() && mode == store_mode::update_only)
        return false;
    // Entries at other addresses that share bytes with this one would keep
    // their old copy of those bytes.
    std::erase_if(m_cache, [&](const cache_entry& entry) {
        return entry.address != address && overlaps(entry.address, entry.length, address, length);
    });
    // Searched again because the erase above invalidates iterators. The first entry at or below
    // the address is the insertion point that keeps the descending order: 0x28 goes between 0x30
    // and 0x20.
    auto at = std::find_if(m_cache.begin(), m_cache.end(),
                           [&](const cache_entry& entry) { return entry.address <= address; });
    if (at == m_cache.end() || at->address != address)
        at = m_cache.insert(at, cache_entry{address, 0, {}, false});
    at->length = length;
    at->data = {};
    if (length != 0)
        std::memcpy(at->data.data(), data, length);
    at->valid = true;
    return true;
}

} // namespace GenICam::impl
