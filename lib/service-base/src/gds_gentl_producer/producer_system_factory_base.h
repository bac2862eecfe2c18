#pragma once
// The system factory of a service-backed producer, built once while the
// library loads: fixes the transport-layer identity, fills the producer's
// settings from the environment (and the settings file it may name), sets
// the API trace mask, starts logging, registers the connection's error
// converter and finally registers itself with the GenTL C API. It outlives
// every system it creates.
// Built and destroyed on the loading thread; afterwards only read.
#include <cstdint>
#include <memory>
#include <span>

#include "gds_helper/log_control.h"
#include "gds_helper/property_store_chain.h"
#include "gds_helper/property_store_map.h"
#include "gds_shared/service_instance_description.h"
#include "gds_shared/service_logger_entry.h"
#include "gentl_producer/ISystemFactory.h"
#include "gentl_producer/TransportLayerInfo.h"

namespace gds_producer {

class producer_system_factory_base : public GenTL::Producer::ISystemFactory {
public:
    producer_system_factory_base(const gds_shared::service_instance_description& description,
                                 std::span<const gds_shared::service_logger_entry> loggers);
    producer_system_factory_base(const producer_system_factory_base&) = delete;
    producer_system_factory_base& operator=(const producer_system_factory_base&) = delete;
    ~producer_system_factory_base() override;

    const GenTL::Producer::TransportLayerInfo& transport_layer_info() override;
    // Drops the log control at the last library close; the settings stay.
    void release() override;

    // The API trace mask the settings ask for: 2 (buffers alone) when
    // "cti_enable_gentl_buffer_tracing" is non-zero, which also forces
    // "log_level_GenTLProd" to 0 in `map`; else 1 when "log_level_GenTLProd"
    // is present at all; else 0.
    static std::uint32_t configure_producer_logging(gds_helper::property_store_rw& map,
                                                    const gds_helper::property_store_ro& chain);

    const gds_shared::service_instance_description& description() const noexcept { return m_description; }
    const gds_helper::property_store_ro& settings() const noexcept { return m_chain; }

private:
    const gds_shared::service_instance_description m_description;
    const GenTL::Producer::TransportLayerInfo m_tl_info;
    gds_helper::property_store_map m_map;
    gds_helper::property_store_chain m_chain;   // asks m_map only
    std::shared_ptr<gds_helper::log::log_control> m_log_control;
};

} // namespace gds_producer
