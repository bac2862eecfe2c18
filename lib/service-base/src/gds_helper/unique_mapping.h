#pragma once
// The one owner of a memory mapping made with mmap. Move-only; the
// destructor unmaps. Not thread-safe; the object holding it serialises access.
#include <cstddef>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

namespace gds_helper {

class unique_mapping {
public:
    using unmap_fn = int (*)(void*, std::size_t);

    unique_mapping() noexcept = default;
    // Takes over [addr, addr + size). unmap defaults to ::munmap; a seam
    // (a simulated device) may pass its own.
    unique_mapping(void* addr, std::size_t size, unmap_fn unmap = nullptr) noexcept;
    unique_mapping(unique_mapping&& other) noexcept;
    unique_mapping& operator=(unique_mapping&& other) noexcept;
    unique_mapping(const unique_mapping&) = delete;
    unique_mapping& operator=(const unique_mapping&) = delete;
    ~unique_mapping() { reset(); }

    // Maps length bytes of fd at offset (MAP_SHARED). MAP_FAILED becomes the errno.
    static std::expected<unique_mapping, std::error_code> map_shared(int fd, std::size_t length, int prot,
                                                                     long offset = 0) noexcept;

    // Gives up ownership without unmapping; returns the address.
    [[nodiscard]] void* release() noexcept;
    // Unmaps what is held (a failure is reported and logged) and takes the new range.
    std::error_code reset(void* addr = nullptr, std::size_t size = 0, unmap_fn unmap = nullptr) noexcept;

    void* get() const noexcept { return m_addr; }
    std::size_t size() const noexcept { return m_size; }
    std::span<std::byte> bytes() const noexcept { return {static_cast<std::byte*>(m_addr), m_addr ? m_size : 0}; }
    bool valid() const noexcept { return m_addr != nullptr; }
    explicit operator bool() const noexcept { return valid(); }

private:
    void* m_addr = nullptr;
    std::size_t m_size = 0;
    unmap_fn m_unmap = nullptr;
};

} // namespace gds_helper
