#pragma once
// A file this process writes whole at a path an operator or a consumer names
// (a GenICam document a producer stores). Its folder may be another user's,
// so it is reached and opened as a log file is (log_file.h): by a walk that
// takes no step entry_trust.h refuses, without following a link at the name
// or blocking on a FIFO there, writing only a regular file, and taking away
// a planted entry (or refusing it) as for the log. Nothing is written
// anywhere else, and no file but the one at the name is emptied.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <sys/stat.h>

namespace gds_helper {

// What write_whole_file found and did.
struct whole_file_written {
    // The planted entry that was at the name and was taken away (lstat(2):
    // the entry itself), for the warning that says so.
    std::optional<struct stat> replaced;
};

// The bytes as the whole content of the file at the path: a new file, or
// the one there emptied first. No folder is made on the way. Unexpected: why
// nothing or not all of it was written, naming the path.
std::expected<whole_file_written, std::string> write_whole_file(const std::filesystem::path& path,
                                                               std::span<const std::byte> content);

} // namespace gds_helper
