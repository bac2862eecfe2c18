#pragma once
// Whom a process trusts at the paths an operator names (the settings file,
// the log files, the prop-init file), in the service and in a consumer's
// producer alike. Every walk to such a path and every look at the entry it
// ends in asks here, and nowhere else. So does the choice of the files whose
// paths (a log file, a folder) a process takes: see may_name_paths.
//
// Trusted are root and the process's own (effective) user. A step of a walk
// leads from the entry passed last to the next one:
// - from a folder or link of a trusted user, anywhere;
// - from a link of any other user, only to an entry of that same user: the
//   link's text is that user's choice, and it must not lead this process to
//   a folder or file of root, of the process's own user or of a third user;
// - from a folder of any other user, to an entry of that user, or to a
//   folder of a trusted user (one this process made there at an earlier
//   start), never to an entry of a third user.
// No step from an unprivileged owner to another owner, as the safe mode of
// systemd's path resolution has it, kept loose only where a trusted process
// must go on using the folders it made itself in an operator's folder.
//
// Whoever owns the entry, no step leads out of a folder of a trusted user
// that another user may write (its group or others may) without the sticky
// bit: that user may rename any entry in it, a trusted user's own included,
// and so put any folder or link of the same file system at the name the
// walk takes. From such a folder the walk neither enters a folder (its
// parent included) nor follows a link; the only entry used there is the
// final file of the path, judged below. The sticky bit (chmod +t) lets only
// an entry's owner rename it. A folder of another user keeps the rule above.
//
// The entry a walk ends in is judged apart: in a folder other users can
// write, an entry of anyone but a trusted user and the folder's owner, or a
// regular file or link with more than one name (the name proves nothing
// about who put it there), may have been put in this process's way: it is
// planted.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace gds_helper {

// Root or the process's own effective user.
bool is_trusted_user(uid_t user) noexcept;

// The entry a walk passed last, from which its next step is judged.
struct walk_origin {
    uid_t owner;
    // The path of a link whose text is being walked; none for a folder.
    std::optional<std::filesystem::path> link;
};

// A file (its fstat, as the walk that read it reached it) whose paths this
// process may take: a trusted user's that neither its group nor others may
// write, as OpenSSH's StrictModes judges a key file. Anyone else could name
// any path in it, for this process to write there as its own user.
bool may_name_paths(const struct stat& file) noexcept;

// The folder is a trusted user's, a user other than root and the process's
// own may write it, and it has no sticky bit: that user may rename its
// entries (see above).
bool is_renamable_by_others(const struct stat& folder) noexcept;

// Empty when a walk may take a step out of the folder (`folder_path` as
// named): into an entry in it, through a link in it, or to its parent.
// Otherwise why not, naming the folder, who may write it and the sticky bit.
std::string refused_step_out(const struct stat& folder, const std::filesystem::path& folder_path);

// Empty when the step from `from` to the entry `to` (looked at by fstat on
// the descriptor the walk then uses) may be taken; otherwise why not,
// naming the path and both owners. `to_path` is the entry as named.
std::string refused_step(const walk_origin& from, const struct stat& to, const std::filesystem::path& to_path);

// The folder belongs to another user, or its group or others may write it:
// only then can an entry in it be another user's.
bool is_open_to_others(const struct stat& folder) noexcept;

// The entry may have been put in this process's way (see above). Never in
// a folder only the process's own user can write.
bool is_planted(const struct stat& entry, const struct stat& folder) noexcept;

// The entry's owner is one the folder answers for: a trusted user or the
// folder's own owner.
bool is_owner_answered_for(const struct stat& entry, const struct stat& folder) noexcept;

} // namespace gds_helper
