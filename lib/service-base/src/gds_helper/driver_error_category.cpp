/*
 * Presents the driver's status table as a std::error_category: the text and the portable condition
 * of a code both come from find_driver_status, with a fallback for codes it does not list.
 */
#include "gds_helper/driver_error_category.h"

#include <string>

#include "gds_helper/driver_status.h"

namespace {

using gds_helper::find_driver_status;

class lorvex_error_category final : public std::error_category {
public:
    constexpr lorvex_error_category() noexcept = default;

    const char* name() const noexcept override { return "Usb3Vision Driver Error"; }

    std::string message(int code) const override
    {
        if (code == 0)
            return "Success";
        const auto* entry = find_driver_status(code);
        return entry != nullptr ? entry->message : "Unknown error";
    }

    // Unknown codes still map into the generic category, so a driver failure
    // never compares unequal to every std::errc.
    std::error_condition default_error_condition(int code) const noexcept override
    {
        // Zero is not in the table: without this test success would come out as invalid_argument,
        // as the unlisted -9 does.
        if (code == 0)
            return {0, std::generic_category()};
        const auto* entry = find_driver_status(code);
        return std::make_error_condition(entry != nullptr ? entry->condition : std::errc::invalid_argument);
    }
};

// Error codes compare their categories by address, so there must be just this one instance.
constinit const lorvex_error_category k_category;

} // namespace

const std::error_category& get_driver_error_category() noexcept
{
    return k_category;
}
