#pragma once
// The one owner of a file descriptor. Move-only; the destructor closes.
// Not thread-safe; the object holding it serialises access.
#include <system_error>
#include <utility>

namespace gds_helper {

class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : m_fd(fd) {}
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the held descriptor (if any) and takes fd. A failed close is
    // reported (and logged); the descriptor is gone either way, as close(2)
    // leaves it on Linux even when it fails.
    std::error_code reset(int fd = -1) noexcept;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

private:
    int m_fd;
};

} // namespace gds_helper
