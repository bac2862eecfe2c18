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
#include <sys/types.h>

namespace gds_helper::log {

struct log_file_opening;

class log_file {
public:
    // The file at the path, appended to, or a new one; missing folders are
    // made first. In a folder only this process's user can write, a link, a
    // FIFO or anything else that is not a regular file at the path fails the
    // open with the reason, for example "'/x' is a FIFO, not a regular file",
    // and stays. In a folder others can write, only this user's regular file
    // with no other name is appended to; any other entry there is taken away
    // unopened and replaced by a new file (reported with its owner), and an
    // entry that cannot be taken away fails the open.
    static std::expected<log_file_opening, std::string> open(const std::filesystem::path& path);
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
    // mix. A line the file cannot take (a full disk) is lost; false then.
    // After a line was cut short, the next write first ends the piece with a
    // newline, so that no line is glued onto it.
    bool write(std::string_view bytes) noexcept;
    // Bytes in the file now; 0 when it cannot be examined.
    std::uint64_t size() const noexcept;
    // What the file is now (fstat(2)), under whichever name it has; nothing
    // when it cannot be examined.
    std::optional<struct stat> status() const noexcept;
    // Empties the file; the next write starts it again.
    void truncate() noexcept;

private:
    explicit log_file(int fd) noexcept : m_fd(fd) {}
    static std::expected<log_file, std::string> open_in_own_folder(const std::filesystem::path& path);
    static std::expected<log_file_opening, std::string> open_in_shared_folder(const std::filesystem::path& path);
    static std::optional<log_file> open_own_sole_file(const std::filesystem::path& path);
    static std::expected<log_file_opening, std::string> replace_entry(const std::filesystem::path& path);
    // Bytes of the line that went in.
    std::size_t write_all(std::string_view bytes) noexcept;
    void close() noexcept;

    int m_fd;
    bool m_line_cut = false;    // the file ends in a piece of a line
};

struct log_file_opening {
    log_file file;
    // What was at the path and was taken away (lstat(2): the entry itself).
    std::optional<struct stat> replaced;
};

} // namespace gds_helper::log
