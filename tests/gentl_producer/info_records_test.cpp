/*
 * Checks how query_device_info answers from a DeviceInfo record and which differences make two
 * records unequal. A filled record drives a table of text commands and a bare one drives a table
 * of refusals, each row running as its own named test. Single tests then cover the numeric
 * answers, null pointers, short buffers and size queries. The records are built afresh in each
 * test, so no state passes between them and their order doesn't matter.
 */
#include "gentl_producer/DeviceInfo.h"
#include "gentl_producer/InterfaceInfo.h"

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace GenTL;
using namespace GenTL::Producer;

// The texts all differ from one another, so an answer taken from the wrong field can't match the
// expected row. The equality tests rely on family_name and mac_address being left at their
// defaults here.
DeviceInfo full_device()
{
    DeviceInfo info;
    info.id = "dev0";
    info.model = "Model X";
    info.vendor = "Maker";
    info.tl_type = "Custom";
    info.tl_version_major = 1;
    info.tl_version_minor = 5;
    info.display_name = "Maker Model X";
    info.serial_number = "SN42";
    info.version = "2.1";
    info.user_defined_name = "left";
    info.access_status = DEVICE_ACCESS_STATUS_READWRITE;
    return info;
}

struct device_text_case {
    const char* name;
    DEVICE_INFO_CMD command;
    const char* text;
};

// The expected texts repeat what full_device() sets, so a value changed there must be changed here
// too.
const device_text_case k_device_texts[] = {
    {"id", DEVICE_INFO_ID, "dev0"},
    {"vendor", DEVICE_INFO_VENDOR, "Maker"},
    {"model", DEVICE_INFO_MODEL, "Model X"},
    {"tl_type", DEVICE_INFO_TLTYPE, "Custom"},
    {"display_name", DEVICE_INFO_DISPLAYNAME, "Maker Model X"},
    {"user_defined_name", DEVICE_INFO_USER_DEFINED_NAME, "left"},
    {"serial_number", DEVICE_INFO_SERIAL_NUMBER, "SN42"},
    {"version", DEVICE_INFO_VERSION, "2.1"},
};

class DeviceInfoTexts : public ::testing::TestWithParam<device_text_case> {};

TEST_P(DeviceInfoTexts, AnswerTheRecordsTextAsString)
{
    const auto& row = GetParam();
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 64> buffer{};
    std::size_t size = buffer.size();
    ASSERT_TRUE(query_device_info(full_device(), row.command, &type, buffer.data(), &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    // Building the string from a bare pointer stops at the first zero byte, so this compares the
    // text up to its terminator.
    EXPECT_EQ(std::string(buffer.data()), row.text);
    // The reported size counts the terminator: "dev0" has four characters and gives 5.
    EXPECT_EQ(size, std::strlen(row.text) + 1);
}

// The row's name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DeviceInfoTexts, ::testing::ValuesIn(k_device_texts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceInfoQuery, AccessStatusAndTimestampFrequencyAreNumbers)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::int32_t status = 0;
    std::size_t size = sizeof(status);
    ASSERT_TRUE(query_device_info(full_device(), DEVICE_INFO_ACCESS_STATUS, &type, &status, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_INT32);
    EXPECT_EQ(status, DEVICE_ACCESS_STATUS_READWRITE);

    DeviceInfo bare;
    std::uint64_t frequency = 0;
    // Reset before the next query, because the four bytes of status would be too few for a 64-bit
    // answer.
    size = sizeof(frequency);
    ASSERT_TRUE(query_device_info(bare, DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    // The record is bare, so this frequency is answered without any field having been set for it.
    EXPECT_EQ(frequency, 1000000000u);
}

struct device_refusal_case {
    const char* name;
    DEVICE_INFO_CMD command;
    GC_ERROR code;
    const char* message;
};

// A record without the optional texts.
const device_refusal_case k_device_refusals[] = {
    {"no_user_defined_name", DEVICE_INFO_USER_DEFINED_NAME, GC_ERR_NOT_IMPLEMENTED, ""},
    {"no_serial_number", DEVICE_INFO_SERIAL_NUMBER, GC_ERR_NOT_AVAILABLE, "Device without serial number"},
    {"no_version", DEVICE_INFO_VERSION, GC_ERR_NOT_AVAILABLE, "Device without version"},
    {"unknown_command", DEVICE_INFO_CUSTOM_ID, GC_ERR_NOT_IMPLEMENTED, ""},
    {"negative_command", -1, GC_ERR_NOT_IMPLEMENTED, ""},
};

class DeviceInfoRefusals : public ::testing::TestWithParam<device_refusal_case> {};

TEST_P(DeviceInfoRefusals, AnswerTheCodeAndTextWithoutWriting)
{
    const auto& row = GetParam();
    DeviceInfo bare;
    bare.id = "dev1";
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 16> buffer{};
    // A visible filler shows whether a refused query wrote to the buffer, even if it wrote just a
    // terminator.
    buffer.fill('#');
    std::size_t size = buffer.size();
    const auto result = query_device_info(bare, row.command, &type, buffer.data(), &size);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    EXPECT_EQ(buffer[0], '#');
    // These refusals leave the size at 16, unlike the one for a short buffer, which reports the
    // size needed.
    EXPECT_EQ(size, buffer.size());
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceInfoRefusals, ::testing::ValuesIn(k_device_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceInfoQuery, WritersRefuseNullPointersAndSmallBuffers)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    // Two bytes can't hold "dev0", which needs five with its terminator.
    std::size_t size = 2;
    std::array<char, 2> small{};
    EXPECT_EQ(query_device_info(full_device(), DEVICE_INFO_ID, nullptr, small.data(), &size).code,
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(query_device_info(full_device(), DEVICE_INFO_ID, &type, small.data(), nullptr).code,
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(query_device_info(full_device(), DEVICE_INFO_ID, &type, small.data(), &size).code,
              GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    // With a null buffer the incoming size doesn't matter: 0 is accepted and comes back as 8, the
    // seven characters of "Model X" plus the terminator.
    size = 0;
    EXPECT_TRUE(query_device_info(full_device(), DEVICE_INFO_MODEL, &type, nullptr, &size).ok());
    EXPECT_EQ(size, 8u);
}

TEST(DeviceInfoEquality, AbsentAndEmptyOptionalTextsDiffer)
{
    auto absent = full_device();
    // An unset optional and an empty text are different values, matching the query, which refuses
    // an unset user-defined name.
    absent.user_defined_name.reset();
    auto empty = full_device();
    empty.user_defined_name = "";
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent, absent);
    EXPECT_EQ(full_device(), full_device());

    auto family = full_device();
    family.family_name = "";
    EXPECT_NE(family, full_device());
    auto other_mac = full_device();
    other_mac.mac_address = 1;
    EXPECT_NE(other_mac, full_device());
}

TEST(InterfaceInfoEquality, EveryListElementCounts)
{
    InterfaceInfo first;
    first.id = "if0";
    first.tl_type = "GEV";
    first.gateways = {0x0A000001, 0x0A000002};
    first.subnets = {{0x0A000010, 0xFFFFFF00}};
    auto second = first;
    EXPECT_EQ(first, second);
    second.gateways[1] = 0x0A000003;
    EXPECT_NE(first, second);
    // Starting again from an equal copy makes sure the next inequality comes from one change
    // alone.
    second = first;
    second.subnets[0].subnet_mask = 0xFFFF0000;
    EXPECT_NE(first, second);
    second = first;
    // A zero address still lengthens the list, so the records must differ although the added value
    // is 0.
    second.gateways.push_back(0);
    EXPECT_NE(first, second);
}

} // namespace
