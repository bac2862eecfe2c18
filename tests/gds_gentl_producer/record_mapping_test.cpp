/*
 * Checks the two mappings that turn the service's IPC records into GenTL producer records,
 * to_device_info and to_interface_info, and the access status rule in to_access_status that the
 * device mapping has to agree with. Each group of tests runs one parameterised body over a table
 * of named rows. The access rows try the rule alone and then through a device record. The device
 * rows start from one full record and an equally full expectation, and change both in step. The
 * interface rows vary only the address count, and the result must not change with it.
 */
#include "gds_gentl_producer/service_record_mapping.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace gds_producer;

// One row of the access rule. The name becomes part of the test name, and GoogleTest accepts only
// unique names made of letters, digits and underscores there.
struct access_case {
    const char* name;
    std::uint32_t status;
    std::uint32_t access_mode;
    GenTL::DEVICE_ACCESS_STATUS expected;
};

// Status is looked at first: 0 gives unknown and 1 gives no access, whatever the access mode. With
// another status the mode decides: 0 to 2 give read-write, 3 gives busy and 4 gives unknown. So
// status 7 with mode 3 is busy, just like status 2 with mode 3.
const access_case k_access_cases[] = {
    {"state_0_is_unknown", 0, 0, GenTL::DEVICE_ACCESS_STATUS_UNKNOWN},
    {"state_0_ignores_exclusive", 0, 3, GenTL::DEVICE_ACCESS_STATUS_UNKNOWN},
    {"no_device_object_is_noaccess", 1, 0, GenTL::DEVICE_ACCESS_STATUS_NOACCESS},
    {"no_device_object_ignores_access", 1, 3, GenTL::DEVICE_ACCESS_STATUS_NOACCESS},
    {"free_device_is_readwrite", 2, 0, GenTL::DEVICE_ACCESS_STATUS_READWRITE},
    {"read_holder_is_readwrite", 2, 1, GenTL::DEVICE_ACCESS_STATUS_READWRITE},
    {"write_holder_is_readwrite", 2, 2, GenTL::DEVICE_ACCESS_STATUS_READWRITE},
    {"exclusive_holder_is_busy", 2, 3, GenTL::DEVICE_ACCESS_STATUS_BUSY},
    {"unknown_access_is_unknown", 2, 4, GenTL::DEVICE_ACCESS_STATUS_UNKNOWN},
    {"other_state_follows_access", 7, 3, GenTL::DEVICE_ACCESS_STATUS_BUSY},
};

class AccessStatusMapping : public ::testing::TestWithParam<access_case> {};

TEST_P(AccessStatusMapping, FollowsDeviceAndAccessState)
{
    const auto& c = GetParam();
    EXPECT_EQ(to_access_status(c.status, c.access_mode), c.expected);
    gds_ipc_interface::device_info record;
    // The same pair goes through the full record mapping, so the two functions cannot drift apart
    // unnoticed.
    record.status = c.status;
    record.access_mode = c.access_mode;
    EXPECT_EQ(to_device_info(record).access_status, c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, AccessStatusMapping, ::testing::ValuesIn(k_access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The values differ from field to field, so two swapped fields show up in the comparison.
gds_ipc_interface::device_info full_device_record()
{
    gds_ipc_interface::device_info r;
    r.id = "dev-id";
    r.model_name = "Model";
    r.vendor_name = "Vendor";
    r.tl_type = "UVC";
    r.display_name = "Display";
    r.serial_number = "SN1";
    r.identity_7 = "v1.2";
    r.identity_8 = "bench cam";
    r.identity_9 = "maker info";
    r.identity_10 = "family";
    r.status = 2;
    r.access_mode = 1;
    r.info_a = 0x0A000001;
    r.info_b = 0xFFFFFF00;
    r.info_c = 0x0A0000FE;
    // No expected value matches this one, so the mapping must not carry it over.
    r.unused = 0xDEAD;
    r.info_d = 0x0011223344556677;
    return r;
}

// A row edits the input and the expectation separately. The lambdas capture nothing, which is what
// lets them convert to these plain function pointers.
struct device_case {
    const char* name;
    void (*change)(gds_ipc_interface::device_info&);
    void (*expect)(GenTL::Producer::DeviceInfo&);
};

// Empty strings are not treated alike: an empty identity_8 leaves user_defined_name without a
// value, while an empty identity_10 still gives a family_name that is present and empty.
const device_case k_device_cases[] = {
    {"every_field_in_place", [](gds_ipc_interface::device_info&) {}, [](GenTL::Producer::DeviceInfo&) {}},
    {"empty_user_name_is_absent", [](gds_ipc_interface::device_info& r) { r.identity_8.clear(); },
     [](GenTL::Producer::DeviceInfo& d) { d.user_defined_name.reset(); }},
    {"empty_family_stays_present", [](gds_ipc_interface::device_info& r) { r.identity_10.clear(); },
     [](GenTL::Producer::DeviceInfo& d) { d.family_name = ""; }},
    {"exclusive_holder_busy", [](gds_ipc_interface::device_info& r) { r.access_mode = 3; },
     [](GenTL::Producer::DeviceInfo& d) { d.access_status = GenTL::DEVICE_ACCESS_STATUS_BUSY; }},
};

class DeviceInfoMapping : public ::testing::TestWithParam<device_case> {};

TEST_P(DeviceInfoMapping, BuildsTheWholeRecord)
{
    auto record = full_device_record();
    GetParam().change(record);
    GenTL::Producer::DeviceInfo expected;
    expected.id = "dev-id";
    expected.model = "Model";
    expected.vendor = "Vendor";
    expected.tl_type = "UVC";
    // full_device_record sets no version, so 1 and 5 have to come from the mapping itself.
    expected.tl_version_major = 1;
    expected.tl_version_minor = 5;
    expected.display_name = "Display";
    expected.serial_number = "SN1";
    expected.version = "v1.2";
    expected.user_defined_name = "bench cam";
    expected.manufacturer_info = "maker info";
    expected.family_name = "family";
    expected.access_status = GenTL::DEVICE_ACCESS_STATUS_READWRITE;
    expected.ip_address = 0x0A000001;
    expected.subnet_mask = 0xFFFFFF00;
    expected.gateway = 0x0A0000FE;
    expected.mac_address = 0x0011223344556677;
    // Runs after the full expectation is filled in, so a row states only its difference from it.
    GetParam().expect(expected);
    EXPECT_EQ(to_device_info(record), expected);
}

INSTANTIATE_TEST_SUITE_P(All, DeviceInfoMapping, ::testing::ValuesIn(k_device_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct interface_case {
    const char* name;
    std::uint32_t address_count;
};

// The largest count would run far past the array if the mapping used it as a loop bound.
const interface_case k_interface_cases[] = {
    {"no_addresses", 0},
    {"some_addresses_not_shown", 3},
    {"count_past_the_array_ignored", 0xFFFFFFFF},
};

class InterfaceInfoMapping : public ::testing::TestWithParam<interface_case> {};

TEST_P(InterfaceInfoMapping, CopiesIdentityAndDefaultsOnly)
{
    gds_ipc_interface::interface_info r;
    r.id = "if0";
    r.display_name = "Adapter";
    r.tl_type = "UVC";
    r.mac_address = 0xAABBCCDDEEFF;
    r.ip_address = 1;
    r.subnet_mask = 2;
    r.gateway = 3;
    r.address_count = GetParam().address_count;
    // The addresses are filled with a value that appears nowhere in the expectation, which stays
    // the same for each count.
    r.addresses.fill(9);
    GenTL::Producer::InterfaceInfo expected;
    expected.id = "if0";
    expected.display_name = "Adapter";
    expected.tl_type = "UVC";
    expected.mac_address = 0xAABBCCDDEEFF;
    expected.default_ip_address = 1;
    expected.default_subnet_mask = 2;
    expected.default_gateway = 3;
    EXPECT_EQ(to_interface_info(r), expected);
}

INSTANTIATE_TEST_SUITE_P(All, InterfaceInfoMapping, ::testing::ValuesIn(k_interface_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
