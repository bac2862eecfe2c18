#pragma once
// A module that offers events; found by a cross-cast from the module's handle.
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class IEventSource {
public:
    virtual ~IEventSource() = default;

    virtual Error register_event(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) = 0;
    virtual Error unregister_event(EVENT_TYPE iEventID) = 0;
};

} // namespace GenTL::Producer
