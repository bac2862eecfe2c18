#pragma once
// The frame every export runs in: entry trace, checks and operation, result
// trace, last error. No exception leaves it and tracing never changes a
// result. Exports pass their short name and three callables: the argument
// text (built only when the entry trace is on), the body (module check and
// operation, returning an Error) and the result text (built only for a
// success traced at level trace). The source location defaults to the
// export's own, so every trace line points at it. The body may reach shared
// memory unless the export names a narrower reach (see export_reach).
//
// Example:
//   return run_export("DevGetPort",
//       [&] { return join_items({render_handle("hDevice", hDevice),
//                                render_pointee_handle("phRemoteDevice", phRemoteDevice)}); },
//       [&] { return call_module(check_device(hDevice),
//                                [&](Producer::IDevice& d) { return d.get_port(phRemoteDevice); }); },
//       [&] { return render_pointee_handle("phRemoteDevice", phRemoteDevice); });
#include <source_location>
#include <string>
#include <string_view>

#include "gds_helper/sigbus_mask.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"
#include "gentl_producer/last_error.h"

namespace GenTL {

// The GenTL error of the exception being handled: std::bad_alloc GC_ERR_OUT_OF_MEMORY, any
// other GC_ERR_ERROR with its text. Call only inside a catch block.
Error error_from_current_exception() noexcept;

template <class Body>
Error catching_call(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return error_from_current_exception();
    }
}

template <class ArgsText>
void trace_entry(std::string_view name, ArgsText&& args_text, const std::source_location& where) noexcept
{
    auto* logger = get_api_trace_logger(k_trace_api_calls, spdlog::level::trace);
    if (logger == nullptr)
        return;
    try {
        trace_call_in(*logger, name, args_text(), where);
    } catch (...) {
        // Tracing never changes a result.
    }
}

template <class ResultText>
void trace_result(std::string_view name, const Error& result, ResultText&& result_text,
                  const std::source_location& where) noexcept
{
    auto* logger = get_api_trace_logger(k_trace_api_calls, spdlog::level::info);
    if (logger == nullptr)
        return;
    try {
        if (!result.ok())
            trace_call_failed(*logger, name, result, where);
        else if (logger->should_log(spdlog::level::trace))
            trace_call_succeeded(*logger, name, result_text(), where);
    } catch (...) {
        // Tracing never changes a result.
    }
}

// Result text of exports that show nothing between the brackets.
inline std::string no_items()
{
    return {};
}

// How far an export's body reaches.
enum class export_reach {
    // Anywhere, the memory the service shares with us included.
    shared_memory,
    // Only the module model's own handle, buffer and event records, the
    // last error and the consumer's own memory: the checks before a call,
    // and the calls a consumer makes for every frame.
    own_records,
};

// Runs an export's body; no exception leaves it. A consumer may block
// SIGBUS in its threads, and a shared object shrunk under a call would then
// end it instead of failing the call (see mapping_guard.h): a body that may
// reach shared memory runs with SIGBUS unblocked on the caller's thread.
// That costs a system call, as much as the rest of a per-frame call, so
// the bodies that keep to our own records go without.
template <class Body>
Error guarded_call(export_reach reach, Body&& body) noexcept
{
    if (reach == export_reach::own_records)
        return catching_call(body);
    const gds_helper::sigbus_unblock_scope faults_reach_the_guard;
    return catching_call(body);
}

template <export_reach Reach = export_reach::shared_memory, class ArgsText, class Body, class ResultText>
GC_ERROR run_export(std::string_view name, ArgsText&& args_text, Body&& body, ResultText&& result_text,
                    const std::source_location& where = std::source_location::current()) noexcept
{
    trace_entry(name, args_text, where);
    const Error result = guarded_call(Reach, body);
    trace_result(name, result, result_text, where);
    return set_last_error(result);
}

} // namespace GenTL
