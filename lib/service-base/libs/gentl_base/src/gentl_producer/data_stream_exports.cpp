// The data-stream exports: each calls one operation of the stream found under
// the DS handle. Buffer handles are only tested for null here; the stream
// resolves them among its own announced buffers. The calls a consumer makes
// for every frame (queueing a buffer, its information, its chunks and parts)
// keep to the stream's own buffer records.
#include <memory>

#include "gentl_producer/IDevice.h"
#include "gentl_producer/buffer_parts.h"
#include "gentl_producer/export_frame.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/module_checks.h"
#include "gentl_producer/trace_args.h"

namespace GenTL {
namespace {

std::string render_stream_and_buffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer)
{
    return join_items({render_handle("hDataStream", hDataStream), render_handle("hBuffer", hBuffer)});
}

} // namespace

GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate, void** phBuffer)
{
    return run_export(
        "DSAnnounceBuffer",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream), render_handle("pBuffer", pBuffer),
                               render_number("iSize", iSize), render_handle("pPrivate", pPrivate),
                               render_pointee_handle("phBuffer", phBuffer)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream), [&](Producer::IDataStream& stream) {
                return stream.announce_buffer(pBuffer, iSize, pPrivate, phBuffer);
            });
        },
        no_items);
}

GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate, void** phBuffer)
{
    return run_export(
        "DSAllocAndAnnounceBuffer",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream), render_number("iSize", iSize),
                               render_handle("pPrivate", pPrivate), render_pointee_handle("phBuffer", phBuffer)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream), [&](Producer::IDataStream& stream) {
                return stream.alloc_and_announce_buffer(iSize, pPrivate, phBuffer);
            });
        },
        no_items);
}

GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation)
{
    return run_export(
        "DSFlushQueue",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream),
                               render_value(value_names::acq_queue_type, "iOperation", iOperation)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream),
                               [&](Producer::IDataStream& stream) { return stream.flush_queue(iOperation); });
        },
        no_items);
}

GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire)
{
    return run_export(
        "DSStartAcquisition",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream),
                               render_value(value_names::acq_start_flags, "iStartFlags", iStartFlags),
                               render_number("iNumToAcquire", iNumToAcquire)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream), [&](Producer::IDataStream& stream) {
                return stream.start_acquisition(iStartFlags, iNumToAcquire);
            });
        },
        no_items);
}

GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags)
{
    return run_export(
        "DSStopAcquisition",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream),
                               render_value(value_names::acq_stop_flags, "iStopFlags", iStopFlags)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream),
                               [&](Producer::IDataStream& stream) { return stream.stop_acquisition(iStopFlags); });
        },
        no_items);
}

GC_ERROR DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                   size_t* piSize)
{
    return run_export(
        "DSGetInfo",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream),
                               render_info_query(value_names::stream_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream), [&](Producer::IDataStream& stream) {
                return stream.get_info(iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, void** phBuffer)
{
    return run_export(
        "DSGetBufferID",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream), render_number("iIndex", iIndex),
                               render_pointee_handle("phBuffer", phBuffer)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream),
                               [&](Producer::IDataStream& stream) { return stream.get_buffer_id(iIndex, phBuffer); });
        },
        [&] { return render_pointee_handle("phBuffer", phBuffer); });
}

GC_ERROR DSClose(DS_HANDLE hDataStream)
{
    return run_export(
        "DSClose", [&] { return render_handle("hDataStream", hDataStream); },
        [&] {
            auto checked = check_data_stream(hDataStream);
            if (!checked)
                return checked.error();
            std::shared_ptr<Producer::IDataStream> stream = std::move(*checked);
            Error result = stream->parent_device().close_data_stream(*stream);
            stream.reset();  // with no other call on it, the stream is gone before the result is traced
            return result;
        },
        no_items);
}

GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate)
{
    return run_export(
        "DSRevokeBuffer",
        [&] {
            return join_items({render_stream_and_buffer(hDataStream, hBuffer), render_pointee_handle("ppBuffer", ppBuffer),
                               render_pointee_handle("ppPrivate", ppPrivate)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer), [&](Producer::IDataStream& stream) {
                return stream.revoke_buffer(hBuffer, ppBuffer, ppPrivate);
            });
        },
        [&] { return render_pointee_handle("ppBuffer", ppBuffer); });
}

GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer)
{
    return run_export<export_reach::own_records>(
        "DSQueueBuffer", [&] { return render_stream_and_buffer(hDataStream, hBuffer); },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer),
                               [&](Producer::IDataStream& stream) { return stream.queue_buffer(hBuffer); });
        },
        no_items);
}

GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                         void* pBuffer, size_t* piSize)
{
    return run_export<export_reach::own_records>(
        "DSGetBufferInfo",
        [&] {
            return join_items({render_stream_and_buffer(hDataStream, hBuffer),
                               render_info_query(value_names::buffer_info_cmd, iInfoCmd, piType, pBuffer, piSize)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer), [&](Producer::IDataStream& stream) {
                return stream.get_buffer_info(hBuffer, iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

GC_ERROR DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                              size_t* piNumChunks)
{
    return run_export<export_reach::own_records>(
        "DSGetBufferChunkData",
        [&] {
            return join_items({render_stream_and_buffer(hDataStream, hBuffer),
                               render_handle("static_cast<void*>(pChunkData)", pChunkData),
                               render_pointee_number("piNumChunks", piNumChunks)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer), [&](Producer::IDataStream& stream) {
                return stream.get_buffer_chunk_data(hBuffer, pChunkData, piNumChunks);
            });
        },
        no_items);
}

GC_ERROR DSGetParentDev(DS_HANDLE hDataStream, void** phDevice)
{
    return run_export(
        "DSGetParentDev",
        [&] {
            return join_items({render_handle("hDataStream", hDataStream), render_pointee_handle("phDevice", phDevice)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream),
                               [&](Producer::IDataStream& stream) { return stream.get_parent_dev(phDevice); });
        },
        no_items);
}

GC_ERROR DSGetBufferInfoStacked(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, DS_BUFFER_INFO_STACKED* pInfoStacked,
                                size_t iNumInfos)
{
    return run_export<export_reach::own_records>(
        "DSGetBufferInfoStacked",
        [&] {
            // A null array is shown in the null form, whatever the count.
            return join_items({render_stream_and_buffer(hDataStream, hBuffer),
                               Debug::dump_buffer("Debug::dump_buffer(pInfoStacked, iNumInfos * "
                                                  "sizeof(DS_BUFFER_INFO_STACKED))",
                                                  pInfoStacked, iNumInfos, sizeof(DS_BUFFER_INFO_STACKED))});
        },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer), [&](Producer::IDataStream& stream) {
                return stream.get_buffer_info_stacked(hBuffer, pInfoStacked, iNumInfos);
            });
        },
        no_items);
}

GC_ERROR DSGetNumBufferParts(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t* piNumParts)
{
    return run_export<export_reach::own_records>(
        "DSGetNumBufferParts",
        [&] {
            return join_items(
                {render_stream_and_buffer(hDataStream, hBuffer), render_pointee_number("piNumParts", piNumParts)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer), [&](Producer::IDataStream& stream) {
                return Producer::get_num_buffer_parts(stream, hBuffer, piNumParts);
            });
        },
        [&] { return render_pointee_number("piNumParts", piNumParts); });
}

GC_ERROR DSGetBufferPartInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t iPartIndex,
                             BUFFER_PART_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return run_export<export_reach::own_records>(
        "DSGetBufferPartInfo",
        [&] {
            return join_items({render_stream_and_buffer(hDataStream, hBuffer), render_number("iPartIndex", iPartIndex),
                               render_number("iInfoCmd", iInfoCmd),
                               render_pointee_value(value_names::info_datatype, "piType", piType),
                               render_handle("pBuffer", pBuffer), render_pointee_number("piSize", piSize)});
        },
        [&] {
            return call_module(check_data_stream(hDataStream, hBuffer), [&](Producer::IDataStream& stream) {
                return Producer::get_buffer_part_info(stream, hBuffer, iPartIndex, iInfoCmd, piType, pBuffer, piSize);
            });
        },
        [&] { return render_info_answer("Debug::dump_void_ptr(pBuffer, piType)", piType, pBuffer, piSize); });
}

} // namespace GenTL
