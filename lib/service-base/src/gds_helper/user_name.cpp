#include "gds_helper/user_name.h"

#include <optional>
#include <vector>

#include <grp.h>
#include <pwd.h>

#include <fmt/format.h>

#include "gds_helper/log_escape.h"

namespace gds_helper::log {

namespace {

// The account name, escaped; nothing when the user has no entry.
std::optional<std::string> account_name(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return escaped(found->pw_name);
}

std::optional<std::string> group_name(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return escaped(found->gr_name);
}

} // namespace

std::string user_name(uid_t uid)
{
    return account_name(uid).value_or(std::to_string(uid));
}

std::string user_text(uid_t uid)
{
    const auto name = account_name(uid);
    if (!name)
        return std::to_string(uid);
    return fmt::format("{} ({})", *name, uid);
}

std::string group_text(gid_t gid)
{
    const auto name = group_name(gid);
    if (!name)
        return std::to_string(gid);
    return fmt::format("{} ({})", *name, gid);
}

} // namespace gds_helper::log
