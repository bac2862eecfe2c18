/*
 * Loads the built GenTL producer at run time and checks its exports from two sides. The
 * parameterised test opens the library under different flags, resolves its functions, runs the
 * init, info and close cycle through the resolved pointers, then expects zero counters and a real
 * unload. The symbol tests instead run readelf on the file and compare its dynamic table with the
 * same name lists, so a surplus export fails as well as a missing one. A change to the exports or
 * their versions therefore has to be made in the lists here too.
 */
#include <dlfcn.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/project_version.h"

namespace {

// Every GenTL function the producer exports under the main version, the two
// part functions included.
const std::vector<std::string> k_gentl_exports{
    "GCInitLib", "GCInitLibShared", "GCCloseLib", "GCGetInfo", "GCGetLastError", "TLOpen", "TLClose", "TLGetInfo",
    "TLGetNumInterfaces", "TLGetInterfaceID", "TLGetInterfaceInfo", "TLOpenInterface", "TLUpdateInterfaceList",
    "IFClose", "IFGetParentTL", "IFGetNumDevices", "IFUpdateDeviceList", "IFGetDeviceID", "IFGetInfo",
    "IFGetDeviceInfo", "IFOpenDevice", "DevClose", "DevGetParentIF", "DevOpenDataStream", "DevGetNumDataStreams",
    "DevGetPort", "DevGetDataStreamID", "DevGetInfo", "GCGetNumPortURLs", "GCGetPortURL", "GCGetPortURLInfo",
    "GCGetPortInfo", "GCReadPort", "GCWritePort", "GCReadPortStacked", "GCWritePortStacked", "DSAnnounceBuffer",
    "DSAllocAndAnnounceBuffer", "DSFlushQueue", "DSStartAcquisition", "DSStopAcquisition", "DSGetInfo",
    "DSGetBufferID", "DSClose", "DSRevokeBuffer", "DSQueueBuffer", "DSGetBufferInfo", "DSGetBufferChunkData",
    "DSGetParentDev", "DSGetBufferInfoStacked", "DSGetNumBufferParts", "DSGetBufferPartInfo", "GCRegisterEvent",
    "GCUnregisterEvent", "EventGetData", "EventGetDataInfo", "EventGetInfo", "EventFlush", "EventKill"};
// Exported under a version of their own. The load test uses these counters to see that nothing is
// left after closing.
const std::vector<std::string> k_debug_exports{"HandleMapCount", "ObjectTrackerCount"};
constexpr const char* k_main_version = "GENTL_VERSION_1.6";
constexpr const char* k_debug_version = "GENTL_VERSION_DEBUG_1.6";

using gc_error_fn = std::int32_t (*)();
using get_info_fn = std::int32_t (*)(std::int32_t, std::int32_t*, void*, std::size_t*);
using count_fn = std::size_t (*)();

// Returns the standard output of a shell command. If the pipe cannot be opened the result is
// empty, which makes the callers' comparisons fail.
std::string cti_run(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe)
        return out;
    std::array<char, 4096> chunk{};
    // fgets stops at 4095 characters or a newline; appending the pieces joins longer lines again.
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr)
        out += chunk.data();
    return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// The sanitizer runtimes intercept dlopen and terminate the process on
// RTLD_DEEPBIND, for every library: an uninstrumented library loaded that way
// would bind malloc and friends past the runtime. Our producer is built with
// the runtime as its first needed library, so under DEEPBIND it still binds
// to it; in sanitizer builds the load goes to the C library's own dlopen,
// past the interceptor, so the DEEPBIND load is exercised there too.
void* cti_dlopen(const char* path, int flags)
{
    if (!k_sanitized || (flags & RTLD_DEEPBIND) == 0)
        return ::dlopen(path, flags);
    // RTLD_NOLOAD only fetches a handle to the C library already in the process. Looking up dlopen
    // through that handle finds its own definition instead of the interceptor.
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc == nullptr)
        return nullptr;
    using dlopen_fn = void* (*)(const char*, int);
    auto real_dlopen = reinterpret_cast<dlopen_fn>(::dlsym(libc, "dlopen"));
    ::dlclose(libc);
    // The pointer outlives the dlclose above, which drops just the extra reference; the process
    // itself keeps the C library loaded.
    return real_dlopen == nullptr ? nullptr : real_dlopen(path, flags);
}

struct load_case {
    const char* name;
    int flags;
};

const load_case k_load_cases[] = {
    {"local", RTLD_NOW | RTLD_LOCAL},
    {"deep_bind", RTLD_NOW | RTLD_DEEPBIND},
};

class ProducerLoad : public ::testing::TestWithParam<load_case> {};

TEST_P(ProducerLoad, ResolvesEveryExportDescribesTheTransportLayerAndUnloads)
{
    void* library = cti_dlopen(BRUMO_PRODUCER_CTI, GetParam().flags);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const auto& name : k_gentl_exports) {
        EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
        // dlsym accepts the default version, whatever it is called; dlvsym also fails when the
        // function is exported under another version name.
        EXPECT_NE(::dlvsym(library, name.c_str(), k_main_version), nullptr) << name;
    }
    for (const auto& name : k_debug_exports)
        EXPECT_NE(::dlvsym(library, name.c_str(), k_debug_version), nullptr) << name;

    // The factory registered itself at load: initialisation works and the
    // transport layer describes itself before any TLOpen.
    auto init = reinterpret_cast<gc_error_fn>(::dlsym(library, "GCInitLib"));
    auto init_shared = reinterpret_cast<gc_error_fn>(::dlsym(library, "GCInitLibShared"));
    auto close = reinterpret_cast<gc_error_fn>(::dlsym(library, "GCCloseLib"));
    auto get_info = reinterpret_cast<get_info_fn>(::dlsym(library, "GCGetInfo"));
    auto handles = reinterpret_cast<count_fn>(::dlsym(library, "HandleMapCount"));
    auto objects = reinterpret_cast<count_fn>(::dlsym(library, "ObjectTrackerCount"));
    // All pointers are checked before the first call, since calling a null one would crash the
    // test program.
    ASSERT_TRUE(init && init_shared && close && get_info && handles && objects);
    // Closing before any initialisation must be refused. This relies on freshly loaded library
    // state, which the unload at the end of the previous case provides.
    EXPECT_EQ(close(), -1002);
    ASSERT_EQ(init(), 0);
    const std::pair<std::int32_t, const char*> k_texts[] = {
        {1, "Quarnet Devices"},
        {2, "brumo-gentl-v4l2"},
        {3, test_support::k_project_version},
        {4, "UVC"},
        {7, "BRUMO GenTL Driver for V4L2 Devices"},
    };
    for (const auto& [command, expected] : k_texts) {
        std::int32_t type = 0;
        char text[256] = {};
        // The size is passed by pointer, so it is set to the full buffer again for each command.
        std::size_t size = sizeof(text);
        EXPECT_EQ(get_info(command, &type, text, &size), 0) << command;
        EXPECT_EQ(std::string(text), expected) << command;
    }
    EXPECT_EQ(close(), 0);
    // A second cycle through the shared entry point shows that the library can be initialised
    // again after a close.
    EXPECT_EQ(init_shared(), 0);
    EXPECT_EQ(close(), 0);
    // Read after the last close and before dlclose, because the function pointers are invalid once
    // the library is unmapped.
    EXPECT_EQ(handles(), 0u);
    EXPECT_EQ(objects(), 0u);

    ASSERT_EQ(::dlclose(library), 0) << ::dlerror();
    // With RTLD_NOLOAD a null result means the library is no longer in the process. A successful
    // dlclose alone does not prove that.
    EXPECT_EQ(::dlopen(BRUMO_PRODUCER_CTI, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the producer stayed loaded";
}

INSTANTIATE_TEST_SUITE_P(All, ProducerLoad, ::testing::ValuesIn(k_load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct dyn_symbol {
    std::string type;
    std::string bind;
    std::string section;
    std::string name;
};

// Parses the readelf table by whitespace. A row such as "12: 0000000000001a20 45 FUNC GLOBAL
// DEFAULT 14 GCInitLib@@GENTL_VERSION_1.6" gives type FUNC, bind GLOBAL, section 14 and the
// versioned name.
std::vector<dyn_symbol> defined_dynamic_symbols()
{
    std::istringstream table(cti_run(std::string(BRUMO_READELF) + " --dyn-syms --wide " + BRUMO_PRODUCER_CTI));
    std::vector<dyn_symbol> symbols;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, value, size, visibility;
        dyn_symbol s;
        if (!(fields >> num >> value >> size >> s.type >> s.bind >> visibility >> s.section))
            continue;
        // The column header also starts with a word ending in a colon, "Num:", so the first
        // character must be a digit as well. UND rows are imports, not definitions.
        if (num.empty() || num.back() != ':' || !std::isdigit(static_cast<unsigned char>(num.front())) ||
            s.section == "UND")
            continue;
        fields >> s.name;
        symbols.push_back(s);
    }
    return symbols;
}

TEST(ProducerSymbols, ExactlyTheGenTLExportsAtTheirVersions)
{
    // A multiset keeps duplicates, so a name listed twice in the table does not pass as one.
    std::multiset<std::string> expected;
    // Two at signs mark the default version of a symbol, the one an unversioned lookup gets; a
    // single one would not match.
    for (const auto& name : k_gentl_exports)
        expected.insert(name + "@@" + k_main_version);
    for (const auto& name : k_debug_exports)
        expected.insert(name + "@@" + k_debug_version);
    // The version names themselves appear in the table as absolute symbols, so they belong to the
    // expected set.
    expected.insert(k_main_version);
    expected.insert(k_debug_version);

    std::multiset<std::string> global;
    for (const auto& s : defined_dynamic_symbols()) {
        if (s.bind == "LOCAL")
            continue;
        global.insert(s.name);
        if (s.name == k_main_version || s.name == k_debug_version) {
            EXPECT_EQ(s.bind, "GLOBAL") << s.name;
            EXPECT_EQ(s.section, "ABS") << s.name;
        } else {
            EXPECT_EQ(s.type, "FUNC") << s.name;
            EXPECT_EQ(s.bind, "GLOBAL") << s.name;
        }
    }
    EXPECT_EQ(global, expected);
}

TEST(ProducerSymbols, SharedObjectNameIsTheProducerFileName)
{
    const std::string dynamic = cti_run(std::string(BRUMO_READELF) + " -d " + BRUMO_PRODUCER_CTI);
    // Also guards the check below: empty readelf output would contain no NODELETE either, but it
    // fails here.
    EXPECT_NE(dynamic.find("Library soname: [libbrumo-gentl-v4l2.cti]"), std::string::npos) << dynamic;
    // Unloading works only without NODELETE (see ProducerLoad).
    EXPECT_EQ(dynamic.find("NODELETE"), std::string::npos) << dynamic;
}

} // namespace
