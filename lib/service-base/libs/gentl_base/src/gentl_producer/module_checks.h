#pragma once
// The module-handle checks of the exports: library initialised, handle not
// null, handle registered with a live object of the module's interface. Each
// gives the object as a shared reference, which keeps it alive for the rest
// of the export, or the GenTL error the export answers.
// Thread-safe: the registry lookup takes the registry's shared lock.
#include <expected>
#include <memory>

#include "gentl_producer/IDataStream.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IEventSource.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/IPort.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL {

template <class M>
using checked_module = std::expected<std::shared_ptr<M>, Error>;

checked_module<Producer::ISystem> check_system(TL_HANDLE hTL);
checked_module<Producer::IInterface> check_interface(IF_HANDLE hIface);
checked_module<Producer::IDevice> check_device(DEV_HANDLE hDevice);
checked_module<Producer::IDataStream> check_data_stream(DS_HANDLE hDataStream);
// Buffer handles are not registered: hBuffer is only tested for null, before
// the stream is looked up; the stream resolves it among its own buffers.
checked_module<Producer::IDataStream> check_data_stream(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
checked_module<Producer::IEvent> check_event(EVENT_HANDLE hEvent);
// Every module object that is also an event source or a port answers under
// its own handle, whatever kind it was registered with.
checked_module<Producer::IEventSource> check_event_source(EVENTSRC_HANDLE hEventSrc);
checked_module<Producer::IPort> check_port(PORT_HANDLE hPort);

// Runs the operation on the checked module, or passes the check's error on.
template <class M, class Operation>
Error call_module(const checked_module<M>& module, Operation&& operation)
{
    if (!module)
        return module.error();
    return operation(**module);
}

} // namespace GenTL
