#pragma once
// The sink of a log file. Each line reaches the file as it is logged, in one
// write, so nothing waits in the process for a flush that a crash or a
// kill -KILL would never make, and lines of processes sharing a file stay
// whole and in order.
//
// With a bound the file rotates: once the next line would take it past the
// bound's bytes it becomes NAME.1.EXT ("service.log": "service.1.log"), the
// older ones move up by one and the oldest goes. The file that follows it is
// made under a name of its own and renamed onto the path: whatever another
// user put at the path in the moment it was free (a link, a FIFO, a file) is
// replaced without being opened or followed, and reported with its owner.
// In a folder others can write, an entry at an older name that is not this
// user's sole regular file is taken away, never moved up as if it were ours;
// an older name that cannot be moved is dropped. Only a next file that
// cannot be made or placed at the path stops a rotation.
//
// Without a bound the file is a producer's, which may be the service's file
// too: it follows the path (log_file_follower), so that after the service
// rotated the file away the producer's lines go to the file now at the path.
// Thread-safe, through the base sink's mutex.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "gds_helper/log_file.h"
#include "gds_helper/log_file_follower.h"

namespace gds_helper::log {

struct log_file_bound {
    std::size_t bytes_per_file;
    std::size_t older_files;
};

class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The file open at the path. Without a bound the file only grows, and
    // the path is looked at once per follow interval at most.
    log_file_sink(std::filesystem::path path, log_file file, std::optional<log_file_bound> bound,
                  std::chrono::steady_clock::duration follow_interval = log_file_follower::k_default_interval);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Every line is in the file already.
    void flush_() override {}

private:
    // A line of the sink's own that waits for the file the rotation places.
    struct own_line {
        spdlog::level::level_enum level;
        std::string text;
    };

    bool is_full_locked(std::size_t next_line);
    void rotate_locked();
    void move_older_files_locked(std::vector<own_line>& notes);
    // In a folder others can write: an entry at the path that is not this
    // user's sole regular file is taken away. True when there was one.
    bool take_away_unless_ours_locked(const std::filesystem::path& path, std::vector<own_line>& notes);
    void place_next_file_locked(const std::filesystem::path& next_path, log_file next);
    // A rotation that cannot go on empties the current file instead, which
    // then starts with an error line giving the reason.
    void start_again_locked(std::string_view reason, std::source_location site = std::source_location::current());
    // A line of the sink's own, written past the loggers (their sinks are
    // locked while this one writes), when the default logger takes its level.
    void write_own_line_locked(spdlog::level::level_enum level, std::string_view text,
                               std::source_location site = std::source_location::current());
    std::filesystem::path rotated_path(std::size_t index) const;

    const std::filesystem::path m_path;
    const std::optional<log_file_bound> m_bound;
    log_file m_file;
    std::uint64_t m_size;       // bytes in m_file, as far as this sink wrote them
    log_file_follower m_follower;   // without a bound only
};

} // namespace gds_helper::log
