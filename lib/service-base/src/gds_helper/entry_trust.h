#pragma once
// Whom a process trusts at the paths an operator names (the settings file,
// the log files, the prop-init file), in the service and in a consumer's
// producer alike. Every walk to such a path and every look at the entry it
// ends in asks here, and nowhere else.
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
// The entry a walk ends in is judged apart: in a folder other users can
// write, an entry of anyone but a trusted user and the folder's owner, or a
// regular file with more than one name (the name proves nothing about who
// put it there), may have been put in this process's way: it is planted.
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
    // `link` names a file whose text (a path read from it) is walked.
    bool text_of_file = false;
};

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
