#pragma once
// One log file open for appending, and the only descriptor of it this
// process holds. The log's folder may be shared with other users, so no open
// of a log file follows a link at its path, none blocks (a FIFO or device is
// never opened for writing) and only a regular file is written. Not
// thread-safe; its sink serialises access.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace gds_helper::log {

class log_file {
public:
    // The regular file at the path, appended to, or a new one; missing
    // folders are made first. Fails with the reason, for example
    // "'/x' is a FIFO, not a regular file".
    static std::expected<log_file, std::string> open(const std::filesystem::path& path);
    // A new file at a path that must be free: any entry already there, a
    // link included, fails the call (EEXIST) and is never opened.
    static std::expected<log_file, std::error_code> create(const std::filesystem::path& path);

    log_file(log_file&& other) noexcept;
    log_file& operator=(log_file&& other) noexcept;
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;
    ~log_file();

    // The bytes in one write(2) at the file's end, so that a line is in the
    // file once this returns and lines of processes sharing the file never
    // mix. A line the file cannot take (a full disk) is lost.
    void write(std::string_view bytes) noexcept;
    // Bytes in the file now; 0 when it cannot be examined.
    std::uint64_t size() const noexcept;
    // What the file is now (fstat(2)), under whichever name it has; nothing
    // when it cannot be examined.
    std::optional<struct stat> status() const noexcept;
    // Empties the file; the next write starts it again.
    void truncate() noexcept;

private:
    explicit log_file(int fd) noexcept : m_fd(fd) {}
    void close() noexcept;

    int m_fd;
};

} // namespace gds_helper::log
