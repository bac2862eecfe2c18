/*
 * Feeds error codes from the RPC and driver categories through the producer's converter
 * registration and checks the GenTL code and message that come out. A table drives one
 * parameterised test: each row picks a category and a value, and the test builds the error code,
 * converts it and compares both results. A second test calls the two converters directly and
 * expects no answer for a foreign category. The rows depend on the converters being registered
 * first, which the test body does itself.
 */
#include "gds_gentl_producer/ipc_error_converter.h"
#include "gds_gentl_producer/lorvex_status_converter.h"

#include <string>

#include <gtest/gtest.h>

#include "gds_helper/driver_error_category.h"
#include "gentl_producer/error_conversion.h"
#include "ipc_rpc/rpc_error.h"

#include "fake_service.h"

namespace {

// Selects the category a row's value belongs to. The number alone is ambiguous: 5 appears under
// both domains and converts to GC_ERR_IO for rpc but to GC_ERR_ERROR for driver.
enum class domain { rpc, driver };

struct converter_case {
    const char* name;
    domain from;
    int value;
    GenTL::GC_ERROR code;
    // When this is null, the expected message is the prefix followed by what the category says for
    // the value.
    const char* text;  // null: the category's own message
    const char* prefix;
};

const converter_case k_converter_cases[] = {
    {"rpc_function_not_found", domain::rpc, 5, GenTL::GC_ERR_IO,
     "IPC function to call not found. Most likely a version mismatch.", ""},
    {"rpc_object_not_found", domain::rpc, 6, GenTL::GC_ERR_IO,
     "IPC object to call not found. Most likely a version mismatch.", ""},
    {"rpc_category_not_found", domain::rpc, 7, GenTL::GC_ERR_IO,
     "IPC error category not found. Most likely a version mismatch.", ""},
    {"rpc_bad_return_value", domain::rpc, 21, GenTL::GC_ERR_IO, nullptr, ""},
    {"rpc_connection_closed", domain::rpc, 42, GenTL::GC_ERR_IO, "Connection was closed", ""},
    {"rpc_block_too_large", domain::rpc, 40, GenTL::GC_ERR_INVALID_PARAMETER, nullptr, ""},
    {"rpc_object_expired", domain::rpc, 41, GenTL::GC_ERR_IO, "IPC target object already expired-", ""},
    {"rpc_resource_exhausted", domain::rpc, 43, GenTL::GC_ERR_RESOURCE_EXHAUSTED, nullptr, ""},
    {"rpc_unknown_value", domain::rpc, 99, GenTL::GC_ERR_ERROR, nullptr, ""},
    {"driver_generic", domain::driver, -1, GenTL::GC_ERR_ERROR, "lorvex-status: generic_error", ""},
    {"driver_access_denied", domain::driver, -4, GenTL::GC_ERR_ACCESS_DENIED, "lorvex-status: access_denied", ""},
    {"driver_stream_running", domain::driver, -7, GenTL::GC_ERR_ACCESS_DENIED,
     "lorvex-status: Stream already running", ""},
    {"driver_device_lost", domain::driver, -11, GenTL::GC_ERR_CUSTOM_ID, "lorvex-status: device_lost", ""},
    {"driver_device_not_open", domain::driver, -12, GenTL::GC_ERR_INVALID_HANDLE, "lorvex-status: device_not_open",
     ""},
    {"driver_bad_alignment", domain::driver, -43, GenTL::GC_ERR_INVALID_VALUE, "lorvex-status: bad_alignment", ""},
    {"driver_busy", domain::driver, -45, GenTL::GC_ERR_BUSY, "lorvex-status: busy", ""},
    {"driver_unsupported_driver", domain::driver, -49, GenTL::GC_ERR_ERROR,
     "lorvex-status: Unsupported driver installed for device", ""},
    {"driver_gap_value", domain::driver, -44, GenTL::GC_ERR_ERROR, nullptr, "lorvex-status: "},
    {"driver_positive_value", domain::driver, 5, GenTL::GC_ERR_ERROR, nullptr, "lorvex-status: "},
};

class ErrorConverters : public ::testing::TestWithParam<converter_case> {};

TEST_P(ErrorConverters, ConvertThroughTheRegisteredTable)
{
    // Must run before the conversion. It is called for each row, and repeated calls do nothing, so
    // any row can run alone or in any order.
    register_producer_converters();
    const auto& c = GetParam();
    const auto& category = c.from == domain::rpc ? ipc_rpc::get_rpc_error_category() : get_driver_error_category();
    const auto converted = GenTL::Producer::to_gentl_error(std::error_code(c.value, category));
    EXPECT_EQ(converted.code, c.code);
    // A fixed text is compared as it stands and the prefix is then ignored. For driver value -44
    // the text is null, so the expectation becomes "lorvex-status: " plus the driver category's
    // message for -44.
    const std::string expected =
        c.text != nullptr ? std::string(c.text) : std::string(c.prefix) + category.message(c.value);
    EXPECT_EQ(converted.message, expected);
}

INSTANTIATE_TEST_SUITE_P(All, ErrorConverters, ::testing::ValuesIn(k_converter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorConverterDomains, EachAnswersOnlyForItsOwnCategory)
{
    // Both values are ones the table converts under their own category, 42 for rpc and -1 for
    // driver, so an empty result here comes from the category and not from an unknown number.
    EXPECT_FALSE(ipc_rpc::convert_ipc_error(42, get_driver_error_category()).has_value());
    EXPECT_FALSE(ipc_rpc::convert_ipc_error(42, std::generic_category()).has_value());
    EXPECT_FALSE(gds_producer::lorvex_status_converter(-1, ipc_rpc::get_rpc_error_category()).has_value());
    EXPECT_FALSE(gds_producer::lorvex_status_converter(-1, std::system_category()).has_value());
}

} // namespace
