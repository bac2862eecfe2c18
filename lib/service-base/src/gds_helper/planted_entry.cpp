/*
 * Clears entries that stand where the service wants to put a file of its own, and words the log
 * messages about them. Removal comes in two forms, one by path and one relative to a held folder's
 * descriptor; both only return an error code, and both count an entry that is already gone as
 * success. Neither form judges whether the entry deserves removal, so the caller must decide that
 * first. The by-path wrapper at the end adds the logging: a warning after a removal, an error when
 * the entry stays.
 */
#include "gds_helper/planted_entry.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/entry_trust.h"
#include "gds_helper/held_folder.h"
#include "gds_helper/log.h"
#include "gds_helper/user_name.h"
#include "gds_helper/uuid.h"

namespace gds_helper {

namespace {

const char* removed_word(bool replaced)
{
    return replaced ? "removed and replaced." : "removed.";
}

} // namespace

// Expects a status taken without following links: a symlink then fails the regular-file test,
// while a followed one would be judged by its target. A link count of 1 means the file has no
// second name elsewhere.
bool is_own_sole_file(const struct stat& st) noexcept
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// An empty result means either that the look failed or that the entry is this user's own, so it
// does not prove the name is free.
std::optional<uid_t> foreign_owner_of(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid())
        return std::nullopt;
    return st.st_uid;
}

std::error_code take_away_planted_entry(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    int result = 0;
    if (!S_ISDIR(st.st_mode)) {
        result = ::unlink(path.c_str());
    } else if (::rmdir(path.c_str()) != 0) {
        // Its content is another user's: moved aside whole, never walked.
        const auto aside = fmt::format("{}.planted-{}", path.string(), gds_helper::make_uuid_string());
        // Reached when rmdir fails for whatever reason, such as a folder with content. The new
        // name has the same parent: "/a/x.log" becomes "/a/x.log.planted-<uuid>".
        result = ::rename(path.c_str(), aside.c_str());
    }
    // errno comes from the unlink or the rename; a failed rmdir alone is not reported. ENOENT
    // means the entry vanished after the look, which leaves the name just as free.
    if (result != 0 && errno != ENOENT)
        return std::error_code(errno, std::generic_category());
    return {};
}

std::error_code take_away_planted_entry_at(const held_folder& folder, const std::string& name)
{
    const auto st = folder.entry_status(name);
    // Reads the errno left by entry_status, so no other call may come between the two.
    if (!st)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    int result = 0;
    if (!S_ISDIR(st->st_mode)) {
        result = ::unlinkat(folder.fd(), name.c_str(), 0);
    } else if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) {
        // Its content is another user's: moved aside whole, never walked.
        const auto aside = fmt::format("{}.planted-{}", name, gds_helper::make_uuid_string());
        result = ::renameat(folder.fd(), name.c_str(), folder.fd(), aside.c_str());
    }
    if (result != 0 && errno != ENOENT)
        return std::error_code(errno, std::generic_category());
    return {};
}

std::string planted_entry_removed_text(const std::filesystem::path& path, uid_t owner, bool replaced)
{
    // Root's file, or this process's user's, is this process's as well: what
    // made it planted is where it stood, not whose it is.
    if (is_trusted_user(owner))
        return fmt::format("'{}', of user {}, stood where this service's own file goes, in a folder other users may "
                           "write: {}",
                           path.string(), log::user_text(owner), removed_word(replaced));
    return fmt::format("'{}' belonged to user {}, not to this service: {}", path.string(), log::user_text(owner),
                       removed_word(replaced));
}

std::string planted_entry_removed_text(const std::filesystem::path& path, const struct stat& entry, bool replaced)
{
    // Folders are left out because their link count commonly exceeds 1 without a second name.
    if ((S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode)) && entry.st_nlink > 1) {
        const std::string_view kind = S_ISLNK(entry.st_mode) ? "link" : "file";
        if (entry.st_uid == ::geteuid())
            return fmt::format("'{}' was one of {} names of a {}, not this service's own file: {}", path.string(),
                               entry.st_nlink, kind, removed_word(replaced));
        return fmt::format("'{}' was one of {} names of a {} of user {}, not this service's own file: {}",
                           path.string(), entry.st_nlink, kind, log::user_text(entry.st_uid), removed_word(replaced));
    }
    return planted_entry_removed_text(path, entry.st_uid, replaced);
}

std::string planted_entry_kept_text(const std::filesystem::path& path, uid_t owner, const std::error_code& ec)
{
    if (is_trusted_user(owner))
        return fmt::format("'{}', of user {}, stands where this service's own file goes, in a folder other users "
                           "may write, and cannot be removed: {}",
                           path.string(), log::user_text(owner), ec.message());
    return fmt::format("'{}' belongs to user {}, not to this service, and cannot be removed: {}", path.string(),
                       log::user_text(owner), ec.message());
}

std::error_code remove_planted_entry(const std::filesystem::path& path, uid_t owner)
{
    struct stat st{};
    // Without this look, a missing entry would be logged as removed, since taking it away also
    // succeeds then.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    if (const auto ec = take_away_planted_entry(path)) {
        BRUMO_LOG(spdlog::level::err, log::k_category_default, "{}", planted_entry_kept_text(path, owner, ec));
        return ec;
    }
    BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}", planted_entry_removed_text(path, owner));
    return {};
}

} // namespace gds_helper
