// Device objects of the test build over the wire: open modes and ids that
// open nothing, the methods with fixed answers, the read-size limits, a large
// read that nothing serves, and the owner's access to the stream commands.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_parser/genicam_error.h"
#include "sim_service_fixture.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

namespace itf = gds_ipc_interface::interface_calls;
namespace dev = gds_ipc_interface::device_calls;

// The service's peak resident memory in KiB, from its status file.
std::uint64_t peak_resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

std::uint32_t listed_access_mode(const ipc_rpc::client_object_handle& interface)
{
    const auto devices = itf::enum_devices(interface);
    if (!devices)
        return 99;
    for (const auto& device : *devices)
        if (device.id == k_sim_device_id)
            return device.access_mode;
    return 98;
}

using DeviceObjectTest = SimServiceTest;

TEST_F(DeviceObjectTest, OnlyTheThreeModesOfAListedDeviceOpen)
{
    struct open_case {
        const char* id;
        std::uint32_t mode;
    };
    const open_case refused[] = {{k_sim_device_id, 0},
                                 {k_sim_device_id, 4},
                                 {k_sim_device_id, 0xFFFFFFFF},
                                 {"Sim Camera (S2)", 1},
                                 {"", 2},
                                 {"sim camera (s1)", 1}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << c.id << " mode " << c.mode);
        EXPECT_EQ(error_of_result(itf::open_device(m_first.interface, c.id, c.mode)),
                  generic_error(std::errc::invalid_argument));
        EXPECT_EQ(listed_access_mode(m_first.interface), 0u);
    }
    for (std::uint32_t mode : {1u, 2u, 3u}) {
        SCOPED_TRACE(mode);
        auto device = itf::open_device(m_first.interface, k_sim_device_id, mode);
        ASSERT_TRUE(device.has_value()) << device.error().message();
        EXPECT_EQ(listed_access_mode(m_first.interface), mode);
    }
}

TEST_F(DeviceObjectTest, FixedAnswersAndTheServiceInfo)
{
    auto opened = itf::open_device(m_first.interface, k_sim_device_id, 2);
    ASSERT_TRUE(opened.has_value());
    const auto& device = *opened;
    const auto not_supported = generic_error(std::errc::operation_not_supported);
    EXPECT_EQ(error_of_result(dev::read_reg(device, 0, 0, 0)), not_supported);
    EXPECT_EQ(dev::write_reg(device, 0, 1, 0, 0), not_supported);
    EXPECT_EQ(error_of_result(dev::get_device_user_id(device)), not_supported);
    EXPECT_EQ(dev::set_device_user_id(device, "name"), not_supported);
    EXPECT_EQ(dev::send_resend_cmd(device, 0, 1, 2, 3, true), std::error_code{});
    for (std::uint32_t channel : {0u, 1u, 0xFFFFFFFFu}) {
        const auto setup = dev::get_stream_channel_setup_info(device, channel);
        ASSERT_TRUE(setup.has_value());
        EXPECT_EQ(setup->setup_u32_1 | setup->setup_u32_2 | setup->setup_u32_3 | setup->setup_u32_4, 0u);
        EXPECT_EQ(setup->setup_u64, 0u);
        EXPECT_TRUE(setup->setup_text_1.empty() && setup->setup_text_2.empty());
    }
    const auto urls = dev::get_url_info_list(device);
    ASSERT_TRUE(urls.has_value());
    ASSERT_EQ(urls->size(), 1u);
    EXPECT_TRUE(
        dev::get_remote_device_original_genicam(device, 0).value_or(std::vector<std::byte>(1)).empty());
    EXPECT_EQ(error_of_result(dev::get_remote_device_original_genicam(device, 1)),
              generic_error(std::errc::invalid_argument));

    const auto info = dev::get_device_service_info(device);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->device_lost_notification_id, info->event_messages_notification_id);
    EXPECT_EQ(info->device_user_id_supported, 0u);
    EXPECT_EQ(info->software_properties_block_name.rfind("/v4l2-device_shm-softprop_", 0), 0u)
        << info->software_properties_block_name;
    // The TLDevice module has no service document.
    EXPECT_EQ(dev::genicam_document(device).value_or("x"), "");
}

TEST_F(DeviceObjectTest, ReadsAreCappedAndAnUnservedAddressAllocatesNothing)
{
    auto device = itf::open_device(m_first.interface, k_sim_device_id, 1);
    ASSERT_TRUE(device.has_value());
    const auto urls = dev::get_url_info_list(*device);
    ASSERT_TRUE(urls && !urls->empty());
    const std::uint64_t cap = 104857600;
    EXPECT_EQ(error_of_result(dev::read_mem(*device, urls->front().register_address, cap + 1, 0, 3000)),
              generic_error(std::errc::not_enough_memory));
    EXPECT_EQ(error_of_result(dev::genicam_read_mem(*device, 0, cap + 1, 0, 0)),
              generic_error(std::errc::not_enough_memory));

    // Nothing answers below the first register block: the camera's refusal,
    // without the 100 MiB being allocated and zeroed first.
    const auto before = peak_resident_kib(m_program->pid());
    ASSERT_GT(before, 0u);
    EXPECT_EQ(error_of_result(dev::read_mem(*device, k_sim_first_block - 0x1000, cap, 0, 3000)),
              driver_error_code(-2));
    EXPECT_EQ(error_of_result(dev::genicam_read_mem(*device, 0, cap, 0, 0)),
              GenICam::make_error_code(GenICam::error::invalid_address));
    EXPECT_LT(peak_resident_kib(m_program->pid()), before + 50 * 1024);

    // A read-only client writes nothing, not even the lock flag.
    const std::vector<std::byte> one{std::byte{1}};
    EXPECT_EQ(error_of_result(dev::write_mem(*device, k_sim_first_block, one, 0, 3000)),
              generic_error(std::errc::permission_denied));
}

// A consumer killed while it holds TLParamsLocked leaves no lock behind: the
// service sees its connection end and releases the lock, so the next
// consumer may change the format at once.
TEST_F(DeviceObjectTest, TheLockOfAClientWhoseConnectionEndedIsReleased)
{
    auto leaving = add_client("leaving");
    auto locked_device = itf::open_device(leaving.interface, k_sim_device_id, 2);
    ASSERT_TRUE(locked_device.has_value());
    const std::vector<std::byte> one{std::byte{1}};
    ASSERT_EQ(error_of_result(dev::write_mem(*locked_device, k_sim_first_block, one, 0, 3000)), std::error_code());
    // The connection ends with the device still open, as when the process is killed.
    leaving.instance.reset();

    auto device = itf::open_device(m_first.interface, k_sim_device_id, 2);
    ASSERT_TRUE(device.has_value());
    const auto lock_value = [&] {
        const auto bytes = dev::read_mem(*device, k_sim_first_block, 1, 0, 3000);
        return bytes && bytes->size() == 1 ? std::to_integer<int>(bytes->front()) : -1;
    };
    // The service learns of the end from the closed socket, on its own threads.
    EXPECT_TRUE(test_support::eventually([&] { return lock_value() == 0; }, test_support::k_process_wait))
        << "TLParamsLocked reads " << lock_value();
}

} // namespace
} // namespace v4l2drv_service_test
