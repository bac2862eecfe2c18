#pragma once
// Keeps a producer's log file the one at its name. One setting may name the
// same file for the service and for the producers of its consumers; the
// service rotates it by renaming it away and placing a new file at the name.
// A producer that only appended to its descriptor would write on into the
// renamed file and, once the oldest name goes, into a deleted file that
// grows where nobody can read it. Every look goes through the folder the
// first open reached and holds (held_folder.h). Not thread-safe; its sink
// serialises access.
#include <chrono>
#include <string>

#include "gds_helper/held_folder.h"
#include "gds_helper/log_file.h"

namespace gds_helper::log {

class log_file_follower {
public:
    using clock = std::chrono::steady_clock;
    // The name is looked at once a second at most: between looks, a line
    // costs one clock read.
    static constexpr clock::duration k_default_interval = std::chrono::seconds(1);

    // `reporter` starts what it says on standard error (the process's log
    // name).
    explicit log_file_follower(clock::duration interval = k_default_interval, std::string reporter = {});

    // Before each line. Once per interval at most, looks whether the file is
    // still the one at the name and, when it was taken away (another entry
    // at the name, or no name left to it), opens the name again into `file`
    // (log_file::open_at, with all it refuses). A file renamed away while
    // the name is free is kept: a rotation is between its two renames.
    //
    // When the name leads to nothing this process may write (a file of root
    // it may not open, say), the old file is let go, so that no deleted file
    // grows, and that is said once on standard error; the lines are dropped
    // until a later look finds the name free or writable. Waiting makes no
    // entry in the folder: only a free name gets a new file, and only an
    // entry of another user is replaced.
    //
    // A folder moved away or replaced at its path is said once on standard
    // error; the file stays in the folder held.
    void follow(const held_folder& folder, const std::string& name, log_file& file);

private:
    clock::duration m_interval;
    clock::time_point m_next_look;
    std::string m_reporter;
    bool m_said_without_file = false;
    bool m_said_moved_away = false;
};

} // namespace gds_helper::log
