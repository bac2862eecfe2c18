#pragma once
// The producer's settings and version text, published once by the system
// factory while the library loads and read without a lock afterwards by the
// module objects.
#include <string>
#include <string_view>

#include "gds_helper/property_store_ro.h"

namespace gds_producer {

// The producer property chain; an empty store until the factory publishes.
const gds_helper::property_store_ro& producer_property_chain() noexcept;
// "srv: {service name} {version}"; empty until the factory publishes.
std::string_view producer_version_text() noexcept;

// Called by the factory during load, before any other producer thread
// exists; the chain must stay valid until process exit.
void publish_producer_settings(const gds_helper::property_store_ro& chain, std::string version_text);

} // namespace gds_producer
