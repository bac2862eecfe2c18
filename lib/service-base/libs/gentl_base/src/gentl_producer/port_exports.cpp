// The port exports. Any handle whose object is also a port is accepted: the
// module objects through their virtual ports, and the device's remote port.
#include <source_location>

#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {
namespace {

// The stacked operations read the count and then walk the entries, so both
// pointers are refused before the port sees either.
Error check_stack(const PORT_REGISTER_STACK_ENTRY* pEntries, const size_t* piNumEntries)
{
    // Has to come before the next test, which reads the count through this pointer.
    if (piNumEntries == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumEntries == nullptr"};
    // A null pEntries passes when the count is 0 and then reaches the port as it is; with a count
    // of 3 it is refused.
    if (pEntries == nullptr && *piNumEntries != 0)
        return {GC_ERR_INVALID_PARAMETER, "pEntries == nullptr"};
    return {};
}

std::string render_stack(PORT_HANDLE hPort, const PORT_REGISTER_STACK_ENTRY* pEntries, const size_t* piNumEntries)
{
    // The labels are literal text for the trace: the cast inside the second one is printed, not
    // executed. The entries themselves are not walked here, because this runs before check_stack
    // has seen the pointers.
    return join_items({render_handle("hPort", hPort), render_handle("static_cast<void*>(pEntries)", pEntries),
                       render_pointee_number("piNumEntries", piNumEntries)});
}

// GCReadPort and GCWritePort: every failure before the port operation is an
// early failure, traced under the export's full signature.
Error check_transfer(PORT_HANDLE hPort, const void* pBuffer, const size_t* piSize,
                     checked_module<Producer::IPort>& port)
{
    // Both pointers are tested before the handle, so a null piSize together with an unknown hPort
    // answers GC_ERR_INVALID_PARAMETER. The stacked exports work the other way round and resolve
    // the handle first.
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    // Stored in the caller's variable, so the shared reference outlives this check and keeps the
    // port alive during the transfer that follows.
    port = check_port(hPort);
    if (!port)
        return port.error();
    return {};
}

} // namespace

GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs)
{
    // Taken in the body of the export and handed to each trace call, because current() evaluated
    // inside one of the lambdas would name the lambda instead of the export.
    const auto where = std::source_location::current();
    trace_entry(
        "GCGetNumPortURLs",
        [&] { return join_items({render_handle("hPort", hPort), render_pointee_number("piNumURLs", piNumURLs)}); },
        where);
    // Refused before the handle is looked up, so this answer comes even when the library is not
    // initialised or hPort is unknown.
    if (piNumURLs == nullptr)
        return set_last_error_traced({GC_ERR_INVALID_PARAMETER, "piNumURLs == nullptr"}, where);
    const Error result = guarded_call(export_reach::shared_memory, [&] {
        // The temporary from check_port lives until call_module has returned, so the port object
        // stays alive during the operation even if its handle is removed from the registry
        // meanwhile.
        return call_module(check_port(hPort), [&](Producer::IPort& port) { return port.get_num_port_urls(piNumURLs); });
    });
    trace_result("GCGetNumPortURLs", result, [&] { return render_pointee_number("piNumURLs", piNumURLs); }, where);
    return set_last_error(result);
}

// The sURL and piSize pointers are not tested here: the port gets them as the consumer passed them
// and has to decide about null itself. They are rendered again after the operation to show what it
// wrote.
GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize)
{
    return run_export(
        "GCGetPortURL",
        [&] {
            return join_items({render_handle("hPort", hPort), render_handle("static_cast<void*>(sURL)", sURL),
                               render_pointee_number("piSize", piSize)});
        },
        [&] {
            return call_module(check_port(hPort), [&](Producer::IPort& port) { return port.get_port_url(sURL, piSize); });
        },
        [&] { return join_items({render_string("sURL", sURL, piSize), render_pointee_number("piSize", piSize)}); });
}

// The range of iURLIndex is left to the port, which alone knows how many URLs it has. With a bad
// handle the port is not called, and the check's error is the result.
GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                          void* pBuffer, size_t* piSize)
{
    return run_export(
        "GCGetPortURLInfo",
        [&] {
            return join_items({render_handle("hPort", hPort), render_number("iURLIndex", iURLIndex),
                               render_info_query(value_names::url_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_port(hPort), [&](Producer::IPort& port) {
                return port.get_port_url_info(iURLIndex, iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

// The command is passed through without a filter, so which commands exist and which data type each
// one has is decided by the port. The answer is rendered from the same three output pointers after
// the call.
GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize)
{
    return run_export(
        "GCGetPortInfo",
        [&] {
            return join_items({render_handle("hPort", hPort),
                               render_info_query(value_names::port_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_port(hPort), [&](Producer::IPort& port) {
                return port.get_port_info(iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize)
{
    const auto where = std::source_location::current();
    trace_entry(
        "GCReadPort",
        [&] {
            return join_items({render_handle("hPort", hPort), Debug::dump_hex("Debug::dump_hex{ iAddress }", iAddress),
                               render_handle("pBuffer", pBuffer), render_pointee_number("piSize", piSize)});
        },
        where);
    // A default-constructed expected counts as holding a value, here a null pointer. Testing it
    // would therefore prove nothing at this point; it may be used only after check_transfer has
    // returned without an error.
    checked_module<Producer::IPort> port;
    if (Error early = guarded_call(export_reach::own_records,
                                   [&] { return check_transfer(hPort, pBuffer, piSize, port); });
        !early.ok())
        return set_last_error_traced(early, where);
    const Error result = guarded_call(export_reach::shared_memory,
                                      [&] { return (*port)->read_port(iAddress, pBuffer, piSize); });
    trace_result(
        "GCReadPort", result,
        [&] {
            // Reading *piSize needs no null test here, since check_transfer has refused a null
            // pointer. The value is the one present after read_port ran, not the size the consumer
            // asked for, if the port changed it.
            return join_items({Debug::dump_buffer("Debug::dump_buffer( pBuffer, *piSize )", pBuffer, *piSize),
                               render_pointee_number("piSize", piSize)});
        },
        where);
    return set_last_error(result);
}

GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize)
{
    const auto where = std::source_location::current();
    trace_entry(
        "GCWritePort",
        [&] {
            // The entry trace runs before check_transfer, so piSize may still be null and a length
            // of 0 stands in for it. The data is dumped on entry because it is input here;
            // GCReadPort dumps its buffer after the operation instead.
            return join_items({render_handle("hPort", hPort), Debug::dump_hex("Debug::dump_hex{ iAddress }", iAddress),
                               Debug::dump_buffer("Debug::dump_buffer( pBuffer, piSize )", pBuffer,
                                                  piSize == nullptr ? 0 : *piSize),
                               render_pointee_number("piSize", piSize)});
        },
        where);
    checked_module<Producer::IPort> port;
    if (Error early = guarded_call(export_reach::own_records,
                                   [&] { return check_transfer(hPort, pBuffer, piSize, port); });
        !early.ok())
        return set_last_error_traced(early, where);
    const Error result = guarded_call(export_reach::shared_memory,
                                      [&] { return (*port)->write_port(iAddress, pBuffer, piSize); });
    // The result trace lists no items, so a size that write_port stores in *piSize does not appear
    // there.
    trace_result("GCWritePort", result, no_items, where);
    return set_last_error(result);
}

GC_ERROR GCReadPortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries)
{
    return run_export(
        "GCReadPortStacked", [&] { return render_stack(hPort, pEntries, piNumEntries); },
        [&] {
            return call_module(check_port(hPort), [&](Producer::IPort& port) {
                // Runs only after the handle was resolved, so an unknown hPort is reported ahead
                // of null pointers. Returning the refusal from inside the operation gives it the
                // same path as an error from the port itself.
                if (Error refused = check_stack(pEntries, piNumEntries); !refused.ok())
                    return refused;
                return port.read_port_stacked(pEntries, piNumEntries);
            });
        },
        no_items);
}

GC_ERROR GCWritePortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries)
{
    return run_export(
        "GCWritePortStacked", [&] { return render_stack(hPort, pEntries, piNumEntries); },
        [&] {
            return call_module(check_port(hPort), [&](Producer::IPort& port) {
                if (Error refused = check_stack(pEntries, piNumEntries); !refused.ok())
                    return refused;
                // The count goes on as a pointer, not as a value, so the port can report through
                // it how many entries it handled.
                return port.write_port_stacked(pEntries, piNumEntries);
            });
        },
        no_items);
}

} // namespace GenTL
