/*
 * Translates a std::error_code into a GenTL code with a text, choosing the path by error category.
 * A zero value is success in any category; GenICam and generic errno values go through two fixed
 * tables, and other categories are offered to the registered converters until one answers. The
 * free functions share one process-wide registry, so a converter has to be added before the
 * conversions that rely on it.
 */
#include "gentl_producer/error_conversion.h"

#include <cerrno>
#include <cstdint>

#include "genicam_parser/genicam_error.h"

namespace GenTL::Producer {
namespace {

struct code_mapping {
    // Unsigned, because a literal such as 0x80000001 does not fit a signed 32-bit integer and
    // would be a narrowing error in the braces below.
    std::uint32_t from;
    GC_ERROR to;
};

// Several GenICam codes share one GenTL code, so the original code cannot be recovered from the
// result; the category's message keeps the detail.
constexpr code_mapping k_genicam_codes[] = {
    {0x80000001, GC_ERR_ERROR},
    {0x80000002, GC_ERR_TIMEOUT},
    {0x80000003, GC_ERR_ERROR},
    {0x80000004, GC_ERR_NOT_IMPLEMENTED},
    {0x80000005, GC_ERR_ACCESS_DENIED},
    {0x80000006, GC_ERR_OUT_OF_MEMORY},
    {0x80000007, GC_ERR_RESOURCE_EXHAUSTED},
    {0x80000008, GC_ERR_NO_DATA},
    {0x80000010, GC_ERR_BUFFER_TOO_SMALL},
    {0x80000011, GC_ERR_INVALID_PARAMETER},
    {0x80000012, GC_ERR_INVALID_ADDRESS},
    {0x80000013, GC_ERR_INVALID_PARAMETER},
    {0x80000101, GC_ERR_NO_DATA},
    {0x80000102, GC_ERR_INVALID_PARAMETER},
    {0x80000103, GC_ERR_ERROR},
    {0x80000104, GC_ERR_ERROR},
    {0x80000110, GC_ERR_INVALID_PARAMETER},
    {0x80000111, GC_ERR_ACCESS_DENIED},
    {0x80000112, GC_ERR_ACCESS_DENIED},
    {0x80000113, GC_ERR_ACCESS_DENIED},
    {0x80000114, GC_ERR_INVALID_PARAMETER},
    {0x80000115, GC_ERR_INVALID_PARAMETER},
    {0x80000116, GC_ERR_NO_DATA},
    {0x80000117, GC_ERR_INVALID_PARAMETER},
};

constexpr code_mapping k_errno_codes[] = {
    {EIO, GC_ERR_IO},
    {ENOMEM, GC_ERR_OUT_OF_MEMORY},
    {EACCES, GC_ERR_ACCESS_DENIED},
    {ENODEV, GC_ERR_CUSTOM_ID},
    {EINVAL, GC_ERR_INVALID_PARAMETER},
    {ERANGE, GC_ERR_INVALID_PARAMETER},
    {EOPNOTSUPP, GC_ERR_NOT_IMPLEMENTED},
    {EADDRNOTAVAIL, GC_ERR_INVALID_ADDRESS},
    {ENOBUFS, GC_ERR_BUFFER_TOO_SMALL},
    {ENOTCONN, GC_ERR_NO_DATA},
    {ETIMEDOUT, GC_ERR_TIMEOUT},
};

// std::error_code carries an int, so 0x80000002 arrives as -2147483646. The cast restores the bit
// pattern, which matches the second GenICam row and gives GC_ERR_TIMEOUT. A value without a row
// becomes GC_ERR_ERROR.
template <std::size_t N>
GC_ERROR mapped(const code_mapping (&table)[N], int value) noexcept
{
    for (const auto& entry : table)
        if (entry.from == static_cast<std::uint32_t>(value))
            return entry.to;
    return GC_ERR_ERROR;
}

} // namespace

ErrorCodeConverterRegistry& ErrorCodeConverterRegistry::instance() noexcept
{
    // Constant-initialised and trivially destructible: converters registered
    // by other static objects at load can never be wiped by a later
    // initialisation of this table.
    static constinit ErrorCodeConverterRegistry registry;
    return registry;
}

std::size_t ErrorCodeConverterRegistry::add(ErrorCodeConverter converter) noexcept
{
    // Null marks a free slot, so storing it would report success and register nothing.
    if (converter == nullptr)
        return k_slot_count;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        // Reset for each slot, because a failed exchange overwrites it with the converter already
        // there.
        ErrorCodeConverter empty = nullptr;
        // Claims the slot only while it is still empty, so two registrations at once cannot take
        // the same one; the loser tries the next.
        if (m_slots[i].compare_exchange_strong(empty, converter, std::memory_order_acq_rel))
            return i;
    }
    return k_slot_count;
}

Error ErrorCodeConverterRegistry::convert(const std::error_code& ec) const
{
    const int value = ec.value();
    const auto& category = ec.category();
    // Tested before the category, so no converter is asked about a success.
    if (value == 0)
        return {};
    if (category == GenICam::get_error_category())
        return {mapped(k_genicam_codes, value), category.message(value)};
    // std::system_category is a different category object, so its values skip this branch and go
    // to the converters.
    if (category == std::generic_category()) {
        if (value == EIO)
            return {GC_ERR_IO, {}};  // the default text "IO Error" reads better than strerror's
        return {mapped(k_errno_codes, value), category.message(value)};
    }
    for (const auto& slot : m_slots) {
        const ErrorCodeConverter converter = slot.load(std::memory_order_acquire);
        // Slots fill from the front and are not cleared, so there are no gaps to skip.
        if (converter == nullptr)
            break;
        if (auto converted = converter(value, category))
            return *std::move(converted);
    }
    return {GC_ERR_ERROR, category.message(value)};
}

std::size_t register_error_code_converter(ErrorCodeConverter converter) noexcept
{
    return ErrorCodeConverterRegistry::instance().add(converter);
}

Error to_gentl_error(const std::error_code& ec)
{
    return ErrorCodeConverterRegistry::instance().convert(ec);
}

Error make_gentl_error(const std::error_code& ec)
{
    return to_gentl_error(ec);
}

} // namespace GenTL::Producer
