#include "gds_gentl_producer/producer_system_factory_base.h"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/producer_settings.h"
#include "gds_helper/env_settings.h"
#include "gds_helper/held_lines.h"
#include "gds_helper/log_init.h"
#include "gds_helper/logger_table.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/error_conversion.h"
#include "gentl_producer/library_init.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "ipc_rpc/genicam_category_registration.h"

namespace gds_producer {

namespace {

GenTL::Producer::TransportLayerInfo make_tl_info(const gds_shared::service_instance_description& d)
{
    return {std::string(d.tl_id),      std::string(d.tl_vendor), std::string(d.tl_model),
            std::string(d.version_text), std::string(d.tl_type),   std::string(d.tl_display_name)};
}

} // namespace

producer_system_factory_base::producer_system_factory_base(
    const gds_shared::service_instance_description& description,
    std::span<const gds_shared::service_logger_entry> loggers)
    : m_description(description), m_tl_info(make_tl_info(description))
{
    m_chain.add_store(&m_map);
    GenTL::Producer::register_error_code_converter(ipc_rpc::make_ipc_error_converter());
    ipc_rpc::register_genicam_error_category();
    // The prop-init file is read before the log is set up: what its read
    // has to say waits for the log, with its level, format and file,
    // instead of reaching the consumer's standard output.
    gds_helper::log::hold_early_lines();
    gds_helper::load_env_settings(m_map, m_description, gds_helper::producer_paths_remedy(m_description.env_infix));
    publish_producer_settings(m_chain,
                              fmt::format("srv: {} {}", m_description.service_name, m_description.version_text));
    GenTL::set_api_trace_mask(configure_producer_logging(m_map, m_chain));
    // Loading must never end the consumer's process: a host that already
    // registered our logger names (a second load of the library in one
    // process) leaves the producer without its log set-up.
    try {
        m_log_control = gds_helper::log::setup_logging(m_chain, m_description.producer_log_name, loggers.data(),
                                                       loggers.size(), false);
    } catch (const std::exception&) {
        m_log_control.reset();
        // Held no longer: said through whatever logging the host has.
        gds_helper::log::log_held_lines();
    }
    GenTL::register_system_factory(*this, gds_helper::log::get_logger(gds_helper::log::k_category_default),
                                   gds_helper::log::get_logger(gds_helper::log::k_category_gtlprod));
}

producer_system_factory_base::~producer_system_factory_base() = default;

const GenTL::Producer::TransportLayerInfo& producer_system_factory_base::transport_layer_info()
{
    return m_tl_info;
}

void producer_system_factory_base::release()
{
    m_log_control.reset();
    // Once the library has guarded a mapping it is never unloaded, so its
    // default pool would otherwise keep its idle threads after the consumer
    // is done with us. A later initialisation makes the pool again.
    img_pipe::parallel_pixkit::set_default_work_pool(nullptr);
}

std::uint32_t producer_system_factory_base::configure_producer_logging(gds_helper::property_store_rw& map,
                                                                       const gds_helper::property_store_ro& chain)
{
    std::int64_t level = 0;
    const bool has_level = !chain.get_int64("log_level_GenTLProd", level);
    std::int64_t buffer_tracing = 0;
    if (!chain.get_int64("cti_enable_gentl_buffer_tracing", buffer_tracing) && buffer_tracing != 0) {
        map.set_int64("log_level_GenTLProd", 0);
        return GenTL::k_trace_buffers;
    }
    return has_level ? GenTL::k_trace_api_calls : 0;
}

} // namespace gds_producer
