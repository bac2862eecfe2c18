#include "gds_helper/driver_error_category.h"

#include <string>

namespace {

struct driver_status_text {
    int code;
    const char* message;
    std::errc condition;
};

// Gaps (-8 to -10, -13 to -40, -44) are deliberate: those codes are unknown.
constexpr driver_status_text k_texts[] = {
    {-1, "Generic error", std::errc::io_error},
    {-2, "Not implemented", std::errc::operation_not_supported},
    {-3, "Invalid parameter", std::errc::invalid_argument},
    {-4, "Access denied", std::errc::permission_denied},
    {-5, "Timed out", std::errc::timed_out},
    {-6, "Out of memory", std::errc::not_enough_memory},
    {-7, "Stream running", std::errc::permission_denied},
    {-11, "Device lost", std::errc::no_such_device},
    {-12, "Device not open", std::errc::permission_denied},
    {-41, "Invalid Address", std::errc::bad_address},
    {-42, "Write Protect", std::errc::permission_denied},
    {-43, "Bad Alignment", std::errc::invalid_argument},
    {-45, "Busy", std::errc::device_or_resource_busy},
    {-46, "Message Timeout", std::errc::timed_out},
    {-47, "Invalid header", std::errc::bad_message},
    {-48, "Wrong config", std::errc::function_not_supported},
    {-49, "Unsupported driver installed for device", std::errc::wrong_protocol_type},
};

const driver_status_text* find_text(int code) noexcept
{
    for (const auto& text : k_texts)
        if (text.code == code)
            return &text;
    return nullptr;
}

class lorvex_error_category final : public std::error_category {
public:
    constexpr lorvex_error_category() noexcept = default;

    const char* name() const noexcept override { return "Usb3Vision Driver Error"; }

    std::string message(int code) const override
    {
        if (code == 0)
            return "Success";
        const auto* text = find_text(code);
        return text != nullptr ? text->message : "Unknown error";
    }

    // Unknown codes still map into the generic category, so a driver failure
    // never compares unequal to every std::errc.
    std::error_condition default_error_condition(int code) const noexcept override
    {
        if (code == 0)
            return {0, std::generic_category()};
        const auto* text = find_text(code);
        return std::make_error_condition(text != nullptr ? text->condition : std::errc::invalid_argument);
    }
};

constinit const lorvex_error_category k_category;

} // namespace

const std::error_category& get_driver_error_category() noexcept
{
    return k_category;
}
