#include "gds_helper/log_file_sink.h"

#include <cerrno>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "gds_helper/logger_table.h"
#include "gds_helper/next_log_file.h"
#include "gds_helper/planted_entry.h"

namespace gds_helper::log {

namespace {

// A caller may log between a failed call and its look at errno; the renames
// of a rotation must not change what it finds.
class errno_kept {
public:
    errno_kept() noexcept : m_value(errno) {}
    errno_kept(const errno_kept&) = delete;
    errno_kept& operator=(const errno_kept&) = delete;
    ~errno_kept() { errno = m_value; }

private:
    int m_value;
};

} // namespace

log_file_sink::log_file_sink(log_file_opening opening, std::optional<log_file_bound> bound,
                             std::chrono::steady_clock::duration follow_interval, std::string reporter)
    : m_folder(std::move(opening.folder)), m_name(std::move(opening.name)), m_path(m_folder.path_of(m_name)),
      m_bound(bound), m_file(std::move(opening.file)), m_size(m_file.size()),
      m_follower(follow_interval, std::move(reporter))
{
}

void log_file_sink::sink_it_(const spdlog::details::log_msg& msg)
{
    const errno_kept kept;
    // The service moves its own file; a producer's may be moved by the service.
    if (!m_bound)
        m_follower.follow(m_folder, m_name, m_file);
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (is_full_locked(line.size()))
        rotate_locked();
    m_file.write({line.data(), line.size()});
    m_size += line.size();
}

bool log_file_sink::is_full_locked(std::size_t next_line)
{
    if (!m_bound)
        return false;
    const std::uint64_t limit = m_retry_at != 0 ? m_retry_at : m_bound->bytes_per_file;
    if (m_size + next_line <= limit)
        return false;
    // The count misses a file emptied by somebody else: the file decides.
    m_size = m_file.size();
    return m_size > 0 && m_size + next_line > limit;
}

void log_file_sink::rotate_locked()
{
    std::vector<own_line> notes;
    note_moved_away_locked(notes);
    // The next file is made before anything moves, under a name nobody can
    // have taken before (a fresh UUID; O_EXCL all the same).
    const std::string next_name = next_log_file_name(m_name);
    auto next = log_file::create_at(m_folder, next_name);
    if (!next) {
        hold_on_locked(fmt::format("'{}' cannot be made: {}", m_folder.path_of(next_name).string(),
                                   next.error().message()),
                       notes);
        return;
    }
    if (!m_off_the_name) {
        if (auto failed = move_older_files_locked(notes); !failed.empty()) {
            ::unlinkat(m_folder.fd(), next_name.c_str(), 0);
            hold_on_locked(failed, notes);
            return;
        }
        // With no older file the next one replaces the current one at the name.
        m_off_the_name = m_bound->older_files > 0;
    }
    if (auto failed = place_next_file_locked(next_name, std::move(*next), notes); !failed.empty()) {
        hold_on_locked(failed, notes);
        return;
    }
    for (const auto& note : notes)
        write_own_line_locked(note.level, note.text);
}

void log_file_sink::note_moved_away_locked(std::vector<own_line>& notes)
{
    if (m_said_moved_away || !m_folder.moved_away())
        return;
    m_said_moved_away = true;
    notes.push_back({spdlog::level::warn,
                     fmt::format("The log folder '{}' was moved away or replaced; this service goes on writing in "
                                 "the folder it opened first.", m_folder.path().string())});
}

std::string log_file_sink::move_older_files_locked(std::vector<own_line>& notes)
{
    // Each rename replaces its target (the oldest file goes that way) and
    // follows no link there. A name not taken yet answers ENOENT. An entry
    // that is not planted at an older name moves up as the chain's own.
    for (auto index = m_bound->older_files; index > 1; --index) {
        const auto from = rotated_name(index - 1);
        const auto to = rotated_name(index);
        // Nothing may move in: the older file below may be missing or planted.
        take_away_if_planted_locked(to, notes, false);
        // A planted entry is not moved up the chain as if it were ours.
        if (take_away_if_planted_locked(from, notes, false))
            continue;
        if (::renameat(m_folder.fd(), from.c_str(), m_folder.fd(), to.c_str()) == 0 || errno == ENOENT)
            continue;
        // Whatever holds the target (a folder of the service's own user, say)
        // costs this older file, never the rotation.
        drop_older_file_locked(from, to, std::error_code(errno, std::generic_category()), notes);
    }
    if (m_bound->older_files == 0)
        return {};
    const auto first = rotated_name(1);
    take_away_if_planted_locked(first, notes);
    // A planted entry at the name (the current file was moved away) is not
    // moved up either: the next file takes the free name.
    if (take_away_if_planted_locked(m_name, notes))
        return {};
    // The current file itself is never dropped: it stays at the name instead.
    // A free name (the file removed by somebody) takes the next file.
    if (::renameat(m_folder.fd(), m_name.c_str(), m_folder.fd(), first.c_str()) == 0 || errno == ENOENT)
        return {};
    return fmt::format("'{}' cannot become '{}': {}", m_path.string(), m_folder.path_of(first).string(),
                       std::error_code(errno, std::generic_category()).message());
}

void log_file_sink::drop_older_file_locked(const std::string& from, const std::string& to, const std::error_code& ec,
                                           std::vector<own_line>& notes)
{
    const auto from_path = m_folder.path_of(from).string();
    const auto to_path = m_folder.path_of(to).string();
    if (::unlinkat(m_folder.fd(), from.c_str(), 0) == 0 || errno == ENOENT) {
        notes.push_back({spdlog::level::err, fmt::format("'{}' cannot become '{}': {}. It is dropped.", from_path,
                                                         to_path, ec.message())});
        return;
    }
    notes.push_back({spdlog::level::err,
                     fmt::format("'{}' cannot become '{}': {}. It cannot be dropped either: {}.", from_path, to_path,
                                 ec.message(), std::error_code(errno, std::generic_category()).message())});
}

std::vector<log_file_sink::own_line> log_file_sink::take_away_planted_older_files()
{
    std::lock_guard lock(mutex_);
    std::vector<own_line> notes;
    for (std::size_t index = 1; m_bound && index <= m_bound->older_files; ++index)
        take_away_if_planted_locked(rotated_name(index), notes, false);
    return notes;
}

bool log_file_sink::take_away_if_planted_locked(const std::string& name, std::vector<own_line>& notes,
                                                bool replaced)
{
    const auto st = m_folder.entry_status(name);
    if (!st || !m_folder.is_planted(*st))
        return false;
    const auto path = m_folder.path_of(name);
    if (const auto ec = take_away_planted_entry_at(m_folder, name))
        notes.push_back({spdlog::level::err, planted_entry_kept_text(path, st->st_uid, ec)});
    else
        notes.push_back({spdlog::level::warn, planted_entry_removed_text(path, *st, replaced)});
    return true;
}

std::string log_file_sink::place_next_file_locked(const std::string& next_name, log_file next,
                                                  std::vector<own_line>& notes)
{
    // The name has been free since the current file moved on, so an entry
    // there now is not this sink's.
    const auto planted = m_off_the_name ? m_folder.entry_status(m_name) : std::nullopt;
    if (const auto ec = place_next_log_file(m_folder, next_name, m_name)) {
        return planted && m_folder.is_planted(*planted) && is_refused_by_entry(ec)
                   ? planted_entry_kept_text(m_path, planted->st_uid, ec)
                   : fmt::format("'{}' cannot be made: {}", m_path.string(), ec.message());
    }
    m_file = std::move(next);
    m_size = 0;
    m_retry_at = 0;
    m_off_the_name = false;
    if (planted)
        notes.insert(notes.begin(), {spdlog::level::warn, planted_entry_removed_text(m_path, *planted)});
    return {};
}

void log_file_sink::hold_on_locked(std::string_view reason, const std::vector<own_line>& notes,
                                   std::source_location site)
{
    for (const auto& note : notes)
        write_own_line_locked(note.level, note.text);
    const auto held = m_off_the_name ? m_folder.path_of(rotated_name(1)) : m_path;
    write_own_line_locked(spdlog::level::err,
                          fmt::format("Failed to rotate the log file: {}. '{}' keeps what was written and goes on "
                                      "until the rotation is tried again.", reason, held.string()),
                          site);
    m_size = m_file.size();
    m_retry_at = m_size + m_bound->bytes_per_file;
}

void log_file_sink::write_own_line_locked(spdlog::level::level_enum level, std::string_view text,
                                          std::source_location site)
{
    const spdlog::logger* logger = logger_for_level(level, k_category_default);
    if (logger == nullptr)
        return;
    const spdlog::details::log_msg msg(
        spdlog::source_loc{site.file_name(), static_cast<int>(site.line()), site.function_name()}, logger->name(),
        level, text);
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    m_file.write({line.data(), line.size()});
    m_size += line.size();
}

std::string log_file_sink::rotated_name(std::size_t index) const
{
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(m_name, index);
}

} // namespace gds_helper::log
