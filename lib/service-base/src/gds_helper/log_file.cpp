#include "gds_helper/log_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/next_log_file.h"
#include "gds_helper/planted_entry.h"
#include "gds_helper/regular_file.h"

namespace gds_helper::log {

namespace {

// O_NOFOLLOW: a link at the path fails the open (ELOOP). O_NONBLOCK: a FIFO
// without a reader fails it (ENXIO) instead of blocking. O_NOCTTY: a terminal
// never becomes the process's own.
constexpr int k_append_flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// Less the umask, as for any new file.
constexpr mode_t k_file_mode = 0666;
constexpr mode_t k_folder_mode = 0755;

std::error_code last_error() noexcept
{
    return {errno, std::generic_category()};
}

void make_folders(const std::filesystem::path& folder)
{
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // An existing folder answers EEXIST; any other failure shows at the open.
        ::mkdir(partial.c_str(), k_folder_mode);
    }
}

} // namespace

std::expected<log_file_opening, std::string> log_file::open(const std::filesystem::path& path)
{
    make_folders(path.parent_path());
    if (folder_open_to_others(path.parent_path()))
        return open_in_shared_folder(path);
    auto file = open_in_own_folder(path);
    if (!file)
        return std::unexpected(std::move(file.error()));
    return log_file_opening{std::move(*file), std::nullopt};
}

std::expected<log_file, std::string> log_file::open_in_own_folder(const std::filesystem::path& path)
{
    // A device's driver acts on any open of its node, whatever the flags, so
    // the entry is looked at first without opening it. What holds if it is
    // replaced in between are the open's flags and the fstat after it.
    if (auto refused = refuse_unless_regular_entry(path); !refused.empty())
        return std::unexpected(std::move(refused));
    log_file file(::open(path.c_str(), k_append_flags, k_file_mode));
    if (file.m_fd < 0) {
        const std::error_code ec(errno, std::generic_category());
        if (auto refused = refuse_unless_regular_entry(path); !refused.empty())
            return std::unexpected(std::move(refused));
        return std::unexpected(fmt::format("'{}' cannot be opened: {}", path.string(), ec.message()));
    }
    if (auto refused = refuse_unless_regular(file.m_fd, path); !refused.empty())
        return std::unexpected(std::move(refused));
    return file;
}

std::expected<log_file_opening, std::string> log_file::open_in_shared_folder(const std::filesystem::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return std::unexpected(fmt::format("'{}' cannot be examined: {}", path.string(), last_error().message()));
        auto made = create(path);
        if (made)
            return log_file_opening{std::move(*made), std::nullopt};
        if (made.error() != std::errc::file_exists)
            return std::unexpected(fmt::format("'{}' cannot be made: {}", path.string(), made.error().message()));
        // Taken in the moment it was free: whatever is there now is looked at.
        if (::lstat(path.c_str(), &st) != 0)
            return replace_entry(path);
    }
    if (is_own_sole_file(st)) {
        if (auto file = open_own_sole_file(path))
            return log_file_opening{std::move(*file), std::nullopt};
        // Swapped since the look: what is there now is not ours either.
    }
    return replace_entry(path);
}

std::optional<log_file> log_file::open_own_sole_file(const std::filesystem::path& path)
{
    // The flags keep a link or FIFO swapped in since the look from being
    // followed or blocking; the fstat catches anything else swapped in.
    log_file file(::open(path.c_str(), k_append_flags, k_file_mode));
    struct stat st{};
    if (file.m_fd < 0 || ::fstat(file.m_fd, &st) != 0 || !is_own_sole_file(st))
        return std::nullopt;
    return file;
}

std::expected<log_file_opening, std::string> log_file::replace_entry(const std::filesystem::path& path)
{
    const auto next_path = next_log_file_path(path);
    auto next = create(next_path);
    if (!next)
        return std::unexpected(fmt::format("'{}' cannot be made: {}", next_path.string(), next.error().message()));
    struct stat planted{};
    const bool is_planted = ::lstat(path.c_str(), &planted) == 0;
    if (const auto ec = place_next_log_file(next_path, path)) {
        if (is_planted)
            return std::unexpected(planted_entry_kept_text(path, planted.st_uid, ec));
        return std::unexpected(fmt::format("'{}' cannot be made: {}", path.string(), ec.message()));
    }
    return log_file_opening{std::move(*next), is_planted ? std::optional(planted) : std::nullopt};
}

std::expected<log_file, std::error_code> log_file::create(const std::filesystem::path& path)
{
    // With O_EXCL no existing entry is opened: not even a link to nowhere.
    log_file file(::open(path.c_str(), k_append_flags | O_EXCL, k_file_mode));
    if (file.m_fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return file;
}

log_file::log_file(log_file&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_line_cut(std::exchange(other.m_line_cut, false))
{
}

log_file& log_file::operator=(log_file&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_line_cut = std::exchange(other.m_line_cut, false);
    }
    return *this;
}

log_file::~log_file()
{
    close();
}

bool log_file::write(std::string_view bytes) noexcept
{
    if (m_line_cut) [[unlikely]] {
        // A write of its own: another process's line may come between, and
        // starts on a line of its own too.
        if (write_all("\n") == 0)
            return false;
        m_line_cut = false;
    }
    const std::size_t written = write_all(bytes);
    m_line_cut = written > 0 && written < bytes.size();
    return written == bytes.size();
}

std::size_t log_file::write_all(std::string_view bytes) noexcept
{
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t written = ::write(m_fd, bytes.data() + total, bytes.size() - total);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        total += static_cast<std::size_t>(written);
    }
    return total;
}

std::uint64_t log_file::size() const noexcept
{
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<struct stat> log_file::status() const noexcept
{
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        return std::nullopt;
    return st;
}

void log_file::truncate() noexcept
{
    // O_APPEND puts the next line at the new end, the start. A file that
    // cannot be emptied is written on.
    if (::ftruncate(m_fd, 0) == 0)
        m_line_cut = false;
}

void log_file::close() noexcept
{
    // Not a unique_fd: its failed close logs, and a log line from here would
    // come back into the sink that owns this file, under that sink's lock.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

} // namespace gds_helper::log
