/*
 * Deletes leftover IPC objects from the shared-memory directory by combining two tests: the name
 * must fit a known scheme, and no process map that could be read may mention it.
 * remove_stale_shared_objects first collects the mapped names, then walks the directory and checks
 * each entry against that one snapshot.
 */
#include "gds_service/stale_shared_objects.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace gds_service {

namespace {

constexpr std::string_view k_semaphore_prefix = "sem.";
constexpr std::size_t k_uuid_size = 36;

// Accepts 32 hex digits of either case in groups of 8, 4, 4, 4 and 12; with the four dashes, at
// indexes 8, 13, 18 and 23, that makes 36 characters.
bool is_uuid(std::string_view text) noexcept
{
    if (text.size() != k_uuid_size)
        return false;
    for (std::size_t i = 0; i < k_uuid_size; ++i) {
        const char c = text[i];
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash_place ? c != '-' : !hex)
            return false;
    }
    return true;
}

// For service "svc", "svc_send_{uuid}sent_sem" loses its prefix, then "sent_sem", and the 36
// characters left must be a uuid. At most one semaphore suffix is cut.
bool is_channel_object(std::string_view name, std::string_view service_name)
{
    for (const std::string_view kind : {"_send_", "_recv_"}) {
        const std::string prefix = std::string(service_name) + std::string(kind);
        if (!name.starts_with(prefix))
            continue;
        auto rest = name.substr(prefix.size());
        for (const std::string_view semaphore : {"sent_sem", "free_sem"}) {
            if (rest.ends_with(semaphore)) {
                rest.remove_suffix(semaphore.size());
                break;
            }
        }
        return is_uuid(rest);
    }
    return false;
}

bool is_device_object(std::string_view name)
{
    // The size test comes first because the subtraction would wrap for a shorter name.
    if (name.size() <= k_uuid_size || !is_uuid(name.substr(name.size() - k_uuid_size)))
        return false;
    const auto head = name.substr(0, name.size() - k_uuid_size);
    return head.ends_with("_shm-softprop_") || head.ends_with("_semaphore_") || head.ends_with("_shared-mem_");
}

// File names below shm_dir that some process maps, read from every
// /proc/<pid>/maps that can be read.
std::set<std::string> mapped_names(const std::filesystem::path& shm_dir, const std::filesystem::path& proc_dir)
{
    std::set<std::string> names;
    // Joining an empty name adds the trailing slash, so "/dev/shm" matches only paths below it.
    const std::string prefix = (shm_dir / "").string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = it->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream maps(it->path() / "maps");
        for (std::string line; std::getline(maps, line);) {
            const auto at = line.find(prefix);
            if (at == std::string::npos)
                continue;
            auto name = line.substr(at + prefix.size());
            // The kernel marks an unlinked mapping this way; the mark must go for the name to
            // equal a file name.
            if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos)
                name.resize(deleted);
            names.insert(std::move(name));
        }
    }
    return names;
}

} // namespace

std::size_t remove_stale_shared_objects(std::string_view service_name, const std::filesystem::path& shm_dir,
                                        const std::filesystem::path& proc_dir)
{
    const auto mapped = mapped_names(shm_dir, proc_dir);
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(shm_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto file_name = it->path().filename().string();
        std::string_view name = file_name;
        if (name.starts_with(k_semaphore_prefix))
            name.remove_prefix(k_semaphore_prefix.size());
        if (!is_channel_object(name, service_name) && !is_device_object(name))
            continue;
        // Compares the full file name, since the maps show a semaphore with its "sem." prefix.
        if (mapped.contains(file_name))
            continue;
        // Not followed: a link planted under such a name goes, its target stays.
        std::error_code remove_ec;
        if (std::filesystem::remove(it->path(), remove_ec))
            ++removed;
    }
    return removed;
}

} // namespace gds_service
