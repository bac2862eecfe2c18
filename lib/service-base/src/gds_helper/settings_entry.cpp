#include "gds_helper/settings_entry.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/entry_trust.h"
#include "gds_helper/planted_entry.h"
#include "gds_helper/regular_file.h"
#include "gds_helper/user_name.h"

namespace gds_helper {

namespace {

// The kernel gives up after 40 links; a settings path needs few.
constexpr int k_max_settings_links = 8;

bool same_entry(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_nlink == b.st_nlink &&
           (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

[[noreturn]] void throw_replaced(const std::filesystem::path& file)
{
    throw std::runtime_error(fmt::format("'{}' was replaced while it was opened", file.string()));
}

} // namespace

settings_entry settings_entry::look(const held_folder& folder, std::string_view name)
{
    settings_entry entry;
    entry.m_folder = &folder;
    entry.m_name = std::string(name);
    // O_PATH with O_NOFOLLOW holds the entry itself, whatever it is, without opening it.
    entry.m_entry_fd.reset(::openat(folder.fd(), entry.m_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.m_entry_fd || ::fstat(entry.m_entry_fd.get(), &entry.m_entry) != 0) {
        entry.m_entry_fd.reset();
        return entry;
    }
    entry.m_present = true;
    return entry;
}

bool settings_entry::owner_answered_for() const noexcept
{
    const auto folder = m_folder->status();
    return folder ? is_owner_answered_for(m_entry, *folder) : is_trusted_user(m_entry.st_uid);
}

bool settings_entry::is_followed_link() const noexcept
{
    return m_present && S_ISLNK(m_entry.st_mode) && !planted();
}

bool settings_entry::planted() const noexcept
{
    return m_present && m_folder->is_planted(m_entry);
}

std::string settings_entry::not_ours_text() const
{
    const auto shown = path();
    if (S_ISLNK(m_entry.st_mode) && !owner_answered_for())
        return fmt::format("'{}' is a link of user {}, who owns neither this service nor its folder", shown.string(),
                           log::user_text(m_entry.st_uid));
    if (!owner_answered_for())
        return fmt::format("'{}' belongs to user {}, not to this service", shown.string(),
                           log::user_text(m_entry.st_uid));
    if (S_ISLNK(m_entry.st_mode))
        return fmt::format("'{}' is a link with {} names, so it may be another link than this service's own",
                           shown.string(), m_entry.st_nlink);
    if (!S_ISREG(m_entry.st_mode))
        return refuse_unless_regular(m_entry_fd.get(), shown);
    return fmt::format("'{}' has {} names, so it may be another file than this service's own", shown.string(),
                       m_entry.st_nlink);
}

settings_entry::opened settings_entry::open_for_reading() const
{
    if (!is_followed_link())
        return open_reached();
    auto target = link_target();
    if (!target)
        return {unique_fd(), std::move(target.error())};
    return target->open_reached();
}

const settings_entry* settings_entry::reached(std::optional<settings_entry>& target) const
{
    if (!is_followed_link())
        return this;
    // A chain the read cannot follow leads to nothing the write-back keeps.
    try {
        auto followed = link_target();
        if (!followed)
            return nullptr;
        target = std::move(*followed);
        return &*target;
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

std::string settings_entry::kept_text() const
{
    if (planted())
        return {};
    std::optional<settings_entry> target;
    const settings_entry* found = reached(target);
    if (!found || !found->m_present || found->planted() || S_ISREG(found->m_entry.st_mode) ||
        S_ISLNK(found->m_entry.st_mode))
        return {};
    return refuse_unless_regular(found->m_entry_fd.get(), found->path());
}

std::optional<mode_t> settings_entry::own_permissions() const
{
    std::optional<settings_entry> target;
    const settings_entry* found = reached(target);
    if (!found || !found->m_present || found->planted() || !S_ISREG(found->m_entry.st_mode) ||
        found->m_entry.st_uid != ::geteuid())
        return std::nullopt;
    return found->m_entry.st_mode & 0777;
}

bool settings_entry::reaches_an_entry() const
{
    std::optional<settings_entry> target;
    const settings_entry* found = reached(target);
    return found != nullptr && found->m_present;
}

std::optional<settings_entry> settings_entry::followed_file() const
{
    if (!is_followed_link())
        return std::nullopt;
    std::optional<settings_entry> target;
    const settings_entry* found = reached(target);
    if (found == nullptr || !target || !target->m_present || !S_ISREG(target->m_entry.st_mode) ||
        target->planted() || target->m_entry.st_nlink != 1)
        return std::nullopt;
    return target;
}

std::error_code settings_entry::take_away() const
{
    return take_away_planted_entry_at(*m_folder, m_name);
}

std::expected<settings_entry, std::string> settings_entry::link_target() const
{
    auto next = follow_once();
    for (int links = 1; next && next->is_followed_link(); ++links) {
        if (links >= k_max_settings_links)
            throw std::runtime_error(fmt::format("'{}' is reached through more than {} links", path().string(),
                                                 k_max_settings_links));
        // The new entry owns its folder; the one it replaces is no longer needed.
        auto further = next->follow_once();
        next = std::move(further);
    }
    return next;
}

std::expected<settings_entry, std::string> settings_entry::follow_once() const
{
    // Walked to from the very link that was looked at, not from whatever is
    // at the path now, and from the folder held, not from its path as named:
    // that folder may have been moved since.
    auto target = held_folder::follow_link(*m_folder, m_name, m_entry_fd.get(), m_entry);
    if (!target) {
        // A folder missing on the way: nothing there, as a missing file.
        if (errno == ENOENT)
            return std::unexpected(std::string());
        return std::unexpected(std::move(target.error()));
    }
    auto owned = std::make_unique<held_folder>(std::move(target->folder));
    auto entry = look(*owned, target->name);
    entry.m_own_folder = std::move(owned);
    if (target->through && entry.m_present) {
        if (auto refused = refused_step(*target->through, entry.m_entry, entry.path()); !refused.empty())
            return std::unexpected(std::move(refused));
    }
    return entry;
}

settings_entry::opened settings_entry::open_reached() const
{
    if (!m_present)
        return {};
    // A link here is one the rule does not follow.
    if (S_ISLNK(m_entry.st_mode) || planted())
        return {unique_fd(), not_ours_text()};
    if (auto refused = refuse_unless_regular(m_entry_fd.get(), path()); !refused.empty())
        throw std::runtime_error(refused);
    return open_file();
}

settings_entry::opened settings_entry::open_file() const
{
    // O_NOFOLLOW and the comparison: what is read is the file looked at, not
    // a link or another file put at the path since. O_NONBLOCK: a FIFO put
    // there since cannot block the open.
    unique_fd fd(::openat(m_folder->fd(), m_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        if (errno == ELOOP)
            throw_replaced(path());
        return {};
    }
    // The file read is judged by the descriptor read: it must be the entry
    // looked at, with the owner and the names it had then.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !same_entry(st, m_entry))
        throw_replaced(path());
    return {std::move(fd), {}};
}

} // namespace gds_helper
