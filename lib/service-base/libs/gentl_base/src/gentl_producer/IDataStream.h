/*
 * Lists the operations through which exported calls drive one stream. Buffers come in by
 * announce_buffer() or alloc_and_announce_buffer(), which hand back the handle that
 * queue_buffer(), get_buffer_info() and revoke_buffer() take. Failures travel as Error results,
 * while get_id(), shutdown() and parent_device() use plain C++ types and have no error to return.
 */
#pragma once
// The data-stream module as the exports reach it (see ISystem.h for the
// conventions). Buffer handles are resolved by the stream among its own
// announced buffers. Implementations keep this operation order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gentl_producer/IHandleTarget.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

// A forward declaration is enough for the reference that parent_device() returns, and it spares
// this header an include of the device's.
class IDevice;

class IDataStream : public IHandleTarget {
public:
    ~IDataStream() override = default;

    virtual Error announce_buffer(void* pBuffer, std::size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) = 0;
    virtual Error alloc_and_announce_buffer(std::size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer) = 0;
    virtual Error flush_queue(ACQ_QUEUE_TYPE iOperation) = 0;
    virtual Error start_acquisition(ACQ_START_FLAGS iStartFlags, std::uint64_t iNumToAcquire) = 0;
    virtual Error stop_acquisition(ACQ_STOP_FLAGS iStopFlags) = 0;
    virtual Error get_info(STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_buffer_id(std::uint32_t iIndex, BUFFER_HANDLE* phBuffer) = 0;
    virtual Error revoke_buffer(BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate) = 0;
    virtual Error queue_buffer(BUFFER_HANDLE hBuffer) = 0;
    virtual Error get_buffer_info(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_buffer_chunk_data(BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                                        std::size_t* piNumChunks) = 0;
    // Gives the parent as a handle for the GenTL caller; parent_device() gives the same relation
    // as an object reference.
    virtual Error get_parent_dev(DEV_HANDLE* phDevice) = 0;
    virtual Error get_buffer_info_stacked(BUFFER_HANDLE hBuffer, DS_BUFFER_INFO_STACKED* pInfoStacked,
                                          std::size_t iNumInfos) = 0;
    virtual std::string get_id() = 0;
    // With no Error to return, an implementation has to deal with its own failures here.
    virtual void shutdown() = 0;
    virtual IDevice& parent_device() = 0;
};

} // namespace GenTL::Producer
