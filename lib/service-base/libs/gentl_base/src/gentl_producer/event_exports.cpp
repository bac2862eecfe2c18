// The event exports: registration on any module that is an event source, and
// the calls on a registered event.
#include <source_location>

#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {

// The entry trace shows what phEvent held before the call; after a success the same rendering
// shows the handle of the registered event.
GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, void** phEvent)
{
    return run_export(
        "GCRegisterEvent",
        [&] {
            return join_items({render_handle("hEventSrc", hEventSrc),
                               render_value(value_names::event_type, "iEventID", iEventID),
                               render_pointee_handle("phEvent", phEvent)});
        },
        [&] {
            return call_module(check_event_source(hEventSrc), [&](Producer::IEventSource& source) {
                return source.register_event(iEventID, phEvent);
            });
        },
        [&] { return render_pointee_handle("phEvent", phEvent); });
}

// Takes the source and the event type, not the event handle, so a caller undoes a registration
// with the same pair it passed to GCRegisterEvent.
GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID)
{
    return run_export(
        "GCUnregisterEvent",
        [&] {
            return join_items({render_handle("hEventSrc", hEventSrc),
                               render_value(value_names::event_type, "iEventID", iEventID)});
        },
        [&] {
            return call_module(check_event_source(hEventSrc),
                               [&](Producer::IEventSource& source) { return source.unregister_event(iEventID); });
        },
        no_items);
}

// Written out instead of calling run_export because the result trace is conditional here. The
// order is the same and has to stay so: entry trace, guarded body, result trace, last error.
GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout)
{
    // Taken once in the export's own body, so both trace lines name this function; taken inside a
    // lambda it would name the lambda.
    const auto where = std::source_location::current();
    trace_entry(
        "EventGetData",
        [&] {
            return join_items({render_handle("hEvent", hEvent), render_handle("pBuffer", pBuffer),
                               render_pointee_number("piSize", piSize), render_number("iTimeout", iTimeout)});
        },
        where);
    // The event's own queue: a consumer waits here for every frame.
    const Error result = guarded_call(export_reach::own_records, [&] {
        // With own_records the body runs without unblocking SIGBUS, which saves a system call per
        // frame. That holds only while the check and get_data keep away from memory shared with
        // the service.
        return call_module(check_event(hEvent),
                           [&](Producer::IEvent& event) { return event.get_data(pBuffer, piSize, iTimeout); });
    });
    // A wait ended by EventKill or by closing the event is the consumer's own
    // doing: its failure line only appears in a full call trace.
    const bool aborted = result.code == GC_ERR_ABORT;
    // With tracing at level info, a time-out still reaches trace_result while an abort is left
    // out; at level trace both are passed on.
    if (!aborted || get_api_trace_logger(k_trace_api_calls, spdlog::level::trace) != nullptr)
        trace_result(
            "EventGetData", result,
            [&] {
                // Built only for a success traced at level trace, so the size read here is the one
                // the event has left in piSize, not the capacity passed in.
                return join_items({Debug::dump_buffer("Debug::dump_buffer(pBuffer, *piSize)", pBuffer, *piSize),
                                   render_pointee_number("piSize", piSize)});
            },
            where);
    // Runs for a silenced abort as well: leaving out the trace line changes neither the return
    // value nor the stored last error.
    return set_last_error(result);
}

GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                          INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize)
{
    // Uses the narrower reach like EventGetData, as a consumer may call this for each delivered
    // event. An implementation of get_data_info that touched shared memory would need the default
    // reach.
    return run_export<export_reach::own_records>(
        "EventGetDataInfo",
        [&] {
            // Both buffers appear by address only: the output holds no answer yet.
            return join_items({render_handle("hEvent", hEvent), render_handle("pInBuffer", pInBuffer),
                               render_number("iInSize", iInSize),
                               render_value(value_names::event_data_info_cmd, "iInfoCmd", iInfoCmd),
                               render_pointee_value(value_names::info_datatype, "piType", piType),
                               render_handle("pOutBuffer", pOutBuffer), render_pointee_number("piOutSize", piOutSize)});
        },
        [&] {
            return call_module(check_event(hEvent), [&](Producer::IEvent& event) {
                return event.get_data_info(pInBuffer, iInSize, iInfoCmd, piType, pOutBuffer, piOutSize);
            });
        },
        [&] {
            // The type and size are read after the call, because the dump needs the values that
            // get_data_info filled in.
            return join_items({render_pointee_value(value_names::info_datatype, "piType", piType),
                               Debug::dump_void_ptr("Debug::dump_void_ptr(pOutBuffer, piType)", pOutBuffer, piType,
                                                    piOutSize),
                               render_pointee_number("piOutSize", piOutSize)});
        });
}

// Keeps the default reach, so unlike the two data calls above it runs with SIGBUS unblocked and
// pays for that system call.
GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                      size_t* piSize)
{
    return run_export(
        "EventGetInfo",
        [&] {
            return join_items({render_handle("hEvent", hEvent),
                               render_info_query(value_names::event_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_event(hEvent), [&](Producer::IEvent& event) {
                return event.get_info(iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

// Goes through the same event check as the data calls, so a bad handle fails before flush is
// reached.
GC_ERROR EventFlush(EVENT_HANDLE hEvent)
{
    return run_export(
        "EventFlush", [&] { return render_handle("hEvent", hEvent); },
        [&] { return call_module(check_event(hEvent), [&](Producer::IEvent& event) { return event.flush(); }); },
        no_items);
}

// Ends a wait in EventGetData, which then answers GC_ERR_ABORT. The waiting thread is blocked, so
// the call has to come from another one.
GC_ERROR EventKill(EVENT_HANDLE hEvent)
{
    return run_export(
        "EventKill", [&] { return render_handle("hEvent", hEvent); },
        [&] { return call_module(check_event(hEvent), [&](Producer::IEvent& event) { return event.kill(); }); },
        no_items);
}

} // namespace GenTL
