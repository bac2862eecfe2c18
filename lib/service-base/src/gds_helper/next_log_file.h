#pragma once
// A log file that takes the place of whatever is at its path is made first
// under a fresh name beside it ("service.log.next-<uuid>") and then renamed
// onto the path: rename(2) replaces a link, a FIFO or a file there without
// opening or following it, and the path never names a half-made file.
#include <filesystem>
#include <system_error>

namespace gds_helper::log {

// "<path>.next-<uuid>": a name nobody can have taken before.
std::filesystem::path next_log_file_path(const std::filesystem::path& path);

// Renames the made file onto the path. A folder there, which rename(2)
// cannot replace, is taken away (unlinked if empty, else moved aside whole)
// and the rename tried once more. On failure the made file is unlinked and
// the reason returned.
std::error_code place_next_log_file(const std::filesystem::path& next_path, const std::filesystem::path& path);

// Unlinks what a crash between making a next file and renaming it left:
// this process's user's empty regular files named exactly
// "<filename>.next-<uuid>" beside the path. Links are never followed;
// another user's entries and files with content stay.
void remove_leftover_next_files(const std::filesystem::path& path);

} // namespace gds_helper::log
