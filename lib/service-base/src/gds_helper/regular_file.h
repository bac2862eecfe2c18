#pragma once
// Settings, log and prop-init paths may be reachable by other users. Opening
// a FIFO there blocks until somebody opens its other end, and a device node
// or directory is no settings file at all: such paths are refused before any
// open that could block.
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace gds_helper {

// Empty when the path names a regular file (symlinks followed) or nothing;
// otherwise why it cannot be used, for example "'/x' is a FIFO, not a regular file".
// Looks without opening the file itself (O_PATH), so it never blocks.
std::string refuse_unless_regular(const std::filesystem::path& path);

// The same test for a descriptor already open (an O_NONBLOCK open, to catch a
// path that was replaced after the first look).
std::string refuse_unless_regular(int fd, const std::filesystem::path& path);

// The same test for an entry already examined (fstatat(2) or lstat(2)).
std::string refuse_unless_regular(const struct stat& st, const std::filesystem::path& path);

} // namespace gds_helper
