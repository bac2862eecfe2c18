#pragma once
// Entries at the fixed paths of the service (its lock file and its socket)
// that another user put there. /tmp and /var/lock are world-writable, so an
// entry there that this process's user does not own cannot belong to an
// instance of this service: it is taken away without being followed.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

namespace gds_helper {

class held_folder;

// True for a regular file of this process's effective user with no other
// name: one this process may have made itself, such as a next log file a
// crash left. A file with a second name may be one the name was put on to
// be written through, whoever owns it.
bool is_own_sole_file(const struct stat& st) noexcept;

// The owner of the entry at the path (the entry itself, links not followed)
// when it is not this process's effective user; nothing when the entry is
// absent or ours.
std::optional<uid_t> foreign_owner_of(const std::filesystem::path& path);

// Takes the entry away from the path without following it: unlinked, or,
// for a directory, removed when empty and otherwise renamed aside to
// "<path>.planted-<uuid>" (nothing inside it is touched). Logs a warning
// naming the path and the owner. An error when the entry cannot be taken away.
std::error_code remove_planted_entry(const std::filesystem::path& path, uid_t owner);

// The same without the log line, for the log file's own sink, which cannot
// log through the loggers it writes for; it writes the line itself.
std::error_code take_away_planted_entry(const std::filesystem::path& path);

// The same for the entry of that name in a held folder (held_folder.h):
// unlinked, or a folder removed when empty and otherwise renamed aside in
// the same folder. An entry already gone is no error.
std::error_code take_away_planted_entry_at(const held_folder& folder, const std::string& name);

// The lines remove_planted_entry logs: the warning once the entry is gone,
// the error when it stays. "removed and replaced" when a file of the
// process's own takes the name at once, "removed" alone when none does. An
// entry of root or of the process's own user is never said to be another's.
std::string planted_entry_removed_text(const std::filesystem::path& path, uid_t owner, bool replaced = true);
// The same for the entry as lstat(2) saw it: a name of a file with more
// than one is said as such (with its owner when that is not this process's
// user), not as a file of another user.
std::string planted_entry_removed_text(const std::filesystem::path& path, const struct stat& entry,
                                       bool replaced = true);
std::string planted_entry_kept_text(const std::filesystem::path& path, uid_t owner, const std::error_code& ec);

} // namespace gds_helper
