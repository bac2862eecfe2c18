#pragma once
// Keeps a producer's log file the one at its path. One setting may name the
// same file for the service and for the producers of its consumers; the
// service rotates it by renaming it away and placing a new file at the path.
// A producer that only appended to its descriptor would write on into the
// renamed file and, once the oldest name goes, into a deleted file that
// grows where nobody can read it. Not thread-safe; its sink serialises
// access.
#include <chrono>
#include <filesystem>

#include "gds_helper/log_file.h"

namespace gds_helper::log {

class log_file_follower {
public:
    using clock = std::chrono::steady_clock;
    // The path is looked at once a second at most: between looks, a line
    // costs one clock read.
    static constexpr clock::duration k_default_interval = std::chrono::seconds(1);

    explicit log_file_follower(clock::duration interval = k_default_interval) noexcept;

    // Before each line. Once per interval at most, looks whether the file is
    // still the one at the path and, when it was taken away, opens the path
    // again into `file`. An open that fails (another user's entry at the
    // path) leaves `file` as it was, written on until the next look.
    void follow(const std::filesystem::path& path, log_file& file);

private:
    clock::duration m_interval;
    clock::time_point m_next_look;
};

} // namespace gds_helper::log
