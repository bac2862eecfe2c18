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

// Without O_CREAT: a trusted owner's file is appended to, never made.
constexpr int k_existing_flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// A name replaced again and again between the look and the open.
constexpr int k_max_looks = 8;

std::string errno_text()
{
    return std::error_code(errno, std::generic_category()).message();
}

// The open found something else at the name than the look did: a link
// (ELOOP), a FIFO without a reader (ENXIO), a folder (EISDIR), nothing.
bool is_swapped_since_the_look(int error) noexcept
{
    return error == ELOOP || error == ENXIO || error == EISDIR || error == ENOENT || error == ENOTDIR;
}

} // namespace

std::expected<log_file_opening, std::string> log_file::open(const std::filesystem::path& path, bool rotated,
                                                            missing_folders missing)
{
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(fmt::format("'{}' names no file", path.string()));
    auto folder = held_folder::open(path, missing == missing_folders::made);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    // Only the rotating service makes next files of its own; a producer
    // sharing the name could take one the service is about to rename.
    if (rotated)
        remove_leftover_next_files(*folder, name);
    auto file = open_at(*folder, name);
    if (!file)
        return std::unexpected(std::move(file.error()));
    return log_file_opening{std::move(*folder), name, std::move(file->file), file->replaced};
}

std::expected<log_file_at, std::string> log_file::open_at(const held_folder& folder, const std::string& name)
{
    if (folder.open_to_others())
        return open_in_shared_folder(folder, name);
    auto file = open_in_own_folder(folder, name);
    if (!file)
        return std::unexpected(std::move(file.error()));
    return log_file_at{std::move(*file), std::nullopt};
}

std::expected<log_file, std::string> log_file::open_in_own_folder(const held_folder& folder, const std::string& name)
{
    const auto path = folder.path_of(name);
    // A device's driver acts on any open of its node, whatever the flags, so
    // the entry is looked at first without opening it. What holds if it is
    // replaced in between are the open's flags and the fstat after it.
    if (const auto st = folder.entry_status(name)) {
        if (auto refused = refuse_unless_regular(*st, path); !refused.empty())
            return std::unexpected(std::move(refused));
    }
    log_file file(::openat(folder.fd(), name.c_str(), k_append_flags, k_file_mode));
    if (file.m_fd < 0) {
        const std::string cause = errno_text();
        if (const auto st = folder.entry_status(name)) {
            if (auto refused = refuse_unless_regular(*st, path); !refused.empty())
                return std::unexpected(std::move(refused));
        }
        return std::unexpected(fmt::format("'{}' cannot be opened: {}", path.string(), cause));
    }
    if (auto refused = refuse_unless_regular(file.m_fd, path); !refused.empty())
        return std::unexpected(std::move(refused));
    return file;
}

std::expected<log_file_at, std::string> log_file::open_in_shared_folder(const held_folder& folder,
                                                                        const std::string& name)
{
    const auto path = folder.path_of(name);
    for (int look = 0; look < k_max_looks; ++look) {
        const auto st = folder.entry_status(name);
        if (!st) {
            if (errno != ENOENT)
                return std::unexpected(fmt::format("'{}' cannot be examined: {}", path.string(), errno_text()));
            auto made = create_at(folder, name);
            if (made)
                return log_file_at{std::move(*made), std::nullopt};
            if (made.error() != std::errc::file_exists)
                return std::unexpected(fmt::format("'{}' cannot be made: {}", path.string(), made.error().message()));
            // Taken in the moment it was free: whatever is there now is looked at.
            continue;
        }
        if (folder.is_planted(*st))
            return replace_entry(folder, name);
        // A trusted owner's link, FIFO, folder or device stays where it is.
        if (auto refused = refuse_unless_regular(*st, path); !refused.empty())
            return std::unexpected(std::move(refused));
        auto file = open_trusted_file(folder, name, *st);
        if (!file)
            return std::unexpected(std::move(file.error()));
        if (*file)
            return log_file_at{std::move(**file), std::nullopt};
    }
    return std::unexpected(fmt::format("'{}' kept changing while it was opened", path.string()));
}

std::expected<std::optional<log_file>, std::string>
log_file::open_trusted_file(const held_folder& folder, const std::string& name, const struct stat& looked_at)
{
    // The flags keep a link or FIFO swapped in since the look from being
    // followed or blocking. The file written is judged by the descriptor
    // written: anything else swapped in, or a second name given to the file
    // since, is looked at again.
    log_file file(::openat(folder.fd(), name.c_str(), k_existing_flags));
    if (file.m_fd < 0) {
        if (is_swapped_since_the_look(errno))
            return std::optional<log_file>();
        // Kept as it is: it is not this process's to take away.
        return std::unexpected(fmt::format("'{}' cannot be opened: {}", folder.path_of(name).string(), errno_text()));
    }
    const auto st = file.status();
    if (!st || st->st_dev != looked_at.st_dev || st->st_ino != looked_at.st_ino || st->st_uid != looked_at.st_uid ||
        !S_ISREG(st->st_mode) || folder.is_planted(*st))
        return std::optional<log_file>();
    return std::optional<log_file>(std::move(file));
}

std::expected<log_file_at, std::string> log_file::replace_entry(const held_folder& folder, const std::string& name)
{
    const auto path = folder.path_of(name);
    // Another user's entry in a sticky folder cannot be replaced: nothing is
    // made beside it for a rename bound to fail, at the first open or at any
    // later look of a producer waiting for its path.
    if (const auto in_the_way = folder.entry_status(name); in_the_way && !folder.may_remove(*in_the_way))
        return std::unexpected(planted_entry_kept_text(path, in_the_way->st_uid,
                                                       std::make_error_code(std::errc::operation_not_permitted)));
    const auto next_name = next_log_file_name(name);
    auto next = create_at(folder, next_name);
    if (!next)
        return std::unexpected(fmt::format("'{}' cannot be made: {}", folder.path_of(next_name).string(),
                                           next.error().message()));
    const auto planted = folder.entry_status(name);
    if (const auto ec = place_next_log_file(folder, next_name, name)) {
        if (planted && folder.is_planted(*planted) && is_refused_by_entry(ec))
            return std::unexpected(planted_entry_kept_text(path, planted->st_uid, ec));
        return std::unexpected(fmt::format("'{}' cannot be made: {}", path.string(), ec.message()));
    }
    return log_file_at{std::move(*next), planted};
}

std::expected<log_file, std::error_code> log_file::create_at(const held_folder& folder, const std::string& name)
{
    // With O_EXCL no existing entry is opened: not even a link to nowhere.
    log_file file(::openat(folder.fd(), name.c_str(), k_append_flags | O_EXCL, k_file_mode));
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
    if (m_fd < 0)
        return false;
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

bool log_file::truncate() noexcept
{
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    m_line_cut = false;
    return ::ftruncate(m_fd, 0) == 0;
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

void log_file::close() noexcept
{
    // Not a unique_fd: its failed close logs, and a log line from here would
    // come back into the sink that owns this file, under that sink's lock.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    m_line_cut = false;
}

} // namespace gds_helper::log
