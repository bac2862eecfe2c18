#pragma once
// A log file that takes the place of whatever is at its name is made first
// under a fresh name beside it ("service.log.next-<uuid>") and then renamed
// onto the name: rename(2) replaces a link, a FIFO or a file there without
// opening or following it, and the name never stands for a half-made file.
// Everything goes through the log's held folder (held_folder.h).
#include <string>
#include <string_view>
#include <system_error>

namespace gds_helper {
class held_folder;
}

namespace gds_helper::log {

// "<name>.next-<uuid>": a name nobody can have taken before.
std::string next_log_file_name(std::string_view name);

// Renames the made file onto the name. When an entry stopped the rename (a
// folder, which rename(2) cannot replace, or a non-empty one: EISDIR,
// ENOTEMPTY, EEXIST) and it is planted (entry_trust.h), that entry is
// taken away (unlinked if empty, else moved aside whole) and the rename
// tried once more. For any other cause (the made file gone, EIO, EROFS)
// nothing at the name is removed. On failure the made file is unlinked and
// the cause returned.
std::error_code place_next_log_file(const held_folder& folder, const std::string& next_name,
                                    const std::string& name);

// True when the cause of a failed place_next_log_file is the entry at the
// name (in the way, or not this process's to replace), which then stays;
// false for a cause of its own (the made file gone, EIO, EROFS, ENOSPC).
bool is_refused_by_entry(const std::error_code& ec) noexcept;

// Unlinks what a crash between making a next file and renaming it left:
// this process's user's empty regular files named exactly
// "<name>.next-<uuid>" in the held folder. Links are never followed;
// another user's entries and files with content stay.
void remove_leftover_next_files(const held_folder& folder, const std::string& name);

} // namespace gds_helper::log
