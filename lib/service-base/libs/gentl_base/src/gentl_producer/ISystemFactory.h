#pragma once
// Creates the system objects behind TLOpen and describes the transport layer
// before any system exists. The producer registers one static factory at
// load; it outlives every system. A derived factory may append its own
// virtual operations after these.
#include <expected>
#include <memory>

#include "gentl_producer/ISystem.h"
#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/gentl_error.h"

namespace GenTL::Producer {

class ISystemFactory {
public:
    virtual ~ISystemFactory() = default;

    virtual const TransportLayerInfo& transport_layer_info() = 0;
    virtual std::expected<std::shared_ptr<ISystem>, Error> create_system() = 0;
    // Drops what the factory holds once the library is no longer initialised.
    virtual void release() = 0;
};

} // namespace GenTL::Producer
