/*
 * Judges owners, mode bits and link counts the caller has already read; the paths passed in serve
 * only for messages. refused_step_out and refused_step answer whether a walk may go on, with an
 * empty string for yes and the reason for no, while is_planted judges an entry against its folder.
 * The verdicts rest on is_trusted_user and so on the effective user at the time of the call.
 */
#include "gds_helper/entry_trust.h"

#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/user_name.h"

namespace gds_helper {

namespace {

std::string_view kind_of(const struct stat& entry) noexcept
{
    if (S_ISLNK(entry.st_mode))
        return "a link";
    if (S_ISDIR(entry.st_mode))
        return "a folder";
    return "a file";
}

// Who besides the folder's owner may write it, for a message.
std::string writers_of(const struct stat& folder)
{
    // Tested first as the wider answer: mode 0777 gives "every user". The group answer below holds
    // because refused_step_out has already found one of the two write bits set.
    if ((folder.st_mode & S_IWOTH) != 0)
        return "every user";
    return fmt::format("the members of group {}", log::group_text(folder.st_gid));
}

} // namespace

bool is_trusted_user(uid_t user) noexcept
{
    return user == 0 || user == ::geteuid();
}

std::string refused_step(const walk_origin& from, const struct stat& to, const std::filesystem::path& to_path)
{
    if (is_trusted_user(from.owner) || to.st_uid == from.owner)
        return {};
    // Must precede the folder exception below: for a process of root, a link of user 1000 to
    // root's folder is refused, while root's folder inside a folder of user 1000 passes.
    if (from.link)
        return fmt::format("'{}' is {} of user {}, reached through '{}', a link of user {}: not followed",
                           to_path.string(), kind_of(to), log::user_text(to.st_uid), from.link->string(),
                           log::user_text(from.owner));
    // The process's own folders in an operator's folder, made at an earlier start.
    if (S_ISDIR(to.st_mode) && is_trusted_user(to.st_uid))
        return {};
    return fmt::format("'{}' is {} of user {} inside a folder of user {}: not followed", to_path.string(),
                       kind_of(to), log::user_text(to.st_uid), log::user_text(from.owner));
}

bool may_name_paths(const struct stat& file) noexcept
{
    return is_trusted_user(file.st_uid) && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_renamable_by_others(const struct stat& folder) noexcept
{
    // For a folder of root, mode 0775 gives true, 0755 and 1777 give false.
    return is_trusted_user(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
           (folder.st_mode & S_ISVTX) == 0;
}

std::string refused_step_out(const struct stat& folder, const std::filesystem::path& folder_path)
{
    if (!is_renamable_by_others(folder))
        return {};
    return fmt::format("'{}' is a folder of user {} that {} may write, without the sticky bit: any of them may "
                       "rename its entries, a folder or link among them, into the path: not followed (the sticky "
                       "bit, chmod +t, lets only an entry's owner rename it)",
                       folder_path.empty() ? std::string(".") : folder_path.string(), log::user_text(folder.st_uid),
                       writers_of(folder));
}

bool is_open_to_others(const struct stat& folder) noexcept
{
    // Root's folder counts as open to a process of another user, even with mode 0755.
    return folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool is_owner_answered_for(const struct stat& entry, const struct stat& folder) noexcept
{
    return is_trusted_user(entry.st_uid) || entry.st_uid == folder.st_uid;
}

bool is_planted(const struct stat& entry, const struct stat& folder) noexcept
{
    if (!is_open_to_others(folder))
        return false;
    // Folders are left out because their subfolders may add to the link count. The owner is not
    // asked yet, so even root's file with two names is planted here.
    if ((S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode)) && entry.st_nlink > 1)
        return true;
    return !is_owner_answered_for(entry, folder);
}

} // namespace gds_helper
