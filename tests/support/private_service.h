#pragma once
// Where a test's own service lives: a directory of the test's own under
// /tmp for its socket, and a service name no other test (or run) uses, so
// parallel runs never meet and the /dev/shm names of one test's service can
// be told apart.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include "ipc_rpc/service_id.h"

namespace test_support {

// Made with mkdtemp under /tmp (empty path when that failed), removed with
// everything in it.
class temp_dir {
public:
    explicit temp_dir(std::string_view prefix = "brumo_test")
    {
        std::string templ = fmt::format("/tmp/{}_XXXXXX", prefix);
        if (::mkdtemp(templ.data()) != nullptr)
            m_path = templ;
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
};

// The prefix, this process's id and a counter.
inline std::string unique_service_name(std::string_view prefix)
{
    static std::atomic<int> counter{0};
    return fmt::format("{}{}x{}", prefix, ::getpid(), counter.fetch_add(1));
}

// A service id whose socket lies in the directory.
inline ipc_rpc::service_id private_service_id(const temp_dir& dir, std::string name)
{
    ipc_rpc::service_id id(std::move(name), "1");
    id.socket_path = (dir.path() / "service.socket").string();
    return id;
}

} // namespace test_support
