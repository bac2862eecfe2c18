// The device exports: each calls one operation of the device found under the
// DEV handle; DevClose drops the device from its interface.
#include <memory>

#include "gentl_producer/IInterface.h"
#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {

// Does not go through call_module like the other device exports, because the body has to own the
// device pointer itself and let go of it before it returns.
GC_ERROR DevClose(DEV_HANDLE hDevice)
{
    return run_export(
        "DevClose", [&] { return render_handle("hDevice", hDevice); },
        [&] {
            auto checked = check_device(hDevice);
            // A handle that fails the check ends the body here; its error still goes through the
            // result trace and becomes the last error.
            if (!checked)
                return checked.error();
            // Moved, not copied, out of the check result: a copy would leave a second reference in
            // checked, and the reset below would then not release the device.
            std::shared_ptr<Producer::IDevice> device = std::move(*checked);
            // This local reference keeps the device valid while its interface drops it. The
            // outcome is stored instead of returned directly, so the release below happens on
            // failure too.
            Error result = device->parent_interface().close_device(*device);
            // Released before the result is traced: with no other call on it,
            // the device (with its streams and remote port) is gone by then.
            device.reset();
            return result;
        },
        no_items);
}

// With no_items as the result text, a success trace does not show the parent's handle; only the
// entry trace renders phIface, with what it held before the call.
GC_ERROR DevGetParentIF(DEV_HANDLE hDevice, void** phIface)
{
    return run_export(
        "DevGetParentIF",
        [&] { return join_items({render_handle("hDevice", hDevice), render_pointee_handle("phIface", phIface)}); },
        [&] {
            // The check runs inside the body, not before it, so an exception thrown while looking
            // up the handle is also turned into a GenTL error.
            return call_module(check_device(hDevice),
                               [&](Producer::IDevice& device) { return device.get_parent_if(phIface); });
        },
        no_items);
}

// phDataStream is rendered twice: on entry with the caller's old content, and after a success with
// the handle of the opened stream.
GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, void** phDataStream)
{
    return run_export(
        "DevOpenDataStream",
        [&] {
            return join_items({render_handle("hDevice", hDevice), render_string("sDataStreamID", sDataStreamID),
                               render_pointee_handle("phDataStream", phDataStream)});
        },
        [&] {
            // The lambdas capture by reference, which is sound because run_export calls them
            // before this function returns.
            return call_module(check_device(hDevice), [&](Producer::IDevice& device) {
                return device.open_data_stream(sDataStreamID, phDataStream);
            });
        },
        [&] { return render_pointee_handle("phDataStream", phDataStream); });
}

// The count is an output, so the value in the entry trace is whatever the caller left there; the
// result trace has the answer.
GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams)
{
    return run_export(
        "DevGetNumDataStreams",
        [&] {
            return join_items(
                {render_handle("hDevice", hDevice), render_pointee_number("piNumDataStreams", piNumDataStreams)});
        },
        [&] {
            return call_module(check_device(hDevice), [&](Producer::IDevice& device) {
                return device.get_num_data_streams(piNumDataStreams);
            });
        },
        [&] { return render_pointee_number("piNumDataStreams", piNumDataStreams); });
}

GC_ERROR DevGetPort(DEV_HANDLE hDevice, void** phRemoteDevice)
{
    return run_export(
        "DevGetPort",
        [&] {
            return join_items(
                {render_handle("hDevice", hDevice), render_pointee_handle("phRemoteDevice", phRemoteDevice)});
        },
        [&] {
            // get_port writes the handle straight into the caller's variable, which the result
            // text then reads back.
            return call_module(check_device(hDevice),
                               [&](Producer::IDevice& device) { return device.get_port(phRemoteDevice); });
        },
        [&] { return render_pointee_handle("phRemoteDevice", phRemoteDevice); });
}

GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize)
{
    return run_export(
        "DevGetDataStreamID",
        [&] {
            // The caller's buffer holds no answer yet: only its address.
            return join_items({render_handle("hDevice", hDevice), render_number("iIndex", iIndex),
                               render_handle("sDataStreamID", sDataStreamID), render_pointee_number("piSize", piSize)});
        },
        [&] {
            // The index is not range-checked in this frame; the device's answer decides what the
            // caller sees.
            return call_module(check_device(hDevice), [&](Producer::IDevice& device) {
                return device.get_data_stream_id(iIndex, sDataStreamID, piSize);
            });
        },
        [&] {
            // piSize goes along with the buffer because the caller owns that memory and its extent
            // is known only through this size.
            return join_items(
                {render_string("sDataStreamID", sDataStreamID, piSize), render_pointee_number("piSize", piSize)});
        });
}

// The meaning of the bytes in pBuffer depends on iInfoCmd, so the answer can only be rendered with
// the type reported through piType, which is why both travel together to render_info_answer.
GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return run_export(
        "DevGetInfo",
        [&] {
            return join_items({render_handle("hDevice", hDevice),
                               render_info_query(value_names::device_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_device(hDevice), [&](Producer::IDevice& device) {
                return device.get_info(iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

} // namespace GenTL
