/*
 * Lets exported calls query a device, reach its remote port and open its streams.
 * open_data_stream() answers with a handle, while close_data_stream() takes the stream object, so
 * a handle has to be resolved before the close.
 */
#pragma once
// The device module as the exports reach it (see ISystem.h for the
// conventions). Implementations keep this operation order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gentl_producer/IHandleTarget.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class IInterface;
class IDataStream;

class IDevice : public IHandleTarget {
public:
    ~IDevice() override = default;

    virtual Error get_port(PORT_HANDLE* phRemoteDevice) = 0;
    virtual Error get_num_data_streams(std::uint32_t* piNumDataStreams) = 0;
    virtual Error get_data_stream_id(std::uint32_t iIndex, char* sDataStreamID, std::size_t* piSize) = 0;
    virtual Error open_data_stream(const char* sDataStreamID, DS_HANDLE* phDataStream) = 0;
    virtual Error get_info(DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_parent_if(IF_HANDLE* phIface) = 0;
    virtual std::string get_id() = 0;
    // A reference cannot be null, so an implementation needs a parent that stays alive as long as
    // this can be called.
    virtual IInterface& parent_interface() = 0;
    virtual Error close_data_stream(IDataStream& stream) = 0;
};

} // namespace GenTL::Producer
