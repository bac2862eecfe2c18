#include "gds_helper/log_file_follower.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "gds_helper/standard_error.h"

namespace gds_helper::log {

namespace {

// True when the name no longer leads to the file: another entry is there,
// or the file was removed and nothing is. A file renamed away while the
// name is still free is kept: a rotation is between its two renames, and a
// file made at the name now would stand where the service's next one goes.
bool is_taken_away(const held_folder& folder, const std::string& name, const log_file& file)
{
    const auto open = file.status();
    if (!open)
        return false;
    // The entry itself, as the open would take it: the file was never a link.
    const auto at_name = folder.entry_status(name);
    if (!at_name)
        return errno == ENOENT && open->st_nlink == 0;
    return at_name->st_dev != open->st_dev || at_name->st_ino != open->st_ino;
}

} // namespace

log_file_follower::log_file_follower(clock::duration interval, std::string reporter)
    : m_interval(interval), m_next_look(clock::now() + interval), m_reporter(std::move(reporter))
{
}

void log_file_follower::follow(const held_folder& folder, const std::string& name, log_file& file)
{
    const auto now = clock::now();
    if (now < m_next_look)
        return;
    m_next_look = now + m_interval;
    if (!m_said_moved_away && folder.moved_away()) {
        m_said_moved_away = true;
        say_on_standard_error(fmt::format("{}: The log folder '{}' was moved away or replaced; the log goes on in "
                                          "the folder opened first.\n", m_reporter, folder.path().string()));
    }
    if (file.is_open() && !is_taken_away(folder, name, file))
        return;
    auto reopened = log_file::open_at(folder, name);
    if (reopened) {
        file = std::move(reopened->file);
        m_said_without_file = false;
        return;
    }
    file.close();
    if (m_said_without_file)
        return;
    m_said_without_file = true;
    say_on_standard_error(fmt::format("{}: Failed to open log-file due to {}. Its lines are dropped until it can "
                                      "be opened again.\n", m_reporter, reopened.error()));
}

} // namespace gds_helper::log
