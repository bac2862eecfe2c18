#include "gds_helper/property_store_json_rw.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gds_helper/held_folder.h"
#include "gds_helper/impl/json_file.h"
#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/planted_entry.h"
#include "gds_helper/regular_file.h"
#include "gds_helper/settings_entry.h"
#include "gds_helper/unique_fd.h"
#include "gds_helper/uuid.h"

namespace gds_helper {

namespace {

using json = nlohmann::json;

std::error_code wrong_type(std::string_view key)
{
    BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Invalid type specified for json-entry '{}'.", key);
    return std::make_error_code(std::errc::wrong_protocol_type);
}

std::string errno_text()
{
    return std::error_code(errno, std::generic_category()).message();
}

std::error_code invalid_argument()
{
    return std::make_error_code(std::errc::invalid_argument);
}

// A flush writes "<file>.tmp-<pid>-<uuid>" beside the file and renames it
// over the file; a process killed in between leaves the temporary behind.
// The random part makes the name one no other user can take first.
std::string temp_prefix(const std::filesystem::path& target)
{
    return target.filename().string() + ".tmp-";
}

// "<pid>-<uuid>" (or "<pid>-<n>", as earlier versions named it) with a
// decimal pid; the pid when the rest matches.
std::optional<pid_t> temp_owner(std::string_view suffix)
{
    const auto dash = suffix.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == suffix.size())
        return std::nullopt;
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto uuid_text = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        });
    };
    if (!digits(suffix.substr(0, dash)) || !uuid_text(suffix.substr(dash + 1)) || dash > 9)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(suffix.substr(0, dash))));
}

// EPERM still means the process exists. Pid 0 would address our own group.
bool writer_alive(pid_t pid)
{
    return pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH;
}

// This process's own regular file, looked at without following a link: in a
// shared folder anything else under a temporary's name is another user's.
bool is_own_regular_file_in(const held_folder& folder, const char* name)
{
    struct stat st{};
    return ::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

struct dir_closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Removes the temporaries of this file whose writer is gone. A live writer's
// temporary is left alone: it is about to be renamed over the file.
void remove_stale_temps(const held_folder& folder, const std::filesystem::path& target)
{
    unique_fd listing(folder.open_for_reading());
    if (!listing)
        return;
    const std::unique_ptr<DIR, dir_closer> dir(::fdopendir(listing.get()));
    if (!dir)
        return;
    // The stream closes it from now on.
    static_cast<void>(listing.release());
    const auto prefix = temp_prefix(target);
    std::vector<std::string> stale;
    while (const dirent* found = ::readdir(dir.get())) {
        const std::string_view name(found->d_name);
        if (!name.starts_with(prefix))
            continue;
        const auto owner = temp_owner(name.substr(prefix.size()));
        if (owner && !writer_alive(*owner))
            stale.emplace_back(name);
    }
    for (const auto& name : stale) {
        if (!is_own_regular_file_in(folder, name.c_str()) || ::unlinkat(folder.fd(), name.c_str(), 0) != 0)
            continue;
        BRUMO_LOG(spdlog::level::debug, log::k_category_default, "Removed stale temporary file '{}'",
                  folder.path_of(name).string());
    }
}

// The rename is durable only once the folder's entry reaches the disk.
bool sync_folder(const held_folder& folder)
{
    const unique_fd fd(folder.open_for_reading());
    return fd && ::fsync(fd.get()) == 0;
}

std::string replaced_text(const settings_entry& entry)
{
    // A trusted owner's entry is replaced only as a file with several names.
    if (entry.owner_answered_for())
        return fmt::format("{}: replaced by this service's own file.", entry.not_ours_text());
    return planted_entry_removed_text(entry.path(), entry.owner());
}

// Empty when the rename may go ahead. In a folder other users can write, an
// entry that is not the service's is replaced by the rename, which never
// follows it; a folder, which a rename cannot replace, is taken away first.
// A trusted owner's folder, FIFO or device at the path (or behind a link
// there) is kept, and the write-back refused: it is theirs to change.
std::string make_way(const settings_entry& entry)
{
    if (!entry.planted())
        return entry.kept_text();
    if (!entry.is_directory())
        return {};
    if (const auto ec = entry.take_away())
        return planted_entry_kept_text(entry.path(), entry.owner(), ec);
    BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}", replaced_text(entry));
    return {};
}

enum class commit_result { done, failed, replaced };

// Owns the temporary file until it is renamed over the target; removes it on
// every other way out. Every call goes through the held folder.
class temp_file {
public:
    explicit temp_file(const held_folder& folder) noexcept : m_folder(folder) {}
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file()
    {
        m_fd.reset();
        if (!m_name.empty())
            ::unlinkat(m_folder.fd(), m_name.c_str(), 0);
    }

    // O_EXCL never follows or reuses whatever lies at the name. The file
    // takes the permissions to keep, exactly (the umask may narrow the
    // creation's), or the default of a new file; from its creation on it
    // never grants more than the file it becomes.
    bool create_beside(const std::string& target, std::optional<mode_t> keep)
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = fmt::format("{}.tmp-{}-{}", target, ::getpid(), make_uuid_string());
            unique_fd fd(::openat(m_folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  keep.value_or(0666)));
            if (fd) {
                struct stat st{};
                if ((keep && ::fchmod(fd.get(), *keep) != 0) || ::fstat(fd.get(), &st) != 0) {
                    const int cause = errno;  // the caller says it, not the removal's
                    ::unlinkat(m_folder.fd(), name.c_str(), 0);
                    errno = cause;
                    return false;
                }
                m_written = st;
                m_fd = std::move(fd);
                m_name = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    bool write_all(std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t done = ::write(m_fd.get(), text.data(), text.size());
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(done));
        }
        return true;
    }

    // fsync first: a rename may reach the disk before the data otherwise.
    // Then the path must hold the file written: in a folder another user
    // can write, the temporary may have been swapped before the rename, or
    // the renamed file replaced right after it.
    commit_result commit(const std::string& target)
    {
        if (::fsync(m_fd.get()) != 0)
            return commit_result::failed;
        if (m_fd.reset())
            return commit_result::failed;
        if (::renameat(m_folder.fd(), m_name.c_str(), m_folder.fd(), target.c_str()) != 0)
            return commit_result::failed;
        m_name.clear();
        struct stat at_path{};
        if (::fstatat(m_folder.fd(), target.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0 ||
            at_path.st_dev != m_written.st_dev || at_path.st_ino != m_written.st_ino)
            return commit_result::replaced;
        return sync_folder(m_folder) ? commit_result::done : commit_result::failed;
    }

private:
    const held_folder& m_folder;
    unique_fd m_fd;
    std::string m_name;         // empty once renamed
    struct stat m_written{};    // the temporary as created: its device and inode
};

} // namespace

struct property_store_json_rw::file_place {
    std::optional<held_folder> folder;      // empty until the folder exists
    bool moved_away_said = false;
    // Why the file at the path was not read at the load; the flush then
    // keeps it as it is and says this. Empty when there is nothing to keep.
    std::string not_read;
};

property_store_json_rw::property_store_json_rw(std::filesystem::path file, std::shared_ptr<file_place> place,
                                               std::shared_ptr<json> document, json* current) noexcept
    : m_file(std::move(file)), m_place(std::move(place)), m_document(std::move(document)), m_current(current)
{
}

std::unique_ptr<property_store_json_rw> property_store_json_rw::load(const std::filesystem::path& file,
                                                                     bool create_missing)
{
    const auto empty_store = [&](std::shared_ptr<file_place> place) -> std::unique_ptr<property_store_json_rw> {
        if (!create_missing)
            return {};
        auto document = std::make_shared<json>();
        json* root = document.get();
        return std::unique_ptr<property_store_json_rw>(
            new property_store_json_rw(file, std::move(place), std::move(document), root));
    };
    const auto starts_empty = create_missing ? "; the settings start empty" : "";
    std::shared_ptr<file_place> place;
    std::string not_read;
    try {
        place = std::make_shared<file_place>();
        auto folder = held_folder::open(file, false);
        if (!folder) {
            // A folder still missing is made by the first write-back; a walk
            // refused on the way is said, and refused again then.
            if (errno != ENOENT)
                BRUMO_LOG(spdlog::level::warn, log::k_category_default, "'{}' cannot be read: {}{}.", file.string(),
                          log::escaped(folder.error()), starts_empty);
            return empty_store(std::move(place));
        }
        place->folder.emplace(std::move(*folder));
        remove_stale_temps(*place->folder, file);
        const auto entry = settings_entry::look(*place->folder, file.filename().string());
        // A trusted owner's folder or FIFO at the path is theirs and stays:
        // the store still stands for the path, so that the write-back fails
        // on it and the settings made meanwhile are not lost without a word.
        if (auto kept = entry.kept_text(); !kept.empty()) {
            BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}: not read{}.", log::escaped(kept),
                      starts_empty);
            return empty_store(std::move(place));
        }
        auto opened = entry.open_for_reading();
        if (!opened.fd) {
            if (!opened.not_read.empty())
                BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}: not read{}.",
                          log::escaped(opened.not_read), starts_empty);
            return empty_store(std::move(place));
        }
        const auto text = impl::read_json_text(opened.fd.get());
        auto document = std::make_shared<json>(impl::parse_json_text(text));
        json* root = document.get();
        return std::unique_ptr<property_store_json_rw>(
            new property_store_json_rw(file, std::move(place), std::move(document), root));
    } catch (const std::exception& e) {
        not_read = log::escaped(e.what());
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Failed to open file '{}' due to {}.", file.string(),
                  not_read);
    } catch (...) {
        not_read = "an unknown fault";
    }
    // A file that does not parse, is too large, was replaced while it was
    // opened or lies behind too many links is the operator's to fix: the
    // settings start empty, and the store still stands for the path, so
    // that the write-back keeps the file and the settings made meanwhile
    // are not lost without a word.
    if (!create_missing || !place)
        return {};
    try {
        place->not_read = fmt::format("'{}' could not be read at the start ({}), so it is kept as it is",
                                      file.string(), not_read);
        return empty_store(std::move(place));
    } catch (...) {
        return {};
    }
}

std::unique_ptr<property_store_json_rw> property_store_json_rw::open_or_create(const std::filesystem::path& file)
{
    return load(file, true);
}

std::unique_ptr<property_store_json_rw> property_store_json_rw::open(const std::filesystem::path& file)
{
    return load(file, false);
}

const json* property_store_json_rw::find_member(std::string_view key) const
{
    if (!m_current->is_object())
        return nullptr;
    const auto it = m_current->find(key);
    return it == m_current->end() ? nullptr : &*it;
}

std::error_code property_store_json_rw::get_string(std::string_view key, std::string& out) const
{
    const json* member = find_member(key);
    if (member == nullptr)
        return invalid_argument();
    if (!member->is_string())
        return wrong_type(key);
    out = member->get_ref<const std::string&>();
    return {};
}

std::error_code property_store_json_rw::get_int64(std::string_view key, std::int64_t& out) const
{
    const json* member = find_member(key);
    if (member == nullptr)
        return invalid_argument();
    switch (member->type()) {
    case json::value_t::boolean:
        out = member->get<bool>() ? 1 : 0;
        return {};
    case json::value_t::number_integer:
        out = member->get<std::int64_t>();
        return {};
    case json::value_t::number_unsigned:
        out = static_cast<std::int64_t>(member->get<std::uint64_t>());
        return {};
    case json::value_t::number_float: {
        const double value = member->get<double>();
        // Converting a double whose truncation does not fit (or NaN) is
        // undefined; both bounds are exact powers of two.
        if (!(value >= -0x1p63 && value < 0x1p63))
            return std::make_error_code(std::errc::result_out_of_range);
        out = static_cast<std::int64_t>(value);
        return {};
    }
    default:
        return wrong_type(key);
    }
}

std::error_code property_store_json_rw::get_double(std::string_view key, double& out) const
{
    const json* member = find_member(key);
    if (member == nullptr)
        return invalid_argument();
    switch (member->type()) {
    case json::value_t::number_float:
        out = member->get<double>();
        return {};
    case json::value_t::number_integer:
        out = static_cast<double>(member->get<std::int64_t>());
        return {};
    case json::value_t::number_unsigned:
        out = static_cast<double>(member->get<std::uint64_t>());
        return {};
    default:
        return wrong_type(key);
    }
}

std::shared_ptr<property_store_ro> property_store_json_rw::get_child(std::string_view key) const
{
    const json* member = find_member(key);
    if (member == nullptr)
        return {};
    // The child works on the shared document; constness belongs to the store, not the tree.
    return std::shared_ptr<property_store_json_rw>(
        new property_store_json_rw(m_file, m_place, m_document, const_cast<json*>(member)));
}

bool property_store_json_rw::has_key(std::string_view key) const
{
    return find_member(key) != nullptr;
}

bool property_store_json_rw::make_object() const
{
    if (m_current->is_null())
        *m_current = json::object();
    return m_current->is_object();
}

template <class T>
std::error_code property_store_json_rw::set_member(std::string_view key, T&& value)
{
    // A file whose root is, say, an array cannot take members; the library
    // would throw here, so answer like any other wrong JSON type instead.
    if (!make_object())
        return std::make_error_code(std::errc::wrong_protocol_type);
    (*m_current)[std::string(key)] = std::forward<T>(value);
    return {};
}

std::error_code property_store_json_rw::set_string(std::string_view key, std::string_view value)
{
    return set_member(key, std::string(value));
}

std::error_code property_store_json_rw::set_int64(std::string_view key, std::int64_t value)
{
    return set_member(key, value);
}

std::error_code property_store_json_rw::set_double(std::string_view key, double value)
{
    return set_member(key, value);
}

std::error_code property_store_json_rw::erase(std::string_view key)
{
    if (!m_current->is_object())
        return invalid_argument();
    const auto it = m_current->find(key);
    if (it == m_current->end())
        return invalid_argument();
    m_current->erase(it);
    return {};
}

std::shared_ptr<property_store_rw> property_store_json_rw::get_or_create_child(std::string_view key)
{
    if (!make_object())
        return {};
    auto it = m_current->find(key);
    if (it == m_current->end())
        it = m_current->emplace(std::string(key), json::object()).first;
    else if (!it->is_object())
        return {};
    return std::shared_ptr<property_store_json_rw>(new property_store_json_rw(m_file, m_place, m_document, &*it));
}

void property_store_json_rw::flush_back()
{
    static_cast<void>(flush());
}

std::expected<void, std::string> property_store_json_rw::flush()
{
    if (!m_place->not_read.empty())
        return flush_failed(m_place->not_read);
    std::string text;
    try {
        // A file its own reader would refuse is never written: the old one stays.
        if (const auto depth = impl::json_depth(*m_document); depth > impl::k_max_json_depth)
            return flush_failed(fmt::format("the settings nest {} levels deep, more than the {} its reader accepts",
                                            depth, impl::k_max_json_depth));
        // Same output as streaming with width 4: indent 4, UTF-8 unescaped,
        // no newline at the end; invalid UTF-8 throws. A store that never
        // took a setting has a null root: written as the empty object that
        // a settings file is.
        text = m_document->is_null() ? json::object().dump(4) : m_document->dump(4);
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Failed to open file '{}' due to {}.",
                  m_file.string(), e.what());
        return std::unexpected(log::escaped(e.what()));
    } catch (...) {
        return std::unexpected(std::string("the settings cannot be written as JSON"));
    }
    if (text.size() > impl::k_max_json_file_size)
        return flush_failed(fmt::format("{} bytes are more than the {} its reader accepts", text.size(),
                                        impl::k_max_json_file_size));

    return write_back(text);
}

std::unexpected<std::string> property_store_json_rw::flush_failed(std::string cause) const
{
    BRUMO_LOG(spdlog::level::err, log::k_category_default, "Failed to flush to backing file at '{}': {}",
              m_file.string(), cause);
    return std::unexpected(std::move(cause));
}

std::expected<const held_folder*, std::string> property_store_json_rw::held_folder_for_flush() const
{
    auto& place = *m_place;
    if (!place.folder) {
        auto folder = held_folder::open(m_file, true);
        if (!folder) {
            const auto cause = log::escaped(folder.error());
            BRUMO_LOG(spdlog::level::err, log::k_category_default,
                      "Failed to reach the folder of backing file at '{}': {}", m_file.string(), cause);
            return std::unexpected(fmt::format("its folder cannot be reached: {}", cause));
        }
        place.folder.emplace(std::move(*folder));
    }
    if (!place.moved_away_said && place.folder->moved_away()) {
        place.moved_away_said = true;
        BRUMO_LOG(spdlog::level::warn, log::k_category_default,
                  "The settings folder '{}' was moved away or replaced since the settings were read: they are "
                  "written into the folder first opened.",
                  place.folder->path().string());
    }
    return &*place.folder;
}

std::expected<void, std::string> property_store_json_rw::write_back(const std::string& text) const
{
    const auto folder = held_folder_for_flush();
    if (!folder)
        return std::unexpected(folder.error());
    const auto entry = settings_entry::look(**folder, m_file.filename().string());
    // The settings go back to the file they were read from: a link the rule
    // follows (an operator's link to /etc, say) stays, and later edits of
    // the file it leads to are read at the next start.
    if (auto linked = entry.followed_file())
        return write_at(*linked, text);
    return write_at(entry, text);
}

std::expected<void, std::string> property_store_json_rw::write_at(const settings_entry& entry,
                                                                  const std::string& text) const
{
    const held_folder& folder = entry.folder();
    const auto& name = entry.name();
    if (auto refused = make_way(entry); !refused.empty()) {
        BRUMO_LOG(spdlog::level::err, log::k_category_default, "Failed to flush to backing file at '{}' ({})",
                  m_file.string(), refused);
        return std::unexpected(std::move(refused));
    }
    temp_file temp(folder);
    if (!temp.create_beside(name, entry.own_permissions()))
        return flush_failed(fmt::format("its temporary file cannot be made: {}", errno_text()));
    // A failed write leaves the old file in place rather than a partial one.
    const auto committed = temp.write_all(text) ? temp.commit(name) : commit_result::failed;
    if (committed == commit_result::replaced)
        return flush_failed("the path does not hold the file just written; it was replaced around the rename");
    if (committed != commit_result::done)
        return flush_failed(errno_text());
    if (entry.planted() && !entry.is_directory())
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}", replaced_text(entry));
    return {};
}

} // namespace gds_helper
