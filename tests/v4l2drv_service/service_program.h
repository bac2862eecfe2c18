#pragma once
// Runs the real service program in a child process for the tests: its
// arguments, extra environment and standard input are given, standard output
// (unless given too) and standard error go to files in the test's directory.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/project_version.h"

namespace v4l2drv_service_test {

namespace socket_path_parts {
inline constexpr std::string_view k_before_version = "/tmp/brumo-gentl-v4l2_service_";
inline constexpr std::string_view k_version = test_support::k_project_version;
inline constexpr std::string_view k_after_version = "_rel.socket";

// The parts joined once at compile time, so that the path stays a plain
// C string for the system calls and the tables that take one.
inline constexpr auto k_joined = [] {
    std::array<char, k_before_version.size() + k_version.size() + k_after_version.size() + 1> path{};
    auto end = std::ranges::copy(k_before_version, path.begin()).out;
    end = std::ranges::copy(k_version, end).out;
    std::ranges::copy(k_after_version, end);
    return path;
}();
} // namespace socket_path_parts

// The service's socket: its name and the project's version.
inline constexpr const char* k_socket_path = socket_path_parts::k_joined.data();
inline constexpr const char* k_lock_path = "/var/lock/brumo-gentl-v4l2-service";

std::string read_text(const std::filesystem::path& file);

class service_program {
public:
    struct launch {
        std::vector<std::string> args;
        std::vector<std::string> env;      // "NAME=value", added to a copy without BRUMO_GENTL_* variables
        int stdin_fd = -1;                 // -1: /dev/null
        std::string program = BRUMO_SERVICE_PROGRAM;    // the shipped program, or its test build
        int stdout_fd = -1;                // -1: a file in the test's directory (out())
    };

    service_program(const std::filesystem::path& dir, const launch& how);
    service_program(const service_program&) = delete;
    service_program& operator=(const service_program&) = delete;
    ~service_program();                    // kills and reaps a child still running

    pid_t pid() const noexcept { return m_pid; }
    bool running();
    void signal(int number) const;
    // Exit status (0-255), or nothing when it did not end in time or died by a signal.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string out() const { return read_text(m_out); }
    std::string err() const { return read_text(m_err); }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;           // raw waitpid status once reaped
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

} // namespace v4l2drv_service_test
