#pragma once
// The factories of the standard software properties that every device gets
// unless its document already has the feature. A factory answers null when
// the property does not apply; a kind without a factory yet is null here.
#include <cstdint>
#include <memory>
#include <optional>

#include "genicam_generator/node_records.h"

#include "gds_service/software_prop/software_prop_base.h"

namespace gds_service {
class device_document_builder;
}

namespace gds_service::soft_prop_serialization {
class serializer_object;
}

namespace gds_service::software_prop {

using factory = std::unique_ptr<software_prop_base> (*)(device_with_software_props_base& owner,
                                                        device_document_builder& builder);

// The software colour transformation, created with the software transform
// features: (device, sensor id, builder, settings serializer, category,
// availability link).
using color_transformation_factory = std::unique_ptr<software_prop_base> (*)(
    device_with_software_props_base& owner, std::optional<std::uint32_t> sensor_id, device_document_builder& builder,
    soft_prop_serialization::serializer_object& serializer, genicam_gen::Category& category,
    const genicam_gen::link_elem& is_available);

struct standard_factories {
    color_transformation_factory color_transformation = nullptr;
    factory user_set_hook = nullptr;
    factory gain_auto = nullptr;
    factory exposure_auto = nullptr;
    factory iris_auto = nullptr;
    factory focus_auto = nullptr;
    factory balance_ratio_auto = nullptr;
};

const standard_factories& default_factories() noexcept;

} // namespace gds_service::software_prop
