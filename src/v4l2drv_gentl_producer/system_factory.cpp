/*
 * Sets up error translation once, in the constructor, and then creates a connected system for each
 * create_system call. The service to connect to is derived from the factory's own description, the
 * one handed to the base class.
 */
#include "v4l2drv_gentl_producer/system_factory.h"

#include "gds_gentl_producer/lorvex_status_converter.h"
#include "gds_gentl_producer/producer_settings.h"
#include "gds_helper/driver_error_category.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/service_id.h"
#include "v4l2drv_gentl_producer/system_instance.h"

namespace v4l2drv::gentl {

system_factory::system_factory() : producer_system_factory_base(gds_shared::k_v4l2_description, k_producer_loggers)
{
    // Both registrations happen before create_system can run, so they are already in place when
    // the first connection attempt fails.
    ipc_rpc::register_error_category(get_driver_error_category(), k_driver_error_category_id);
    GenTL::Producer::register_error_code_converter(&gds_producer::lorvex_status_converter);
}

std::expected<std::shared_ptr<GenTL::Producer::ISystem>, GenTL::Error> system_factory::create_system()
{
    return system_instance::create(transport_layer_info(), gds_producer::producer_property_chain(),
                                   ipc_rpc::make_service_id(description()));
}

} // namespace v4l2drv::gentl
