#include "gds_helper/settings_entry.h"

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/planted_entry.h"
#include "gds_helper/regular_file.h"

namespace gds_helper {

namespace {

// The kernel gives up after 40 links; a settings path needs few.
constexpr int k_max_links = 8;

std::optional<uid_t> folder_owner(const std::filesystem::path& folder)
{
    struct stat st{};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void throw_replaced(const std::filesystem::path& file)
{
    throw std::runtime_error(fmt::format("'{}' was replaced while it was opened", file.string()));
}

} // namespace

settings_entry settings_entry::look(const std::filesystem::path& file)
{
    settings_entry entry;
    entry.m_file = file;
    const auto folder = file.parent_path();
    entry.m_open_folder = folder_open_to_others(folder);
    entry.m_folder_owner = folder_owner(folder);
    // O_PATH with O_NOFOLLOW holds the entry itself, whatever it is, without opening it.
    entry.m_entry_fd.reset(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.m_entry_fd || ::fstat(entry.m_entry_fd.get(), &entry.m_entry) != 0) {
        entry.m_entry_fd.reset();
        return entry;
    }
    entry.m_present = true;
    return entry;
}

bool settings_entry::is_followed_link() const noexcept
{
    return m_present && S_ISLNK(m_entry.st_mode) &&
           (m_entry.st_uid == ::geteuid() || m_entry.st_uid == m_folder_owner);
}

bool settings_entry::planted() const noexcept
{
    return m_open_folder && m_present && !is_own_sole_file(m_entry) && !is_followed_link();
}

std::optional<mode_t> settings_entry::own_permissions() const noexcept
{
    if (!m_present || !is_own_sole_file(m_entry))
        return std::nullopt;
    return m_entry.st_mode & 0777;
}

std::string settings_entry::not_ours_text() const
{
    if (S_ISLNK(m_entry.st_mode))
        return fmt::format("'{}' is a link of user {}, who owns neither this service nor its folder", m_file.string(),
                           m_entry.st_uid);
    if (m_entry.st_uid != ::geteuid())
        return fmt::format("'{}' belongs to user {}, not to this service", m_file.string(), m_entry.st_uid);
    if (!S_ISREG(m_entry.st_mode))
        return refuse_unless_regular(m_entry_fd.get(), m_file);
    return fmt::format("'{}' has {} names, so it may be another file than this service's own", m_file.string(),
                       m_entry.st_nlink);
}

settings_entry::opened settings_entry::open_for_reading() const
{
    return open_for_reading(0);
}

settings_entry::opened settings_entry::open_for_reading(int links_followed) const
{
    if (!m_present)
        return {};
    if (S_ISLNK(m_entry.st_mode)) {
        if (!is_followed_link())
            return {unique_fd(), not_ours_text()};
        return open_link_target(links_followed);
    }
    if (m_open_folder && !is_own_sole_file(m_entry))
        return {unique_fd(), not_ours_text()};
    if (auto refused = refuse_unless_regular(m_entry_fd.get(), m_file); !refused.empty())
        throw std::runtime_error(refused);
    return open_file();
}

settings_entry::opened settings_entry::open_link_target(int links_followed) const
{
    if (links_followed >= k_max_links)
        throw std::runtime_error(fmt::format("'{}' is reached through more than {} links", m_file.string(),
                                             k_max_links));
    // The text of the very link that was looked at, not of whatever is at the path now.
    std::vector<char> text(static_cast<std::size_t>(m_entry.st_size > 0 ? m_entry.st_size : 0) + 1 + PATH_MAX);
    const ssize_t length = ::readlinkat(m_entry_fd.get(), "", text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size())
        return {};
    const std::filesystem::path target(std::string(text.data(), static_cast<std::size_t>(length)));
    const auto next = target.is_absolute() ? target : m_file.parent_path() / target;
    return look(next).open_for_reading(links_followed + 1);
}

settings_entry::opened settings_entry::open_file() const
{
    // O_NOFOLLOW and the comparison: what is read is the file looked at, not
    // a link or another file put at the path since. O_NONBLOCK: a FIFO put
    // there since cannot block the open.
    unique_fd fd(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        if (errno == ELOOP)
            throw_replaced(m_file);
        return {};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !same_file(st, m_entry))
        throw_replaced(m_file);
    return {std::move(fd), {}};
}

} // namespace gds_helper
