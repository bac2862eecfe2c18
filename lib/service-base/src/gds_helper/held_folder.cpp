#include "gds_helper/held_folder.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/entry_trust.h"

namespace gds_helper {

namespace {

constexpr int k_folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t k_folder_mode = 0755;
// As the kernel counts: a path reached through more links is refused.
constexpr int k_max_links = 40;
// A folder replaced again and again between the look and the open.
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
    walk_fd(const walk_fd&) = delete;
    walk_fd& operator=(const walk_fd&) = delete;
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

struct walk_state {
    walk_fd current;
    std::filesystem::path reached;          // the walk's path so far, for messages
    std::deque<std::string> pending;        // names still to walk
    int links = 0;
};

void push_front_parts(std::deque<std::string>& pending, const std::filesystem::path& path)
{
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path())
        parts.push_back(part.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

// What a name in the current folder turned out to be.
struct step {
    int folder_fd = -1;                     // a folder, opened
    std::optional<struct stat> link;        // a link, to be judged
    std::string error;

    // errno stays as failed_with left it.
    static step failed(std::string text) { return {-1, std::nullopt, std::move(text)}; }
};

step step_into(int current, const std::string& name, const std::filesystem::path& shown, bool make_missing)
{
    for (int attempt = 0; attempt < k_max_attempts; ++attempt) {
        struct stat st{};
        if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !make_missing)
                return step::failed(failed_call(shown, "cannot be reached"));
            if (::mkdirat(current, name.c_str(), k_folder_mode) != 0 && errno != EEXIST)
                return step::failed(failed_call(shown, "cannot be made"));
            continue;
        }
        if (S_ISLNK(st.st_mode))
            return {-1, st, {}};
        if (!S_ISDIR(st.st_mode))
            return step::failed(failed_with(ENOTDIR, fmt::format("'{}' is not a folder", shown.string())));
        // O_NOFOLLOW with O_DIRECTORY: a link put there since the look fails
        // the open (ENOTDIR) and is looked at again, never followed.
        const int fd = ::openat(current, name.c_str(), k_folder_flags | O_NOFOLLOW);
        if (fd >= 0)
            return {fd, std::nullopt, {}};
        if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT)
            return step::failed(failed_call(shown, "cannot be reached"));
    }
    return step::failed(failed_with(EAGAIN, fmt::format("'{}' kept changing while it was reached", shown.string())));
}

// The link's text when the walk may follow it; otherwise why not.
std::expected<std::filesystem::path, std::string> followed_link(walk_state& walk, const std::string& name,
                                                                const struct stat& link,
                                                                const std::filesystem::path& shown)
{
    struct stat folder{};
    if (::fstat(walk.current.get(), &folder) != 0)
        return std::unexpected(failed_call(walk.reached, "cannot be examined"));
    // EACCES, as the kernel's fs.protected_symlinks refuses such a link.
    if (!is_trusted_owner(link.st_uid, folder.st_uid))
        return std::unexpected(failed_with(
            EACCES,
            fmt::format("'{}' is a link of user {}, who owns neither this process nor the folder it is in: not followed",
                        shown.string(), link.st_uid)));
    if (++walk.links > k_max_links)
        return std::unexpected(failed_with(
            ELOOP, fmt::format("'{}' is reached through more than {} links", shown.string(), k_max_links)));
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t length = ::readlinkat(walk.current.get(), name.c_str(), text.data(), text.size());
    if (length < 0)
        return std::unexpected(failed_call(shown, "cannot be read as a link"));
    if (length == 0 || static_cast<std::size_t>(length) >= text.size())
        return std::unexpected(failed_with(ENAMETOOLONG, fmt::format("'{}' cannot be read as a link: too long",
                                                                     shown.string())));
    return std::filesystem::path(std::string(text.data(), static_cast<std::size_t>(length)));
}

// One name of the walk. Empty on success.
std::string walk_one(walk_state& walk, const std::string& name, bool make_missing)
{
    if (name.empty() || name == ".")
        return {};
    const auto shown = walk.reached / name;
    if (name == "..") {
        // ".." is the folder's own parent, never a link.
        const int parent = ::openat(walk.current.get(), "..", k_folder_flags);
        if (parent < 0)
            return failed_call(shown, "cannot be reached");
        walk.current.reset(parent);
        walk.reached = shown;
        return {};
    }
    auto found = step_into(walk.current.get(), name, shown, make_missing);
    if (!found.error.empty())
        return std::move(found.error);
    if (found.folder_fd >= 0) {
        walk.current.reset(found.folder_fd);
        walk.reached = shown;
        return {};
    }
    auto target = followed_link(walk, name, *found.link, shown);
    if (!target)
        return std::move(target.error());
    if (target->is_absolute()) {
        const int root = ::open("/", k_folder_flags);
        if (root < 0)
            return failed_call("/", "cannot be reached");
        walk.current.reset(root);
    }
    // The link's own folder stays the current one for a relative target.
    push_front_parts(walk.pending, *target);
    walk.reached = shown;
    return {};
}

// The walk from the folder it starts in to the file's folder: the
// descriptor reached, which the caller owns from then on.
std::expected<int, std::string> walk_to_folder(walk_state& walk, const std::filesystem::path& folder,
                                               bool make_missing)
{
    if (walk.current.get() < 0)
        return std::unexpected(failed_call(folder, "cannot be reached"));
    push_front_parts(walk.pending, folder);
    while (!walk.pending.empty()) {
        const std::string name = std::move(walk.pending.front());
        walk.pending.pop_front();
        if (auto error = walk_one(walk, name, make_missing); !error.empty())
            return std::unexpected(std::move(error));
    }
    return walk.current.release();
}

} // namespace

std::expected<held_folder, std::string> held_folder::open(const std::filesystem::path& file, bool make_missing)
{
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const bool absolute = folder.is_absolute();
    walk_state walk{walk_fd(::open(absolute ? "/" : ".", k_folder_flags)),
                    absolute ? std::filesystem::path("/") : std::filesystem::path(), {}, 0};
    auto reached = walk_to_folder(walk, folder, make_missing);
    if (!reached)
        return std::unexpected(std::move(reached.error()));
    return held_folder(*reached, folder);
}

std::expected<held_folder, std::string> held_folder::open(const held_folder& base, const std::filesystem::path& file,
                                                          bool make_missing)
{
    if (file.is_absolute())
        return open(file, make_missing);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const auto shown = folder == "." ? base.path() : base.path_of(folder.string());
    walk_state walk{walk_fd(::openat(base.fd(), ".", k_folder_flags)), base.path(), {}, 0};
    auto reached = walk_to_folder(walk, folder, make_missing);
    if (!reached)
        return std::unexpected(std::move(reached.error()));
    return held_folder(*reached, shown);
}

held_folder::held_folder(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path))
{
    std::error_code ec;
    m_absolute_path = std::filesystem::absolute(m_path, ec);
    if (ec)
        m_absolute_path = m_path;
}

held_folder::held_folder(held_folder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)),
      m_absolute_path(std::move(other.m_absolute_path))
{
}

held_folder& held_folder::operator=(held_folder&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_absolute_path = std::move(other.m_absolute_path);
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
    return !st || st->st_uid != ::geteuid() || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool held_folder::trusts(uid_t owner) const noexcept
{
    const auto st = status();
    // Without the folder's owner, only the process's own user and root.
    return is_trusted_owner(owner, st ? st->st_uid : ::geteuid());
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
    struct stat now{};
    if (!held || ::stat(m_absolute_path.c_str(), &now) != 0)
        return true;
    return now.st_dev != held->st_dev || now.st_ino != held->st_ino;
}

int held_folder::open_for_reading() const noexcept
{
    return ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace gds_helper
