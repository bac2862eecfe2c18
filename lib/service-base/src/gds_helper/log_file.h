#pragma once
// One log file open for appending, and the only descriptor of it this
// process holds. The log's folder may be shared with other users, so the
// folder is reached once by a walk that takes no step entry_trust.h refuses
// and then held (held_folder.h): every open, rename and removal of the log goes
// through it. No open of a log file follows a link at its name, none blocks
// (a FIFO or device is never opened for writing) and only a regular file is
// written. A file written whole at a path a consumer names (whole_file.h) is
// opened here too, so that it follows the same rule. Not thread-safe; its
// sink serialises access.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "gds_helper/held_folder.h"

namespace gds_helper::log {

struct log_file_opening;
struct log_file_at;

class log_file {
public:
    // Whether the walk to the file's folder makes the folders missing on the
    // way (0755 less the umask), as it does for a log file.
    enum class missing_folders { made, refused };

    // The folder of the path reached and held, then the file in it
    // (open_at). A walk that cannot reach the folder fails the open with its
    // reason, as a file that cannot be opened. `rotated`: the service's own
    // file, which it rotates; the empty next files a crash during a rotation
    // left in the folder are removed first. The service and a producer both
    // open their log file here.
    static std::expected<log_file_opening, std::string> open(const std::filesystem::path& path, bool rotated,
                                                             missing_folders missing = missing_folders::made);
    // The file of that name in the held folder, appended to, or a new one.
    //
    // In a folder only this process's user can write, a link, a FIFO or
    // anything else that is not a regular file at the name fails the open
    // with the reason, for example "'/x' is a FIFO, not a regular file", and
    // stays.
    //
    // In a folder others can write, the entry decides by whether it is
    // planted (entry_trust.h: anything of a user but this process's, root
    // and the folder's owner, or a file with more than one name):
    // - nothing there: a new file;
    // - an entry that is not planted and is a regular file: appended to, when
    //   the descriptor opened is still that file, with one name; when this
    //   process may not open it, it stays and the open fails ("'/x' cannot be
    //   opened: Permission denied");
    // - an entry that is not planted and no regular file (a link, FIFO,
    //   folder or device): stays, and the open fails with what it is;
    // - a planted entry: taken away unopened and replaced by a new file
    //   (reported with what it was); an entry that cannot be taken away
    //   fails the open.
    static std::expected<log_file_at, std::string> open_at(const held_folder& folder, const std::string& name);
    // A new file of that name in the held folder, which must be free: any
    // entry already there, a link included, fails the call (EEXIST) and is
    // never opened.
    static std::expected<log_file, std::error_code> create_at(const held_folder& folder, const std::string& name);

    // No file: every write is dropped.
    log_file() noexcept : m_fd(-1) {}
    log_file(log_file&& other) noexcept;
    log_file& operator=(log_file&& other) noexcept;
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;
    ~log_file();

    // The bytes in one write(2) at the file's end, so that a line is in the
    // file once this returns and lines of one process never mix with another
    // process's. A line the file cannot take (a full disk) is lost; false
    // then, and false without a file. After a line was cut short, the next
    // write first ends the piece with a newline of its own: within this
    // process no line is glued onto the piece, but a line of another process
    // sharing the file may come between the piece and that newline.
    bool write(std::string_view bytes) noexcept;
    // Empties the file, for a writer that writes it whole again; false with
    // errno set when it cannot, and without a file.
    bool truncate() noexcept;
    // Bytes in the file now; 0 when it cannot be examined.
    std::uint64_t size() const noexcept;
    // What the file is now (fstat(2)), under whichever name it has; nothing
    // without a file or when it cannot be examined.
    std::optional<struct stat> status() const noexcept;
    bool is_open() const noexcept { return m_fd >= 0; }
    // Lets the file go: later writes are dropped until another is moved in.
    void close() noexcept;

private:
    explicit log_file(int fd) noexcept : m_fd(fd) {}
    static std::expected<log_file, std::string> open_in_own_folder(const held_folder& folder, const std::string& name);
    static std::expected<log_file_at, std::string> open_in_shared_folder(const held_folder& folder,
                                                                         const std::string& name);
    // A trusted owner's file with one name, as looked at: the file, nothing
    // when something else stands at the name since the look (look again),
    // or why it cannot be opened.
    static std::expected<std::optional<log_file>, std::string>
    open_trusted_file(const held_folder& folder, const std::string& name, const struct stat& looked_at);
    static std::expected<log_file_at, std::string> replace_entry(const held_folder& folder, const std::string& name);
    // Bytes of the line that went in.
    std::size_t write_all(std::string_view bytes) noexcept;

    int m_fd;
    bool m_line_cut = false;    // the file ends in a piece of a line
};

// What log_file::open_at found and did.
struct log_file_at {
    log_file file;
    // What was at the name and was taken away (lstat(2): the entry itself).
    std::optional<struct stat> replaced;
};

// What log_file::open found and did: the folder stays held by whoever writes
// the file, for every later open, rename and removal in it.
struct log_file_opening {
    held_folder folder;
    std::string name;           // the file's name in the folder
    log_file file;
    std::optional<struct stat> replaced;
};

} // namespace gds_helper::log
