#pragma once
// A register port as the exports reach it. Not a handle target of its own:
// the module objects and the remote device port are ports besides being
// handle targets, and the port check finds them by a cross-cast.
// Implementations keep this operation order.
#include <cstddef>
#include <cstdint>

#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class IPort {
public:
    virtual ~IPort() = default;

    virtual Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_port_url(char* sURL, std::size_t* piSize) = 0;
    virtual Error get_port_info(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error get_num_port_urls(std::uint32_t* piNumURLs) = 0;
    virtual Error get_port_url_info(std::uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                    void* pBuffer, std::size_t* piSize) = 0;
    virtual Error read_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries) = 0;
    virtual Error write_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries) = 0;
};

} // namespace GenTL::Producer
