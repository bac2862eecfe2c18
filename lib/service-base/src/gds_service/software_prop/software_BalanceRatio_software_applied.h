#pragma once
// The standard BalanceRatioSelector and BalanceRatio for a camera that
// delivers Bayer frames without white-balance ratios of its own. The camera
// never sees them: the ratios live in the software-property block and the
// producer applies them to every frame as its white-balance gains. No
// runtime part: nothing is read at start and no request is applied.
// Register entries run on RPC threads and touch only the block.
#include <cstdint>
#include <memory>

#include "gds_service/software_prop/software_prop_base.h"

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

class software_BalanceRatio_software_applied : public software_prop_base {
public:
    // Null when the document already has BalanceRatioSelector or
    // BalanceRatio, or the device has no block.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder);

    explicit software_BalanceRatio_software_applied(device_with_software_props_base& owner);

private:
    bool add_properties(device_document_builder& builder);
    static std::uint64_t add_ratio_entries(device_document_builder& builder,
                                           gds_shared::shm_software_properties& block);
};

} // namespace gds_service::software_prop
