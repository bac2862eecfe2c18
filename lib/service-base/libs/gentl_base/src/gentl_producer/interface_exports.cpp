// The interface exports: each calls one operation of the interface found
// under the IF handle; IFClose closes the interface's devices and then drops
// it from its system.
#include <memory>
#include <source_location>

#include "gentl_producer/ISystem.h"
#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {

// Works on a shared_ptr of its own instead of going through call_module as the other interface
// exports do. That reference keeps the object alive while its parent system drops it, and lets
// this function decide when to let go.
GC_ERROR IFClose(IF_HANDLE hIface)
{
    return run_export(
        "IFClose", [&] { return render_handle("hIface", hIface); },
        [&] {
            auto checked = check_interface(hIface);
            // A handle that fails the check ends the call here, before anything is closed.
            if (!checked)
                return checked.error();
            // Moved rather than copied: a copy left in checked would live until the lambda ends
            // and keep the interface alive past the reset below.
            std::shared_ptr<Producer::IInterface> iface = std::move(*checked);
            iface->close();
            // The parent is reached through the interface itself, so the reference must still be
            // held here. Only this call's result becomes the export's result.
            Error result = iface->parent_system().close_interface(*iface);
            // Released before the result is traced: with no other call on it,
            // the interface is gone when the export reports.
            iface.reset();
            return result;
        },
        no_items);
}

// The pattern most exports here share: the first lambda renders the arguments, the second checks
// the handle and runs the operation, and the third renders the outputs. phSystem is rendered on
// both sides because the operation may fill it in between.
GC_ERROR IFGetParentTL(IF_HANDLE hIface, void** phSystem)
{
    return run_export(
        "IFGetParentTL",
        [&] { return join_items({render_handle("hIface", hIface), render_pointee_handle("phSystem", phSystem)}); },
        [&] {
            return call_module(check_interface(hIface),
                               [&](Producer::IInterface& iface) { return iface.get_parent_tl(phSystem); });
        },
        [&] { return render_pointee_handle("phSystem", phSystem); });
}

// The count pointer is handed on as received; no null test happens at this level.
GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices)
{
    return run_export(
        "IFGetNumDevices",
        [&] {
            return join_items({render_handle("hIface", hIface), render_pointee_number("piNumDevices", piNumDevices)});
        },
        [&] {
            return call_module(check_interface(hIface),
                               [&](Producer::IInterface& iface) { return iface.get_num_devices(piNumDevices); });
        },
        [&] { return render_pointee_number("piNumDevices", piNumDevices); });
}

// Both the flag pointer and the timeout go to the interface unchanged. The result is traced
// without items, so the flag's value appears only as it was on entry.
GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout)
{
    return run_export(
        "IFUpdateDeviceList",
        [&] {
            return join_items({render_handle("hIface", hIface), render_pointee_flag("pbChanged", pbChanged),
                               render_number("iTimeout", iTimeout)});
        },
        [&] {
            return call_module(check_interface(hIface), [&](Producer::IInterface& iface) {
                return iface.update_device_list(pbChanged, iTimeout);
            });
        },
        no_items);
}

// The text buffer is an output: on entry it holds no answer and need not be terminated, so only
// its address is rendered. Afterwards it is rendered as text, together with piSize, which then
// carries the size reported by the call.
GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize)
{
    return run_export(
        "IFGetDeviceID",
        [&] {
            return join_items({render_handle("hIface", hIface), render_number("iIndex", iIndex),
                               render_handle("static_cast<void*>(sIDeviceID)", sIDeviceID),
                               render_pointee_number("piSize", piSize)});
        },
        [&] {
            return call_module(check_interface(hIface), [&](Producer::IInterface& iface) {
                return iface.get_device_id(iIndex, sIDeviceID, piSize);
            });
        },
        [&] {
            return join_items({render_string("sIDeviceID", sIDeviceID, piSize), render_pointee_number("piSize", piSize)});
        });
}

// The command selects the value, and the answer comes back through piType, pBuffer and piSize. The
// result is rendered from those same pointers after the call, since the datatype is needed to
// interpret the untyped buffer.
GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return run_export(
        "IFGetInfo",
        [&] {
            return join_items({render_handle("hIface", hIface),
                               render_info_query(value_names::interface_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_interface(hIface), [&](Producer::IInterface& iface) {
                return iface.get_info(iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

// Takes a device ID instead of a device handle, so the question goes to the interface and the
// device need not have been opened through IFOpenDevice. The ID is an input with no length beside
// it, so it has to be zero-terminated.
GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                         void* pBuffer, size_t* piSize)
{
    return run_export(
        "IFGetDeviceInfo",
        [&] {
            return join_items({render_handle("hIface", hIface), render_string("sDeviceID", sDeviceID),
                               render_info_query(value_names::device_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_interface(hIface), [&](Producer::IInterface& iface) {
                return iface.get_device_info(sDeviceID, iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

// Spells out the sequence of entry trace, guarded call, result trace and error store, because the
// flag tests must sit between the entry trace and the guarded call. A refused flag therefore still
// shows up in the trace with its arguments.
GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, void** phDevice)
{
    // Taken once and passed to each trace step, so that they all report the same place.
    const auto where = std::source_location::current();
    trace_entry(
        "IFOpenDevice",
        [&] {
            return join_items({render_handle("hIface", hIface), render_string("sDeviceID", sDeviceID),
                               render_value(value_names::device_access_flags, "iOpenFlags", iOpenFlags),
                               render_pointee_handle("phDevice", phDevice)});
        },
        where);
    // An open mode that opens nothing is refused before anything else, even
    // before initialisation.
    if (iOpenFlags == DEVICE_ACCESS_UNKNOWN)
        return set_last_error_traced({GC_ERR_INVALID_PARAMETER, "iOpenFlags == GenTL::DEVICE_ACCESS_UNKNOWN"}, where);
    // Because this comes before the handle check, a call with DEVICE_ACCESS_NONE and a bad handle
    // reports GC_ERR_INVALID_PARAMETER for the flags. phDevice is not written on this path.
    if (iOpenFlags == DEVICE_ACCESS_NONE)
        return set_last_error_traced({GC_ERR_INVALID_PARAMETER, "iOpenFlags == GenTL::DEVICE_ACCESS_NONE"}, where);
    // Declares that the operation may reach shared memory, unlike GCGetLastError, which passes
    // own_records. The handle check runs inside the guarded part as well.
    const Error result = guarded_call(export_reach::shared_memory, [&] {
        return call_module(check_interface(hIface), [&](Producer::IInterface& iface) {
            return iface.open_device(sDeviceID, iOpenFlags, phDevice);
        });
    });
    // Runs after the operation, so phDevice is rendered with whatever the call left in it.
    trace_result("IFOpenDevice", result, [&] { return render_pointee_handle("phDevice", phDevice); }, where);
    // A failure goes into the calling thread's record and its code is returned; a success returns
    // GC_ERR_SUCCESS and leaves an earlier failure in place.
    return set_last_error(result);
}

} // namespace GenTL
