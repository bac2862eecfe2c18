/*
 * Drives the GenICam error category through a table of codes and then through a few single cases.
 * Each table row becomes one test, which builds a std::error_code from the raw number and checks
 * its value, text and generic condition. The single cases cover what the table leaves out: the
 * sign of the stored value, comparison with std::errc, implicit conversion from the enum and the
 * length of the returned text. No case depends on another, so their order doesn't matter.
 */
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "genicam_parser/genicam_error.h"

namespace {

struct code_row {
    const char* name;
    // Kept unsigned because the failure codes have the top bit set; std::error_code holds an int,
    // so the checks cast before they compare.
    std::uint32_t code;
    const char* message;
    int condition;          // errno of the generic condition; -1: stays in the GenICam category
};

// The known failures lie in four bands: 0x80000001 to 08, 10 to 13, 101 to 104 and 110 to 117. The
// unknown rows sit on the edges of the gaps, so a lookup that is off by one at a band's end fails
// here. Several codes may share a condition, as the two ENOMEM rows do.
const code_row k_code_rows[] = {
    {"success", 0, "Success", 0},
    {"generic_error", 0x80000001, "Generic Error", EIO},
    {"timeout", 0x80000002, "Timeout", ETIMEDOUT},
    {"device_lost", 0x80000003, "Device lost", ENODEV},
    {"not_implemented", 0x80000004, "Not implemented", EOPNOTSUPP},
    {"access_denied", 0x80000005, "Access denied", EACCES},
    {"out_of_memory", 0x80000006, "Out of memory", ENOMEM},
    {"resource_exhausted", 0x80000007, "Non-memory resource exhausted", ENOMEM},
    {"no_data", 0x80000008, "No data available", ENOTCONN},
    {"buffer_too_small", 0x80000010, "Buffer too small", ENOBUFS},
    {"invalid_parameter", 0x80000011, "Invalid parameter", EINVAL},
    {"invalid_address", 0x80000012, "Invalid address", EADDRNOTAVAIL},
    {"bad_alignment", 0x80000013, "Bad Alignment", EINVAL},
    {"no_cached_value", 0x80000101, "Failed to fetch cached value in a 'NoCache' request", EAGAIN},
    {"index_out_of_range", 0x80000102, "Index out of range", EINVAL},
    {"formula_parse_failed", 0x80000103, "Failed to parse formula", EPROTO},
    {"invalid_document", 0x80000104, "Operation failed due to an invalid document.", EPROTO},
    {"out_of_range", 0x80000110, "Passed value is out of range of Min/Max", ERANGE},
    {"node_not_implemented", 0x80000111,
     "Access failed because node was 'not-implemented' INode::is_implemented() == false", EOPNOTSUPP},
    {"node_locked", 0x80000112, "Writing failed because node was locked, INode::is_locked() == true", EACCES},
    {"node_not_available", 0x80000113,
     "Access failed because node was not available INode::is_available() == false", EACCES},
    {"value_not_in_set", 0x80000114, "Passed value not part of valid value set", EINVAL},
    {"not_dividable", 0x80000115, "Passed value is not dividable by the increment", EINVAL},
    {"port_not_bound", 0x80000116, "Port is not bound to a memory span or an actual device port",
     EADDRNOTAVAIL},
    {"enum_entry_not_found", 0x80000117, "Failed to find enumeration entry for passed value", EINVAL},
    // Values next to and between the bands are unknown.
    {"below_first_band", 0x80000000, "Unknown error", -1},
    {"between_band_1_and_2", 0x80000009, "Unknown error", -1},
    {"between_band_1_and_2_last", 0x8000000F, "Unknown error", -1},
    {"after_band_2", 0x80000014, "Unknown error", -1},
    {"before_band_3", 0x80000100, "Unknown error", -1},
    {"between_band_3_and_4", 0x80000105, "Unknown error", -1},
    {"between_band_3_and_4_last", 0x8000010F, "Unknown error", -1},
    {"after_band_4", 0x80000118, "Unknown error", -1},
    {"positive_value", 1, "Unknown error", -1},
    {"all_bits", 0xFFFFFFFF, "Unknown error", -1},
};

class GenICamErrorCode : public ::testing::TestWithParam<code_row> {};

TEST_P(GenICamErrorCode, MessageAndConditionComeFromTheTable)
{
    const auto& row = GetParam();
    const auto ec = GenICam::make_error_code(row.code);

    EXPECT_EQ(ec.value(), static_cast<int>(row.code));
    EXPECT_EQ(&ec.category(), &GenICam::get_error_category());
    EXPECT_EQ(ec.message(), row.message);
    EXPECT_EQ(GenICam::error_message(row.code), row.message);

    const auto condition = ec.default_error_condition();
    // Success has the generic condition 0, so only a negative number can mark a row without a
    // mapping.
    if (row.condition < 0) {
        EXPECT_EQ(&condition.category(), &GenICam::get_error_category());
        EXPECT_EQ(condition.value(), static_cast<int>(row.code));
    } else {
        EXPECT_EQ(&condition.category(), &std::generic_category());
        EXPECT_EQ(condition.value(), row.condition);
        // Operator == asks the categories whether code and condition are equivalent, which is a
        // different path from reading the mapped value.
        EXPECT_TRUE(ec == std::error_condition(row.condition, std::generic_category()));
    }
}

// GoogleTest builds test names from these strings, so a row's name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, GenICamErrorCode, ::testing::ValuesIn(k_code_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GenICamErrorCategory, HasItsNameAndIsOneObject)
{
    EXPECT_STREQ(GenICam::get_error_category().name(), "GenICam Error");
    // Standard error codes compare their categories by address; a second instance would make equal
    // codes unequal.
    EXPECT_EQ(&GenICam::get_error_category(), &GenICam::get_error_category());
    EXPECT_EQ(&GenICam::make_error_code(GenICam::error::timeout).category(), &GenICam::get_error_category());
}

TEST(GenICamErrorCategory, CodesAreNegativeAsInt)
{
    // 0x80000001 is 2147483649, which less 2^32 gives -2147483647 in a 32-bit int. A caller
    // testing for value() > 0 would miss this failure.
    EXPECT_EQ(GenICam::make_error_code(0x80000001u).value(), -2147483647);
}

TEST(GenICamErrorCategory, ComparesWithGenericConditions)
{
    EXPECT_EQ(GenICam::make_error_code(0x80000011u), std::errc::invalid_argument);
    EXPECT_EQ(GenICam::make_error_code(0x80000101u), std::errc::resource_unavailable_try_again);
    // The code matches the one condition it maps to, EAGAIN, and not just any std::errc.
    EXPECT_NE(GenICam::make_error_code(0x80000101u), std::errc::invalid_argument);
}

TEST(GenICamErrorCategory, EnumConvertsImplicitly)
{
    std::error_code ec = GenICam::error::invalid_address;
    EXPECT_EQ(ec.value(), static_cast<int>(0x80000012u));
    EXPECT_EQ(ec, GenICam::error::invalid_address);
}

TEST(GenICamErrorCategory, UnknownMessageIsAViewOfThirteenCharacters)
{
    const auto message = GenICam::error_message(0x80000009u);
    // The size is checked apart from the text, so a view that also counted the terminating null,
    // 14 characters, would fail.
    EXPECT_EQ(message.size(), 13u);
    EXPECT_EQ(message, "Unknown error");
}

} // namespace
