#include "gds_helper/log_file_follower.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>

namespace gds_helper::log {

namespace {

// True when the path no longer leads to the file: another entry is there,
// or the file was removed and nothing is. A file renamed away while the
// path is still free is kept: a rotation is between its two renames, and a
// file made at the path now would stand where the service's next one goes.
bool is_taken_away(const std::filesystem::path& path, const log_file& file)
{
    const auto open = file.status();
    if (!open)
        return false;
    // The entry itself, as the open would take it: the file was never a link.
    struct stat at_path{};
    if (::lstat(path.c_str(), &at_path) != 0)
        return errno == ENOENT && open->st_nlink == 0;
    return at_path.st_dev != open->st_dev || at_path.st_ino != open->st_ino;
}

} // namespace

log_file_follower::log_file_follower(clock::duration interval) noexcept
    : m_interval(interval), m_next_look(clock::now() + interval)
{
}

void log_file_follower::follow(const std::filesystem::path& path, log_file& file)
{
    const auto now = clock::now();
    if (now < m_next_look)
        return;
    m_next_look = now + m_interval;
    if (!is_taken_away(path, file))
        return;
    // Through the same open as the first, with all it refuses.
    auto reopened = log_file::open(path);
    if (reopened)
        file = std::move(reopened->file);
}

} // namespace gds_helper::log
