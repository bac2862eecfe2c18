#pragma once
// The transport-layer module as the exports reach it. The operations take the
// GenTL call's parameters unchanged; testing pointers and writing the
// out-parameters is the implementation's task. Implementations keep this
// operation order.
#include <cstddef>
#include <cstdint>

#include "gentl_producer/IHandleTarget.h"
#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class IInterface;

class ISystem : public IHandleTarget {
public:
    ~ISystem() override = default;

    virtual Error get_info(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_num_interfaces(std::uint32_t* piNumIfaces) = 0;
    virtual Error get_interface_id(std::uint32_t iIndex, char* sID, std::size_t* piSize) = 0;
    virtual Error get_interface_info(const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, std::size_t* piSize) = 0;
    virtual Error open_interface(const char* sIfaceID, IF_HANDLE* phIface) = 0;
    virtual Error update_interface_list(bool8_t* pbChanged, std::uint64_t iTimeout) = 0;
    virtual void close() = 0;
    virtual Error close_interface(IInterface& interface) = 0;
    virtual TransportLayerInfo get_transport_layer_info() = 0;
};

} // namespace GenTL::Producer
