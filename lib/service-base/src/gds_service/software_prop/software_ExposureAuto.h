#pragma once
// The standard ExposureAuto feature and its companions (limits, target
// brightness, highlight reduction) in software for a camera without its
// own: the values live in the software-property block, the producer's auto
// pass requests exposure times there, and the worker writes them to the
// camera's ExposureTime, which the mode locks for clients; a request met
// while the mode is Off is dropped, and so is one still waiting when the
// mode is switched on from Off or one of a pass that began before the
// mode's last write (see auto_run). The upper limit follows the frame period
// while its automatic switch is on.
// Register entries run on RPC threads; those that use the runtime node map
// take the owner's node-map lock. Init and apply run under it.
#include <memory>
#include <system_error>

#include "gds_service/software_prop/auto_run.h"
#include "gds_service/software_prop/software_prop_base.h"
#include "genicam_generator/node_records.h"

namespace GenICam {
class IFloat;
}

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

class software_ExposureAuto : public software_prop_base {
public:
    // Null when the document has ExposureAuto, lacks a Float ExposureTime
    // or the AcquisitionControl category, or the device has no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder);

    explicit software_ExposureAuto(device_with_software_props_base& owner);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;
    void apply_requested_value() override;

private:
    void add_properties(device_document_builder& builder, genicam_gen::Float& exposure_time,
                        genicam_gen::Category& acquisition_control);
    void add_limit_features(device_document_builder& builder, const genicam_gen::Float& exposure_time);
    void add_reference_features(device_document_builder& builder);

    std::error_code read_mode(std::uint32_t& value);
    std::error_code write_mode(std::uint32_t value);
    std::error_code read_upper_limit(float& value);
    std::error_code write_upper_limit(float value);
    std::error_code read_upper_limit_auto(std::uint32_t& value);
    std::error_code write_upper_limit_auto(std::uint32_t value);

    GenICam::IFloat* m_exposure_time_node = nullptr; // used under the owner's node-map lock
    float m_increment = 0.0f;                         // the constant Inc of ExposureTime
    bool m_has_increment = false;
    auto_run m_run{m_soft_props ? &m_soft_props->exposure_auto_run : nullptr}; // used under the owner's node-map lock
};

} // namespace gds_service::software_prop
