/*
 * Finds a producer in a colon-separated path list, loads it with dlopen and fills a table of
 * function pointers from its exports. The library object owns the handle and the table together,
 * so the pointers hold only as long as that object lives. A load either resolves the whole table
 * or returns null with the reason in the error text.
 */
#include "gentl_library.h"

#include <algorithm>
#include <vector>

#include <dlfcn.h>

#include <fmt/format.h>

namespace e2e {
namespace {

// Sanitizer runtimes refuse RTLD_DEEPBIND (their interceptors must stay
// first); a consumer built with one loads without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_open_flags = RTLD_NOW;
#else
// RTLD_NOW makes an unresolved function fail the load instead of a later call. RTLD_DEEPBIND lets
// the producer find its own symbols before those of the same name in the consumer.
constexpr int k_open_flags = RTLD_NOW | RTLD_DEEPBIND;
#endif

bool is_producer_file(const std::filesystem::path& path)
{
    // With an error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    return path.extension() == ".cti" && std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> first_in_directory(const std::filesystem::path& directory)
{
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // A directory that cannot be opened sets ec and gives the end iterator, so it simply holds no
    // producer.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        if (is_producer_file(entry.path()))
            found.push_back(entry.path());
    }
    if (found.empty())
        return std::nullopt;
    // Directory order is unspecified; the smallest path makes the choice the same on each run.
    return *std::min_element(found.begin(), found.end());
}

// The type of the table's field sets F, so the cast follows the declaration in gentl_functions;
// dlsym itself cannot check that the signature matches. The error text is written only on failure.
template <class F>
bool resolve(void* handle, const char* name, F& function, std::string& error)
{
    function = reinterpret_cast<F>(::dlsym(handle, name));
    if (!function)
        error = fmt::format("the producer does not export {}", name);
    return function != nullptr;
}

} // namespace

std::optional<std::filesystem::path> gentl_library::find_producer(const std::string& search_path)
{
    std::size_t begin = 0;
    // For "a::b" the entries are "a", an empty one that is skipped, and "b"; begin then becomes 5,
    // past the size of 4, and the loop ends.
    while (begin <= search_path.size()) {
        // The last entry has no ':' after it; find then returns npos, which min cuts to the end of
        // the text.
        const auto end = std::min(search_path.find(':', begin), search_path.size());
        const std::filesystem::path entry = search_path.substr(begin, end - begin);
        begin = end + 1;
        if (entry.empty())
            continue;
        if (is_producer_file(entry))
            return entry;
        std::error_code ec;
        if (std::filesystem::is_directory(entry, ec)) {
            // A directory without a producer does not end the search; the next entry is tried.
            if (auto found = first_in_directory(entry))
                return found;
        }
    }
    return std::nullopt;
}

std::unique_ptr<gentl_library> gentl_library::open(const std::filesystem::path& file, std::string& error)
{
    void* handle = ::dlopen(file.c_str(), k_open_flags);
    if (!handle) {
        error = fmt::format("dlopen '{}' failed: {}", file.string(), ::dlerror());
        return nullptr;
    }
    // Takes ownership of the handle before anything is resolved, so each early return below also
    // closes it. The private constructor rules out make_unique.
    std::unique_ptr<gentl_library> library(new gentl_library(handle));
    auto& f = library->m_api;
// Uses one name both as the symbol to look up and as the field to fill, and returns from open at
// the first export that is missing.
#define BRUMO_RESOLVE(name)                                                                                          \
    if (!resolve(handle, #name, f.name, error))                                                                      \
        return nullptr;
    BRUMO_RESOLVE(GCInitLib)
    BRUMO_RESOLVE(GCCloseLib)
    BRUMO_RESOLVE(GCGetInfo)
    BRUMO_RESOLVE(GCGetLastError)
    BRUMO_RESOLVE(TLOpen)
    BRUMO_RESOLVE(TLClose)
    BRUMO_RESOLVE(TLGetInfo)
    BRUMO_RESOLVE(TLUpdateInterfaceList)
    BRUMO_RESOLVE(TLGetNumInterfaces)
    BRUMO_RESOLVE(TLGetInterfaceID)
    BRUMO_RESOLVE(TLGetInterfaceInfo)
    BRUMO_RESOLVE(TLOpenInterface)
    BRUMO_RESOLVE(IFClose)
    BRUMO_RESOLVE(IFUpdateDeviceList)
    BRUMO_RESOLVE(IFGetNumDevices)
    BRUMO_RESOLVE(IFGetDeviceID)
    BRUMO_RESOLVE(IFGetDeviceInfo)
    BRUMO_RESOLVE(IFOpenDevice)
    BRUMO_RESOLVE(DevClose)
    BRUMO_RESOLVE(DevGetPort)
    BRUMO_RESOLVE(DevGetNumDataStreams)
    BRUMO_RESOLVE(DevGetDataStreamID)
    BRUMO_RESOLVE(DevOpenDataStream)
    BRUMO_RESOLVE(DevGetInfo)
    BRUMO_RESOLVE(GCGetPortURLInfo)
    BRUMO_RESOLVE(GCGetNumPortURLs)
    BRUMO_RESOLVE(GCReadPort)
    BRUMO_RESOLVE(GCWritePort)
    BRUMO_RESOLVE(DSAnnounceBuffer)
    BRUMO_RESOLVE(DSAllocAndAnnounceBuffer)
    BRUMO_RESOLVE(DSQueueBuffer)
    BRUMO_RESOLVE(DSRevokeBuffer)
    BRUMO_RESOLVE(DSFlushQueue)
    BRUMO_RESOLVE(DSStartAcquisition)
    BRUMO_RESOLVE(DSStopAcquisition)
    BRUMO_RESOLVE(DSGetInfo)
    BRUMO_RESOLVE(DSGetBufferInfo)
    BRUMO_RESOLVE(DSGetNumBufferParts)
    BRUMO_RESOLVE(DSGetBufferPartInfo)
    BRUMO_RESOLVE(DSClose)
    BRUMO_RESOLVE(GCRegisterEvent)
    BRUMO_RESOLVE(GCUnregisterEvent)
    BRUMO_RESOLVE(EventGetData)
    BRUMO_RESOLVE(EventKill)
#undef BRUMO_RESOLVE
    return library;
}

// Unloads the producer's code unless something else still holds it, so no copied function pointer
// may be called afterwards.
gentl_library::~gentl_library()
{
    if (m_handle)
        ::dlclose(m_handle);
}

} // namespace e2e
