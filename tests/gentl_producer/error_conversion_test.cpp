/*
 * Checks how a std::error_code becomes a GenTL Error, that is, a GC_ERROR code plus text. Most of
 * the work is table driven: each row names a registry setup, an input code and the exact result,
 * and one parameterized test builds a fresh ErrorCodeConverterRegistry per row and compares. The
 * remaining tests cover the process-wide functions and the null converter. Converters registered
 * through those functions stay for the life of the process, so the global tests use a category of
 * their own that no table row mentions.
 */
#include "gentl_producer/error_conversion.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "gds_helper/driver_error_category.h"
#include "genicam_parser/genicam_error.h"

namespace {

using namespace GenTL;
using GenTL::Producer::ErrorCodeConverterRegistry;

// Answers for one category and declines the rest with std::nullopt, which tells the registry that
// this converter has no opinion. The "driver: " prefix marks text that came through here, so a row
// can tell this answer from the fallback, which uses the bare category message.
std::optional<Error> driver_status_converter(int value, const std::error_category& category)
{
    if (category != get_driver_error_category())
        return std::nullopt;
    // One value gets a code of its own so that the table can show the converter sees the value and
    // not just the category: -5 gives GC_ERR_TIMEOUT, while -12 falls through to GC_ERR_ERROR.
    if (value == -5)
        return Error{GC_ERR_TIMEOUT, "driver: " + category.message(value)};
    return Error{GC_ERR_ERROR, "driver: " + category.message(value)};
}

// Occupies a slot without affecting any result, which lets a test fill the table and still observe
// the fallback.
std::optional<Error> never_answers(int, const std::error_category&)
{
    return std::nullopt;
}

// A category that no converter here claims. The number in its message proves that the value
// reaches message(): value 3 must come out as "foreign 3".
class foreign_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "foreign"; }
    std::string message(int value) const override { return "foreign " + std::to_string(value); }
};

// Error categories compare by address, so the tests must share this one object. It stands before
// the case table because the rows refer to it and objects in one source file are initialized from
// top to bottom.
const foreign_category k_foreign;

// Selects how the test prepares the registry: the driver converter alone in slot 0, or each slot
// already taken before the driver converter is offered.
enum class converters { driver, full_table_then_driver };

// One row of the conversion table. The name becomes part of the test name, and message is compared
// in full, so an empty string means that the result must carry no text.
struct conversion_case {
    const char* name;
    converters registry;
    std::error_code ec;
    GC_ERROR code;
    std::string message;
};

// Takes the unsigned form so that rows can spell codes such as 0x80000002 directly, although
// std::error_code stores an int and such values are negative there.
std::error_code genicam(std::uint32_t value)
{
    return GenICam::make_error_code(value);
}

std::error_code errno_code(int value)
{
    return {value, std::generic_category()};
}

// Asks the library for the expected text, because errno messages differ between platforms and a
// literal would tie the table to one of them.
std::string errno_text(int value)
{
    return std::generic_category().message(value);
}

// Rows run in groups: zero is success in whichever category it comes from, then the GenICam codes,
// the errno codes, the registered converter and the fallbacks. A nonzero value without a mapping
// still yields GC_ERR_ERROR with its category's message, as EPIPE and 0x80000999 show. EIO is the
// exception among the errno rows: it maps to GC_ERR_IO with empty text.
const conversion_case k_conversion_cases[] = {
    {"success_of_genicam", converters::driver, genicam(0), GC_ERR_SUCCESS, ""},
    {"success_of_foreign_category", converters::driver, {0, k_foreign}, GC_ERR_SUCCESS, ""},
    {"success_of_system_category", converters::driver, {0, std::system_category()}, GC_ERR_SUCCESS, ""},
    {"genicam_generic", converters::driver, genicam(0x80000001), GC_ERR_ERROR, "Generic Error"},
    {"genicam_timeout", converters::driver, genicam(0x80000002), GC_ERR_TIMEOUT, "Timeout"},
    {"genicam_device_lost", converters::driver, genicam(0x80000003), GC_ERR_ERROR, "Device lost"},
    {"genicam_not_implemented", converters::driver, genicam(0x80000004), GC_ERR_NOT_IMPLEMENTED, "Not implemented"},
    {"genicam_access_denied", converters::driver, genicam(0x80000005), GC_ERR_ACCESS_DENIED, "Access denied"},
    {"genicam_out_of_memory", converters::driver, genicam(0x80000006), GC_ERR_OUT_OF_MEMORY, "Out of memory"},
    {"genicam_resource_exhausted", converters::driver, genicam(0x80000007), GC_ERR_RESOURCE_EXHAUSTED,
     "Non-memory resource exhausted"},
    {"genicam_no_data", converters::driver, genicam(0x80000008), GC_ERR_NO_DATA, "No data available"},
    {"genicam_buffer_too_small", converters::driver, genicam(0x80000010), GC_ERR_BUFFER_TOO_SMALL, "Buffer too small"},
    {"genicam_invalid_parameter", converters::driver, genicam(0x80000011), GC_ERR_INVALID_PARAMETER, "Invalid parameter"},
    {"genicam_invalid_address", converters::driver, genicam(0x80000012), GC_ERR_INVALID_ADDRESS, "Invalid address"},
    {"genicam_bad_alignment", converters::driver, genicam(0x80000013), GC_ERR_INVALID_PARAMETER, "Bad Alignment"},
    {"genicam_no_cached_value", converters::driver, genicam(0x80000101), GC_ERR_NO_DATA,
     "Failed to fetch cached value in a 'NoCache' request"},
    {"genicam_index_out_of_range", converters::driver, genicam(0x80000102), GC_ERR_INVALID_PARAMETER,
     "Index out of range"},
    {"genicam_formula", converters::driver, genicam(0x80000103), GC_ERR_ERROR, "Failed to parse formula"},
    {"genicam_invalid_document", converters::driver, genicam(0x80000104), GC_ERR_ERROR,
     "Operation failed due to an invalid document."},
    {"genicam_out_of_range", converters::driver, genicam(0x80000110), GC_ERR_INVALID_PARAMETER,
     "Passed value is out of range of Min/Max"},
    {"genicam_node_not_implemented", converters::driver, genicam(0x80000111), GC_ERR_ACCESS_DENIED,
     "Access failed because node was 'not-implemented' INode::is_implemented() == false"},
    {"genicam_node_locked", converters::driver, genicam(0x80000112), GC_ERR_ACCESS_DENIED,
     "Writing failed because node was locked, INode::is_locked() == true"},
    {"genicam_node_not_available", converters::driver, genicam(0x80000113), GC_ERR_ACCESS_DENIED,
     "Access failed because node was not available INode::is_available() == false"},
    {"genicam_not_in_set", converters::driver, genicam(0x80000114), GC_ERR_INVALID_PARAMETER,
     "Passed value not part of valid value set"},
    {"genicam_increment", converters::driver, genicam(0x80000115), GC_ERR_INVALID_PARAMETER,
     "Passed value is not dividable by the increment"},
    {"genicam_port_not_bound", converters::driver, genicam(0x80000116), GC_ERR_NO_DATA,
     "Port is not bound to a memory span or an actual device port"},
    {"genicam_enum_entry", converters::driver, genicam(0x80000117), GC_ERR_INVALID_PARAMETER,
     "Failed to find enumeration entry for passed value"},
    {"genicam_unknown_value", converters::driver, genicam(0x80000999), GC_ERR_ERROR,
     GenICam::get_error_category().message(static_cast<int>(0x80000999))},
    {"errno_eio_keeps_no_text", converters::driver, errno_code(EIO), GC_ERR_IO, ""},
    {"errno_enomem", converters::driver, errno_code(ENOMEM), GC_ERR_OUT_OF_MEMORY, errno_text(ENOMEM)},
    {"errno_eacces", converters::driver, errno_code(EACCES), GC_ERR_ACCESS_DENIED, errno_text(EACCES)},
    {"errno_enodev", converters::driver, errno_code(ENODEV), GC_ERR_CUSTOM_ID, errno_text(ENODEV)},
    {"errno_einval", converters::driver, errno_code(EINVAL), GC_ERR_INVALID_PARAMETER, errno_text(EINVAL)},
    {"errno_erange", converters::driver, errno_code(ERANGE), GC_ERR_INVALID_PARAMETER, errno_text(ERANGE)},
    {"errno_eopnotsupp", converters::driver, errno_code(EOPNOTSUPP), GC_ERR_NOT_IMPLEMENTED, errno_text(EOPNOTSUPP)},
    {"errno_eaddrnotavail", converters::driver, errno_code(EADDRNOTAVAIL), GC_ERR_INVALID_ADDRESS,
     errno_text(EADDRNOTAVAIL)},
    {"errno_enobufs", converters::driver, errno_code(ENOBUFS), GC_ERR_BUFFER_TOO_SMALL, errno_text(ENOBUFS)},
    {"errno_enotconn", converters::driver, errno_code(ENOTCONN), GC_ERR_NO_DATA, errno_text(ENOTCONN)},
    {"errno_etimedout", converters::driver, errno_code(ETIMEDOUT), GC_ERR_TIMEOUT, errno_text(ETIMEDOUT)},
    {"errno_unmapped", converters::driver, errno_code(EPIPE), GC_ERR_ERROR, errno_text(EPIPE)},
    {"registered_converter_answers", converters::driver, {-5, get_driver_error_category()}, GC_ERR_TIMEOUT,
     "driver: Timed out"},
    {"registered_converter_other_value", converters::driver, {-12, get_driver_error_category()}, GC_ERR_ERROR,
     "driver: Device not open"},
    {"unregistered_category", converters::driver, {3, k_foreign}, GC_ERR_ERROR, "foreign 3"},
    // The operating system's own category is not the errno table's.
    {"system_category_is_another_category", converters::driver, {EIO, std::system_category()}, GC_ERR_ERROR,
     std::system_category().message(EIO)},
    {"converter_beyond_capacity_is_dropped", converters::full_table_then_driver, {-5, get_driver_error_category()},
     GC_ERR_ERROR, "Timed out"},
};

class ErrorConversion : public ::testing::TestWithParam<conversion_case> {};

// Builds a new registry for each row, so slots taken by one case cannot influence the next.
TEST_P(ErrorConversion, GivesTheGenTLCodeAndText)
{
    const auto& c = GetParam();
    ErrorCodeConverterRegistry registry;
    if (c.registry == converters::full_table_then_driver) {
        // Slots are handed out in ascending order from 0, and the same function may be added
        // repeatedly, each time taking another slot.
        for (std::size_t i = 0; i < ErrorCodeConverterRegistry::k_slot_count; ++i)
            ASSERT_EQ(registry.add(never_answers), i);
        // With the table full, add() reports k_slot_count, one past the last valid index, and
        // keeps nothing. Converting -5 then gives GC_ERR_ERROR and "Timed out" instead of
        // GC_ERR_TIMEOUT and "driver: Timed out".
        EXPECT_EQ(registry.add(driver_status_converter), ErrorCodeConverterRegistry::k_slot_count);
    } else {
        ASSERT_EQ(registry.add(driver_status_converter), 0u);
    }
    const Error converted = registry.convert(c.ec);
    EXPECT_EQ(converted.code, c.code);
    EXPECT_EQ(converted.message, c.message);
}

// The row name is used as the test name suffix, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(All, ErrorConversion, ::testing::ValuesIn(k_conversion_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares both global functions with an empty local registry. The inputs cover a GenICam code, an
// errno code with text, EIO without text, and success.
TEST(ErrorConversionGlobal, ToAndMakeGentlErrorMapTheBuiltInDomainsAlike)
{
    for (const auto& ec : {genicam(0x80000002), errno_code(ENODEV), errno_code(EIO), std::error_code{}}) {
        const Error to = Producer::to_gentl_error(ec);
        const Error make = Producer::make_gentl_error(ec);
        // The process-wide table may already hold converted_only_converter, depending on test
        // order. That does not disturb the comparison, because the converter declines the
        // categories used here.
        const Error local = ErrorCodeConverterRegistry{}.convert(ec);
        EXPECT_EQ(to.code, local.code) << ec.message();
        EXPECT_EQ(to.message, local.message);
        EXPECT_EQ(make.code, local.code);
        EXPECT_EQ(make.message, local.message);
    }
}

// Kept apart from foreign_category because its converter remains registered process-wide. Sharing
// one category would make the fallback check for foreign codes depend on that registration.
class converted_only_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "converted only"; }
    std::string message(int value) const override { return "converted only " + std::to_string(value); }
};

const converted_only_category k_converted_only;

// Returns GC_ERR_BUSY, which no table row expects, so the result cannot be mistaken for the
// GC_ERR_ERROR fallback.
std::optional<Error> converted_only_converter(int value, const std::error_category& category)
{
    if (category != k_converted_only)
        return std::nullopt;
    return Error{GC_ERR_BUSY, category.message(value)};
}

TEST(ErrorConversionGlobal, ARegisteredConverterAnswersForItsCategoryOnly)
{
    // Once per process: the process-wide table is never emptied, and a
    // repeated run must not fill it.
    static const std::size_t slot = Producer::register_error_code_converter(converted_only_converter);
    // A result equal to k_slot_count would mean that the converter was refused, and the checks
    // below would have nothing to test.
    ASSERT_LT(slot, ErrorCodeConverterRegistry::k_slot_count);

    const Error converted = Producer::to_gentl_error({7, k_converted_only});
    EXPECT_EQ(converted.code, GC_ERR_BUSY);
    EXPECT_EQ(converted.message, "converted only 7");
    // The same value 7 in another category must pass the converter by and reach the fallback,
    // which shows that the category decides and not the number.
    const Error other = Producer::to_gentl_error({7, k_foreign});
    EXPECT_EQ(other.code, GC_ERR_ERROR);
    EXPECT_EQ(other.message, "foreign 7");
}

// A refused null gives the same k_slot_count result as a full table. The next add() must still get
// slot 0, which shows that the refusal used nothing up.
TEST(ErrorConversionRegistry, ANullConverterTakesNoSlot)
{
    ErrorCodeConverterRegistry registry;
    EXPECT_EQ(registry.add(nullptr), ErrorCodeConverterRegistry::k_slot_count);
    EXPECT_EQ(registry.add(never_answers), 0u);
}

} // namespace
