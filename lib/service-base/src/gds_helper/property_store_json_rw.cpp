#include "gds_helper/property_store_json_rw.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
bool is_own_regular_file(const std::filesystem::path& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the temporaries of this file whose writer is gone. A live writer's
// temporary is left alone: it is about to be renamed over the file.
void remove_stale_temps(const std::filesystem::path& target)
{
    const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const auto prefix = temp_prefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        const auto owner = temp_owner(std::string_view(name).substr(prefix.size()));
        if (!owner || writer_alive(*owner) || !is_own_regular_file(it->path()))
            continue;
        std::error_code remove_ec;
        if (std::filesystem::remove(it->path(), remove_ec))
            BRUMO_LOG(spdlog::level::debug, log::k_category_default, "Removed stale temporary file '{}'",
                      it->path().string());
    }
}

// The rename is durable only once the directory entry reaches the disk.
bool sync_directory_of(const std::filesystem::path& target)
{
    const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

std::string replaced_text(const settings_entry& entry, const std::filesystem::path& file)
{
    if (entry.owner() != ::geteuid())
        return planted_entry_removed_text(file, entry.owner());
    return fmt::format("{}: replaced by this service's own file.", entry.not_ours_text());
}

// Empty when the rename may go ahead. In a folder other users can write, an
// entry that is not the service's is replaced by the rename, which never
// follows it; a directory, which a rename cannot replace, is taken away
// first. Elsewhere a FIFO or a device at the path (or behind a link there)
// is refused as ever: only the service's user can have put it there.
std::string make_way(const settings_entry& entry, const std::filesystem::path& file)
{
    if (!entry.planted())
        return refuse_unless_regular(file);
    if (!entry.is_directory())
        return {};
    if (const auto ec = take_away_planted_entry(file))
        return planted_entry_kept_text(file, entry.owner(), ec);
    BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}", replaced_text(entry, file));
    return {};
}

// Owns the temporary file until it is renamed over the target; removes it on
// every other way out.
class temp_file {
public:
    temp_file() = default;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file()
    {
        m_fd.reset();
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    // O_EXCL never follows or reuses whatever lies at the name. The file
    // takes the permissions to keep, exactly (the umask may narrow the
    // creation's), or the default of a new file; from its creation on it
    // never grants more than the file it becomes.
    bool create_beside(const std::filesystem::path& target, std::optional<mode_t> keep)
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = fmt::format("{}.tmp-{}-{}", target.string(), ::getpid(), make_uuid_string());
            unique_fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep.value_or(0666)));
            if (fd) {
                if (keep && ::fchmod(fd.get(), *keep) != 0) {
                    ::unlink(name.c_str());
                    return false;
                }
                m_fd = std::move(fd);
                m_path = std::move(name);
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
    bool commit(const std::filesystem::path& target)
    {
        if (::fsync(m_fd.get()) != 0)
            return false;
        if (m_fd.reset())
            return false;
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_path.clear();
        return sync_directory_of(target);
    }

private:
    unique_fd m_fd;
    std::string m_path;     // empty once renamed
};

} // namespace

property_store_json_rw::property_store_json_rw(std::filesystem::path file, std::shared_ptr<json> document,
                                               json* current) noexcept
    : m_file(std::move(file)), m_document(std::move(document)), m_current(current)
{
}

std::unique_ptr<property_store_json_rw> property_store_json_rw::load(const std::filesystem::path& file,
                                                                     bool create_missing)
{
    try {
        remove_stale_temps(file);
        auto opened = settings_entry::look(file).open_for_reading();
        if (!opened.fd) {
            if (!opened.not_read.empty())
                BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}: not read{}.", opened.not_read,
                          create_missing ? "; the settings start empty" : "");
            if (!create_missing)
                return {};
            auto document = std::make_shared<json>();
            json* root = document.get();
            return std::unique_ptr<property_store_json_rw>(new property_store_json_rw(file, std::move(document), root));
        }
        const auto text = impl::read_json_text(opened.fd.get());
        auto document = std::make_shared<json>(impl::parse_json_text(text));
        json* root = document.get();
        return std::unique_ptr<property_store_json_rw>(new property_store_json_rw(file, std::move(document), root));
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Failed to open file '{}' due to {}.", file.string(),
                  log::escaped(e.what()));
    } catch (...) {
    }
    return {};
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
        new property_store_json_rw(m_file, m_document, const_cast<json*>(member)));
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
    return std::shared_ptr<property_store_json_rw>(new property_store_json_rw(m_file, m_document, &*it));
}

void property_store_json_rw::flush_back()
{
    static_cast<void>(flush());
}

bool property_store_json_rw::flush()
{
    std::string text;
    try {
        // A file its own reader would refuse is never written: the old one stays.
        if (const auto depth = impl::json_depth(*m_document); depth > impl::k_max_json_depth) {
            BRUMO_LOG(spdlog::level::err, log::k_category_default,
                      "Failed to flush to backing file at '{}': the settings nest {} levels deep, more than the {} "
                      "its reader accepts",
                      m_file.string(), depth, impl::k_max_json_depth);
            return false;
        }
        // Same output as streaming with width 4: indent 4, UTF-8 unescaped,
        // no newline at the end; invalid UTF-8 throws.
        text = m_document->dump(4);
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Failed to open file '{}' due to {}.",
                  m_file.string(), e.what());
        return false;
    } catch (...) {
        return false;
    }
    if (text.size() > impl::k_max_json_file_size) {
        BRUMO_LOG(spdlog::level::err, log::k_category_default,
                  "Failed to flush to backing file at '{}': {} bytes are more than the {} its reader accepts",
                  m_file.string(), text.size(), impl::k_max_json_file_size);
        return false;
    }

    const auto entry = settings_entry::look(m_file);
    if (auto refused = make_way(entry, m_file); !refused.empty()) {
        BRUMO_LOG(spdlog::level::err, log::k_category_default, "Failed to flush to backing file at '{}' ({})",
                  m_file.string(), refused);
        return false;
    }
    temp_file temp;
    if (!temp.create_beside(m_file, entry.own_permissions())) {
        std::error_code ec;
        const auto parent = m_file.parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, ec);
        if (ec) {
            BRUMO_LOG(spdlog::level::err, log::k_category_default,
                      "Failed to create intervening directories to backing file at '{}'", m_file.string());
            return false;
        }
        if (!temp.create_beside(m_file, entry.own_permissions())) {
            BRUMO_LOG(spdlog::level::err, log::k_category_default, "Failed to flush to backing file at '{}'",
                      m_file.string());
            return false;
        }
    }
    // A failed write leaves the old file in place rather than a partial one.
    if (!temp.write_all(text) || !temp.commit(m_file)) {
        BRUMO_LOG(spdlog::level::err, log::k_category_default, "Failed to flush to backing file at '{}'",
                  m_file.string());
        return false;
    }
    if (entry.planted() && !entry.is_directory())
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "{}", replaced_text(entry, m_file));
    return true;
}

} // namespace gds_helper
