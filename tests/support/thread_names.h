#pragma once
// The names of this process's threads as system tools show them (the
// kernel's comm, at most 15 characters): a thread whose own name was refused
// shows the name of the thread that started it.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

// Threads of this process that carry the name right now.
inline std::size_t threads_named(std::string_view name)
{
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        count += std::getline(comm, line) && line == name;
    }
    return count;
}

} // namespace test_support
