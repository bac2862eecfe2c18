// The adapter's device queries over a list of entries, its refusal of device
// functions, the DiscoverEnable flag and its subscriber list.
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_fixture.h"

namespace {

// The expectation does not end the helper: if no reference was made, value_or(nullptr) passes a
// null one on to make_device_entry, and the failure is already recorded against the calling test.
v4l2drv::device_entry entry_for(const std::string& product, const std::string& serial, const std::string& node)
{
    // The first field is not the id an entry is found by: product "Cam" and serial "1" put "Cam-1"
    // here, while the entry is listed as "Cam (1)". The fields are filled by position, so their
    // order must follow the struct.
    v4l2drv::v4l2_device_info info{product + "-" + serial, node, "7f2d", "8201", product, "Quarnet", serial};
    auto reference = make_listed_reference(info);
    EXPECT_TRUE(reference.has_value());
    return v4l2drv::make_device_entry(reference.value_or(nullptr), node);
}

class AdapterTest : public ::testing::Test {
protected:
    // Serial 2 goes in before serial 1, so a listing sorted by id or by node would show up as a
    // wrong order.
    void list_two()
    {
        (void)m_adapter.replace_entries({entry_for("Cam", "2", "/dev/video2"), entry_for("Cam", "1", "/dev/video0")});
    }

    // The listed nodes answer, so a client can open their devices.
    v4l2_sim::sim_camera m_camera0{"/dev/video0", {}};
    v4l2_sim::sim_camera m_camera2{"/dev/video2", {}};
    // Declared after the cameras and so destroyed before them: the references the adapter holds go
    // while their simulated nodes still exist.
    v4l2drv::adapter m_adapter{"V4L2 Adapter 0", "V4L2 Devices"};
};

TEST_F(AdapterTest, NewAdapterListsNothingAndHasDiscoveryEnabled)
{
    EXPECT_TRUE(m_adapter.enum_devices().empty());
    EXPECT_TRUE(m_adapter.discover_enable());
    m_adapter.set_discover_enable(false);
    EXPECT_FALSE(m_adapter.discover_enable());
}

TEST_F(AdapterTest, ListingFollowsEntryOrderWithEachDevicesAccessMode)
{
    list_two();
    // Only the address matters: it identifies the client to set_mode, so the same variable must be
    // used to give the mode back at the end.
    const int client = 0;
    ASSERT_FALSE(m_adapter.find_device("Cam (1)")->set_mode(&client, gds_service::access_mode::write));

    const auto infos = m_adapter.enum_devices();
    ASSERT_EQ(infos.size(), 2U);
    EXPECT_EQ(infos[0].id, "Cam (2)");
    // The mode belongs to the single device: opening "Cam (1)" for writing leaves "Cam (2)" at 0,
    // while its own entry reads 2.
    EXPECT_EQ(infos[0].access_mode, 0U);
    EXPECT_EQ(infos[1].id, "Cam (1)");
    EXPECT_EQ(infos[1].serial_number, "1");
    EXPECT_EQ(infos[1].access_mode, 2U);
    (void)m_adapter.find_device("Cam (1)")->set_mode(&client, gds_service::access_mode::none);
}

TEST_F(AdapterTest, EntryTakesItsIdFromTheReferenceAndSharesIt)
{
    const auto entry = entry_for("Cam", "7", "/dev/video5");
    EXPECT_EQ(entry.id, "Cam (7)");
    EXPECT_EQ(entry.device_node, "/dev/video5");
    EXPECT_EQ(v4l2drv::to_device_info(entry).id, "Cam (7)");
    // Copying an entry copies the pointer, not the device reference, so both entries must name the
    // same object.
    const auto copy = entry;
    EXPECT_EQ(copy.device, entry.device);
}

TEST_F(AdapterTest, FindDeviceAnswersTheSameReferenceForAListedIdAndNothingOtherwise)
{
    list_two();
    const auto first = m_adapter.find_device("Cam (1)");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(m_adapter.find_device("Cam (1)"), first);
    EXPECT_EQ(first->name(), "Cam (1)");
    // Lookup is by the exact id: a trailing blank, another case or the "Cam-1" text that entry_for
    // puts into the device info finds nothing.
    for (const char* unknown : {"", "Cam (3)", "Cam (1) ", "cam (1)", "Cam-1"})
        EXPECT_EQ(m_adapter.find_device(unknown), nullptr) << unknown;
}

TEST_F(AdapterTest, DynamicInfoIsReachableForListedIdsAndInvalidOtherwise)
{
    list_two();
    for (const char* listed : {"Cam (1)", "Cam (2)"}) {
        const auto info = m_adapter.get_device_dyn_info(listed);
        ASSERT_TRUE(info.has_value()) << listed;
        EXPECT_EQ(info->reachability, 2U);
    }
    (void)m_adapter.replace_entries({entry_for("Cam", "2", "/dev/video2")});
    // "Cam (1)" was reachable in the first loop and is invalid now, since the replacement list
    // holds just "Cam (2)". The answer follows the current list, not earlier ones.
    for (const char* unlisted : {"Cam (1)", "", "Cam (2) "}) {
        const auto info = m_adapter.get_device_dyn_info(unlisted);
        ASSERT_FALSE(info.has_value()) << unlisted;
        EXPECT_EQ(info.error(), std::make_error_code(std::errc::invalid_argument)) << unlisted;
    }
}

struct function_case {
    const char* name;
    const char* device_id;
    const char* function;
    std::errc expected;
};

// The function name decides the answer, not the device: exactly "device-reset" gives owner_dead
// even for the unlisted "nobody", and the other spellings give invalid_argument. The first column
// becomes part of the test name, so it must be unique and made of letters, digits and underscores.
const function_case k_function_cases[] = {
    {"reset_of_listed_device", "Cam (1)", "device-reset", std::errc::owner_dead},
    {"reset_of_unknown_device", "nobody", "device-reset", std::errc::owner_dead},
    {"reset_in_other_case", "Cam (1)", "Device-Reset", std::errc::invalid_argument},
    {"reset_with_trailing_blank", "Cam (1)", "device-reset ", std::errc::invalid_argument},
    {"reset_cut_short", "Cam (1)", "device-rese", std::errc::invalid_argument},
    {"reset_with_underscore", "Cam (1)", "device_reset", std::errc::invalid_argument},
    {"empty_name", "Cam (1)", "", std::errc::invalid_argument},
    {"other_function", "Cam (1)", "firmware-update", std::errc::invalid_argument},
};

// AdapterTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AdapterFunctionTest : public AdapterTest, public ::testing::WithParamInterface<function_case> {};

TEST_P(AdapterFunctionTest, NoDeviceFunctionIsOffered)
{
    list_two();
    EXPECT_EQ(m_adapter.execute_device_function(GetParam().device_id, GetParam().function),
              std::make_error_code(GetParam().expected));
    EXPECT_EQ(m_adapter.enum_devices().size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Names, AdapterFunctionTest, ::testing::ValuesIn(k_function_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterTest, ClearDevicesEmptiesTheListReleasesTheReferencesAndNotifiesNobody)
{
    list_two();
    int notified = 0;
    m_adapter.subscribe(this, [&] { ++notified; });
    // A weak pointer, because a shared one held here would keep the reference alive and expired()
    // could not show that the adapter let go of it. The temporary from find_device is gone at the
    // end of this statement.
    std::weak_ptr<v4l2drv::v4l2_device_ref> listed = m_adapter.find_device("Cam (1)");

    m_adapter.clear_devices();

    EXPECT_TRUE(m_adapter.enum_devices().empty());
    EXPECT_TRUE(listed.expired());
    EXPECT_EQ(notified, 0);
}

TEST_F(AdapterTest, SubscriberRemovedDuringTheWalkIsPurgedAfterItAndTheOthersStillRun)
{
    std::vector<std::string> calls;
    // Two separate objects have different addresses although their values are equal, and the
    // address is the key a subscriber is removed by.
    const int leaving = 0;
    const int staying = 0;
    m_adapter.subscribe(&leaving, [&] {
        calls.push_back("leaving");
        m_adapter.unsubscribe(&leaving);
    });
    m_adapter.subscribe(&staying, [&] { calls.push_back("staying"); });

    // The first walk runs both subscribers although the first one removes itself on the way, the
    // second runs "staying" alone, and the third runs neither: three calls in all.
    m_adapter.notify_device_list_changed();
    m_adapter.notify_device_list_changed();
    m_adapter.unsubscribe(&staying);
    m_adapter.notify_device_list_changed();

    EXPECT_EQ(calls, (std::vector<std::string>{"leaving", "staying", "staying"}));
}

} // namespace
