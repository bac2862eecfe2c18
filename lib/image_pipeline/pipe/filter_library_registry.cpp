/*
 * Opens an optional kernel library at run time and keeps its getter for as long as the library
 * stays open. load() spends the single attempt; open_library_locked() then takes the file through
 * its gates in order: owner and mode, dlopen, entry symbol, getter, record check, closing the
 * handle when a gate after dlopen fails. getters() gives out copies of the pointers, and unload()
 * refuses while users are counted in. One mutex guards the flag, the list and the count.
 */
#include "image_pipeline/pipe/filter_library_registry.h"

#include <system_error>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/log.h"
#include "gds_helper/process_helpers.h"

namespace img_pipe {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;
// A record's lists are short constant tables; a count beyond this is a
// corrupt record, not a big library.
constexpr std::uint64_t k_max_list_entries = 4096;

using entry_function = filter_function_set_getter (*)();

// A zero count passes whatever the pointer, since no entry is read. Otherwise pointer and count
// are tested before the loop, so a corrupt count is not walked: 4096 entries are checked one by
// one, 4097 are refused unread.
template <typename T>
bool list_is_sane(const T* entries, std::uint64_t count) noexcept
{
    if (count == 0)
        return true;
    if (entries == nullptr || count > k_max_list_entries)
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (entries[i] == nullptr)
            return false;
    }
    return true;
}

// Calls the getters without a null test, so list_is_sane() must have passed conversion_kernels
// first; the order of the && terms in is_usable_outside_set() ensures it.
bool conversion_lists_are_sane(const img_filter::filter_function_set& set) noexcept
{
    for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
        const img_filter::conversion_kernel_list list = set.conversion_kernels[i]();
        if (list.count != 0 && (list.entries == nullptr || list.count > k_max_list_entries))
            return false;
    }
    return true;
}

// The library shares our process and our consumers' data: accept only a
// regular file that nobody but its owner (root or ourselves) can rewrite.
std::error_code check_library_file(const std::filesystem::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return {errno, std::system_category()};
    // stat() follows a symbolic link, so owner and mode are those of its target. A root-owned file
    // with mode 0644 passes; 0664 is refused for its group write bit.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::make_error_code(std::errc::permission_denied);
    return {};
}

} // namespace

filter_library_registry::~filter_library_registry()
{
    for (const library& lib : m_libraries)
        ::dlclose(lib.handle);
}

filter_library_registry& filter_library_registry::instance()
{
    static filter_library_registry registry;
    return registry;
}

void filter_library_registry::load(std::uint32_t detected_mask, const std::filesystem::path& directory)
{
    std::lock_guard lock(m_mutex);
    if (m_loaded)
        return;
    // Whatever happens below, this was the one attempt: a library copied in
    // later takes effect only in a new process.
    m_loaded = true;
    if ((detected_mask & img_filter::cpu_feature_avx2) == 0)
        return;
    // Never a bare name: the loader would search its path and load whatever
    // library of that name it finds there into every consumer.
    if (directory.empty() || !directory.is_absolute())
        return;
    if (auto lib = open_library_locked(detected_mask, directory / k_filter_library_file_name))
        m_libraries.push_back(*lib);
}

std::optional<filter_library_registry::library> filter_library_registry::open_library_locked(
    std::uint32_t detected_mask, const std::filesystem::path& file)
{
    const std::error_code file_error = check_library_file(file);
    if (file_error && file_error != std::errc::permission_denied)
        return std::nullopt; // no library there: the usual case
    if (file_error) {
        BRUMO_LOG(spdlog::level::warn, k_log,
                  "Image filter library '{}' ignored: it may be changed by others than its owner.",
                  file.string());
        return std::nullopt;
    }
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
    void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        return std::nullopt;
    auto entry = reinterpret_cast<entry_function>(::dlsym(handle, k_filter_library_entry));
    // The exported symbol is not the getter itself: calling it returns the getter, which may be
    // null.
    filter_function_set_getter getter = entry != nullptr ? entry() : nullptr;
    if (getter == nullptr) {
        ::dlclose(handle);
        return std::nullopt;
    }
    img_filter::filter_function_set set{};
    getter(&set);
    // The record is only examined here and then dropped; build_function_set_list() fills a fresh
    // one from the getter and repeats this check.
    if (!is_usable_outside_set(set, detected_mask)) {
        BRUMO_LOG(spdlog::level::warn, k_log,
                  "Image filter library '{}' ignored: its kernel set needs features 0x{:x} (this CPU has "
                  "0x{:x}) or is malformed.",
                  file.string(), set.required_features, detected_mask);
        ::dlclose(handle);
        return std::nullopt;
    }
    return library{handle, getter};
}

bool filter_library_registry::loaded() const
{
    std::lock_guard lock(m_mutex);
    return m_loaded;
}

bool filter_library_registry::unload()
{
    std::lock_guard lock(m_mutex);
    if (m_users != 0)
        return false;
    // Set even if load() never ran, so an unload that comes first also rules out a later load.
    m_loaded = true;
    for (const library& lib : m_libraries)
        ::dlclose(lib.handle);
    // Emptied so that the destructor does not close the same handles again.
    m_libraries.clear();
    return true;
}

void filter_library_registry::add_user() noexcept
{
    std::lock_guard lock(m_mutex);
    ++m_users;
}

// Needs an earlier add_user(): the count is unsigned, and stepping below 0 would wrap it to a huge
// value that blocks unload().
void filter_library_registry::remove_user() noexcept
{
    std::lock_guard lock(m_mutex);
    --m_users;
}

std::vector<filter_function_set_getter> filter_library_registry::getters() const
{
    std::lock_guard lock(m_mutex);
    std::vector<filter_function_set_getter> out;
    out.reserve(m_libraries.size());
    for (const library& lib : m_libraries)
        out.push_back(lib.getter);
    return out;
}

std::filesystem::path producer_directory()
{
    const std::filesystem::path module = gds_helper::get_module_path();
    if (module.empty() || !module.is_absolute())
        return {};
    return module.parent_path();
}

// A given directory wins even when it is empty, and load() then opens nothing;
// producer_directory() is asked only for nullopt.
void load_filter_libraries(std::uint32_t detected_mask, const std::optional<std::filesystem::path>& directory)
{
    filter_library_registry::instance().load(detected_mask, directory ? *directory : producer_directory());
}

bool unload_filter_libraries()
{
    return filter_library_registry::instance().unload();
}

bool is_usable_outside_set(const img_filter::filter_function_set& set, std::uint32_t detected_mask) noexcept
{
    // Widened before the complement, so bits 32 to 63 count as lacking. With a detected mask of
    // 0x3, a requirement of 0x5 leaves 0x4 and is refused.
    if ((set.required_features & ~std::uint64_t{detected_mask}) != 0)
        return false;
    return list_is_sane(set.unpack_lookups, set.unpack_lookup_count) && list_is_sane(set.pwl_lookups, set.pwl_lookup_count)
        && list_is_sane(set.conversion_kernels, set.conversion_kernel_count) && conversion_lists_are_sane(set);
}

} // namespace img_pipe
