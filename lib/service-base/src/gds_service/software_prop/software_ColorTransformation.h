#pragma once
// The standard colour-transformation features for a colour camera without
// its own: an enable switch and a 3x3 RGB-to-RGB gain matrix, selected
// element by element, all living in the software-property block, which the
// producer applies to every frame. The matrix starts as the camera's
// default matrix and takes part in the user sets.
// Register entries run on RPC threads; init runs under the owner's
// node-map lock, as does every user-set preset that reads the default.
#include <cstdint>
#include <memory>
#include <optional>

#include "gds_service/software_prop/device_property_shims.h"
#include "gds_service/software_prop/software_prop_base.h"
#include "genicam_generator/node_records.h"

namespace gds_service {
class device_document_builder;
}

namespace gds_service::soft_prop_serialization {
class serializer_object;
}

namespace gds_service::software_prop {

class software_ColorTransformation : public software_prop_base {
public:
    // Null when the document has any of ColorTransformationEnable,
    // ColorTransformationValue or ColorTransformationValueSelector, or the
    // device has no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      std::optional<std::uint32_t> sensor_id,
                                                      device_document_builder& builder,
                                                      soft_prop_serialization::serializer_object& serializer,
                                                      genicam_gen::Category& category,
                                                      const genicam_gen::link_elem& is_available);

    software_ColorTransformation(device_with_software_props_base& owner, std::optional<std::uint32_t> sensor_id);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;

    const color_matrix& default_matrix() const noexcept { return m_default_matrix; }

private:
    void add_properties(device_document_builder& builder, soft_prop_serialization::serializer_object& serializer,
                        genicam_gen::Category& category, const genicam_gen::link_elem& is_available);
    void add_matrix_registers(device_document_builder& builder, const genicam_gen::link_elem& is_available);
    // The nine matrix elements' registers, one after the other; the first one's address.
    std::uint64_t add_matrix_entries(device_document_builder& builder);
    static genicam_gen::Enumeration make_value_selector(const genicam_gen::link_elem& is_available);
    void add_matrix_serializer_entries(soft_prop_serialization::serializer_object& serializer);

    std::uint32_t m_sensor_id;
    color_matrix m_default_matrix{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
};

} // namespace gds_service::software_prop
