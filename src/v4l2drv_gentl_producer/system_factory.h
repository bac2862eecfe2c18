#pragma once
// The one system factory of the V4L2 producer, built while the library loads
// (library_load.cpp): the driver description and logger table of the V4L2
// producer, the driver-status converter, and a new system connected to the
// V4L2 service on every TLOpen.
#include <array>
#include <expected>
#include <memory>

#include "gds_gentl_producer/producer_system_factory_base.h"
#include "gds_shared/service_instance_description.h"
#include "gds_shared/service_logger_entry.h"

namespace v4l2drv::gentl {

// Default logger critical, "IPC" and "GTLProd" off.
inline constexpr std::array<gds_shared::service_logger_entry, 3> k_producer_loggers{{
    {"", "log_level", 0, 5},
    {"IPC", "log_level_IPC", 10, 6},
    {"GTLProd", "log_level_GenTLProd", 11, 6},
}};

class system_factory final : public gds_producer::producer_system_factory_base {
public:
    system_factory();

    std::expected<std::shared_ptr<GenTL::Producer::ISystem>, GenTL::Error> create_system() override;
};

} // namespace v4l2drv::gentl
