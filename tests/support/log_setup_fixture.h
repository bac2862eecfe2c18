#pragma once
// What the log set-up and log file tests share. spdlog's registry and the
// logger table are process-wide and cannot be reset, so every case sets up
// logging in a forked child of its own, in a private folder.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/log_init.h"
#include "gds_helper/property_store_map.h"
#include "gds_shared/service_logger_entry.h"
#include "support/child_process.h"

namespace log_test {

inline const gds_shared::service_logger_entry k_service_loggers[] = {
    {"", "log_level", 0, 5},
    {"IPC", "log_level_IPC", 10, 6},
    {"Stream", "log_level_StreamPacketTracing", 12, 6},
    {"V4L2", "log_level_DeviceCommunicationTracing", 13, 6},
};
inline constexpr const char* k_name = "brumo-v4l2srv";

using setting = std::pair<const char*, std::variant<std::int64_t, const char*>>;

inline void apply(gds_helper::property_store_map& store, const std::vector<setting>& settings)
{
    for (const auto& [key, value] : settings) {
        if (const auto* number = std::get_if<std::int64_t>(&value))
            store.set_int64(key, *number);
        else
            store.set_string(key, std::get<const char*>(value));
    }
}

inline std::shared_ptr<gds_helper::log::log_control> setup_service(const std::vector<setting>& settings)
{
    gds_helper::property_store_map store;
    apply(store, settings);
    return gds_helper::log::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), true);
}

// The child's gtest failures are its verdict.
inline void in_child(const std::function<void()>& body)
{
    test_support::child_process child([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What this process holds open in the folder under a name that is gone.
inline std::vector<std::string> deleted_files_open_in(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)"))
            found.push_back(target);
    }
    return found;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A private folder (mode 0700) for the log, "service.log" in it.
class LogSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brumo-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_log = (m_dir / "service.log").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
    std::string m_log;
};

} // namespace log_test
