/*
 * Makes 32-bit GenICam error codes usable as std::error_code. Codes fall into four bands of
 * consecutive values, each a table whose rows give a message and an errno; find_entry picks the
 * row, and both the category's methods and error_message read from it. Zero means success and is
 * handled before any lookup, while codes outside the bands get a fixed text and keep a condition
 * of this category.
 */
#include "genicam_parser/genicam_error.h"

#include <cerrno>
#include <string>

namespace GenICam {
namespace {

struct code_entry {
    std::string_view message;
    // Lets callers compare portably: a "Timeout" code equals std::errc::timed_out.
    int condition;                  // errno of the generic condition
};

constexpr std::string_view k_unknown = "Unknown error";

// The row position is the code, counted from the band's first value in find_entry. Inserting or
// reordering rows would shift the meaning of those after them.
constexpr code_entry k_band_1[] = {
    {"Generic Error", EIO},
    {"Timeout", ETIMEDOUT},
    {"Device lost", ENODEV},
    {"Not implemented", EOPNOTSUPP},
    {"Access denied", EACCES},
    {"Out of memory", ENOMEM},
    {"Non-memory resource exhausted", ENOMEM},
    {"No data available", ENOTCONN},
};
constexpr code_entry k_band_2[] = {
    {"Buffer too small", ENOBUFS},
    {"Invalid parameter", EINVAL},
    {"Invalid address", EADDRNOTAVAIL},
    {"Bad Alignment", EINVAL},
};
constexpr code_entry k_band_3[] = {
    {"Failed to fetch cached value in a 'NoCache' request", EAGAIN},
    {"Index out of range", EINVAL},
    {"Failed to parse formula", EPROTO},
    {"Operation failed due to an invalid document.", EPROTO},
};
constexpr code_entry k_band_4[] = {
    {"Passed value is out of range of Min/Max", ERANGE},
    {"Access failed because node was 'not-implemented' INode::is_implemented() == false", EOPNOTSUPP},
    {"Writing failed because node was locked, INode::is_locked() == true", EACCES},
    {"Access failed because node was not available INode::is_available() == false", EACCES},
    {"Passed value not part of valid value set", EINVAL},
    {"Passed value is not dividable by the increment", EINVAL},
    {"Port is not bound to a memory span or an actual device port", EADDRNOTAVAIL},
    {"Failed to find enumeration entry for passed value", EINVAL},
};

template <std::size_t N>
const code_entry* in_band(std::uint32_t code, std::uint32_t first, const code_entry (&band)[N]) noexcept
{
    // The first test keeps the unsigned subtraction from wrapping. For example, 0x80000012 in the
    // band starting at 0x80000010 gives row 2, "Invalid address".
    if (code < first || code - first >= N)
        return nullptr;
    return &band[code - first];
}

// The message and the condition come from one entry, so they cannot disagree.
const code_entry* find_entry(std::uint32_t code) noexcept
{
    if (const auto* e = in_band(code, 0x80000001u, k_band_1))
        return e;
    if (const auto* e = in_band(code, 0x80000010u, k_band_2))
        return e;
    if (const auto* e = in_band(code, 0x80000101u, k_band_3))
        return e;
    return in_band(code, 0x80000110u, k_band_4);
}

class genicam_error_category final : public std::error_category {
public:
    constexpr genicam_error_category() noexcept = default;

    const char* name() const noexcept override { return "GenICam Error"; }

    std::string message(int value) const override
    {
        return std::string(error_message(static_cast<std::uint32_t>(value)));
    }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        if (value == 0)
            return {0, std::generic_category()};
        const auto* entry = find_entry(static_cast<std::uint32_t>(value));
        // An unlisted code equals no generic errno condition, but its value is preserved.
        if (entry == nullptr)
            return {value, *this};
        return {entry->condition, std::generic_category()};
    }
};

// Categories are compared by address, so every code must refer to this one object. Constant
// initialization makes it usable from other static initializers.
constinit const genicam_error_category k_category;

} // namespace

const std::error_category& get_error_category() noexcept
{
    return k_category;
}

std::error_code make_error_code(std::uint32_t code) noexcept
{
    // Codes from 0x80000000 up become negative ints; message() and default_error_condition() cast
    // back to the same 32 bits. Being nonzero, they still test as errors.
    return {static_cast<int>(code), k_category};
}

std::error_code make_error_code(error code) noexcept
{
    return make_error_code(static_cast<std::uint32_t>(code));
}

std::string_view error_message(std::uint32_t code) noexcept
{
    if (code == 0)
        return "Success";
    const auto* entry = find_entry(code);
    // Both results view string literals, so the returned view stays valid for the whole program.
    return entry != nullptr ? entry->message : k_unknown;
}

} // namespace GenICam
