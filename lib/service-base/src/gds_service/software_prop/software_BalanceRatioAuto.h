#pragma once
// The standard BalanceWhiteAuto feature in software for a colour camera
// with white-balance ratios (BalanceRatioSelector, BalanceRatio) but no
// automatic white balance: the mode, the mirrored and the requested ratios
// live in the software-property block, and the worker writes each
// requested ratio to the camera through its selector and ends a finished
// Once; a request met while the mode is Off is dropped, and so is a
// request or completion of a pass that began before the mode's last write
// (see auto_run). Over the
// software-applied ratios the same nodes reach the block, and the producer
// requests those ratios too.
// Every selection of a channel together with the read or write of its
// ratio happens under the owner's node-map lock, which the worker's pass
// and the mode register's write both hold, so neither sees the other's
// channel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "gds_service/software_prop/auto_run.h"
#include "gds_service/software_prop/software_prop_base.h"

namespace GenICam {
class IEnumeration;
class IFloat;
} // namespace GenICam

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

class software_BalanceRatioAuto : public software_prop_base {
public:
    // Null when the document has BalanceWhiteAuto, lacks BalanceRatioSelector,
    // a Float BalanceRatio or the AnalogControl category, or the device has
    // no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder);

    explicit software_BalanceRatioAuto(device_with_software_props_base& owner);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;
    void apply_requested_value() override;

private:
    bool add_properties(device_document_builder& builder);
    std::error_code read_mode(std::uint32_t& value);
    std::error_code write_mode(std::uint32_t value);
    // Whether the mode reads Continuous or Once; the caller holds the
    // owner's node-map lock, which the mode's writes hold.
    bool automatic_locked() const;
    // Reads the camera's three ratios into their mirrors.
    void refresh_mirrors();
    // Takes the channel's request; writes it only while `automatic`.
    bool apply_channel(std::string_view channel, std::uint64_t& request, float& mirror, bool automatic);
    // Ends a Once whose own pass reported it converged.
    void finish_once_if_done();

    GenICam::IEnumeration* m_selector_node = nullptr; // all three used under the owner's node-map lock
    GenICam::IFloat* m_ratio_node = nullptr;
    auto_run m_run{m_soft_props ? &m_soft_props->balance_white_auto_run : nullptr};
};

// The ratio of one channel, selected first; none when the selection (logged
// with the property's prefix) or the read fails. Runs under the owner's
// node-map lock.
std::optional<float> read_BalancRatioChannel(std::string_view log_prefix, GenICam::IEnumeration& selector,
                                             GenICam::IFloat& ratio, std::string_view channel);

} // namespace gds_service::software_prop
