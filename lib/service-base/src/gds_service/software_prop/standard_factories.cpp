#include "gds_service/software_prop/standard_factories.h"

namespace gds_service::software_prop {

const standard_factories& default_factories() noexcept
{
    // The property classes join here as they are built.
    static constexpr standard_factories factories{};
    return factories;
}

} // namespace gds_service::software_prop
