/*
 * Provides the error category for RPC failures, so that plain integer values travel as
 * std::error_code. One table gives each known value its text and its generic condition, and both
 * category overrides look values up there through find_text(). Zero is handled before the lookup
 * and means success.
 */
#include "ipc_rpc/rpc_error.h"

#include <string>

namespace ipc_rpc {
namespace {

struct rpc_error_text {
    int value;
    const char* message;
    std::errc condition;
};

// Values have gaps, so they are searched for, not used as an index; keep them unique, since the
// first match wins.
constexpr rpc_error_text k_texts[] = {
    {5, "IPC function to call not found", std::errc::invalid_argument},
    {6, "IPC object to call not found", std::errc::invalid_argument},
    {7, "IPC Failed to serialize std::error_code due to unregistered std::error_category",
     std::errc::invalid_argument},
    {10, "Pointer to register a function or object is null", std::errc::invalid_argument},
    {11, "Failed to register function due to already used name", std::errc::invalid_argument},
    {20, "Failed to deserialize expected parameter", std::errc::invalid_argument},
    {21, "Failed to deserialize expected return value", std::errc::invalid_argument},
    {30, "Received bad packet", std::errc::io_error},
    {31, "Unknown transaction id", std::errc::io_error},
    {40, "A param block > 100 MiB was pushed/requested. DDOS?", std::errc::invalid_argument},
    {41, "IPC object instance found but expired", std::errc::invalid_argument},
    {42, "Connection was closed", std::errc::connection_aborted},
    {43, "Operation failed because a resource is exhausted", std::errc::not_enough_memory},
};

const rpc_error_text* find_text(int value) noexcept
{
    for (const auto& text : k_texts)
        if (text.value == value)
            return &text;
    return nullptr;
}

class ipc_rpc_error_category final : public std::error_category {
public:
    constexpr ipc_rpc_error_category() noexcept = default;

    const char* name() const noexcept override { return "RPC Error"; }

    std::string message(int value) const override
    {
        if (value == 0)
            return "Success";
        const auto* text = find_text(value);
        return text != nullptr ? text->message : "unknown";
    }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        if (value == 0)
            return {0, std::generic_category()};
        const auto* text = find_text(value);
        // An unlisted value such as 8 keeps its number in this category and so equals no
        // std::errc.
        if (text == nullptr)
            return {value, *this};
        // This lets callers compare against std::errc: value 42 equals
        // std::errc::connection_aborted.
        return std::make_error_condition(text->condition);
    }
};

// Error codes compare categories by address, so this must stay the single instance; constinit
// makes it ready before any dynamic initialisation.
constinit const ipc_rpc_error_category k_category;

} // namespace

const std::error_category& get_rpc_error_category() noexcept
{
    return k_category;
}

std::error_code make_error_code(int rpc_value) noexcept
{
    return {rpc_value, k_category};
}

} // namespace ipc_rpc
