#pragma once
// A one-shot focus search in software for a camera with an integer Focus
// in its Lens category but no FocusAuto: writing Once hands the search
// range, the camera's hints and a region of interest to the producer
// through the software-property block and marks the search running; the
// producer takes the request and cancels its search once it reads the mark
// cleared by Off. The worker writes the producer's focus requests to the
// camera while the search runs (others are dropped) and ends the search
// when the producer marks it finished; requests and completions of a
// search that a later write of the mode replaced count for nothing (see
// auto_run). The limits and the region are the object's own values.
// Register entries run on RPC threads (the members are read and written
// atomically); FocusAuto's read and write take the owner's node-map lock.
// Init and apply run under it.
#include <array>
#include <cstdint>
#include <memory>
#include <system_error>

#include "gds_service/software_prop/auto_run.h"
#include "gds_service/software_prop/software_prop_base.h"
#include "genicam_generator/node_records.h"
#include "genicam_generator/registry_feature.h"

namespace GenICam {
class IInteger;
}

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

class software_FocusAuto : public software_prop_base {
public:
    // Null when the document has FocusAuto, lacks an Integer Focus or the
    // Lens category, or the device has no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder);

    explicit software_FocusAuto(device_with_software_props_base& owner);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;
    void apply_requested_value() override;
    // A search whose stream ended is cancelled as by Off, the lens left
    // where the search had brought it: it could end only with frames of a
    // stream that may never come, and until then Focus stays locked for
    // every client.
    void on_stream_ended() override;

private:
    bool add_properties(device_document_builder& builder);
    void add_limit_features(device_document_builder& builder, const genicam_gen::Integer& focus);
    void add_roi_features(device_document_builder& builder);
    std::array<genicam_gen::registry_feature, 4> roi_value_rows();
    std::error_code read_mode(std::uint32_t& value);
    std::error_code write_mode(std::uint32_t value);
    std::error_code start_search();
    // Drops the last request and the completion a former search may have
    // left in the block for the worker.
    void drop_former_search();
    void hand_over_region();
    // Whether the mode reads Once: a search requested or running. The
    // caller holds the owner's node-map lock, which the mode's writes hold.
    bool searching_locked() const;
    // A finished search reads Off again.
    void finish_search_if_done();

    bool m_roi_enable = false;
    std::uint32_t m_roi_left = 0;
    std::uint32_t m_roi_top = 0;
    std::uint32_t m_roi_width = 0;
    std::uint32_t m_roi_height = 0;
    std::int64_t m_lower_limit = 0;
    std::int64_t m_upper_limit = 0;
    // Used under the owner's node-map lock.
    GenICam::IInteger* m_focus_node = nullptr;
    GenICam::IInteger* m_focus_min_node = nullptr;
    GenICam::IInteger* m_step_divisor_node = nullptr;
    GenICam::IInteger* m_sweep_hint_node = nullptr;
    GenICam::IInteger* m_offset_x_node = nullptr;
    GenICam::IInteger* m_offset_y_node = nullptr;
    auto_run m_run{m_soft_props ? &m_soft_props->focus_auto_run : nullptr}; // used under the owner's node-map lock
};

} // namespace gds_service::software_prop
