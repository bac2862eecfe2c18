/*
 * Exercises the module exports on one complete tree of fakes: handle checks, the order in which
 * arguments are refused, closing, port access, buffers and their parts, and event waits. The
 * fixture initialises the library exclusively, opens system, interface, device, port, stream and
 * event down the tree and announces a buffer; closing the library takes the tree down again.
 * Tables of calls drive the parameterised tests. Results are judged by the return code and the
 * error text in the calling thread's record, and where tracing matters by the lines in the
 * logger's ring buffer.
 */
#include <array>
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
#include "gentl_producer/trace_names.h"
#include "support/eventually.h"

namespace {

using namespace GenTL;
using namespace gentl_fakes;

// Reads the thread's record directly and not through GCGetLastError, so it also works in the cases
// that have closed the library.
std::string tree_last_error_text()
{
    GC_ERROR code = 0;
    std::array<char, 300> text{};
    std::size_t size = text.size();
    EXPECT_EQ(get_last_error(&code, text.data(), &size).code, GC_ERR_SUCCESS);
    return text.data();
}

// A library initialised exclusively with the whole fake tree opened through
// the exports: system, interface, device, its remote port, its stream and an
// event registered on the stream.
class ModuleTree : public ::testing::Test {
public:
    // Public, because the tables call the exports from lambdas outside the class and take the
    // handles from here.
    void* tl = nullptr;
    void* iface = nullptr;
    void* device = nullptr;
    void* port = nullptr;
    void* stream = nullptr;
    void* event = nullptr;
    void* buffer = nullptr;

protected:
    // The order follows the tree, as an opening below the system needs the handle of its parent.
    // An ASSERT ends SetUp at the first refusal, and GoogleTest then skips the test body but still
    // runs TearDown.
    void SetUp() override
    {
        m_logger = std::make_shared<spdlog::logger>("module_exports_test");
        restart_trace(spdlog::level::trace);
        set_api_trace_mask(k_trace_api_calls);
        register_system_factory(m_factory, nullptr, m_logger);
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpenInterface(tl, "if0", &iface), GC_ERR_SUCCESS);
        ASSERT_EQ(IFOpenDevice(iface, "dev0", DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
        ASSERT_EQ(DevGetPort(device, &port), GC_ERR_SUCCESS);
        ASSERT_EQ(DevOpenDataStream(device, "stream0", &stream), GC_ERR_SUCCESS);
        ASSERT_EQ(GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
        // The stream gets memory that belongs to the fixture and the address of m_private as the
        // consumer's own pointer; later tests look for both values.
        ASSERT_EQ(DSAnnounceBuffer(stream, m_memory.data(), m_memory.size(), &m_private, &buffer), GC_ERR_SUCCESS);
    }

    void TearDown() override
    {
        // A test may have closed the library itself; the first call is then refused and the loop
        // ends at once.
        while (GCCloseLib() == GC_ERR_SUCCESS) {
        }
        g_pSystemFactory = nullptr;
        set_api_trace_mask(0);
        install_loggers(nullptr, nullptr);
        // Closing the library must have unregistered the handles still open; a leftover would
        // distort the counts of the next test.
        EXPECT_EQ(Producer::HandleMap::instance().size(), 0u);
    }

    // A fresh record of the trace lines from here on, at `level`.
    void restart_trace(spdlog::level::level_enum level)
    {
        // Replacing the sink is what empties the record: the lines of SetUp stay behind in the old
        // one. m_sink and the logger must refer to the same sink, because lines() reads the
        // former.
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        m_sink->set_pattern("%l|%v");
        m_logger->sinks() = {m_sink};
        m_logger->set_level(level);
    }

    std::vector<std::string> lines() const
    {
        auto out = m_sink->last_formatted();
        for (auto& line : out)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
        return out;
    }

    fake_factory m_factory;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
    std::array<std::uint8_t, 64> m_memory{};
    int m_private = 0;
};

// ---- the handle checks of every export

enum class family { tl, iface, device, stream, stream_and_buffer, event, event_source, port };

// checked selects the expected texts and the foreign handle, so a row has to give only the call
// and the family its handle is looked up in.
struct export_case {
    const char* name;
    family checked;
    // Calls the export with `handle` as its module handle and valid other
    // arguments (the fixture's buffer handle where one is needed).
    std::function<GC_ERROR(ModuleTree&, void* handle)> call;
};

// Null and unknown handles share GC_ERR_INVALID_HANDLE, so these texts are what tells the two
// refusals apart.
struct family_texts {
    const char* null_text;
    const char* unknown_text;
};

// The system's unknown text is worded differently from the others. Exports that take a buffer as
// well test the stream handle with the same texts as the plain stream exports. The last return is
// reached only for a value outside the enumeration and gives null texts.
family_texts texts_of(family f)
{
    switch (f) {
    case family::tl: return {"hTL == nullptr", "hTL is invalid"};
    case family::iface: return {"hIface == nullptr", "Unknown hIface"};
    case family::device: return {"hDevice == nullptr", "Unknown hDevice"};
    case family::stream:
    case family::stream_and_buffer: return {"hDataStream == nullptr", "Unknown hDataStream"};
    case family::event: return {"hEvent == nullptr", "Unknown hEvent"};
    case family::event_source: return {"hEventSrc == nullptr", "Unknown hEventSrc"};
    case family::port: return {"hPort == nullptr", "Unknown hPort"};
    }
    return {};
}

// A registered handle that the family must not accept.
void* foreign_handle(ModuleTree& t, family f);

// Out-parameter storage shared by the calls below; what they write is not
// looked at here.
struct scratch {
    INFO_DATATYPE type = 0;
    std::array<char, 64> text{};
    std::size_t size = 64;
    std::uint32_t number = 0;
    std::uint64_t wide = 0;
    void* handle = nullptr;
    bool8_t flag = 0;
    PORT_REGISTER_STACK_ENTRY entry{0, nullptr, 0};
    // The one request that an info stack of length 1 needs; the command is valid so that it cannot
    // be the reason for a refusal.
    DS_BUFFER_INFO_STACKED info{BUFFER_INFO_BASE, 0, nullptr, 0, 0};
};
// One per thread, so it needs no lock; pointers into it stay valid during a call because the
// object lives as long as its thread.
thread_local scratch t_out;

// Builds a row's lambda. The macro is variadic because the commas of the call would otherwise
// split it, and the call may use t for the fixture, h for the handle and o for the storage.
// Resetting o first keeps a size written by one call from becoming the capacity of the next.
#define CALL(...) [](ModuleTree& t, void* h) { static_cast<void>(t); auto& o = t_out; o = scratch{}; return __VA_ARGS__; }

// The arguments besides the handle are acceptable, so a refusal can be put down to the handle.
// Since the test hands in bad handles alone, the closing, flushing and killing rows must not reach
// a module of the tree.
const export_case k_export_cases[] = {
    {"TLClose", family::tl, CALL(TLClose(h))},
    {"TLGetInfo", family::tl, CALL(TLGetInfo(h, TL_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"TLGetNumInterfaces", family::tl, CALL(TLGetNumInterfaces(h, &o.number))},
    {"TLGetInterfaceID", family::tl, CALL(TLGetInterfaceID(h, 0, o.text.data(), &o.size))},
    {"TLGetInterfaceInfo", family::tl,
     CALL(TLGetInterfaceInfo(h, "if0", INTERFACE_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"TLOpenInterface", family::tl, CALL(TLOpenInterface(h, "if0", &o.handle))},
    {"TLUpdateInterfaceList", family::tl, CALL(TLUpdateInterfaceList(h, &o.flag, 0))},
    {"IFClose", family::iface, CALL(IFClose(h))},
    {"IFGetParentTL", family::iface, CALL(IFGetParentTL(h, &o.handle))},
    {"IFGetNumDevices", family::iface, CALL(IFGetNumDevices(h, &o.number))},
    {"IFUpdateDeviceList", family::iface, CALL(IFUpdateDeviceList(h, &o.flag, 0))},
    {"IFGetDeviceID", family::iface, CALL(IFGetDeviceID(h, 0, o.text.data(), &o.size))},
    {"IFGetInfo", family::iface, CALL(IFGetInfo(h, INTERFACE_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"IFGetDeviceInfo", family::iface,
     CALL(IFGetDeviceInfo(h, "dev0", DEVICE_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"IFOpenDevice", family::iface, CALL(IFOpenDevice(h, "dev0", DEVICE_ACCESS_READONLY, &o.handle))},
    {"DevClose", family::device, CALL(DevClose(h))},
    {"DevGetParentIF", family::device, CALL(DevGetParentIF(h, &o.handle))},
    {"DevOpenDataStream", family::device, CALL(DevOpenDataStream(h, "stream0", &o.handle))},
    {"DevGetNumDataStreams", family::device, CALL(DevGetNumDataStreams(h, &o.number))},
    {"DevGetPort", family::device, CALL(DevGetPort(h, &o.handle))},
    {"DevGetDataStreamID", family::device, CALL(DevGetDataStreamID(h, 0, o.text.data(), &o.size))},
    {"DevGetInfo", family::device, CALL(DevGetInfo(h, DEVICE_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"GCGetNumPortURLs", family::port, CALL(GCGetNumPortURLs(h, &o.number))},
    {"GCGetPortURL", family::port, CALL(GCGetPortURL(h, o.text.data(), &o.size))},
    {"GCGetPortURLInfo", family::port, CALL(GCGetPortURLInfo(h, 0, URL_INFO_URL, &o.type, o.text.data(), &o.size))},
    {"GCGetPortInfo", family::port, CALL(GCGetPortInfo(h, PORT_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"GCReadPort", family::port, CALL(GCReadPort(h, 0, o.text.data(), &o.size))},
    {"GCWritePort", family::port, CALL(GCWritePort(h, 0, o.text.data(), &o.size))},
    {"GCReadPortStacked", family::port, CALL(GCReadPortStacked(h, &o.entry, &o.size))},
    {"GCWritePortStacked", family::port, CALL(GCWritePortStacked(h, &o.entry, &o.size))},
    {"DSAnnounceBuffer", family::stream, CALL(DSAnnounceBuffer(h, o.text.data(), o.text.size(), nullptr, &o.handle))},
    {"DSAllocAndAnnounceBuffer", family::stream, CALL(DSAllocAndAnnounceBuffer(h, 16, nullptr, &o.handle))},
    {"DSFlushQueue", family::stream, CALL(DSFlushQueue(h, ACQ_QUEUE_ALL_DISCARD))},
    {"DSStartAcquisition", family::stream, CALL(DSStartAcquisition(h, ACQ_START_FLAGS_DEFAULT, 1))},
    {"DSStopAcquisition", family::stream, CALL(DSStopAcquisition(h, ACQ_STOP_FLAGS_DEFAULT))},
    {"DSGetInfo", family::stream, CALL(DSGetInfo(h, STREAM_INFO_ID, &o.type, o.text.data(), &o.size))},
    {"DSGetBufferID", family::stream, CALL(DSGetBufferID(h, 0, &o.handle))},
    {"DSClose", family::stream, CALL(DSClose(h))},
    {"DSGetParentDev", family::stream, CALL(DSGetParentDev(h, &o.handle))},
    {"DSRevokeBuffer", family::stream_and_buffer, CALL(DSRevokeBuffer(h, t.buffer, nullptr, nullptr))},
    {"DSQueueBuffer", family::stream_and_buffer, CALL(DSQueueBuffer(h, t.buffer))},
    {"DSGetBufferInfo", family::stream_and_buffer,
     CALL(DSGetBufferInfo(h, t.buffer, BUFFER_INFO_BASE, &o.type, o.text.data(), &o.size))},
    {"DSGetBufferChunkData", family::stream_and_buffer, CALL(DSGetBufferChunkData(h, t.buffer, nullptr, &o.size))},
    {"DSGetBufferInfoStacked", family::stream_and_buffer, CALL(DSGetBufferInfoStacked(h, t.buffer, &o.info, 1))},
    {"DSGetNumBufferParts", family::stream_and_buffer, CALL(DSGetNumBufferParts(h, t.buffer, &o.number))},
    {"DSGetBufferPartInfo", family::stream_and_buffer,
     CALL(DSGetBufferPartInfo(h, t.buffer, 0, BUFFER_PART_INFO_WIDTH, &o.type, o.text.data(), &o.size))},
    {"GCRegisterEvent", family::event_source, CALL(GCRegisterEvent(h, EVENT_MODULE, &o.handle))},
    {"GCUnregisterEvent", family::event_source, CALL(GCUnregisterEvent(h, EVENT_MODULE))},
    {"EventGetData", family::event, CALL(EventGetData(h, o.text.data(), &o.size, 0))},
    {"EventGetDataInfo", family::event,
     CALL(EventGetDataInfo(h, o.text.data(), 16, EVENT_DATA_ID, &o.type, o.text.data(), &o.size))},
    {"EventGetInfo", family::event, CALL(EventGetInfo(h, EVENT_NUM_IN_QUEUE, &o.type, &o.wide, &o.size))},
    {"EventFlush", family::event, CALL(EventFlush(h))},
    {"EventKill", family::event, CALL(EventKill(h))},
};

#undef CALL

// The answer is registered in the tree but of another kind, which separates a lookup by type from
// a mere lookup by address. For the port family only the event will do, because system, interface,
// device and stream count as ports too.
void* foreign_handle(ModuleTree& t, family f)
{
    switch (f) {
    case family::tl: return t.iface;
    case family::iface: return t.device;
    case family::device: return t.port;
    case family::stream:
    case family::stream_and_buffer: return t.device;
    case family::event: return t.stream;
    case family::event_source: return t.event;
    case family::port: return t.event;
    }
    return nullptr;
}

class ExportChecks : public ModuleTree, public ::testing::WithParamInterface<export_case> {
protected:
    // Compares the text as well as the code, since a check made in the wrong order can return the
    // same code for another reason.
    void expect_refused(void* handle, GC_ERROR code, const std::string& text)
    {
        EXPECT_EQ(GetParam().call(*this, handle), code);
        EXPECT_EQ(tree_last_error_text(), text);
    }
};

// Runs null, unknown and foreign handles in turn while the library is open, then closes it and
// tries null again: the answer changes to GC_ERR_NOT_INITIALIZED, so the initialisation test comes
// before the null test.
TEST_P(ExportChecks, RefuseEveryBadHandleInTheirOrder)
{
    const family_texts texts = texts_of(GetParam().checked);
    // The address of a local is valid memory that was never registered as a handle.
    int never_registered = 0;

    SCOPED_TRACE("null handle");
    expect_refused(nullptr, GC_ERR_INVALID_HANDLE, texts.null_text);
    SCOPED_TRACE("never registered");
    expect_refused(&never_registered, GC_ERR_INVALID_HANDLE, texts.unknown_text);
    SCOPED_TRACE("another module's handle");
    expect_refused(foreign_handle(*this, GetParam().checked), GC_ERR_INVALID_HANDLE, texts.unknown_text);

    ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    SCOPED_TRACE("not initialised, null handle");
    expect_refused(nullptr, GC_ERR_NOT_INITIALIZED, "GCInitLib was not called");
}

INSTANTIATE_TEST_SUITE_P(All, ExportChecks, ::testing::ValuesIn(k_export_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With initialised false the test closes the library before the call. failure_line_name is either
// the plain export name or its whole signature, depending on which path of the export refuses the
// call.
struct early_case {
    const char* name;
    bool initialised;
    std::function<GC_ERROR(ModuleTree&)> call;
    GC_ERROR code;
    const char* text;
    const char* failure_line_name;  // the name the failure line carries
};

// These signatures have to match the trace letter for letter, parameter types and spacing
// included.
const char* const k_open_device_signature =
    "GenTL::GC_ERROR GenTL::IFOpenDevice(IF_HANDLE, const char*, DEVICE_ACCESS_FLAGS, void**)";
const char* const k_read_port_signature = "GenTL::GC_ERROR GenTL::GCReadPort(PORT_HANDLE, uint64_t, void*, size_t*)";
const char* const k_write_port_signature =
    "GenTL::GC_ERROR GenTL::GCWritePort(PORT_HANDLE, uint64_t, const void*, size_t*)";
const char* const k_num_urls_signature = "GenTL::GC_ERROR GenTL::GCGetNumPortURLs(PORT_HANDLE, uint32_t*)";

// A global, because the lambdas in the table capture nothing and need an address that is not
// registered.
int g_unregistered_target = 0;

// The order differs between exports. IFOpenDevice tests the mode before the initialisation and the
// handle; GCReadPort and GCGetNumPortURLs test their out pointer before the initialisation.
// Refusals in these early steps carry the signature, for example a GCReadPort with a null size on
// a closed library. Once a call takes the normal path, as with a failing read on a good handle,
// the plain name is traced.
const early_case k_early_cases[] = {
    {"open_device_unknown_mode_before_init", false,
     [](ModuleTree&) { return IFOpenDevice(nullptr, "dev0", DEVICE_ACCESS_UNKNOWN, nullptr); },
     GC_ERR_INVALID_PARAMETER, "iOpenFlags == GenTL::DEVICE_ACCESS_UNKNOWN", k_open_device_signature},
    {"open_device_mode_none_null_handle", true,
     [](ModuleTree&) { return IFOpenDevice(nullptr, "dev0", DEVICE_ACCESS_NONE, nullptr); }, GC_ERR_INVALID_PARAMETER,
     "iOpenFlags == GenTL::DEVICE_ACCESS_NONE", k_open_device_signature},
    {"open_device_read_only_null_handle", true,
     [](ModuleTree&) {
         // A usable mode passes the early test, so the null handle is refused on the normal path
         // and the line has the plain name.
         void* d = nullptr;
         return IFOpenDevice(nullptr, "dev0", DEVICE_ACCESS_READONLY, &d);
     },
     GC_ERR_INVALID_HANDLE, "hIface == nullptr", "IFOpenDevice"},
    {"read_port_null_size_before_init", false,
     [](ModuleTree& t) { return GCReadPort(t.port, 0, t_out.text.data(), nullptr); }, GC_ERR_INVALID_PARAMETER,
     "piSize == nullptr", k_read_port_signature},
    {"read_port_size_before_buffer", true, [](ModuleTree& t) { return GCReadPort(t.port, 0, nullptr, nullptr); },
     GC_ERR_INVALID_PARAMETER, "piSize == nullptr", k_read_port_signature},
    {"read_port_null_handle", true,
     [](ModuleTree&) {
         std::size_t size = 4;
         return GCReadPort(nullptr, 0, t_out.text.data(), &size);
     },
     GC_ERR_INVALID_HANDLE, "hPort == nullptr", k_read_port_signature},
    {"read_port_not_initialised", false,
     [](ModuleTree& t) {
         // With a usable size the next thing to fail is the closed library; the port handle from
         // SetUp is stale by then, but that is not the reason given.
         std::size_t size = 4;
         return GCReadPort(t.port, 0, t_out.text.data(), &size);
     },
     GC_ERR_NOT_INITIALIZED, "GCInitLib was not called", k_read_port_signature},
    {"write_port_null_buffer_reads_nothing", true,
     [](ModuleTree& t) {
         // The size claims 8 bytes behind a null pointer; a trace that dumped the data before the
         // check would read through it.
         std::size_t size = 8;
         return GCWritePort(t.port, 0, nullptr, &size);
     },
     GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr", k_write_port_signature},
    {"write_port_unknown_handle", true,
     [](ModuleTree&) {
         std::size_t size = 4;
         return GCWritePort(&g_unregistered_target, 0, t_out.text.data(), &size);
     },
     GC_ERR_INVALID_HANDLE, "Unknown hPort", k_write_port_signature},
    {"num_urls_null_count_before_init", false, [](ModuleTree& t) { return GCGetNumPortURLs(t.port, nullptr); },
     GC_ERR_INVALID_PARAMETER, "piNumURLs == nullptr", k_num_urls_signature},
    {"num_urls_unknown_handle_takes_the_normal_path", true,
     [](ModuleTree&) { return GCGetNumPortURLs(&g_unregistered_target, &t_out.number); }, GC_ERR_INVALID_HANDLE,
     "Unknown hPort", "GCGetNumPortURLs"},
    {"read_port_failing_operation_takes_the_normal_path", true,
     [](ModuleTree& t) {
         // The handle and arguments are fine here; the fake port itself fails at
         // k_failing_address, so its own text has to come through.
         std::size_t size = 4;
         return GCReadPort(t.port, k_failing_address, t_out.text.data(), &size);
     },
     GC_ERR_INVALID_ADDRESS, "fake: failing address", "GCReadPort"},
};

class EarlyFailures : public ModuleTree, public ::testing::WithParamInterface<early_case> {};

TEST_P(EarlyFailures, ComeInTheirOrderAndNameTheExportByItsSignature)
{
    if (!GetParam().initialised) {
        ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    }
    // At info level the entry and success lines are hidden and the failure line is left. The
    // restart comes after the close above, so nothing but the call under test can write to the new
    // sink.
    restart_trace(spdlog::level::info);
    EXPECT_EQ(GetParam().call(*this), GetParam().code);
    EXPECT_EQ(tree_last_error_text(), GetParam().text);
    // Exactly one line: for the null interface with a usable mode it reads info|<< IFOpenDevice(
    // ... ) FAILED with return = GC_ERR_INVALID_HANDLE, message: 'hIface == nullptr'.
    const std::vector<std::string> expected{fmt::format("info|<< {}( ... ) FAILED with return = {}, message: '{}'",
                                                        GetParam().failure_line_name,
                                                        value_name(value_names::gc_error, GetParam().code),
                                                        GetParam().text)};
    EXPECT_EQ(lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(All, EarlyFailures, ::testing::ValuesIn(k_early_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTree, TheHandleCounterSeesEveryOpenModule)
{
    // System, interface, device, remote port, stream and event.
    EXPECT_EQ(HandleMapCount(), 6u);
    // The event registered on the stream goes with it, so the count drops by two, from 6 to 4; the
    // announced buffer was not counted.
    ASSERT_EQ(DSClose(stream), GC_ERR_SUCCESS);
    EXPECT_EQ(HandleMapCount(), 4u);
}

// Fixes the order of four checks: stream null, buffer null, stream known, buffer known. The third
// call has both an unknown stream and a null buffer, and the buffer's text wins.
TEST_F(ModuleTree, BufferHandlesAreTestedForNullBeforeTheStreamIsLookedUp)
{
    int never_registered = 0;
    EXPECT_EQ(DSQueueBuffer(nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "hDataStream == nullptr");
    EXPECT_EQ(DSQueueBuffer(stream, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "hBuffer == nullptr");
    EXPECT_EQ(DSQueueBuffer(&never_registered, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "hBuffer == nullptr");
    // A buffer handle the stream never announced is the stream's to refuse.
    EXPECT_EQ(DSQueueBuffer(stream, &never_registered), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "Unknown hBuffer");
}

TEST_F(ModuleTree, EveryModuleIsAPortAndEveryModuleButThePortIsAnEventSource)
{
    for (void* module : {tl, iface, device, stream, port}) {
        std::uint32_t count = 0;
        EXPECT_EQ(GCGetNumPortURLs(module, &count), GC_ERR_SUCCESS);
        EXPECT_EQ(count, 1u);
    }
    std::uint32_t count = 0;
    EXPECT_EQ(GCGetNumPortURLs(event, &count), GC_ERR_INVALID_HANDLE);
    for (void* module : {tl, iface, device}) {
        void* module_event = nullptr;
        EXPECT_EQ(GCRegisterEvent(module, EVENT_MODULE, &module_event), GC_ERR_SUCCESS);
        EXPECT_EQ(GCUnregisterEvent(module, EVENT_MODULE), GC_ERR_SUCCESS);
    }
    void* again = nullptr;
    EXPECT_EQ(GCRegisterEvent(port, EVENT_MODULE, &again), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "Unknown hEventSrc");
}

// ---- closing: twice, and the children of a closed parent

struct close_case {
    const char* name;
    std::function<GC_ERROR(ModuleTree&)> close;
    // The text for closing the same handle again; a system uses other words than the rest.
    const char* second_close_text;
    // Handles that are unknown afterwards, each probed by an export of its own kind.
    std::vector<std::pair<std::function<GC_ERROR(ModuleTree&)>, const char*>> gone;
};

// The probes read their handle from the fixture, where it stays after the module has gone, and
// take little else, so the answer depends on the handle lookup.
GC_ERROR probe_stream(ModuleTree& t)
{
    return DSFlushQueue(t.stream, ACQ_QUEUE_ALL_DISCARD);
}
GC_ERROR probe_port(ModuleTree& t)
{
    return GCGetNumPortURLs(t.port, &t_out.number);
}
GC_ERROR probe_device(ModuleTree& t)
{
    return DevGetNumDataStreams(t.device, &t_out.number);
}
GC_ERROR probe_interface(ModuleTree& t)
{
    return IFGetNumDevices(t.iface, &t_out.number);
}
GC_ERROR probe_event(ModuleTree& t)
{
    return EventFlush(t.event);
}

// Each row starts one level higher in the tree. Closing a module takes what is below it along:
// closing the device makes the stream, the port and the stream's event unknown as well, although
// none of them was closed by itself.
const close_case k_close_cases[] = {
    {"stream", [](ModuleTree& t) { return DSClose(t.stream); }, "Unknown hDataStream",
     {{probe_stream, "Unknown hDataStream"}, {probe_event, "Unknown hEvent"}}},
    {"device", [](ModuleTree& t) { return DevClose(t.device); }, "Unknown hDevice",
     {{probe_device, "Unknown hDevice"},
      {probe_stream, "Unknown hDataStream"},
      {probe_port, "Unknown hPort"},
      {probe_event, "Unknown hEvent"}}},
    {"interface", [](ModuleTree& t) { return IFClose(t.iface); }, "Unknown hIface",
     {{probe_interface, "Unknown hIface"}, {probe_device, "Unknown hDevice"}, {probe_stream, "Unknown hDataStream"}}},
    {"system", [](ModuleTree& t) { return TLClose(t.tl); }, "hTL is invalid",
     {{probe_interface, "Unknown hIface"}, {probe_device, "Unknown hDevice"}, {probe_port, "Unknown hPort"}}},
};

class ClosingModules : public ModuleTree, public ::testing::WithParamInterface<close_case> {};

TEST_P(ClosingModules, OnceThenTheirHandleAndTheirChildrensAreUnknown)
{
    ASSERT_EQ(GetParam().close(*this), GC_ERR_SUCCESS);
    EXPECT_EQ(GetParam().close(*this), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), GetParam().second_close_text);
    for (const auto& [probe, text] : GetParam().gone) {
        EXPECT_EQ(probe(*this), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(tree_last_error_text(), text);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ClosingModules, ::testing::ValuesIn(k_close_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTree, AClosedDeviceCanBeOpenedAgainAndItsParentsAnswer)
{
    void* parent = nullptr;
    ASSERT_EQ(DevGetParentIF(device, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, iface);
    ASSERT_EQ(IFGetParentTL(iface, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, tl);
    ASSERT_EQ(DSGetParentDev(stream, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, device);
    void* again = nullptr;
    // SetUp holds dev0 open with control access, so a second opening is refused until that handle
    // is closed.
    EXPECT_EQ(IFOpenDevice(iface, "dev0", DEVICE_ACCESS_EXCLUSIVE, &again), GC_ERR_RESOURCE_IN_USE);
    ASSERT_EQ(DevClose(device), GC_ERR_SUCCESS);
    EXPECT_EQ(IFOpenDevice(iface, "dev0", DEVICE_ACCESS_EXCLUSIVE, &again), GC_ERR_SUCCESS);
}

// ---- stacked port access

struct stacked_case {
    const char* name;
    bool write;
    // Address of the second of three entries; k_failing_address makes that one fail.
    std::uint64_t middle_address;
    GC_ERROR code;
    // The number of entries completed: 3 if all succeed, 1 if the second fails.
    std::size_t count_after;
};

const stacked_case k_stacked_cases[] = {
    {"read_all_succeed", false, 4, GC_ERR_SUCCESS, 3},
    {"read_failing_middle_entry", false, k_failing_address, GC_ERR_INVALID_ADDRESS, 1},
    {"write_all_succeed", true, 4, GC_ERR_SUCCESS, 3},
    {"write_failing_middle_entry", true, k_failing_address, GC_ERR_INVALID_ADDRESS, 1},
};

class StackedPortAccess : public ModuleTree, public ::testing::WithParamInterface<stacked_case> {
protected:
    GC_ERROR run(PORT_REGISTER_STACK_ENTRY* entries, std::size_t* count)
    {
        return GetParam().write ? GCWritePortStacked(port, entries, count) : GCReadPortStacked(port, entries, count);
    }
};

TEST_P(StackedPortAccess, StopsAtTheFirstFailingEntry)
{
    std::array<std::uint32_t, 3> values{0x11111111, 0x22222222, 0x33333333};
    // Three 4-byte registers at 0, the case's address and 8; the entries point into values, so
    // reads land there and writes take from there.
    std::array<PORT_REGISTER_STACK_ENTRY, 3> entries{{{0, &values[0], 4}, {GetParam().middle_address, &values[1], 4},
                                                      {8, &values[2], 4}}};
    std::size_t count = entries.size();
    EXPECT_EQ(run(entries.data(), &count), GetParam().code);
    EXPECT_EQ(count, GetParam().count_after);
    if (GetParam().write || GetParam().code != GC_ERR_SUCCESS)
        EXPECT_EQ(values[2], 0x33333333u);  // a write does not change its source; a stop leaves the third untouched
    else
        EXPECT_EQ(values[2], 0u);  // read back from the zeroed register memory
}

// The count decides whether the array is needed: null entries are accepted with a count of 0 and
// refused with 2. The count pointer is tested first, which the call with two null pointers shows.
TEST_P(StackedPortAccess, RefusesNullPointersBeforeReadingThem)
{
    std::size_t count = 0;
    EXPECT_EQ(run(nullptr, &count), GC_ERR_SUCCESS);  // nothing to do
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(run(nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tree_last_error_text(), "piNumEntries == nullptr");
    count = 2;
    EXPECT_EQ(run(nullptr, &count), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tree_last_error_text(), "pEntries == nullptr");
    EXPECT_EQ(count, 2u);
}

INSTANTIATE_TEST_SUITE_P(All, StackedPortAccess, ::testing::ValuesIn(k_stacked_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTree, SingleReadsAndWritesReachThePortAndAreTraced)
{
    const std::uint32_t written = 0xA1B2C3D4;
    std::size_t size = sizeof(written);
    ASSERT_EQ(GCWritePort(port, 12, &written, &size), GC_ERR_SUCCESS);
    std::uint32_t read = 0;
    ASSERT_EQ(GCReadPort(port, 12, &read, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(read, written);
    const auto traced = lines();
    ASSERT_GE(traced.size(), 2u);
    // The bytes are shown in memory order, d4 first on a little-endian machine, and the u32 is the
    // number they form. back() is the return line of the read, the last call made.
    EXPECT_EQ(traced.back(), "trace|<< GCReadPort(  pBuffer = <d4c3b2a1> Bytes (u32 0xa1b2c3d4), *piSize = 4 ) SUCCEEDED");
}

// ---- data streams

TEST_F(ModuleTree, RevokingABufferHandsBackWhatTheConsumerGave)
{
    // Any address other than the expected one will do here; it proves that the revoke wrote the
    // pointer.
    void* memory = &m_private;
    void* user = nullptr;
    ASSERT_EQ(DSRevokeBuffer(stream, buffer, &memory, &user), GC_ERR_SUCCESS);
    EXPECT_EQ(memory, m_memory.data());
    EXPECT_EQ(user, &m_private);
    EXPECT_EQ(DSRevokeBuffer(stream, buffer, &memory, &user), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "hBuffer was not announced");

    int tag = 7;
    void* allocated = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(stream, 32, &tag, &allocated), GC_ERR_SUCCESS);
    // Set to a non-null value again, because the expected answer is null and must be seen to be
    // written.
    memory = &m_private;
    ASSERT_EQ(DSRevokeBuffer(stream, allocated, &memory, &user), GC_ERR_SUCCESS);
    EXPECT_EQ(memory, nullptr);  // the producer's own memory is not the consumer's to keep
    EXPECT_EQ(user, &tag);

    ASSERT_EQ(DSAllocAndAnnounceBuffer(stream, 32, &tag, &allocated), GC_ERR_SUCCESS);
    EXPECT_EQ(DSRevokeBuffer(stream, allocated, nullptr, nullptr), GC_ERR_SUCCESS);
}

struct part_case {
    const char* name;
    BUFFER_PART_INFO_CMD command;
    INFO_DATATYPE type;
    std::uint64_t value;  // for BASE: 0 stands for the buffer's memory
};

// The type column matters as much as the value: sizes, offsets and the data type come as SIZET,
// while formats and identifiers come as UINT64.
const part_case k_part_cases[] = {
    {"base", BUFFER_PART_INFO_BASE, INFO_DATATYPE_PTR, 0},
    {"data_size", BUFFER_PART_INFO_DATA_SIZE, INFO_DATATYPE_SIZET, k_fake_data_size},
    {"data_type", BUFFER_PART_INFO_DATA_TYPE, INFO_DATATYPE_SIZET, PART_DATATYPE_2D_IMAGE},
    {"data_format", BUFFER_PART_INFO_DATA_FORMAT, INFO_DATATYPE_UINT64, k_fake_pixel_format},
    {"data_format_namespace", BUFFER_PART_INFO_DATA_FORMAT_NAMESPACE, INFO_DATATYPE_UINT64,
     k_fake_pixel_format_namespace},
    {"width", BUFFER_PART_INFO_WIDTH, INFO_DATATYPE_SIZET, k_fake_width},
    {"height", BUFFER_PART_INFO_HEIGHT, INFO_DATATYPE_SIZET, k_fake_height},
    {"x_offset", BUFFER_PART_INFO_XOFFSET, INFO_DATATYPE_SIZET, k_fake_x_offset},
    {"y_offset", BUFFER_PART_INFO_YOFFSET, INFO_DATATYPE_SIZET, k_fake_y_offset},
    {"x_padding", BUFFER_PART_INFO_XPADDING, INFO_DATATYPE_SIZET, k_fake_x_padding},
    {"source_id", BUFFER_PART_INFO_SOURCE_ID, INFO_DATATYPE_UINT64, 0},
    {"delivered_image_height", BUFFER_PART_INFO_DELIVERED_IMAGEHEIGHT, INFO_DATATYPE_SIZET, k_fake_delivered_height},
    {"region_id", BUFFER_PART_INFO_REGION_ID, INFO_DATATYPE_UINT64, 0},
    {"data_purpose_id", BUFFER_PART_INFO_DATA_PURPOSE_ID, INFO_DATATYPE_UINT64, 0},
};

class BufferPartInfo : public ModuleTree, public ::testing::WithParamInterface<part_case> {};

TEST_P(BufferPartInfo, PartZeroMirrorsTheBuffer)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    // Several rows expect 0, so the starting value must differ from it to show that something was
    // written.
    std::uint64_t value = 0xFFFF;
    std::size_t size = sizeof(value);
    ASSERT_EQ(DSGetBufferPartInfo(stream, buffer, 0, GetParam().command, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, GetParam().type);
    // Pointer, size_t and 64-bit integer all take 8 bytes, which holds on a 64-bit build.
    EXPECT_EQ(size, 8u);
    const std::uint64_t expected =
        GetParam().command == BUFFER_PART_INFO_BASE ? reinterpret_cast<std::uintptr_t>(m_memory.data()) : GetParam().value;
    EXPECT_EQ(value, expected);
}

TEST_P(BufferPartInfo, OtherPartsAndNullPointersAreRefused)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::uint64_t value = 0;
    std::size_t size = sizeof(value);
    EXPECT_EQ(DSGetBufferPartInfo(stream, buffer, 1, GetParam().command, &type, &value, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(DSGetBufferPartInfo(stream, buffer, 0, GetParam().command, nullptr, &value, &size),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tree_last_error_text(), "piType == nullptr");
    EXPECT_EQ(DSGetBufferPartInfo(stream, buffer, 0, GetParam().command, &type, &value, nullptr),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tree_last_error_text(), "piSize == nullptr");
}

INSTANTIATE_TEST_SUITE_P(All, BufferPartInfo, ::testing::ValuesIn(k_part_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTree, ABufferHasOnePartAndUnknownPartCommandsAreRefused)
{
    std::uint32_t parts = 0;
    ASSERT_EQ(DSGetNumBufferParts(stream, buffer, &parts), GC_ERR_SUCCESS);
    EXPECT_EQ(parts, 1u);
    EXPECT_EQ(DSGetNumBufferParts(stream, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tree_last_error_text(), "piNumParts == nullptr");
    int never_announced = 0;
    EXPECT_EQ(DSGetNumBufferParts(stream, &never_announced, &parts), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "Unknown hBuffer");

    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::uint64_t value = 0;
    std::size_t size = sizeof(value);
    // Values outside the known commands, negative ones included, are a bad parameter here and not
    // GC_ERR_NOT_IMPLEMENTED.
    for (BUFFER_PART_INFO_CMD unknown : {BUFFER_PART_INFO_CMD{14}, BUFFER_PART_INFO_CMD{BUFFER_PART_INFO_CUSTOM_ID}, BUFFER_PART_INFO_CMD{-1}})
        EXPECT_EQ(DSGetBufferPartInfo(stream, buffer, 0, unknown, &type, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferPartInfo(stream, &never_announced, 0, BUFFER_PART_INFO_WIDTH, &type, &value, &size),
              GC_ERR_INVALID_HANDLE);
    // The payload type stays that of an image.
    std::size_t payload = 0;
    size = sizeof(payload);
    ASSERT_EQ(DSGetBufferInfo(stream, buffer, BUFFER_INFO_PAYLOADTYPE, &type, &payload, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(payload, static_cast<std::size_t>(PAYLOAD_TYPE_IMAGE));
}

TEST_F(ModuleTree, AStackedInfoRequestWithANullArrayIsTracedWithoutReadingIt)
{
    // The count of 3 promises entries that a null pointer cannot hold; the entry trace must notice
    // the null before it walks the array.
    EXPECT_EQ(DSGetBufferInfoStacked(stream, buffer, nullptr, 3), GC_ERR_INVALID_PARAMETER);
    const auto traced = lines();
    ASSERT_GE(traced.size(), 2u);
    // The last line is the refusal, the one before it the entry line with the arguments.
    EXPECT_NE(traced[traced.size() - 2].find("pInfoStacked = <null>"), std::string::npos) << traced[traced.size() - 2];
}

// ---- events

struct abort_trace_case {
    const char* name;
    spdlog::level::level_enum level;
    bool failure_line;
};

const abort_trace_case k_abort_trace_cases[] = {
    {"info_level_hides_the_abort", spdlog::level::info, false},
    {"trace_level_shows_the_abort", spdlog::level::trace, true},
};

class EventKillFromAnotherThread : public ModuleTree, public ::testing::WithParamInterface<abort_trace_case> {};

// Blocks one thread in an endless wait, kills the event from the test's thread and checks that the
// wait returns GC_ERR_ABORT. The abort is traced at trace level and left out at info level, where
// other failures do appear.
TEST_P(EventKillFromAnotherThread, EndsTheWaitWithAbort)
{
    restart_trace(GetParam().level);
    auto fake = m_factory.last_created();
    ASSERT_NE(fake, nullptr);
    // Written by the waiter and read after the join, which orders the two accesses, so it needs no
    // atomic.
    GC_ERROR waited = GC_ERR_SUCCESS;
    std::array<std::uint8_t, 16> data{};
    std::thread waiter([&] {
        std::size_t size = data.size();
        waited = EventGetData(event, data.data(), &size, GENTL_INFINITE);
    });
    // The event object behind the handle, to see the waiter arrive.
    auto* target = static_cast<Producer::IHandleTarget*>(event);
    auto* waiting_event = dynamic_cast<fake_event*>(target);
    ASSERT_NE(waiting_event, nullptr);
    // A kill sent before the wait begins would be kept for the next wait, so the waiter must be
    // seen waiting for this to test an interrupted one.
    ASSERT_TRUE(test_support::eventually([&] { return waiting_event->waiters() == 1; }));
    EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(waited, GC_ERR_ABORT);
    bool failure_line = false;
    for (const auto& line : lines())
        if (line.find("EventGetData( ... ) FAILED with return = GC_ERR_ABORT") != std::string::npos)
            failure_line = true;
    EXPECT_EQ(failure_line, GetParam().failure_line);
}

INSTANTIATE_TEST_SUITE_P(All, EventKillFromAnotherThread, ::testing::ValuesIn(k_abort_trace_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTree, EventWaitsEndByTimeoutKillOrUnregistration)
{
    restart_trace(spdlog::level::info);
    std::array<std::uint8_t, 16> data{};
    std::size_t size = data.size();
    EXPECT_EQ(EventGetData(event, data.data(), &size, 0), GC_ERR_TIMEOUT);
    EXPECT_EQ(lines().size(), 1u);  // other failures of the wait are traced as usual
    // With no waiter the kill is kept; were it dropped, the endless wait below would hang the
    // test.
    ASSERT_EQ(EventKill(event), GC_ERR_SUCCESS);
    EXPECT_EQ(EventGetData(event, data.data(), &size, GENTL_INFINITE), GC_ERR_ABORT);  // the kill waited for it
    EXPECT_EQ(tree_last_error_text(), "Operation Aborted");
    ASSERT_EQ(GCUnregisterEvent(stream, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(EventGetData(event, data.data(), &size, 0), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(tree_last_error_text(), "Unknown hEvent");
    // GC_ERR_NOT_INITIALIZED means here that no such event is registered any more; the library
    // itself is still open.
    EXPECT_EQ(GCUnregisterEvent(stream, EVENT_NEW_BUFFER), GC_ERR_NOT_INITIALIZED);
}

TEST_F(ModuleTree, ADeliveredBufferEventIsTracedInFull)
{
    auto* delivered = dynamic_cast<fake_event*>(static_cast<Producer::IHandleTarget*>(event));
    ASSERT_NE(delivered, nullptr);
    // Queues one entry made of the buffer handle and the consumer's pointer, so that the wait
    // below can succeed with a timeout of 0.
    delivered->push({buffer, &m_private});
    EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof(data);
    ASSERT_EQ(EventGetData(event, &data, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(data.BufferHandle, buffer);
    // Two 8-byte pointers make 16 bytes on a 64-bit build.
    EXPECT_EQ(size, 16u);
    const auto traced = lines();
    ASSERT_FALSE(traced.empty());
    // An ellipsis would mean that the data had been cut short in the trace.
    EXPECT_EQ(traced.back().find("... "), std::string::npos);
    EXPECT_NE(traced.back().find("*piSize = 16 ) SUCCEEDED"), std::string::npos) << traced.back();
}

} // namespace
