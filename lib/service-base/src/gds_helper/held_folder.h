#pragma once
// The folder of a path an operator names (the settings file, the log file,
// a producer's log file, the prop-init file), reached once and then held by
// its descriptor. Another user who may change a folder on the way could
// otherwise move it away, or put a link in its place, between two calls
// that look it up by name, and lead a later write, rename or removal of
// this process into a folder of somebody else. Every open, rename, removal
// and look in the folder goes through fd() instead (openat, renameat,
// unlinkat, fstatat).
//
// The walk to it takes each step by the rule of entry_trust.h. Each name on
// the way is opened once, with O_PATH|O_NOFOLLOW, and judged by fstat on
// that descriptor, which the walk then uses: a folder becomes the walk's
// current one, a link is read through it (readlinkat(fd, "")). Nothing is
// looked up again by name between the look and its use. Its time and memory
// grow with the names walked: a name still to walk shares its link with the
// other names of that link's text, and the path shown in messages loses a
// name at each "..". Move-only; not thread-safe, its owner serialises access.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "gds_helper/entry_trust.h"

namespace gds_helper {

struct held_link_target;

class held_folder {
public:
    // The folder the file's path names (its parent; the current folder for
    // a bare name). With make_missing, folders missing on the way are made
    // (0755 less the umask). Otherwise, or when the walk may not take a step
    // (entry_trust.h), an error text that names the path and the cause;
    // errno is then the cause: ENOENT for a folder missing on the way,
    // EACCES for a step refused, ENOTDIR for an entry on the way that is no
    // folder, ELOOP for more than 40 links, ENAMETOOLONG for a link's text
    // of PATH_MAX or more, ENOMEM when memory ran out on the way (never an
    // exception), or the failed call's own.
    static std::expected<held_folder, std::string> open(const std::filesystem::path& file, bool make_missing);

    // Where the link of that name in `folder` leads: its target's folder,
    // walked to from the link by the same rule, never from the folder's path
    // as named, and the target's name in it. `link` is the link's own
    // O_PATH|O_NOFOLLOW descriptor and `looked_at` its fstat: the text read
    // is the very link that was judged. A folder missing on the way fails
    // with errno ENOENT, as in open(); a link in a folder whose entries
    // others may rename (entry_trust.h) is not followed (EACCES).
    static std::expected<held_link_target, std::string> follow_link(const held_folder& folder, std::string_view name,
                                                                    int link, const struct stat& looked_at);

    held_folder(held_folder&& other) noexcept;
    held_folder& operator=(held_folder&& other) noexcept;
    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    ~held_folder();

    // O_PATH: usable as the folder of the *at calls, not for reading.
    int fd() const noexcept { return m_fd; }
    // The folder as named: for messages and for moved_away().
    const std::filesystem::path& path() const noexcept { return m_path; }
    // A name in the folder, as a path for messages.
    std::filesystem::path path_of(std::string_view name) const;

    // fstat(2) of the held folder; nothing when it cannot be examined.
    std::optional<struct stat> status() const noexcept;
    // Other users may put entries in the folder (entry_trust.h). A folder
    // that cannot be examined counts as open.
    bool open_to_others() const noexcept;
    // The entry in this folder may have been put in this process's way
    // (entry_trust.h). In a folder that cannot be examined, anything but the
    // process's own sole regular file counts as planted.
    bool is_planted(const struct stat& entry) const noexcept;
    // Whether this process may remove or replace the entry: in a folder with
    // the sticky bit (/tmp) only the entry's owner, the folder's owner and
    // root may. Known before anything is made in the folder for it.
    bool may_remove(const struct stat& entry) const noexcept;
    // The entry of that name itself (a link is not followed); nothing, with
    // errno set, when there is none or it cannot be examined.
    std::optional<struct stat> entry_status(std::string_view name) const noexcept;
    // True when the folder's path no longer leads to the held folder: it was
    // moved away, removed, or another folder or a link stands at its path.
    // The path is walked again, name by name, from the folder the first walk
    // started in (the root, or the current folder of that moment): a change
    // of the current folder since, or a path longer than the system's path
    // limit, is no move.
    bool moved_away() const noexcept;
    // A descriptor of the folder open for reading (to list it or to sync
    // it); -1 with errno set when it cannot be opened. The caller owns it.
    int open_for_reading() const noexcept;

private:
    held_folder(int fd, int start, std::filesystem::path path) noexcept;
    void close() noexcept;

    // Not unique_fds: their failed close logs, and a log file's sink holds
    // one of these under its own lock.
    int m_fd;
    // The folder a relative m_path leads from to m_fd: the current folder
    // of the moment the walk began, or the base of a link's text.
    int m_start;
    std::filesystem::path m_path;
};

// What held_folder::follow_link reached.
struct held_link_target {
    held_folder folder;
    std::string name;
    // The link's owner is not trusted: the entry at the name is that user's
    // choice too, and must be judged by refused_step from here.
    std::optional<walk_origin> through;
};

} // namespace gds_helper
