#pragma once
// The factories of the standard software properties that every device gets
// unless its document already has the feature. A factory answers null when
// the property does not apply; a kind without a factory yet is null here.
#include <memory>

#include "gds_service/software_prop/software_prop_base.h"

namespace gds_service {
class device_document_builder;
}

namespace gds_service::software_prop {

using factory = std::unique_ptr<software_prop_base> (*)(device_with_software_props_base& owner,
                                                        device_document_builder& builder);

struct standard_factories {
    factory user_set_hook = nullptr;
    factory gain_auto = nullptr;
    factory exposure_auto = nullptr;
    factory iris_auto = nullptr;
    factory focus_auto = nullptr;
    factory balance_ratio_auto = nullptr;
};

const standard_factories& default_factories() noexcept;

} // namespace gds_service::software_prop
