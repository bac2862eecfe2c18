#pragma once
// A gain-auto function in software for a camera with a float Gain but no
// GainAuto: the mode and the limits live in the software-property block,
// the producer's auto pass requests gains there, and the worker writes them
// to the camera's Gain, which the mode locks for clients; a request met
// while the mode is Off is dropped, and so is one still waiting when the
// mode is switched on from Off or one of a pass that began before the
// mode's last write (see auto_run).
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

class software_GainAuto : public software_prop_base {
public:
    // Null when the document has GainAuto, lacks a Float Gain or the
    // AnalogControl category, or the device has no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder);

    explicit software_GainAuto(device_with_software_props_base& owner);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;
    void apply_requested_value() override;

private:
    void add_properties(device_document_builder& builder, genicam_gen::Float& gain,
                        genicam_gen::Category& analog_control);
    std::error_code read_mode(std::uint32_t& value);
    std::error_code write_mode(std::uint32_t value);

    GenICam::IFloat* m_gain_node = nullptr; // used under the owner's node-map lock
    auto_run m_run{m_soft_props ? &m_soft_props->gain_auto_run : nullptr}; // used under the owner's node-map lock
};

} // namespace gds_service::software_prop
