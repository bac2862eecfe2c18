#include "gds_helper/log_file_sink.h"

#include <cerrno>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>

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

log_file_sink::log_file_sink(std::filesystem::path path, log_file file, std::optional<log_file_bound> bound,
                             std::chrono::steady_clock::duration follow_interval)
    : m_path(std::move(path)), m_bound(bound), m_file(std::move(file)), m_size(m_file.size()),
      m_follower(follow_interval)
{
}

void log_file_sink::sink_it_(const spdlog::details::log_msg& msg)
{
    const errno_kept kept;
    // The service moves its own file; a producer's may be moved by the service.
    if (!m_bound)
        m_follower.follow(m_path, m_file);
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (is_full_locked(line.size()))
        rotate_locked();
    m_file.write({line.data(), line.size()});
    m_size += line.size();
}

bool log_file_sink::is_full_locked(std::size_t next_line)
{
    if (!m_bound || m_size + next_line <= m_bound->bytes_per_file)
        return false;
    // The count misses a file emptied by somebody else: the file decides.
    m_size = m_file.size();
    return m_size > 0 && m_size + next_line > m_bound->bytes_per_file;
}

void log_file_sink::rotate_locked()
{
    // The next file is made before anything moves, under a name nobody can
    // have taken before (a fresh UUID; O_EXCL all the same).
    const std::filesystem::path next_path = next_log_file_path(m_path);
    auto next = log_file::create(next_path);
    if (!next) {
        start_again_locked(fmt::format("'{}' cannot be made: {}", next_path.string(), next.error().message()));
        return;
    }
    std::vector<own_line> notes;
    move_older_files_locked(notes);
    place_next_file_locked(next_path, std::move(*next));
    for (const auto& note : notes)
        write_own_line_locked(note.level, note.text);
}

void log_file_sink::move_older_files_locked(std::vector<own_line>& notes)
{
    const bool shared = folder_open_to_others(m_path.parent_path());
    // Each rename replaces its target (the oldest file goes that way) and
    // follows no link there. A name not taken yet answers ENOENT.
    for (auto index = m_bound->older_files; index > 0; --index) {
        const auto from = rotated_path(index - 1);
        const auto to = rotated_path(index);
        if (shared) {
            take_away_unless_ours_locked(to, notes);
            // Another user's entry is not moved up the chain as if it were ours.
            if (take_away_unless_ours_locked(from, notes))
                continue;
        }
        if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT)
            continue;
        // Whatever holds the target (a folder of the service's own user, say)
        // costs this older file, never the rotation.
        const std::error_code ec(errno, std::generic_category());
        ::unlink(from.c_str());
        notes.push_back({spdlog::level::err, fmt::format("'{}' cannot become '{}': {}. It is dropped.",
                                                         from.string(), to.string(), ec.message())});
    }
}

bool log_file_sink::take_away_unless_ours_locked(const std::filesystem::path& path, std::vector<own_line>& notes)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || is_own_sole_file(st))
        return false;
    if (const auto ec = take_away_planted_entry(path))
        notes.push_back({spdlog::level::err, planted_entry_kept_text(path, st.st_uid, ec)});
    else
        notes.push_back({spdlog::level::warn, planted_entry_removed_text(path, st)});
    return true;
}

void log_file_sink::place_next_file_locked(const std::filesystem::path& next_path, log_file next)
{
    // The path has been free since the current file moved on, so an entry
    // there now is not this sink's.
    struct stat planted{};
    const bool is_planted = m_bound->older_files > 0 && ::lstat(m_path.c_str(), &planted) == 0;
    if (const auto ec = place_next_log_file(next_path, m_path)) {
        start_again_locked(is_planted ? planted_entry_kept_text(m_path, planted.st_uid, ec)
                                      : fmt::format("'{}' cannot be made: {}", m_path.string(), ec.message()));
        return;
    }
    m_file = std::move(next);
    m_size = 0;
    if (is_planted)
        write_own_line_locked(spdlog::level::warn, planted_entry_removed_text(m_path, planted));
}

void log_file_sink::start_again_locked(std::string_view reason, std::source_location site)
{
    // The bound holds whatever the folder does: the file this sink writes
    // (under whichever name it has now) is emptied and written on.
    m_file.truncate();
    m_size = 0;
    write_own_line_locked(spdlog::level::err,
                          fmt::format("Failed to rotate the log file: {}. The current file starts again.", reason),
                          site);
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

std::filesystem::path log_file_sink::rotated_path(std::size_t index) const
{
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(m_path.string(), index);
}

} // namespace gds_helper::log
