#pragma once
// The folder of a path an operator names (the settings file, the log file,
// a producer's log file), reached once and then held by its descriptor.
// Another user who may change a folder on the way could otherwise move it
// away, or put a link in its place, between two calls that look it up by
// name, and lead a later write, rename or removal of this process into a
// folder of somebody else. Every open, rename, removal and look in the
// folder goes through fd() instead (openat, renameat, unlinkat, fstatat).
//
// The walk to it follows a link only when the link's owner is trusted in
// the folder the link is in (entry_trust.h). Move-only; not thread-safe, its
// owner serialises access.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace gds_helper {

class held_folder {
public:
    // The folder the file's path names (its parent; the current folder for
    // a bare name). With make_missing, folders missing on the way are made
    // (0755 less the umask). Otherwise, or when the walk meets a link of a
    // user it does not trust, an error text that names the path and the
    // cause; errno is then the cause: ENOENT for a folder missing on the
    // way, EACCES for a link not followed, ENOTDIR for an entry on the way
    // that is no folder, ELOOP for too many links, or the failed call's own.
    static std::expected<held_folder, std::string> open(const std::filesystem::path& file, bool make_missing);
    // The same for a relative path from a folder already held (the target of
    // a link in it): the walk starts there, never at its path as named.
    static std::expected<held_folder, std::string> open(const held_folder& base, const std::filesystem::path& file,
                                                        bool make_missing);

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
    // The folder belongs to another user, or its group or others may write
    // it: only then can an entry in it be another user's. A folder that
    // cannot be examined counts as open.
    bool open_to_others() const noexcept;
    // The owner is trusted in this folder (entry_trust.h).
    bool trusts(uid_t owner) const noexcept;
    // Whether this process may remove or replace the entry: in a folder with
    // the sticky bit (/tmp) only the entry's owner, the folder's owner and
    // root may. Known before anything is made in the folder for it.
    bool may_remove(const struct stat& entry) const noexcept;
    // The entry of that name itself (a link is not followed); nothing, with
    // errno set, when there is none or it cannot be examined.
    std::optional<struct stat> entry_status(std::string_view name) const noexcept;
    // True when the folder's path no longer leads to the held folder: it was
    // moved away, removed, or another folder or a link stands at its path.
    bool moved_away() const noexcept;
    // A descriptor of the folder open for reading (to list it or to sync
    // it); -1 with errno set when it cannot be opened. The caller owns it.
    int open_for_reading() const noexcept;

private:
    held_folder(int fd, std::filesystem::path path);
    void close() noexcept;

    // Not a unique_fd: its failed close logs, and a log file's sink holds one
    // of these under its own lock.
    int m_fd;
    std::filesystem::path m_path;
    // The same from the root, as the walk began: the process (a consumer
    // loading the producer) may change its current folder since.
    std::filesystem::path m_absolute_path;
};

} // namespace gds_helper
