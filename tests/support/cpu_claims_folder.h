#pragma once
// The folder of the CPU claims of the pinned tests (cpu_pinning in
// tests/ipc_rpc_endpoints): one per user in the temp folder, which only
// that user may use, shared by every copy of a test program the user runs
// at once. brumo_test_isolated gives each program a temp folder of its own
// and passes this folder into it, so that copies under the launcher share
// their claims too. Header only: the launcher links nothing of the tests.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

class cpu_claims_folder {
public:
    // Per user: a folder all users share would let one of them hold every
    // claim, or put a link where the folder goes. Empty when there is no
    // temp folder.
    static std::filesystem::path path()
    {
        std::error_code ec;
        const auto temp = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path() : temp / ("brumo-test-cpus-" + std::to_string(::geteuid()));
    }

    // The folder made or found, when it is this user's and no one else may
    // write in it; otherwise an unusable one. Nothing inside another user's
    // folder or a link's target is made or opened.
    static cpu_claims_folder open()
    {
        cpu_claims_folder folder;
        folder.m_path = path();
        if (folder.m_path.empty())
            return folder;
        if (::mkdir(folder.m_path.c_str(), 0700) != 0 && errno != EEXIST)
            return folder;
        const int fd = ::open(folder.m_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return folder;
        folder.m_fd = fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            folder.close();
        return folder;
    }

    cpu_claims_folder(cpu_claims_folder&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path))
    {
    }
    cpu_claims_folder& operator=(cpu_claims_folder&& other) noexcept
    {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        return *this;
    }
    ~cpu_claims_folder() { close(); }

    explicit operator bool() const noexcept { return m_fd >= 0; }
    // An O_PATH descriptor of the folder, for the *at calls; -1 when unusable.
    int fd() const noexcept { return m_fd; }
    const std::filesystem::path& where() const noexcept { return m_path; }

private:
    cpu_claims_folder() = default;

    void close() noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    std::filesystem::path m_path;
};

} // namespace test_support
