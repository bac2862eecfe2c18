/*
 * Ties the standard software properties to their create functions in one constant table, which
 * default_factories hands out by reference. The code that builds a device can then call each entry
 * through a plain function pointer.
 */
#include "gds_service/software_prop/standard_factories.h"

#include "gds_service/device_with_software_props_base.h"
#include "gds_service/software_prop/software_BalanceRatioAuto.h"
#include "gds_service/software_prop/software_ColorTransformation.h"
#include "gds_service/software_prop/software_ExposureAuto.h"
#include "gds_service/software_prop/software_FocusAuto.h"
#include "gds_service/software_prop/software_GainAuto.h"
#include "gds_service/software_prop/software_IrisAuto.h"
#include "gds_service/software_prop/software_hook_UserSet.h"

namespace gds_service::software_prop {
namespace {

// Adapts the user-set hook's create to the two-argument factory signature: the serializer it also
// needs is taken from the owner.
std::unique_ptr<software_prop_base> make_user_set_hook(device_with_software_props_base& owner,
                                                       device_document_builder& builder)
{
    return software_hook_UserSet::create(owner, builder, owner.settings_serializer());
}

} // namespace

const standard_factories& default_factories() noexcept
{
    // Static storage keeps the returned reference valid after the call.
    static constexpr standard_factories factories{
        .color_transformation = &software_ColorTransformation::create,
        .user_set_hook = &make_user_set_hook,
        .gain_auto = &software_GainAuto::create,
        .exposure_auto = &software_ExposureAuto::create,
        .iris_auto = &software_IrisAuto::create,
        .focus_auto = &software_FocusAuto::create,
        .balance_ratio_auto = &software_BalanceRatioAuto::create,
    };
    return factories;
}

} // namespace gds_service::software_prop
