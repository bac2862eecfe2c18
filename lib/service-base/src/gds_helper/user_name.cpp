#include "gds_helper/user_name.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <grp.h>
#include <pwd.h>

#include <fmt/format.h>

#include "gds_helper/log_escape.h"

namespace gds_helper::log {

namespace {

// A rotation's warnings name users while every logging thread waits on the
// log's lock: a slow user database (LDAP, say) must stall them at most once
// for each user, so a name once looked up, or found missing, is kept. The
// lookup itself runs outside the cache's own lock. Bounded: past that many
// ids, names are looked up each time.
template <class Id>
class name_cache {
public:
    template <class Lookup>
    std::optional<std::string> get(Id id, Lookup lookup)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (const auto found = m_names.find(id); found != m_names.end())
                return found->second;
        }
        auto name = lookup(id);
        const std::lock_guard lock(m_mutex);
        if (m_names.size() < k_max_entries)
            m_names.emplace(id, name);
        return name;
    }

private:
    static constexpr std::size_t k_max_entries = 64;
    std::mutex m_mutex;
    std::map<Id, std::optional<std::string>> m_names;
};

// The account name, escaped; nothing when the user has no entry.
std::optional<std::string> look_up_account_name(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return escaped(found->pw_name);
}

std::optional<std::string> look_up_group_name(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return escaped(found->gr_name);
}

std::optional<std::string> account_name(uid_t uid)
{
    static name_cache<uid_t> cache;
    return cache.get(uid, look_up_account_name);
}

std::optional<std::string> group_name(gid_t gid)
{
    static name_cache<gid_t> cache;
    return cache.get(gid, look_up_group_name);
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
