#pragma once
// The sink of a log file. Each line reaches the file as it is logged, in one
// write, so nothing waits in the process for a flush that a crash or a
// kill -KILL would never make, and lines of processes sharing a file stay
// whole and in order.
//
// With a bound the file rotates: once the next line would take it past the
// bound's bytes it becomes NAME.1.EXT ("service.log": "service.1.log"), the
// older ones move up by one and the oldest goes. The file that follows it is
// made under a name of its own and renamed onto the name: whatever another
// user put at the name in the moment it was free (a link, a FIFO, a file) is
// replaced without being opened or followed, and reported with its owner.
// In a folder others can write, a planted entry at an older name
// (entry_trust.h: another user's, or a file with more than one name) is
// taken away, never moved up as if it were ours; any other entry there (the
// service's own file, a file of root or of the folder's owner) moves up as
// the chain's own names do, and the oldest goes. An older file that cannot
// be moved is dropped.
//
// Every open, rename and removal goes through the folder the first open
// reached and holds (held_folder.h): a folder moved away or swapped for a
// link leads nothing elsewhere, the lines go on into the folder held, and
// the first rotation after it says so once in the log.
//
// No rotation loses or empties what was written. One that cannot make its
// next file (no inode, no space) or cannot move the current file away leaves
// everything in place; one that cannot place its next file at the name after
// the current file became NAME.1 goes on writing into that file (now
// NAME.1) and moves nothing again. Either way the file written keeps every
// line, an error line in it says what failed, and the rotation is tried
// again once the file has grown by another bound's bytes: until a try
// succeeds the file grows past its bound, and the disk holds more than the
// bound's bytes in all.
//
// Without a bound the file is a producer's, which may be the service's file
// too: it follows the name (log_file_follower), so that after the service
// rotated the file away the producer's lines go to the file now at the name.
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
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "gds_helper/held_folder.h"
#include "gds_helper/log_file.h"
#include "gds_helper/log_file_follower.h"

namespace gds_helper::log {

struct log_file_bound {
    std::size_t bytes_per_file;
    std::size_t older_files;
};

class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The file the opening found, in the folder it holds. Without a bound
    // the file only grows, and its name is looked at once per follow
    // interval at most; `reporter` starts what the follower says on
    // standard error (the process's log name).
    log_file_sink(log_file_opening opening, std::optional<log_file_bound> bound,
                  std::chrono::steady_clock::duration follow_interval = log_file_follower::k_default_interval,
                  std::string reporter = {});

    // A line of the sink's own that waits for the file the rotation places.
    struct own_line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // At the start: the planted entries at the older names (entry_trust.h)
    // are taken away, as each rotation takes them, so that none waits there
    // for the first rotation. Nothing takes their names until rotations move
    // the service's own files up. The lines that say so, for the caller to
    // log once the sink is in place.
    std::vector<own_line> take_away_planted_older_files();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Every line is in the file already.
    void flush_() override {}

private:
    bool is_full_locked(std::size_t next_line);
    void rotate_locked();
    void note_moved_away_locked(std::vector<own_line>& notes);
    // The older files up by one, the current file to NAME.1 last. Empty when
    // done; otherwise why the current file cannot leave its name.
    std::string move_older_files_locked(std::vector<own_line>& notes);
    // A planted entry at the name (entry_trust.h) is taken away; `replaced`
    // when a file of the sink's takes the name at once. True when there was one.
    bool take_away_if_planted_locked(const std::string& name, std::vector<own_line>& notes, bool replaced = true);
    // An older file that cannot move up is removed, and that said: "dropped"
    // only when it is gone.
    void drop_older_file_locked(const std::string& from, const std::string& to, const std::error_code& ec,
                                std::vector<own_line>& notes);
    // Empty when the next file stands at the name; otherwise why not.
    std::string place_next_file_locked(const std::string& next_name, log_file next, std::vector<own_line>& notes);
    // A rotation that cannot go on: the file held keeps what was written and
    // takes the lines, an error line says why, and the rotation is tried
    // again once the file has grown by another bound's bytes.
    void hold_on_locked(std::string_view reason, const std::vector<own_line>& notes,
                        std::source_location site = std::source_location::current());
    // A line of the sink's own, written past the loggers (their sinks are
    // locked while this one writes), when the default logger takes its level.
    void write_own_line_locked(spdlog::level::level_enum level, std::string_view text,
                               std::source_location site = std::source_location::current());
    // NAME.index.EXT in the folder; the name itself for 0.
    std::string rotated_name(std::size_t index) const;

    const held_folder m_folder;
    const std::string m_name;               // the file's name in the folder
    const std::filesystem::path m_path;     // the same, for messages
    const std::optional<log_file_bound> m_bound;
    log_file m_file;
    std::uint64_t m_size;       // bytes in m_file, as far as this sink wrote them
    // With a bound: the size at which a rotation that could not go on is
    // tried again; 0 while the bound decides.
    std::uint64_t m_retry_at = 0;
    // The current file became NAME.1 and no file could be placed at the
    // name since: the next try places one without moving the older files.
    bool m_off_the_name = false;
    bool m_said_moved_away = false;
    log_file_follower m_follower;   // without a bound only
};

} // namespace gds_helper::log
