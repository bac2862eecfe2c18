#include "gds_helper/held_folder.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace gds_helper {

namespace {

// O_PATH with O_NOFOLLOW holds whatever is at a name (a folder, a link, a
// file) without opening it: nothing blocks, no driver acts, no link is
// followed. A folder's descriptor serves the *at calls.
constexpr int k_entry_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int k_folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t k_folder_mode = 0755;
// As the kernel counts: a path reached through more links is refused.
constexpr int k_max_links = 40;
// A folder made and taken away again and again before it could be held.
constexpr int k_max_attempts = 8;

// The text of a failed walk, with errno left at its cause for the caller.
std::string failed_with(int cause, std::string text)
{
    errno = cause;
    return text;
}

// The same for a call that failed just now: "'<shown>' <what>: <its errno's text>".
std::string failed_call(const std::filesystem::path& shown, std::string_view what)
{
    const int cause = errno;
    return failed_with(cause, fmt::format("'{}' {}: {}", shown.string(), what,
                                          std::error_code(cause, std::generic_category()).message()));
}

// One descriptor during the walk; the walk hands the last one on.
class walk_fd {
public:
    explicit walk_fd(int fd) noexcept : m_fd(fd) {}
    walk_fd(walk_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    walk_fd(const walk_fd&) = delete;
    walk_fd& operator=(const walk_fd&) = delete;
    walk_fd& operator=(walk_fd&&) = delete;
    ~walk_fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void reset(int fd) noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const noexcept { return m_fd; }
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A name still to walk. Names of the text of a link of a user who is not
// trusted are judged from that link: `through` indexes it in the walk's
// table of links (-1: none). The link's path is kept once there, not with
// every name of its text.
struct pending_name {
    std::string name;
    int through = -1;
};

struct walk_state {
    walk_fd current;
    struct stat current_status{};
    // The walk's path so far, for messages only: ".." takes a name off it,
    // so it never grows past the folders actually entered.
    std::filesystem::path reached;
    std::deque<pending_name> pending;
    // The links of untrusted users walked so far; at most one per link.
    std::vector<walk_origin> origins;
    int links = 0;
};

// The path shown for the step to `name` from `reached`: lexical, for
// messages only (a ".." after a link's text names the folder the text
// climbed back to, not the link's own folder).
std::filesystem::path shown_step(const std::filesystem::path& reached, const std::string& name)
{
    if (name != "..")
        return reached / name;
    if (reached == "/")
        return reached;
    if (!reached.has_filename() || reached.filename() == "..")
        return reached / name;
    return reached.parent_path();
}

void push_front_parts(walk_state& walk, const std::filesystem::path& path, const std::optional<walk_origin>& through)
{
    int index = -1;
    if (through) {
        walk.origins.push_back(*through);
        index = static_cast<int>(walk.origins.size()) - 1;
    }
    std::vector<pending_name> parts;
    for (const auto& part : path.relative_path())
        parts.push_back({part.string(), index});
    walk.pending.insert(walk.pending.begin(), std::make_move_iterator(parts.begin()),
                        std::make_move_iterator(parts.end()));
}

walk_origin origin_of(const walk_state& walk, const pending_name& step)
{
    if (step.through >= 0)
        return walk.origins[static_cast<std::size_t>(step.through)];
    return {walk.current_status.st_uid, std::nullopt};
}

// Makes the entry held by `next` the walk's current folder, when the step
// to it may be taken. Empty on success.
std::string enter(walk_state& walk, walk_fd next, const struct stat& status, const walk_origin& from,
                  const std::filesystem::path& shown)
{
    if (auto refused = refused_step(from, status, shown); !refused.empty())
        return failed_with(EACCES, std::move(refused));
    walk.current.reset(next.release());
    walk.current_status = status;
    walk.reached = shown;
    return {};
}

// The name held with O_PATH|O_NOFOLLOW and its fstat, the folders missing
// on the way made when asked.
std::expected<std::pair<walk_fd, struct stat>, std::string> hold_entry(const walk_state& walk, const std::string& name,
                                                                       const std::filesystem::path& shown,
                                                                       bool make_missing)
{
    for (int attempt = 0; attempt < k_max_attempts; ++attempt) {
        walk_fd held(::openat(walk.current.get(), name.c_str(), k_entry_flags));
        if (held.get() < 0) {
            if (errno != ENOENT || !make_missing)
                return std::unexpected(failed_call(shown, "cannot be reached"));
            if (::mkdirat(walk.current.get(), name.c_str(), k_folder_mode) != 0 && errno != EEXIST)
                return std::unexpected(failed_call(shown, "cannot be made"));
            continue;
        }
        struct stat status{};
        if (::fstat(held.get(), &status) != 0)
            return std::unexpected(failed_call(shown, "cannot be examined"));
        return std::pair<walk_fd, struct stat>(std::move(held), status);
    }
    return std::unexpected(
        failed_with(EAGAIN, fmt::format("'{}' kept changing while it was reached", shown.string())));
}

// The text of the link held by `link`, read through that descriptor.
std::expected<std::filesystem::path, std::string> read_link(int link, const std::filesystem::path& shown)
{
    // The kernel's bound: a link's text is shorter than PATH_MAX.
    std::vector<char> text(PATH_MAX);
    const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
    if (length < 0)
        return std::unexpected(failed_call(shown, "cannot be read as a link"));
    if (length == 0 || static_cast<std::size_t>(length) >= text.size())
        return std::unexpected(
            failed_with(ENAMETOOLONG, fmt::format("'{}' cannot be read as a link: too long", shown.string())));
    return std::filesystem::path(std::string(text.data(), static_cast<std::size_t>(length)));
}

// Reads the link's text and puts it before the names still to walk. An
// absolute text starts again at the root, which is a step of its own.
std::expected<std::filesystem::path, std::string> take_link(walk_state& walk, int link, const struct stat& status,
                                                            const std::filesystem::path& shown)
{
    if (++walk.links > k_max_links)
        return std::unexpected(failed_with(
            ELOOP, fmt::format("'{}' is reached through more than {} links", shown.string(), k_max_links)));
    auto text = read_link(link, shown);
    if (!text)
        return text;
    std::optional<walk_origin> through;
    if (!is_trusted_user(status.st_uid))
        through = walk_origin{status.st_uid, shown};
    if (text->is_absolute()) {
        walk_fd root(::open("/", k_folder_flags));
        struct stat root_status{};
        if (root.get() < 0 || ::fstat(root.get(), &root_status) != 0)
            return std::unexpected(failed_call("/", "cannot be reached"));
        const walk_origin from = through.value_or(walk_origin{walk.current_status.st_uid, std::nullopt});
        if (auto refused = enter(walk, std::move(root), root_status, from, "/"); !refused.empty())
            return std::unexpected(std::move(refused));
    }
    // The link's own folder stays the current one for a relative text.
    push_front_parts(walk, *text, through);
    return text;
}

// One name of the walk. Empty on success.
std::string walk_one(walk_state& walk, const pending_name& step, bool make_missing)
{
    if (step.name.empty() || step.name == ".")
        return {};
    // Checked before anything is made in the folder for the step.
    if (auto refused = refused_step_out(walk.current_status, walk.reached); !refused.empty())
        return failed_with(EACCES, std::move(refused));
    const auto shown = shown_step(walk.reached, step.name);
    const walk_origin from = origin_of(walk, step);
    if (step.name == "..") {
        // ".." is the folder's own parent, never a link; a step all the same.
        walk_fd parent(::openat(walk.current.get(), "..", k_folder_flags));
        struct stat status{};
        if (parent.get() < 0 || ::fstat(parent.get(), &status) != 0)
            return failed_call(shown, "cannot be reached");
        return enter(walk, std::move(parent), status, from, shown);
    }
    auto held = hold_entry(walk, step.name, shown, make_missing);
    if (!held)
        return std::move(held.error());
    auto& [entry, status] = *held;
    if (S_ISDIR(status.st_mode))
        return enter(walk, std::move(entry), status, from, shown);
    if (!S_ISLNK(status.st_mode))
        return failed_with(ENOTDIR, fmt::format("'{}' is not a folder", shown.string()));
    if (auto refused = refused_step(from, status, shown); !refused.empty())
        return failed_with(EACCES, std::move(refused));
    auto text = take_link(walk, entry.get(), status, shown);
    return text ? std::string() : std::move(text.error());
}

// Walks every pending name; the descriptor reached, which the caller owns
// from then on.
std::expected<int, std::string> walk_pending(walk_state& walk, bool make_missing)
{
    while (!walk.pending.empty()) {
        const pending_name step = std::move(walk.pending.front());
        walk.pending.pop_front();
        if (auto error = walk_one(walk, step, make_missing); !error.empty())
            return std::unexpected(std::move(error));
    }
    return walk.current.release();
}

// A walk from the folder held by `start` (which it does not take), its path
// shown as `shown`.
std::expected<walk_state, std::string> start_walk(int start, const std::filesystem::path& shown)
{
    walk_state walk{walk_fd(::openat(start, ".", k_folder_flags)), {}, shown, {}, {}, 0};
    if (walk.current.get() < 0 || ::fstat(walk.current.get(), &walk.current_status) != 0)
        return std::unexpected(failed_call(shown.empty() ? "." : shown, "cannot be reached"));
    return walk;
}

// Why a walk ran out of memory: said when memory allows, and errno ENOMEM.
std::string out_of_memory(const std::filesystem::path& path) noexcept
{
    try {
        return failed_with(ENOMEM, fmt::format("'{}' cannot be reached: out of memory", path.string()));
    } catch (...) {
        errno = ENOMEM;
        return {};
    }
}

std::filesystem::path folder_of(const std::filesystem::path& file)
{
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

} // namespace

std::expected<held_folder, std::string> held_folder::open(const std::filesystem::path& file, bool make_missing)
{
    // No allocation of a walk ends the process: the walk is refused.
    try {
        const std::filesystem::path folder = folder_of(file);
        const bool absolute = folder.is_absolute();
        walk_fd start(::open(absolute ? "/" : ".", k_folder_flags));
        if (start.get() < 0)
            return std::unexpected(failed_call(absolute ? "/" : ".", "cannot be reached"));
        auto walk = start_walk(start.get(), absolute ? "/" : "");
        if (!walk)
            return std::unexpected(std::move(walk.error()));
        push_front_parts(*walk, folder, std::nullopt);
        auto reached = walk_pending(*walk, make_missing);
        if (!reached)
            return std::unexpected(std::move(reached.error()));
        return held_folder(*reached, start.release(), folder);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(file));
    }
}

std::expected<held_link_target, std::string> held_folder::follow_link(const held_folder& folder,
                                                                      std::string_view name, int link,
                                                                      const struct stat& looked_at)
{
    try {
        const auto shown = folder.path_of(name);
        auto walk = start_walk(folder.fd(), folder.path());
        if (!walk)
            return std::unexpected(std::move(walk.error()));
        if (auto refused = refused_step_out(walk->current_status, folder.path()); !refused.empty())
            return std::unexpected(failed_with(EACCES, std::move(refused)));
        const walk_origin from{walk->current_status.st_uid, std::nullopt};
        if (auto refused = refused_step(from, looked_at, shown); !refused.empty())
            return std::unexpected(failed_with(EACCES, std::move(refused)));
        auto text = take_link(*walk, link, looked_at, shown);
        if (!text)
            return std::unexpected(std::move(text.error()));
        // The last name of the text is the target's; the walk stops at its folder.
        const pending_name target = walk->pending.empty() ? pending_name{} : std::move(walk->pending.back());
        if (target.name.empty() || target.name == "." || target.name == "..")
            return std::unexpected(failed_with(EISDIR, fmt::format("'{}' leads to a folder", shown.string())));
        walk->pending.pop_back();
        auto reached = walk_pending(*walk, false);
        if (!reached)
            return std::unexpected(std::move(reached.error()));
        walk_fd reached_fd(*reached);
        // Named from the base's own name, as the text leads from it.
        const auto within = text->parent_path();
        auto path = within.empty() ? folder.path() : text->is_absolute() ? within : folder.path() / within;
        walk_fd start(::fcntl(folder.m_start, F_DUPFD_CLOEXEC, 0));
        std::optional<walk_origin> through;
        if (target.through >= 0)
            through = walk->origins[static_cast<std::size_t>(target.through)];
        return held_link_target{held_folder(reached_fd.release(), start.release(), std::move(path)), target.name,
                                std::move(through)};
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(folder.m_path));
    }
}

held_folder::held_folder(int fd, int start, std::filesystem::path path) noexcept
    : m_fd(fd), m_start(start), m_path(std::move(path))
{
}

held_folder::held_folder(held_folder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_start(std::exchange(other.m_start, -1)), m_path(std::move(other.m_path))
{
}

held_folder& held_folder::operator=(held_folder&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_start = std::exchange(other.m_start, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

held_folder::~held_folder()
{
    close();
}

void held_folder::close() noexcept
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (m_start >= 0)
        ::close(std::exchange(m_start, -1));
}

std::filesystem::path held_folder::path_of(std::string_view name) const
{
    return m_path == "." ? std::filesystem::path(name) : m_path / name;
}

std::optional<struct stat> held_folder::status() const noexcept
{
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        return std::nullopt;
    return st;
}

bool held_folder::open_to_others() const noexcept
{
    const auto st = status();
    return !st || is_open_to_others(*st);
}

bool held_folder::is_planted(const struct stat& entry) const noexcept
{
    if (const auto st = status())
        return gds_helper::is_planted(entry, *st);
    // Judged as in a folder of this process's user that everybody may write.
    struct stat unknown{};
    unknown.st_uid = ::geteuid();
    unknown.st_mode = S_IFDIR | 0777;
    return gds_helper::is_planted(entry, unknown);
}

bool held_folder::may_remove(const struct stat& entry) const noexcept
{
    const auto st = status();
    if (!st || (st->st_mode & S_ISVTX) == 0)
        return true;
    const uid_t self = ::geteuid();
    return self == 0 || self == st->st_uid || self == entry.st_uid;
}

std::optional<struct stat> held_folder::entry_status(std::string_view name) const noexcept
{
    const std::string terminated(name);
    struct stat st{};
    if (::fstatat(m_fd, terminated.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

bool held_folder::moved_away() const noexcept
{
    const auto held = status();
    if (!held)
        return true;
    try {
        // An absolute path (a link's text among them) is walked from the root.
        const walk_fd root(m_path.is_absolute() ? ::open("/", k_folder_flags) : -1);
        const int start = m_path.is_absolute() ? root.get() : m_start;
        if (start < 0)
            return true;
        auto walk = start_walk(start, m_path.is_absolute() ? "/" : "");
        if (!walk)
            return true;
        push_front_parts(*walk, m_path, std::nullopt);
        auto reached = walk_pending(*walk, false);
        if (!reached)
            return true;
        const walk_fd now(*reached);
        struct stat st{};
        return ::fstat(now.get(), &st) != 0 || st.st_dev != held->st_dev || st.st_ino != held->st_ino;
    } catch (...) {
        // Out of memory for the names: nothing is known to have moved.
        return false;
    }
}

int held_folder::open_for_reading() const noexcept
{
    return ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace gds_helper
