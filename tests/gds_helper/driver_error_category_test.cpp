/*
 * Checks how driver return codes turn into text and into portable errno conditions. A table of
 * rows feeds one parameterized test, which builds a std::error_code from the row's code and the
 * driver category, then compares message and condition. Listed codes, gaps between them and the
 * limits of int go through the same checks; code 0 and the category's identity have tests of their
 * own.
 */
#include "gds_helper/driver_error_category.h"

#include <cerrno>
#include <climits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct driver_code_case {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores: gap_minus_8, not gap-8.
    const char* name;
    int code;
    const char* message;
    int condition; // errno value in the generic category
};

const driver_code_case k_driver_codes[] = {
    {"generic_error", -1, "Generic error", EIO},
    {"not_implemented", -2, "Not implemented", EOPNOTSUPP},
    {"invalid_parameter", -3, "Invalid parameter", EINVAL},
    {"access_denied", -4, "Access denied", EACCES},
    {"timed_out", -5, "Timed out", ETIMEDOUT},
    {"out_of_memory", -6, "Out of memory", ENOMEM},
    {"stream_running", -7, "Stream running", EACCES},
    {"device_lost", -11, "Device lost", ENODEV},
    {"device_not_open", -12, "Device not open", EACCES},
    {"invalid_address", -41, "Invalid Address", EFAULT},
    {"write_protect", -42, "Write Protect", EACCES},
    {"bad_alignment", -43, "Bad Alignment", EINVAL},
    {"busy", -45, "Busy", EBUSY},
    {"message_timeout", -46, "Message Timeout", ETIMEDOUT},
    {"invalid_header", -47, "Invalid header", EBADMSG},
    {"wrong_config", -48, "Wrong config", ENOSYS},
    {"unsupported_driver", -49, "Unsupported driver installed for device", EPROTOTYPE},
    // Codes the table does not list behave alike.
    {"gap_minus_8", -8, "Unknown error", EINVAL},
    {"gap_minus_10", -10, "Unknown error", EINVAL},
    {"gap_minus_13", -13, "Unknown error", EINVAL},
    {"gap_minus_40", -40, "Unknown error", EINVAL},
    {"gap_minus_44", -44, "Unknown error", EINVAL},
    {"below_table", -50, "Unknown error", EINVAL},
    {"positive", 1, "Unknown error", EINVAL},
    {"int_min", INT_MIN, "Unknown error", EINVAL},
    {"int_max", INT_MAX, "Unknown error", EINVAL},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// driver_code_case.
void PrintTo(const driver_code_case& row, std::ostream* out)
{
    *out << row.name << " (" << row.code << ")";
}

class DriverErrorCode : public ::testing::TestWithParam<driver_code_case> {};

TEST_P(DriverErrorCode, HasItsMessageAndGenericCondition)
{
    const auto& row = GetParam();
    const auto& category = get_driver_error_category();
    const std::error_code ec(row.code, category);

    EXPECT_EQ(ec.message(), row.message);
    const auto condition = category.default_error_condition(row.code);
    // Categories are compared by identity, so the address shows that the condition has left the
    // driver category: -11 must become ENODEV there, not stay -11.
    EXPECT_EQ(&condition.category(), &std::generic_category());
    EXPECT_EQ(condition.value(), row.condition);
    // Generic code compares driver failures with std::errc values.
    EXPECT_EQ(ec, static_cast<std::errc>(row.condition));
    EXPECT_TRUE(ec); // a failure, whatever its condition
}

INSTANTIATE_TEST_SUITE_P(All, DriverErrorCode, ::testing::ValuesIn(k_driver_codes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriverErrorCategory, IsOneNamedInstance)
{
    EXPECT_STREQ(get_driver_error_category().name(), "Usb3Vision Driver Error");
    EXPECT_NE(get_driver_error_category(), std::generic_category());
}

TEST(DriverErrorCategory, SuccessHasAFalseCondition)
{
    const std::error_code ec(0, get_driver_error_category());
    EXPECT_FALSE(ec);
    EXPECT_EQ(ec.message(), "Success");
    const auto condition = ec.default_error_condition();
    EXPECT_FALSE(condition);
    // A default std::error_condition is value 0 in the generic category, so this pins the category
    // as well as the value.
    EXPECT_EQ(condition, std::error_condition());
}

TEST(DriverErrorCategory, UnsupportedDriverMatchesWrongProtocolTypeOnly)
{
    const std::error_code ec(-49, get_driver_error_category());
    EXPECT_EQ(ec, std::errc::wrong_protocol_type);
    // EINVAL is what unlisted codes get, so this shows that -49 has an entry of its own,
    // EPROTOTYPE.
    EXPECT_NE(ec, std::errc::invalid_argument);
}

} // namespace
