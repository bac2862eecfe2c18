/*
 * Drives the library-level exports against a fake factory: initialising and closing in exclusive
 * and shared mode, the library information, and opening and closing systems. The fixture sets up
 * its factory, a logger writing to a ring buffer and the trace mask as process-wide state, and
 * takes them back after closing the library. A test calls the exports as a consumer would, then
 * checks return codes, the error text stored for its thread, the fake's counters and, in places,
 * the trace lines.
 */
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fake_modules.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/last_error.h"
#include "gentl_producer/library_init.h"
#include "gentl_producer/library_state.h"
#include "gentl_producer/module_path.h"
#include "support/eventually.h"

namespace {

using namespace GenTL;
using namespace gentl_fakes;

struct library_stored {
    GC_ERROR code = 0;
    std::string text;
};

// The record itself: GCGetLastError only answers while the library is initialised.
library_stored library_last_error()
{
    library_stored out;
    std::array<char, 300> text{};
    std::size_t size = text.size();
    EXPECT_EQ(get_last_error(&out.code, text.data(), &size).code, GC_ERR_SUCCESS);
    out.text = text.data();
    return out;
}

// Factory pointer, trace mask, loggers and handle map outlive a test, so SetUp and TearDown must
// mirror each other or one case would change the next.
class LibraryExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        // Level and message alone, without a time stamp, so that whole lines can be compared.
        m_sink->set_pattern("%l|%v");
        m_logger = std::make_shared<spdlog::logger>("library_exports_test", m_sink);
        m_logger->set_level(spdlog::level::trace);
        set_api_trace_mask(k_trace_api_calls);
        register_system_factory(m_factory, nullptr, m_logger);
        // A known failure in the record shows later whether a call stored one of its own;
        // successes leave it in place.
        set_last_error({GC_ERR_AMBIGUOUS, "earlier failure"});
    }

    void TearDown() override
    {
        // Shared initialisations add up, so one close may not be enough; the loop ends when the
        // close is refused because nothing is initialised any more.
        while (GCCloseLib() == GC_ERR_SUCCESS) {
        }
        // Cleared after the library is closed, as the factory is a member of the fixture and is
        // destroyed with it.
        g_pSystemFactory = nullptr;
        set_api_trace_mask(0);
        install_loggers(nullptr, nullptr);
        // Releasing the systems released every module below them.
        EXPECT_EQ(Producer::HandleMap::instance().size(), 0u);
    }

    // Formatted messages end with the platform's line break, one or two characters; both are
    // stripped so the expected texts need none.
    std::vector<std::string> lines() const
    {
        auto out = m_sink->last_formatted();
        for (auto& line : out)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
        return out;
    }

    bool any_failure_line() const
    {
        for (const auto& line : lines())
            if (line.find("FAILED") != std::string::npos)
                return true;
        return false;
    }

    fake_factory m_factory;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
};

// A null stored_text skips the look at the record, as a success stores nothing there.
struct init_step {
    GC_ERROR (*call)();
    GC_ERROR code;
    const char* stored_text;  // the last error after a failing step
};

struct init_sequence_case {
    const char* name;
    std::vector<init_step> steps;
    bool initialised_after;
};

// An exclusive initialisation admits no second one of either kind, and a shared one admits further
// shared ones but no exclusive one. Shared ones need as many closes: after two opens, the first
// close leaves the library initialised, the second ends it and a third is refused. After the last
// close the mode can be chosen anew.
const init_sequence_case k_init_sequences[] = {
    {"exclusive_twice", {{GCInitLib, 0, nullptr}, {GCInitLib, GC_ERR_RESOURCE_IN_USE, "GCInitLib called twice"}}, true},
    {"exclusive_then_shared",
     {{GCInitLib, 0, nullptr},
      {GCInitLibShared, GC_ERR_RESOURCE_IN_USE, "GCInitLib has been called, initialized in exclusive mode"}},
     true},
    {"shared_then_exclusive",
     {{GCInitLibShared, 0, nullptr}, {GCInitLib, GC_ERR_RESOURCE_IN_USE, "GCInitLib called twice"}},
     true},
    {"shared_twice_closed_once_stays_initialised",
     {{GCInitLibShared, 0, nullptr}, {GCInitLibShared, 0, nullptr}, {GCCloseLib, 0, nullptr}},
     true},
    {"shared_repeatedly_then_more_closes_than_opens",
     {{GCInitLibShared, 0, nullptr},
      {GCInitLibShared, 0, nullptr},
      {GCCloseLib, 0, nullptr},
      {GCCloseLib, 0, nullptr},
      {GCCloseLib, GC_ERR_NOT_INITIALIZED, "GCInitLib was not called"}},
     false},
    {"close_before_any_init", {{GCCloseLib, GC_ERR_NOT_INITIALIZED, "GCInitLib was not called"}}, false},
    {"exclusive_after_full_close", {{GCInitLib, 0, nullptr}, {GCCloseLib, 0, nullptr}, {GCInitLib, 0, nullptr}}, true},
    {"shared_after_exclusive_closed",
     {{GCInitLib, 0, nullptr}, {GCCloseLib, 0, nullptr}, {GCInitLibShared, 0, nullptr}},
     true},
};

class InitSequences : public LibraryExports, public ::testing::WithParamInterface<init_sequence_case> {};

TEST_P(InitSequences, AnswerTheirCodesAndTextsWithoutFailureLines)
{
    int step_index = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(step_index++);
        EXPECT_EQ(step.call(), step.code);
        if (step.stored_text != nullptr) {
            const auto stored = library_last_error();
            EXPECT_EQ(stored.code, step.code);
            EXPECT_EQ(stored.text, step.stored_text);
        }
    }
    EXPECT_EQ(is_initialized(), GetParam().initialised_after);
    // Init and close failures are stored, never traced as failures.
    EXPECT_FALSE(any_failure_line());
}

INSTANTIATE_TEST_SUITE_P(All, InitSequences, ::testing::ValuesIn(k_init_sequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryExports, InitialisationWithoutARegisteredFactoryIsRefused)
{
    g_pSystemFactory = nullptr;
    // The second pass runs after a refused first one, which must leave nothing initialised behind
    // it.
    for (auto* init : {GCInitLib, GCInitLibShared}) {
        EXPECT_EQ(init(), GC_ERR_ERROR);
        const auto stored = library_last_error();
        EXPECT_EQ(stored.code, GC_ERR_ERROR);
        EXPECT_EQ(stored.text, "Internal Error: g_pSystemFactory == nullptr");
        EXPECT_FALSE(is_initialized());
    }
}

TEST_F(LibraryExports, TheLastErrorIsUnreadableUntilInitialisedAndReadingNeverStoresAFailure)
{
    GC_ERROR code = 0;
    std::array<char, 64> text{};
    std::size_t size = text.size();
    EXPECT_EQ(GCGetLastError(&code, text.data(), &size), GC_ERR_NOT_INITIALIZED);
    // The refusal itself was not stored: the text from SetUp is still there.
    EXPECT_EQ(library_last_error().text, "earlier failure");
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(GCGetLastError(nullptr, text.data(), &size), GC_ERR_INVALID_PARAMETER);
    // size is both input and output, so the full capacity is set again after the refused call.
    size = text.size();
    ASSERT_EQ(GCGetLastError(&code, text.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(code, GC_ERR_AMBIGUOUS);
    EXPECT_STREQ(text.data(), "earlier failure");
    EXPECT_EQ(size, std::strlen("earlier failure") + 1);
}

// The test takes the string branch when text holds a function and compares number otherwise, so a
// row fills one of the two.
struct info_case {
    const char* name;
    TL_INFO_CMD command;
    INFO_DATATYPE type;
    std::function<std::string()> text;  // string answers
    std::uint32_t number;               // INT32 and UINT32 answers
};

// The module path depends on where the test binary lies, so the rows that contain it compute their
// answer when the case runs; with a module at /t/x the id would be FakeTL@/t/x and the name x.
const info_case k_library_info_cases[] = {
    {"id", TL_INFO_ID, INFO_DATATYPE_STRING,
     [] { return "FakeTL@" + Producer::get_module_path().string(); }, 0},
    {"vendor", TL_INFO_VENDOR, INFO_DATATYPE_STRING, [] { return std::string("Fake Vendor"); }, 0},
    {"model", TL_INFO_MODEL, INFO_DATATYPE_STRING, [] { return std::string("Fake Model"); }, 0},
    {"version", TL_INFO_VERSION, INFO_DATATYPE_STRING, [] { return std::string("1.2.3"); }, 0},
    {"tl_type", TL_INFO_TLTYPE, INFO_DATATYPE_STRING, [] { return std::string("Custom"); }, 0},
    {"name", TL_INFO_NAME, INFO_DATATYPE_STRING, [] { return Producer::get_module_path().filename().string(); }, 0},
    {"path_name", TL_INFO_PATHNAME, INFO_DATATYPE_STRING, [] { return Producer::get_module_path().string(); }, 0},
    {"display_name", TL_INFO_DISPLAYNAME, INFO_DATATYPE_STRING, [] { return std::string("Fake Display"); }, 0},
    {"char_encoding", TL_INFO_CHAR_ENCODING, INFO_DATATYPE_INT32, nullptr, 1},
    {"gentl_major", TL_INFO_GENTL_VER_MAJOR, INFO_DATATYPE_UINT32, nullptr, 1},
    {"gentl_minor", TL_INFO_GENTL_VER_MINOR, INFO_DATATYPE_UINT32, nullptr, 5},
};

class LibraryInfo : public LibraryExports, public ::testing::WithParamInterface<info_case> {};

TEST_P(LibraryInfo, AnswersBeforeAnySystemIsOpen)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 512> buffer{};
    std::size_t size = buffer.size();
    // The arguments are not reset after this refusal, so the next call relies on size still
    // holding enough room.
    EXPECT_EQ(GCGetInfo(GetParam().command, &type, buffer.data(), &size), GC_ERR_NOT_INITIALIZED);
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    ASSERT_EQ(GCGetInfo(GetParam().command, &type, buffer.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, GetParam().type);
    if (GetParam().text) {
        const std::string expected = GetParam().text();
        EXPECT_EQ(std::string(buffer.data()), expected);
        EXPECT_EQ(size, expected.size() + 1);
    } else {
        std::uint32_t value = 0;
        // The bytes are copied because a char array need not be aligned for a 32-bit read; signed
        // and unsigned answers are both 4 bytes wide, so one comparison serves both.
        std::memcpy(&value, buffer.data(), sizeof(value));
        EXPECT_EQ(value, GetParam().number);
        EXPECT_EQ(size, 4u);
    }
    EXPECT_EQ(m_factory.created, 0);
}

INSTANTIATE_TEST_SUITE_P(All, LibraryInfo, ::testing::ValuesIn(k_library_info_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryExports, GetInfoRefusesUnknownCommandsAndTracesTheAnswer)
{
    ASSERT_EQ(GCInitLibShared(), GC_ERR_SUCCESS);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::uint32_t value = 0;
    std::size_t size = sizeof(value);
    // type and size are shared by the three refusals and the traced call below, whose expected
    // entry line still shows INFO_DATATYPE_UNKNOWN and 4, so a refusal must not write to them.
    for (TL_INFO_CMD unknown : {TL_INFO_CMD{11}, TL_INFO_CMD{TL_INFO_CUSTOM_ID}, TL_INFO_CMD{-1}}) {
        EXPECT_EQ(GCGetInfo(unknown, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(library_last_error().text, "Function is not implemented");
    }
    // A new sink drops the lines of the refused calls, so the comparison sees those of the next
    // call alone; m_sink has to change with the logger because lines() reads from it.
    m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    m_sink->set_pattern("%l|%v");
    m_logger->sinks() = {m_sink};
    ASSERT_EQ(GCGetInfo(TL_INFO_GENTL_VER_MINOR, &type, &value, &size), GC_ERR_SUCCESS);
    // One line on entry with the values passed in and one on return with the values written; the
    // buffer's address differs from run to run and is formatted here.
    const std::vector<std::string> expected{
        fmt::format("trace|>> GCGetInfo( iInfoCmd = TL_INFO_GENTL_VER_MINOR, *piType = INFO_DATATYPE_UNKNOWN, "
                    "pBuffer = {:#x}, *piSize = 4 );",
                    reinterpret_cast<std::uintptr_t>(&value)),
        "trace|<< GCGetInfo( *piType = INFO_DATATYPE_UINT32, *(uint32_t*) pBuffer = 5, *piSize = 4 ) SUCCEEDED",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(LibraryExports, OpenTestsInitialisationBeforeItsOutPointer)
{
    // Both pointers get the same answer, which shows that the pointer does not matter until the
    // library is initialised.
    EXPECT_EQ(TLOpen(nullptr), GC_ERR_NOT_INITIALIZED);
    void* tl = nullptr;
    EXPECT_EQ(TLOpen(&tl), GC_ERR_NOT_INITIALIZED);
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(TLOpen(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(library_last_error().text, "phTL == nullptr");
    EXPECT_EQ(m_factory.created, 0);
}

TEST_F(LibraryExports, ExclusiveModeOpensOneSystemAtATime)
{
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    void* first = nullptr;
    ASSERT_EQ(TLOpen(&first), GC_ERR_SUCCESS);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(m_factory.last_created()->list_updates, 1);  // the interface list is refreshed once at opening
    // A real address instead of null shows that the refused opening leaves the out pointer as it
    // was.
    int untouched = 0;
    void* second = &untouched;
    EXPECT_EQ(TLOpen(&second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(library_last_error().text, "Module already opened");
    EXPECT_EQ(second, &untouched);
    EXPECT_EQ(m_factory.created, 1);

    EXPECT_EQ(TLClose(first), GC_ERR_SUCCESS);
    // The same handle is unknown after its close, and null has a text of its own although both
    // return the same code.
    EXPECT_EQ(TLClose(first), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(library_last_error().text, "hTL is invalid");
    EXPECT_EQ(TLClose(nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(library_last_error().text, "hTL == nullptr");
    // Closing the first system frees the one place there is, and the factory builds another
    // instead of handing out the old one.
    void* third = nullptr;
    EXPECT_EQ(TLOpen(&third), GC_ERR_SUCCESS);
    EXPECT_EQ(m_factory.created, 2);
}

TEST_F(LibraryExports, SharedModeOpensANewSystemEveryTime)
{
    ASSERT_EQ(GCInitLibShared(), GC_ERR_SUCCESS);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(TLOpen(&first), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpen(&second), GC_ERR_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(m_factory.created, 2);
    ASSERT_EQ(TLClose(first), GC_ERR_SUCCESS);
    std::uint32_t count = 0;
    EXPECT_EQ(TLGetNumInterfaces(second, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(TLGetNumInterfaces(first, &count), GC_ERR_INVALID_HANDLE);
}

TEST_F(LibraryExports, ClosingTheLastInitialisationReleasesEverySystem)
{
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    void* tl = nullptr;
    ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
    void* iface = nullptr;
    ASSERT_EQ(TLOpenInterface(tl, "if0", &iface), GC_ERR_SUCCESS);
    // System and interface are still open here; this one close has to release both.
    ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(m_factory.released, 1);
    EXPECT_EQ(m_factory.last_created(), nullptr);  // nothing holds the system any more
    std::uint32_t count = 0;
    // Initialisation is tested before the handle, so handles that are gone answer
    // GC_ERR_NOT_INITIALIZED now and GC_ERR_INVALID_HANDLE once the library is initialised again.
    EXPECT_EQ(TLGetNumInterfaces(tl, &count), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(IFGetNumDevices(iface, &count), GC_ERR_NOT_INITIALIZED);

    // A new exclusive initialisation opens a system without a TLClose of the old one.
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(TLGetNumInterfaces(tl, &count), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(library_last_error().text, "hTL is invalid");
    EXPECT_EQ(IFGetNumDevices(iface, &count), GC_ERR_INVALID_HANDLE);
    void* fresh = nullptr;
    EXPECT_EQ(TLOpen(&fresh), GC_ERR_SUCCESS);
}

// TLOpen tests initialisation without a lock; a GCCloseLib that completes
// before the opening step runs must not leave a system open behind it.
TEST_F(LibraryExports, TheOpeningStepRefusesOnceTheLibraryWasClosed)
{
    void* tl = nullptr;
    // Calling the inner step directly reproduces that order without a second thread: it has to
    // test the initialisation again by itself.
    EXPECT_EQ(open_system(&tl).code, GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(tl, nullptr);
    EXPECT_EQ(m_factory.created, 0);
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
}

class AnnouncedBufferFlag : public LibraryExports, public ::testing::WithParamInterface<bool> {};

// Two buffers are fewer than the stream's minimum of three: only consumers
// of the exclusive mode get away with it.
TEST_P(AnnouncedBufferFlag, DecidesWhetherTooFewBuffersStart)
{
    const bool exclusive = GetParam();
    ASSERT_EQ(exclusive ? GCInitLib() : GCInitLibShared(), GC_ERR_SUCCESS);
    void* tl = nullptr;
    void* iface = nullptr;
    void* device = nullptr;
    void* stream = nullptr;
    ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpenInterface(tl, "if0", &iface), GC_ERR_SUCCESS);
    ASSERT_EQ(IFOpenDevice(iface, "dev0", DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
    ASSERT_EQ(DevOpenDataStream(device, "stream0", &stream), GC_ERR_SUCCESS);
    // With 2 announced against a minimum of 3, the result of the start depends on the mode alone.
    for (int i = 0; i < 2; ++i) {
        void* buffer = nullptr;
        ASSERT_EQ(DSAllocAndAnnounceBuffer(stream, 64, nullptr, &buffer), GC_ERR_SUCCESS);
    }
    if (exclusive) {
        EXPECT_EQ(DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    } else {
        EXPECT_EQ(DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_INVALID_BUFFER);
        EXPECT_EQ(library_last_error().text, "Number of announced buffers < BUF_ANNOUNCE_MIN (3)");
    }
}

INSTANTIATE_TEST_SUITE_P(All, AnnouncedBufferFlag, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "exclusive" : "shared"); });

// Library closes and re-initialisations racing system openings and closings
// of other consumers: every call succeeds (each thread holds its own
// initialisation) and nothing waits forever.
TEST_F(LibraryExports, ConcurrentClosesInitialisationsAndOpeningsEndWithoutDeadlock)
{
    m_logger->set_level(spdlog::level::off);
    constexpr int k_rounds = 150;
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < k_rounds; ++i) {
                void* tl = nullptr;
                std::uint32_t count = 0;
                // The chain stops at the first call that fails, so a bad round counts once and may
                // leave a system or an initialisation behind, which could also show up in the
                // checks at the end.
                if (GCInitLibShared() != 0 || TLOpen(&tl) != 0 || TLGetNumInterfaces(tl, &count) != 0 ||
                    TLClose(tl) != 0 || GCCloseLib() != 0)
                    ++failures;
            }
            ++finished;
        });
    // Opens no systems: its initialisations and closes fall between the steps of the other
    // threads, and whichever close happens to be the last one at that moment closes the library
    // while others may be starting up.
    threads.emplace_back([&] {
        for (int i = 0; i < k_rounds; ++i)
            if (GCInitLibShared() != 0 || GCCloseLib() != 0)
                ++failures;
        ++finished;
    });
    const int total = static_cast<int>(threads.size());
    // Progress is counted in an atomic instead of joined, because a join has no time limit.
    if (!test_support::eventually([&] { return finished.load() == total; }, std::chrono::seconds(90))) {
        // Joining deadlocked threads would hang the run instead of failing it.
        std::fprintf(stderr, "library lock and open-systems lock deadlocked\n");
        // Ends the process without destructors or exit handlers; destroying the vector of joinable
        // threads would call std::terminate, and TearDown could block on the same locks.
        std::_Exit(EXIT_FAILURE);
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(is_initialized());
    // 3 threads times 150 rounds make 450 systems; the fourth thread opens none.
    EXPECT_EQ(m_factory.created, 3 * k_rounds);
}

} // namespace
