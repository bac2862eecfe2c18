#include "gds_helper/log_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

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

std::expected<log_file, std::string> log_file::open(const std::filesystem::path& path)
{
    make_folders(path.parent_path());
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

std::expected<log_file, std::error_code> log_file::create(const std::filesystem::path& path)
{
    // With O_EXCL no existing entry is opened: not even a link to nowhere.
    log_file file(::open(path.c_str(), k_append_flags | O_EXCL, k_file_mode));
    if (file.m_fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return file;
}

log_file::log_file(log_file&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

log_file& log_file::operator=(log_file&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

log_file::~log_file()
{
    close();
}

void log_file::write(std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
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
    [[maybe_unused]] const int result = ::ftruncate(m_fd, 0);
}

void log_file::close() noexcept
{
    // Not a unique_fd: its failed close logs, and a log line from here would
    // come back into the sink that owns this file, under that sink's lock.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

} // namespace gds_helper::log
