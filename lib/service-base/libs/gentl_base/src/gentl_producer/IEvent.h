#pragma once
// An event object as the exports reach it. Implementations keep this
// operation order.
#include <cstddef>
#include <cstdint>

#include "gentl_producer/IHandleTarget.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class IEvent : public IHandleTarget {
public:
    ~IEvent() override = default;

    virtual Error get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout) = 0;
    virtual Error get_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize) = 0;
    virtual Error get_info(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) = 0;
    virtual Error flush() = 0;
    virtual Error kill() = 0;
    // Called by the event source when the event is unregistered or its module
    // goes away: every wait in progress ends.
    virtual void close() = 0;
};

} // namespace GenTL::Producer
