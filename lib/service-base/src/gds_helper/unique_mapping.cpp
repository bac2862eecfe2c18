/*
 * Keeps a mapped range together with the function that unmaps it, and hands both on when ownership
 * moves. Move assignment and destruction go through reset(), which stores the new range before
 * unmapping the old, so a failed unmap leaves the object holding the new range and the old one is
 * not retried.
 */
#include "gds_helper/unique_mapping.h"

#include <cerrno>
#include <sys/mman.h>

#include "gds_helper/log.h"

namespace gds_helper {

unique_mapping::unique_mapping(void* addr, std::size_t size, unmap_fn unmap) noexcept
    : m_addr(addr), m_size(addr ? size : 0), m_unmap(unmap)
{
}

unique_mapping::unique_mapping(unique_mapping&& other) noexcept
    : m_addr(std::exchange(other.m_addr, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_unmap(std::exchange(other.m_unmap, nullptr))
{
}

unique_mapping& unique_mapping::operator=(unique_mapping&& other) noexcept
{
    if (this != &other) {
        // release() clears the size and the unmapper in other, so both are read first.
        const auto unmap = other.m_unmap;
        const auto size = other.m_size;
        reset(other.release(), size, unmap);
    }
    return *this;
}

std::expected<unique_mapping, std::error_code> unique_mapping::map_shared(int fd, std::size_t length, int prot,
                                                                          long offset) noexcept
{
    void* addr = ::mmap(nullptr, length, prot, MAP_SHARED, fd, offset);
    if (addr == MAP_FAILED)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return unique_mapping(addr, length);
}

void* unique_mapping::release() noexcept
{
    m_size = 0;
    m_unmap = nullptr;
    return std::exchange(m_addr, nullptr);
}

std::error_code unique_mapping::reset(void* addr, std::size_t size, unmap_fn unmap) noexcept
{
    void* const old = std::exchange(m_addr, addr);
    const std::size_t old_size = std::exchange(m_size, addr ? size : 0);
    const unmap_fn old_unmap = std::exchange(m_unmap, unmap);
    // The same address again only updates size and unmapper; unmapping here would destroy the
    // range just taken.
    if (old == nullptr || old == addr)
        return {};
    // A custom unmapper must follow munmap: 0 for success, otherwise errno set.
    const int rc = old_unmap ? old_unmap(old, old_size) : ::munmap(old, old_size);
    if (rc == 0)
        return {};
    const std::error_code ec(errno, std::system_category());
    try {
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Failed to unmap {} bytes at {}: {}",
                  old_size, old, ec.message());
    } catch (...) {
    }
    return ec;
}

} // namespace gds_helper
