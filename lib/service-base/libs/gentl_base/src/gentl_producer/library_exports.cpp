// The library exports: initialisation, closing, transport-layer information
// before TLOpen, the last error and the two debug counters.
#include <cstdio>
#include <source_location>
#include <string_view>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/ObjectTracker.h"
#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/library_init.h"
#include "gentl_producer/library_state.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {
namespace {

// The init and close exports store their failures without a failure line:
// a consumer probing the library's state is not an error worth tracing.
GC_ERROR run_init_export(std::string_view name, Error (*step)(),
                         const std::source_location& where = std::source_location::current()) noexcept
{
    trace_entry(name, no_items, where);
    const Error result = guarded_call(export_reach::shared_memory, step);
    if (result.ok())
        trace_result(name, result, no_items, where);
    return set_last_error(result);
}

} // namespace

GC_ERROR GCInitLib()
{
    return run_init_export("GCInitLib", init_library_exclusive);
}

GC_ERROR GCInitLibShared()
{
    return run_init_export("GCInitLibShared", init_library_shared);
}

GC_ERROR GCCloseLib()
{
    return run_init_export("GCCloseLib", close_library);
}

GC_ERROR GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return run_export(
        "GCGetInfo",
        [&] { return render_info_query(value_names::tl_info_cmd, iInfoCmd, piType, pBuffer, piSize); },
        [&] {
            if (!is_initialized())
                return Error{GC_ERR_NOT_INITIALIZED, {}};
            return query_library_info(iInfoCmd, piType, pBuffer, piSize);
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize)
{
    // Reading the last error must never change it, not even when it fails, so
    // the result is traced but not stored. On entry the caller's text buffer
    // holds no answer yet and need not be terminated: only its address is shown.
    const auto where = std::source_location::current();
    trace_entry(
        "GCGetLastError",
        [&] {
            return join_items({render_pointee_value(value_names::gc_error, "piErrorCode", piErrorCode),
                               render_handle("sErrText", sErrText), render_pointee_number("piSize", piSize)});
        },
        where);
    const Error result = guarded_call(export_reach::own_records, [&] {
        if (!is_initialized())
            return Error{GC_ERR_NOT_INITIALIZED, {}};
        return get_last_error(piErrorCode, sErrText, piSize);
    });
    trace_result(
        "GCGetLastError", result,
        [&] {
            return join_items({render_pointee_value(value_names::gc_error, "piErrorCode", piErrorCode),
                               render_string("sErrText", sErrText, piSize), render_pointee_number("piSize", piSize)});
        },
        where);
    return result.code;
}

// The debug counters never fail: when the listing does (no memory for a
// line, stderr refusing it), the count is taken again without listing.
size_t HandleMapCount()
{
    try {
        return Producer::dump_handle_map();
    } catch (...) {
    }
    try {
        return Producer::HandleMap::instance().size();
    } catch (...) {
        return 0;
    }
}

size_t ObjectTrackerCount()
{
    try {
        return Producer::Util::ObjectTracker::instance().report(stderr);
    } catch (...) {
    }
    try {
        return Producer::Util::ObjectTracker::instance().report(nullptr);
    } catch (...) {
        return 0;
    }
}

} // namespace GenTL
