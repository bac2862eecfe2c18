// The transport-layer exports. TLOpen and TLClose go through the library's
// list of open systems; the others call one operation of the system found
// under the TL handle.
#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/library_init.h"
#include "gentl_producer/library_state.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {

GC_ERROR TLOpen(void** phTL)
{
    return run_export(
        "TLOpen", [&] { return render_pointee_handle("phTL", phTL); },
        [&] {
            // Initialisation is tested before the pointer, so a null phTL on a closed library
            // answers GC_ERR_NOT_INITIALIZED. Both tests sit inside the operation, after the entry
            // renderer has already been given phTL, so that renderer must cope with null.
            if (!is_initialized())
                return Error{GC_ERR_NOT_INITIALIZED, {}};
            if (phTL == nullptr)
                return Error{GC_ERR_INVALID_PARAMETER, "phTL == nullptr"};
            return open_system(phTL);
        },
        [&] { return render_pointee_handle("phTL", phTL); });
}

GC_ERROR TLClose(TL_HANDLE hTL)
{
    return run_export(
        "TLClose", [&] { return render_handle("hTL", hTL); },
        [&] {
            // Not done through call_module, because that hands the operation a plain reference
            // while close_system needs the shared one. Holding it here also keeps the system alive
            // after the list has dropped its own reference.
            const auto system = check_system(hTL);
            if (!system)
                return system.error();
            // Removes the handle, so a second TLClose with the same hTL fails in check_system with
            // GC_ERR_INVALID_HANDLE as long as the library stays initialised.
            return close_system(*system);
        },
        no_items);
}

GC_ERROR TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return run_export(
        "TLGetInfo",
        [&] {
            return join_items({render_handle("hTL", hTL),
                               render_info_query(value_names::tl_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            // If the check fails, the lambda does not run and the output pointers stay as the
            // consumer left them. Otherwise the temporary result of check_system keeps the system
            // alive until the query has returned.
            return call_module(check_system(hTL), [&](Producer::ISystem& system) {
                return system.get_info(iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces)
{
    return run_export(
        "TLGetNumInterfaces",
        [&] { return join_items({render_handle("hTL", hTL), render_pointee_number("piNumIfaces", piNumIfaces)}); },
        [&] {
            // A null piNumIfaces is not refused here, unlike piNumURLs in GCGetNumPortURLs; the
            // system receives it and answers for it.
            return call_module(check_system(hTL),
                               [&](Producer::ISystem& system) { return system.get_num_interfaces(piNumIfaces); });
        },
        [&] { return render_pointee_number("piNumIfaces", piNumIfaces); });
}

GC_ERROR TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize)
{
    return run_export(
        "TLGetInterfaceID",
        [&] {
            return join_items({render_handle("hTL", hTL), render_number("iIndex", iIndex),
                               render_handle("static_cast<void*>(sID)", sID), render_pointee_number("piSize", piSize)});
        },
        [&] {
            return call_module(check_system(hTL), [&](Producer::ISystem& system) {
                // The range of iIndex is checked by the system, if at all, and not by this export,
                // so an implementation has to expect an index beyond its list.
                return system.get_interface_id(iIndex, sID, piSize);
            });
        },
        [&] { return join_items({render_string("sID", sID, piSize), render_pointee_number("piSize", piSize)}); });
}

GC_ERROR TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                            void* pBuffer, size_t* piSize)
{
    return run_export(
        "TLGetInterfaceInfo",
        [&] {
            // The interface is named by its ID, so the query needs only the system handle and no
            // interface handle. Since sIfaceID is rendered before any test, the renderer may be
            // given null.
            return join_items({render_handle("hTL", hTL), render_string("sIfaceID", sIfaceID),
                               render_info_query(value_names::interface_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_system(hTL), [&](Producer::ISystem& system) {
                return system.get_interface_info(sIfaceID, iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr( pBuffer, piType )", piType, pBuffer, piSize); });
}

GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, void** phIface)
{
    return run_export(
        "TLOpenInterface",
        [&] {
            return join_items({render_handle("hTL", hTL), render_string("sIfaceID", sIfaceID),
                               render_pointee_handle("phIface", phIface)});
        },
        [&] {
            return call_module(check_system(hTL), [&](Producer::ISystem& system) {
                // Writing the new handle to *phIface is the system's task; this export tests
                // neither phIface nor sIfaceID. The pointer is rendered before and after the call,
                // so the trace can show the change.
                return system.open_interface(sIfaceID, phIface);
            });
        },
        [&] { return render_pointee_handle("phIface", phIface); });
}

GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout)
{
    return run_export(
        "TLUpdateInterfaceList",
        [&] {
            return join_items({render_handle("hTL", hTL), render_pointee_flag("pbChanged", pbChanged),
                               render_number("iTimeout", iTimeout)});
        },
        [&] {
            return call_module(check_system(hTL), [&](Producer::ISystem& system) {
                // The timeout goes on unchanged and untested. The flag is rendered only before the
                // update runs, so the answer the system writes to *pbChanged is not among the
                // result items.
                return system.update_interface_list(pbChanged, iTimeout);
            });
        },
        no_items);
}

} // namespace GenTL
