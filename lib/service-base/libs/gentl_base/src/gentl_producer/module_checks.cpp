/*
 * Turns the raw handles of a consumer into shared references to live module objects. Each public
 * check supplies an interface type and two error texts, and one template runs the tests in a fixed
 * order; the first that fails decides the error code and its text.
 */
#include "gentl_producer/module_checks.h"

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/library_state.h"

namespace GenTL {
namespace {

struct handle_texts {
    const char* null_text;
    const char* unknown_text;
};

// A registered kind is not trusted on its own: every handle passes the
// run-time type test, so an entry whose kind does not match its object can
// never be used as the wrong interface.
template <class M>
checked_module<M> check(const void* handle, const handle_texts& texts)
{
    // Tested first, so before initialisation even a null handle answers GC_ERR_NOT_INITIALIZED and
    // not GC_ERR_INVALID_HANDLE.
    if (!is_initialized())
        return std::unexpected(Error{GC_ERR_NOT_INITIALIZED, {}});
    if (handle == nullptr)
        return std::unexpected(Error{GC_ERR_INVALID_HANDLE, texts.null_text});
    auto module = Producer::HandleMap::instance().lookup_as<M>(handle);
    if (!module)
        return std::unexpected(Error{GC_ERR_INVALID_HANDLE, texts.unknown_text});
    return module;
}

// Shared by both data-stream checks, so they answer a bad stream handle with the same texts.
constexpr handle_texts k_data_stream_texts{"hDataStream == nullptr", "Unknown hDataStream"};

} // namespace

checked_module<Producer::ISystem> check_system(TL_HANDLE hTL)
{
    return check<Producer::ISystem>(hTL, {"hTL == nullptr", "hTL is invalid"});
}

checked_module<Producer::IInterface> check_interface(IF_HANDLE hIface)
{
    return check<Producer::IInterface>(hIface, {"hIface == nullptr", "Unknown hIface"});
}

checked_module<Producer::IDevice> check_device(DEV_HANDLE hDevice)
{
    return check<Producer::IDevice>(hDevice, {"hDevice == nullptr", "Unknown hDevice"});
}

checked_module<Producer::IDataStream> check_data_stream(DS_HANDLE hDataStream)
{
    return check<Producer::IDataStream>(hDataStream, k_data_stream_texts);
}

checked_module<Producer::IDataStream> check_data_stream(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer)
{
    // The null buffer is reported here only when no earlier test would fail; otherwise the call
    // falls through and the template names the earlier failure. A stream handle that is not null
    // but unknown, together with a null buffer, gives the buffer's text.
    if (is_initialized() && hDataStream != nullptr && hBuffer == nullptr)
        return std::unexpected(Error{GC_ERR_INVALID_HANDLE, "hBuffer == nullptr"});
    return check<Producer::IDataStream>(hDataStream, k_data_stream_texts);
}

checked_module<Producer::IEvent> check_event(EVENT_HANDLE hEvent)
{
    return check<Producer::IEvent>(hEvent, {"hEvent == nullptr", "Unknown hEvent"});
}

checked_module<Producer::IEventSource> check_event_source(EVENTSRC_HANDLE hEventSrc)
{
    return check<Producer::IEventSource>(hEventSrc, {"hEventSrc == nullptr", "Unknown hEventSrc"});
}

checked_module<Producer::IPort> check_port(PORT_HANDLE hPort)
{
    return check<Producer::IPort>(hPort, {"hPort == nullptr", "Unknown hPort"});
}

} // namespace GenTL
