#pragma once
// An iris-auto function in software for a camera with an integer Iris but
// no IrisAuto: the mode and the search range live in the software-property
// block, the producer's auto pass requests iris positions there, and the
// worker writes them to the camera's Iris, which the mode locks for clients;
// a request met while the mode is Off is dropped, and so is one still
// waiting when the mode is switched on from Off or one of a pass that
// began before the mode's last write (see auto_run).
// Register entries run on RPC threads; the mode write takes the owner's
// node-map lock. Init and apply run under it.
#include <memory>
#include <system_error>

#include "gds_service/software_prop/auto_run.h"
#include "gds_service/software_prop/software_prop_base.h"
#include "genicam_generator/node_records.h"

namespace GenICam {
class IInteger;
}

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

class software_IrisAuto : public software_prop_base {
public:
    // Null when the document has IrisAuto, lacks an Integer Iris or the Lens
    // category, or the device has no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder);

    explicit software_IrisAuto(device_with_software_props_base& owner);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;
    void apply_requested_value() override;

private:
    void add_properties(device_document_builder& builder, genicam_gen::Integer& iris, genicam_gen::Category& lens);
    std::error_code read_mode(std::uint32_t& value);
    std::error_code write_mode(std::uint32_t value);

    GenICam::IInteger* m_iris_node = nullptr; // used under the owner's node-map lock
    auto_run m_run{m_soft_props ? &m_soft_props->iris_auto_run : nullptr}; // used under the owner's node-map lock
};

} // namespace gds_service::software_prop
