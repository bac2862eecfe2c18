/*
 * Checks how an export built on run_export and call_module behaves from end to end: handle check,
 * body, mapping of the outcome to a GC_ERROR, stored last error and trace lines. Small exports
 * written here are called with handles of two fakes that the fixture registers in the process-wide
 * handle map. The fixture also sets the init count, the trace mask and the loggers and seeds a
 * last error, so each test can compare what a call left behind with a known start. Because that
 * state is global, SetUp and TearDown must stay paired.
 */
#include "gentl_producer/export_frame.h"

#include <array>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/library_state.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;

Error not_implemented()
{
    return {GC_ERR_NOT_IMPLEMENTED, {}};
}

// A device that is also a port and an event source, as the module objects
// are. Only get_port and read_port do something: they run `behaviour`.
struct frame_fake_device final : IDevice, IPort, IEventSource {
    // Returns success unless a test replaces it, so by default only the frame decides the outcome.
    // A replacement may also throw, which is how the failure tests send exceptions through an
    // export.
    std::function<Error()> behaviour = [] { return Error{}; };
    // Tells whether a call got past the handle check and reached the module. It is atomic because
    // the concurrency test enters the same device from four threads.
    std::atomic<int> calls{0};

    Error get_port(PORT_HANDLE* phRemoteDevice) override
    {
        // Counted before the behaviour runs, so a body that throws is counted too.
        ++calls;
        Error result = behaviour();
        // The handle is written only after a success, and as the address of the IPort base, which
        // can differ from the address of the whole object. A test that compares it has to use the
        // same cast.
        if (result.ok() && phRemoteDevice != nullptr)
            *phRemoteDevice = static_cast<IPort*>(this);
        return result;
    }
    Error get_num_data_streams(std::uint32_t*) override { return not_implemented(); }
    Error get_data_stream_id(std::uint32_t, char*, std::size_t*) override { return not_implemented(); }
    Error open_data_stream(const char*, DS_HANDLE*) override { return not_implemented(); }
    Error get_info(DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override { return not_implemented(); }
    Error get_parent_if(IF_HANDLE*) override { return not_implemented(); }
    std::string get_id() override { return "fake_device"; }
    // A reference return has no null to give back, so a fake without a parent can only throw.
    IInterface& parent_interface() override { throw std::logic_error("no parent"); }
    Error close_data_stream(IDataStream&) override { return not_implemented(); }

    Error read_port(std::uint64_t, void*, std::size_t*) override
    {
        ++calls;
        return behaviour();
    }
    Error write_port(std::uint64_t, const void*, std::size_t*) override { return not_implemented(); }
    Error get_port_url(char*, std::size_t*) override { return not_implemented(); }
    Error get_port_info(PORT_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override { return not_implemented(); }
    Error get_num_port_urls(std::uint32_t*) override { return not_implemented(); }
    Error get_port_url_info(std::uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override
    {
        return not_implemented();
    }
    Error read_port_stacked(PORT_REGISTER_STACK_ENTRY*, std::size_t*) override { return not_implemented(); }
    Error write_port_stacked(PORT_REGISTER_STACK_ENTRY*, std::size_t*) override { return not_implemented(); }

    // Shares the count and the behaviour with get_port and read_port. It does not touch the
    // EVENT_HANDLE pointer, which is why a test can pass nullptr and still get a success.
    Error register_event(EVENT_TYPE, EVENT_HANDLE*) override
    {
        ++calls;
        return behaviour();
    }
    Error unregister_event(EVENT_TYPE) override { return not_implemented(); }
};

// A data stream that is neither a port nor an event source.
struct frame_fake_stream final : IDataStream {
    // Counts every queue_buffer call, whatever buffer handle came with it, so a test can tell a
    // refusal by the frame from a call that reached the stream.
    int queued = 0;
    Error announce_buffer(void*, std::size_t, void*, BUFFER_HANDLE*) override { return not_implemented(); }
    Error alloc_and_announce_buffer(std::size_t, void*, BUFFER_HANDLE*) override { return not_implemented(); }
    Error flush_queue(ACQ_QUEUE_TYPE) override { return not_implemented(); }
    Error start_acquisition(ACQ_START_FLAGS, std::uint64_t) override { return not_implemented(); }
    Error stop_acquisition(ACQ_STOP_FLAGS) override { return not_implemented(); }
    Error get_info(STREAM_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override { return not_implemented(); }
    Error get_buffer_id(std::uint32_t, BUFFER_HANDLE*) override { return not_implemented(); }
    Error revoke_buffer(BUFFER_HANDLE, void**, void**) override { return not_implemented(); }
    Error queue_buffer(BUFFER_HANDLE) override
    {
        ++queued;
        return {};
    }
    Error get_buffer_info(BUFFER_HANDLE, BUFFER_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override
    {
        return not_implemented();
    }
    Error get_buffer_chunk_data(BUFFER_HANDLE, SINGLE_CHUNK_DATA*, std::size_t*) override { return not_implemented(); }
    Error get_parent_dev(DEV_HANDLE*) override { return not_implemented(); }
    Error get_buffer_info_stacked(BUFFER_HANDLE, DS_BUFFER_INFO_STACKED*, std::size_t) override
    {
        return not_implemented();
    }
    std::string get_id() override { return "fake_stream"; }
    void shutdown() override {}
    IDevice& parent_device() override { throw std::logic_error("no parent"); }
};

// Exports as the C API builds them, on top of the frame.
GC_ERROR frame_DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice)
{
    // The entry and result texts are passed as callables, so they need not be built when no line
    // will be written. The last one runs after the body and therefore shows the handle that
    // get_port has just stored, while the first shows what the caller's variable held before.
    return run_export(
        "DevGetPort",
        [&] { return join_items({render_handle("hDevice", hDevice), render_pointee_handle("phRemoteDevice", phRemoteDevice)}); },
        [&] { return call_module(check_device(hDevice), [&](IDevice& d) { return d.get_port(phRemoteDevice); }); },
        [&] { return render_pointee_handle("phRemoteDevice", phRemoteDevice); });
}

GC_ERROR frame_GCReadPort(PORT_HANDLE hPort, std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    // With no_items as the last argument the result line gets no values, unlike DevGetPort, which
    // shows the handle it returned.
    return run_export(
        "GCReadPort",
        [&] { return join_items({render_handle("hPort", hPort), Debug::dump_hex("{iAddress}", iAddress),
                                 render_handle("pBuffer", pBuffer), render_pointee_number("piSize", piSize)}); },
        [&] { return call_module(check_port(hPort), [&](IPort& p) { return p.read_port(iAddress, pBuffer, piSize); }); },
        no_items);
}

GC_ERROR frame_GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent)
{
    // The entry text names the source and the event type only; phEvent is passed on to the module
    // without being rendered.
    return run_export(
        "GCRegisterEvent",
        [&] { return join_items({render_handle("hEventSrc", hEventSrc), render_value(value_names::event_type, "iEventID", iEventID)}); },
        [&] {
            return call_module(check_event_source(hEventSrc),
                               [&](IEventSource& s) { return s.register_event(iEventID, phEvent); });
        },
        no_items);
}

GC_ERROR frame_DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer)
{
    return run_export(
        "DSQueueBuffer",
        [&] { return join_items({render_handle("hDataStream", hDataStream), render_handle("hBuffer", hBuffer)}); },
        [&] {
            // The buffer handle goes into the check together with the stream, so a null buffer is
            // refused before the stream is looked up and before queue_buffer can run.
            return call_module(check_data_stream(hDataStream, hBuffer),
                               [&](IDataStream& s) { return s.queue_buffer(hBuffer); });
        },
        no_items);
}

GC_ERROR frame_DSClose(DS_HANDLE hDataStream)
{
    // The body does nothing but succeed, so the result depends on the handle check alone.
    return run_export(
        "DSClose", [&] { return render_handle("hDataStream", hDataStream); },
        [&] { return call_module(check_data_stream(hDataStream), [&](IDataStream&) { return Error{}; }); }, no_items);
}

struct stored_error {
    GC_ERROR code = 0;
    std::string text;
};

// Reads the stored error through get_last_error. The buffer starts zero-filled, so the text is a
// terminated string even if nothing is written to it. EXPECT is used because the ASSERT macros
// need a function that returns void.
stored_error last_error_now()
{
    stored_error out;
    std::array<char, 300> text{};
    std::size_t size = text.size();
    EXPECT_EQ(get_last_error(&out.code, text.data(), &size).code, GC_ERR_SUCCESS);
    out.text = text.data();
    return out;
}

class ExportFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps the newest 64 records; a test that logs more would lose its oldest lines.
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Level and message only, with no time or thread, so that whole lines can be compared
        // exactly, as in "trace|>> DevGetPort( ...".
        m_sink->set_pattern("%l|%v");
        m_trace_logger = std::make_shared<spdlog::logger>("export_frame_test", m_sink);
        m_trace_logger->set_level(spdlog::level::trace);
        install_loggers(nullptr, m_trace_logger);
        set_api_trace_mask(k_trace_api_calls);
        // Set directly, without going through library initialisation. At 0 the module checks
        // answer GC_ERR_NOT_INITIALIZED before they look at the handle.
        g_iInitCount = 1;

        m_device = std::make_shared<frame_fake_device>();
        m_stream = std::make_shared<frame_fake_stream>();
        m_device_handle = HandleMap::instance().add("fake_device", m_device, handle_kind_device);
        m_stream_handle = HandleMap::instance().add("fake_stream", m_stream, handle_kind_data_stream);
        // A recognisable earlier error. No call in these tests produces this code, so finding it
        // later proves that a call left the stored error alone.
        set_last_error({GC_ERR_AMBIGUOUS, "earlier failure"});
    }

    void TearDown() override
    {
        // The handles go first, while the fixture's members still keep the fakes alive. The stored
        // last error is not reset here; the next SetUp overwrites it.
        HandleMap::instance().remove(m_device_handle);
        HandleMap::instance().remove(m_stream_handle);
        g_iInitCount = 0;
        set_api_trace_mask(0);
        install_loggers(nullptr, nullptr);
    }

    std::vector<std::string> trace_lines()
    {
        // Without a limit this returns all the lines the sink holds, oldest first. The formatter
        // ends each one with a line break, which the loop strips so that the lines equal plain
        // literals.
        auto lines = m_sink->last_formatted();
        for (auto& line : lines)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
        return lines;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_trace_logger;
    // These pointers keep the fakes alive. The handle map does not own what is registered in it,
    // so dropping them would turn the handles below into unknown ones.
    std::shared_ptr<frame_fake_device> m_device;
    std::shared_ptr<frame_fake_stream> m_stream;
    void* m_device_handle = nullptr;
    void* m_stream_handle = nullptr;
};

TEST_F(ExportFrame, EveryModuleCheckAnswersNotInitialisedBeforeInit)
{
    // Undoes only the init count of SetUp. The handles stay registered, so the refusals below
    // cannot come from a failed lookup. The null device and null buffer calls show that the init
    // test also comes before the null tests.
    g_iInitCount = 0;
    PORT_HANDLE port = nullptr;
    std::size_t size = 4;
    EXPECT_EQ(frame_DevGetPort(m_device_handle, &port), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(frame_DevGetPort(nullptr, &port), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(frame_GCReadPort(m_device_handle, 0, &size, &size), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(frame_DSQueueBuffer(m_stream_handle, nullptr), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(m_device->calls, 0);
    const auto stored = last_error_now();
    EXPECT_EQ(stored.code, GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(stored.text, "GCInitLib was not called");
}

// One row per refusal. The callable reduces the result of a check to its Error, so checks for
// different module types fit into one table.
struct check_case {
    const char* name;
    std::function<Error()> check;
    GC_ERROR code;
    const char* message;
};

// Its address serves as a handle that is not null and belongs to a live object, but was never
// added to the handle map.
int g_not_registered = 0;
void* const k_unregistered = &g_not_registered;

// Two rows fix the order inside check_data_stream. With both arguments null the text names
// hDataStream, so the stream's null test comes first. With an unregistered stream and a null
// buffer it names hBuffer, so both null tests come before the lookup. The wording is part of the
// contract, including "hTL is invalid" where the other types say "Unknown ...".
const check_case k_null_and_unknown_cases[] = {
    {"null_system", [] { return check_system(nullptr).error(); }, GC_ERR_INVALID_HANDLE, "hTL == nullptr"},
    {"null_interface", [] { return check_interface(nullptr).error(); }, GC_ERR_INVALID_HANDLE, "hIface == nullptr"},
    {"null_device", [] { return check_device(nullptr).error(); }, GC_ERR_INVALID_HANDLE, "hDevice == nullptr"},
    {"null_stream", [] { return check_data_stream(nullptr).error(); }, GC_ERR_INVALID_HANDLE, "hDataStream == nullptr"},
    {"null_stream_before_null_buffer", [] { return check_data_stream(nullptr, nullptr).error(); },
     GC_ERR_INVALID_HANDLE, "hDataStream == nullptr"},
    {"null_buffer_before_the_stream_lookup", [] { return check_data_stream(k_unregistered, nullptr).error(); },
     GC_ERR_INVALID_HANDLE, "hBuffer == nullptr"},
    {"null_event", [] { return check_event(nullptr).error(); }, GC_ERR_INVALID_HANDLE, "hEvent == nullptr"},
    {"null_event_source", [] { return check_event_source(nullptr).error(); }, GC_ERR_INVALID_HANDLE,
     "hEventSrc == nullptr"},
    {"null_port", [] { return check_port(nullptr).error(); }, GC_ERR_INVALID_HANDLE, "hPort == nullptr"},
    {"unknown_system", [] { return check_system(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE, "hTL is invalid"},
    {"unknown_interface", [] { return check_interface(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE,
     "Unknown hIface"},
    {"unknown_device", [] { return check_device(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE, "Unknown hDevice"},
    {"unknown_stream", [] { return check_data_stream(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE,
     "Unknown hDataStream"},
    {"unknown_stream_with_buffer", [] { return check_data_stream(k_unregistered, k_unregistered).error(); },
     GC_ERR_INVALID_HANDLE, "Unknown hDataStream"},
    {"unknown_event", [] { return check_event(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE, "Unknown hEvent"},
    {"unknown_event_source", [] { return check_event_source(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE,
     "Unknown hEventSrc"},
    {"unknown_port", [] { return check_port(k_unregistered).error(); }, GC_ERR_INVALID_HANDLE, "Unknown hPort"},
};

// Deriving from ExportFrame matters even though the rows use none of its handles: SetUp raises the
// init count, without which every row would answer GC_ERR_NOT_INITIALIZED.
class ModuleChecks : public ExportFrame, public ::testing::WithParamInterface<check_case> {};

TEST_P(ModuleChecks, RefuseNullAndUnknownHandlesWithTheirTexts)
{
    const Error error = GetParam().check();
    EXPECT_EQ(error.code, GetParam().code);
    EXPECT_EQ(error.message, GetParam().message);
}

// The row's name becomes part of the test's name, so it must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ModuleChecks, ::testing::ValuesIn(k_null_and_unknown_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportFrame, AHandleOfAnotherKindIsFoundOnlyByItsInterfaces)
{
    // The device is also a port and an event source: found under its handle.
    std::size_t size = 4;
    std::uint32_t value = 0;
    EXPECT_EQ(frame_GCReadPort(m_device_handle, 0, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(frame_GCRegisterEvent(m_device_handle, EVENT_ERROR, nullptr), GC_ERR_SUCCESS);
    // One read and one registration: both went through the handle that was registered for the
    // device.
    EXPECT_EQ(m_device->calls, 2);

    // A device is no data stream, system or event; a stream is no port or device.
    EXPECT_EQ(check_data_stream(m_device_handle).error().message, "Unknown hDataStream");
    EXPECT_EQ(check_system(m_device_handle).error().message, "hTL is invalid");
    EXPECT_EQ(check_event(m_device_handle).error().message, "Unknown hEvent");
    // The stream's handle is registered and its object alive, but the object implements neither
    // IPort nor IDevice, so the text is the same as for a handle that was never added.
    EXPECT_EQ(frame_GCReadPort(m_stream_handle, 0, &value, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(last_error_now().text, "Unknown hPort");
    EXPECT_EQ(frame_DevGetPort(m_stream_handle, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(last_error_now().text, "Unknown hDevice");
}

TEST_F(ExportFrame, ARegisteredKindIsNotTrustedWithoutTheTypeTest)
{
    // Registered as a device, but it is a data stream.
    auto mislabelled = std::make_shared<frame_fake_stream>();
    // The kind passes the first test and the object's real type must fail the second. Relying on
    // the kind alone would run get_port on an object that is no IDevice.
    void* handle = HandleMap::instance().add("mislabelled", mislabelled, handle_kind_device);
    EXPECT_EQ(frame_DevGetPort(handle, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(last_error_now().text, "Unknown hDevice");
    // TearDown removes only the fixture's two handles, so a handle added inside a test has to be
    // removed by that test.
    HandleMap::instance().remove(handle);
}

TEST_F(ExportFrame, AnObjectDestroyedBehindItsHandleIsUnknown)
{
    auto doomed = std::make_shared<frame_fake_stream>();
    void* handle = HandleMap::instance().add("doomed", doomed, handle_kind_data_stream);
    // Drops the last owner. The map entry stays behind without keeping the object alive, so the
    // lookup has to notice that it is gone.
    doomed.reset();
    EXPECT_EQ(frame_DSClose(handle), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(last_error_now().text, "Unknown hDataStream");
    HandleMap::instance().remove(handle);
}

TEST_F(ExportFrame, ABufferHandleIsOnlyTestedForNull)
{
    EXPECT_EQ(frame_DSQueueBuffer(m_stream_handle, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(last_error_now().text, "hBuffer == nullptr");
    EXPECT_EQ(m_stream->queued, 0);
    // This handle was never announced, yet the call reaches the stream: recognising a buffer is
    // left to the stream itself.
    EXPECT_EQ(frame_DSQueueBuffer(m_stream_handle, k_unregistered), GC_ERR_SUCCESS);
    EXPECT_EQ(m_stream->queued, 1);
}

struct throw_case {
    const char* name;
    std::function<Error()> behaviour;
    GC_ERROR code;
    const char* stored_text;
};

// What the frame makes of each way to fail. A standard exception gives GC_ERR_ERROR with its
// what() text, which for a system_error is the prefix, a colon and the system's wording. bad_alloc
// has its own code and text, and a thrown int falls back to "Generic Error". A returned error with
// an empty message gets the standard text of its code, here "Timeout".
const throw_case k_throw_cases[] = {
    {"runtime_error", []() -> Error { throw std::runtime_error("module broke"); }, GC_ERR_ERROR, "module broke"},
    {"bad_alloc", []() -> Error { throw std::bad_alloc(); }, GC_ERR_OUT_OF_MEMORY, "Out of memory"},
    {"lock_failure",
     []() -> Error { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "lock"); },
     GC_ERR_ERROR, "lock: Resource deadlock avoided"},
    {"not_an_exception", []() -> Error { throw 42; }, GC_ERR_ERROR, "Generic Error"},
    {"plain_failure", [] { return Error{GC_ERR_TIMEOUT, {}}; }, GC_ERR_TIMEOUT, "Timeout"},
};

class ExportFrameFailures : public ExportFrame, public ::testing::WithParamInterface<throw_case> {};

TEST_P(ExportFrameFailures, BecomeGenTLErrorsWithALastErrorText)
{
    m_device->behaviour = GetParam().behaviour;
    PORT_HANDLE port = nullptr;
    EXPECT_EQ(frame_DevGetPort(m_device_handle, &port), GetParam().code);
    const auto stored = last_error_now();
    EXPECT_EQ(stored.code, GetParam().code);
    EXPECT_EQ(stored.text, GetParam().stored_text);
    // The failure line shows the same text.
    const auto lines = trace_lines();
    // Must stop the test when it fails, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // The entry line was logged first, so the failure line is the last one. It is written at info
    // level although the entry line is at trace level.
    EXPECT_EQ(lines.back(), fmt::format("info|<< DevGetPort( ... ) FAILED with return = {}, message: '{}'",
                                        value_name(value_names::gc_error, GetParam().code), GetParam().stored_text));
}

INSTANTIATE_TEST_SUITE_P(All, ExportFrameFailures, ::testing::ValuesIn(k_throw_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A consumer may block SIGBUS in its threads; a shared object shrunk under a
// call would then end it. The body runs with SIGBUS unblocked, and the
// caller's thread gets its mask back as it was, blocked or not.
TEST_F(ExportFrame, ABodyThatMayReachSharedMemoryRunsWithSigbusUnblockedAndTheCallerKeepsItsMask)
{
    for (const bool blocked : {true, false}) {
        // The -1 means the body never ran, so a call refused early cannot pass for an unblocked
        // signal.
        std::atomic<int> blocked_in_body{-1};
        m_device->behaviour = [&] {
            sigset_t now;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
            blocked_in_body = sigismember(&now, SIGBUS);
            return Error{};
        };
        // A thread of its own carries the changed mask, so the test runner's thread is not
        // affected. It is joined within the same iteration because it uses the loop's locals by
        // reference.
        std::thread([&] {
            sigset_t start;
            sigemptyset(&start);
            // An unrelated signal that is blocked in both rounds. Finding it still blocked
            // afterwards shows that the old mask came back as a whole, not merely the SIGBUS bit.
            sigaddset(&start, SIGUSR2);
            if (blocked)
                sigaddset(&start, SIGBUS);
            ::pthread_sigmask(SIG_SETMASK, &start, nullptr);
            PORT_HANDLE port = nullptr;
            EXPECT_EQ(frame_DevGetPort(m_device_handle, &port), GC_ERR_SUCCESS);
            sigset_t after;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
            EXPECT_EQ(sigismember(&after, SIGBUS), blocked ? 1 : 0);
            EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
        }).join();
        EXPECT_EQ(blocked_in_body.load(), 0) << "blocked by the caller: " << blocked;
    }
    // A body that keeps to our own records pays no system call: the mask stays.
    std::thread([] {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
        int blocked_in_body = -1;
        // With own_records the body must still find SIGBUS blocked, the opposite of what the
        // exports above show.
        EXPECT_TRUE(guarded_call(export_reach::own_records, [&] {
                        sigset_t now;
                        ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
                        blocked_in_body = sigismember(&now, SIGBUS);
                        return Error{};
                    }).ok());
        EXPECT_EQ(blocked_in_body, 1);
    }).join();
}

TEST_F(ExportFrame, ASuccessNeverChangesTheLastError)
{
    PORT_HANDLE port = nullptr;
    EXPECT_EQ(frame_DevGetPort(m_device_handle, &port), GC_ERR_SUCCESS);
    // Compared through the same IPort cast that the fake uses when it writes the handle.
    EXPECT_EQ(port, static_cast<IPort*>(m_device.get()));
    const auto stored = last_error_now();
    EXPECT_EQ(stored.code, GC_ERR_AMBIGUOUS);
    EXPECT_EQ(stored.text, "earlier failure");
}

TEST_F(ExportFrame, AtTraceLevelEveryCallGivesOneEntryAndOneResultLine)
{
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(frame_DevGetPort(m_device_handle, &port), GC_ERR_SUCCESS);
    // The port variable still holds the handle from the first call, so the second entry line shows
    // that value where the first shows <null>. The failure line prints "..." in place of any
    // values.
    ASSERT_EQ(frame_DevGetPort(nullptr, &port), GC_ERR_INVALID_HANDLE);
    const std::string device = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(m_device_handle));
    const std::string port_text = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(port));
    const std::vector<std::string> expected{
        "trace|>> DevGetPort( hDevice = " + device + ", *phRemoteDevice = <null> );",
        "trace|<< DevGetPort( *phRemoteDevice = " + port_text + " ) SUCCEEDED",
        "trace|>> DevGetPort( hDevice = <null>, *phRemoteDevice = " + port_text + " );",
        "info|<< DevGetPort( ... ) FAILED with return = GC_ERR_INVALID_HANDLE, message: 'hDevice == nullptr'",
    };
    EXPECT_EQ(trace_lines(), expected);
}

TEST_F(ExportFrame, EveryTraceLineCarriesTheExportsSourceLocation)
{
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(frame_DevGetPort(m_device_handle, &port), GC_ERR_SUCCESS);
    const auto records = m_sink->last_raw();
    // One entry and one result record. Both must point at the export and not at the frame's own
    // code that does the logging.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        // A search rather than an equality test, because the recorded name may be the full
        // signature.
        EXPECT_NE(std::string(record.source.funcname).find("frame_DevGetPort"), std::string::npos);
        EXPECT_NE(std::string(record.source.filename).find("export_frame_test.cpp"), std::string::npos);
    }
}

TEST_F(ExportFrame, AtInfoLevelOnlyFailuresAreTraced)
{
    m_trace_logger->set_level(spdlog::level::info);
    int built = 0;
    // Serves as both the entry and the result text, so a count of 0 covers the two builders at
    // once.
    const auto counted = [&] {
        ++built;
        return std::string("x");
    };
    EXPECT_EQ(run_export("Counted", counted, [] { return Error{}; }, counted), GC_ERR_SUCCESS);
    EXPECT_EQ(built, 0);  // neither text is built when it would not be written
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(frame_DevGetPort(m_device_handle, &port), GC_ERR_SUCCESS);
    ASSERT_EQ(frame_DevGetPort(k_unregistered, &port), GC_ERR_INVALID_HANDLE);
    const std::vector<std::string> expected{
        "info|<< DevGetPort( ... ) FAILED with return = GC_ERR_INVALID_HANDLE, message: 'Unknown hDevice'",
    };
    EXPECT_EQ(trace_lines(), expected);
}

TEST_F(ExportFrame, WithoutTheApiCallBitNothingIsTraced)
{
    // The call fails on purpose: with the API call bit set, a failure is logged even at info
    // level, so silence here must come from the mask. The second mask sets another bit, which
    // gives a logger for that bit alone.
    for (std::uint32_t mask : {0u, k_trace_buffers}) {
        set_api_trace_mask(mask);
        PORT_HANDLE port = nullptr;
        EXPECT_EQ(frame_DevGetPort(nullptr, &port), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(get_api_trace_logger(k_trace_buffers, spdlog::level::trace) != nullptr, mask == k_trace_buffers);
    }
    EXPECT_TRUE(trace_lines().empty());
}

TEST_F(ExportFrame, ATracingFailureNeverChangesTheResult)
{
    const auto throwing_text = []() -> std::string { throw std::runtime_error("no text"); };
    // Trace level is on, so both builders are run and both throw. The body has succeeded, and
    // neither the returned code nor the stored error may show the exception.
    EXPECT_EQ(run_export("Throwing", throwing_text, [] { return Error{}; }, throwing_text), GC_ERR_SUCCESS);
    EXPECT_EQ(last_error_now().text, "earlier failure");
}

TEST_F(ExportFrame, EarlyFailuresAreTracedUnderTheFullFunctionTextAndStored)
{
    const auto where = std::source_location::current();
    // The location is handed in, so the line carries this test's function text where an export
    // would show its name. There is no entry line, and the empty message becomes "Invalid
    // Parameter".
    EXPECT_EQ(set_last_error_traced({GC_ERR_INVALID_PARAMETER, {}}, where), GC_ERR_INVALID_PARAMETER);
    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("info|<< {}( ... ) FAILED with return = GC_ERR_INVALID_PARAMETER, message: "
                                    "'Invalid Parameter'",
                                    where.function_name()));
    EXPECT_EQ(last_error_now().code, GC_ERR_INVALID_PARAMETER);
}

TEST_F(ExportFrame, ConcurrentCallsKeepTheirOwnLastErrors)
{
    // Logging is switched off, so the threads meet only in the handle lookup, the device and the
    // error store.
    m_trace_logger->set_level(spdlog::level::off);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                PORT_HANDLE port = nullptr;
                // Neighbouring threads fail in opposite rounds: thread 0 at i = 0, 2, 4 and thread
                // 1 at i = 1, 3, 5, so failures and successes overlap.
                const bool fail = (i + t) % 2 == 0;
                const GC_ERROR code = frame_DevGetPort(fail ? k_unregistered : m_device_handle, &port);
                if (code != (fail ? GC_ERR_INVALID_HANDLE : GC_ERR_SUCCESS))
                    ++wrong;
                // After a success the thread must still see the text of its own last failure. The
                // first two rounds are not judged: thread 1 succeeds at i = 0 before it has failed
                // at all, but by i = 2 each thread has one failure behind it.
                if (!fail && last_error_now().text != "Unknown hDevice" && i > 1)
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
