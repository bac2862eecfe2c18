// Frames through the wire from the test build: the stream owner's channel,
// frames with the camera's pattern and geometry, closing, hand-over to the
// next client, device loss through the control path, and the program's
// clean stop.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"
#include "gds_shared/shm_frame_header.h"
#include "genicam_parser/genicam_error.h"
#include "sim_service_fixture.h"
#include "support/eventually.h"
#include "support/v4l2_sim/sim_camera.h"

namespace v4l2drv_service_test {
namespace {

namespace itf = gds_ipc_interface::interface_calls;
namespace dev = gds_ipc_interface::device_calls;
namespace chn = gds_ipc_interface::stream_channel_calls;
using namespace std::chrono_literals;

const std::vector<std::byte> k_one{std::byte{1}};

struct received_frame {
    gds_shared::shm_frame_header header{};
    std::vector<std::byte> payload;
};

// Waits for the next ready slot, copies it out and hands the slot back.
std::optional<received_frame> next_frame(const ipc_rpc::client_object_handle& channel,
                                         const std::vector<gds_helper::shm_block>& slots)
{
    std::optional<gds_ipc_interface::stream_channel_pending_buffers_result> pending;
    const bool ready = test_support::eventually(
        [&] {
            auto answer = chn::get_pending_buffers(channel);
            if (answer && answer->buffer_ready == 1)
                pending = *answer;
            return pending.has_value();
        },
        30s);
    if (!ready || pending->buffer_id >= slots.size())
        return std::nullopt;
    const auto bytes = slots[pending->buffer_id].data();
    received_frame frame;
    std::memcpy(&frame.header, bytes.data(), sizeof frame.header);
    if (frame.header.payload_offset + frame.header.payload_size > bytes.size())
        return std::nullopt;
    const auto payload = bytes.subspan(frame.header.payload_offset, frame.header.payload_size);
    frame.payload.assign(payload.begin(), payload.end());
    EXPECT_EQ(chn::queue_free_buffer(channel, pending->buffer_id), std::error_code{});
    return frame;
}

// The files behind a stream channel's slots and semaphore.
std::vector<std::string> slot_object_paths(const gds_ipc_interface::stream_channel_shm_info& info)
{
    std::vector<std::string> paths{"/dev/shm/sem." + info.semaphore_name.substr(1)};
    for (const auto& name : info.block_names)
        paths.push_back("/dev/shm" + name);
    return paths;
}

using StreamingTest = SimServiceTest;

TEST_F(StreamingTest, OwnerReceivesTheCamerasFramesUntilItClosesAndThenHandsOver)
{
    auto second = add_client("second-client");
    ASSERT_TRUE(second.interface);
    auto owner_device = itf::open_device(m_first.interface, k_sim_device_id, 2);
    auto other_device = itf::open_device(second.interface, k_sim_device_id, 2);
    ASSERT_TRUE(owner_device && other_device);

    auto channel = dev::acquire_stream_channel(*owner_device);
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    EXPECT_EQ(error_of_result(dev::acquire_stream_channel(*other_device)),
              generic_error(std::errc::permission_denied));

    const auto info = chn::get_stream_open_info(*channel);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(gds_helper::named_semaphore::open(info->semaphore_name).has_value()) << info->semaphore_name;
    ASSERT_EQ(info->block_names.size(), 6u);
    // The slots and their semaphore serve the owner alone: they belong to the
    // user its connection runs as, with no access for the group.
    for (const auto& path : slot_object_paths(*info)) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    std::vector<gds_helper::shm_block> slots;
    for (const auto& name : info->block_names) {
        auto slot = gds_helper::shm_block::open(name);
        ASSERT_TRUE(slot.has_value()) << name;
        slots.push_back(std::move(*slot));
    }

    // Nobody but the owner starts the stream.
    EXPECT_EQ(error_of_result(dev::write_mem(*other_device, k_sim_start_register, k_one, 0, 3000)),
              generic_error(std::errc::permission_denied));
    ASSERT_EQ(dev::write_mem(*owner_device, k_sim_start_register, k_one, 0, 3000).value_or(0), 1u);
    std::uint64_t previous_id = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto frame = next_frame(*channel, slots);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->header.width, k_sim_width);
        EXPECT_EQ(frame->header.height, k_sim_height);
        EXPECT_EQ(frame->header.pixel_format, 0x01080001u); // Mono8
        ASSERT_EQ(frame->payload.size(), std::size_t{k_sim_width} * k_sim_height);
        EXPECT_TRUE(v4l2_sim::matches_counter_pattern(frame->payload));
        if (i > 0) {
            EXPECT_GT(frame->header.frame_id, previous_id);
        }
        previous_id = frame->header.frame_id;
    }

    // Closing stops capture before the slots go; the object stays, closed.
    EXPECT_EQ(chn::stream_close(*channel), std::error_code{});
    EXPECT_EQ(error_of_result(chn::get_stream_open_info(*channel)), generic_error(std::errc::not_connected));
    EXPECT_EQ(error_of_result(dev::acquire_stream_channel(*other_device)),
              generic_error(std::errc::permission_denied));

    // Releasing the object ends the ownership: the other client acquires.
    channel->reset();
    auto handed_over = dev::acquire_stream_channel(*other_device);
    ASSERT_TRUE(handed_over.has_value()) << handed_over.error().message();
    EXPECT_TRUE(chn::get_stream_open_info(*handed_over).has_value());
}

TEST_F(StreamingTest, UnpluggedCameraIsLostOnceForEachClientAndListedAgainWhenPluggedBack)
{
    auto second = add_client("second-client");
    ASSERT_TRUE(second.interface);
    auto first_device = itf::open_device(m_first.interface, k_sim_device_id, 2);
    auto second_device = itf::open_device(second.interface, k_sim_device_id, 1);
    ASSERT_TRUE(first_device && second_device);
    const auto first_lost = dev::get_device_service_info(*first_device).value().device_lost_notification_id;
    const auto second_lost = dev::get_device_service_info(*second_device).value().device_lost_notification_id;
    const auto list_changed =
        itf::get_interface_service_info(m_first.interface).value().device_list_changed_notification_id;
    const int list_changes_before = m_first.notifications->count(list_changed);

    control("unplug cam");
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return m_first.notifications->count(first_lost) == 1 &&
                   second.notifications->count(second_lost) == 1;
        },
        test_support::k_process_wait));
    ASSERT_TRUE(
        test_support::eventually([&] { return !lists_camera(m_first); }, test_support::k_process_wait));
    // The notification travels on its own path and may come after the answer.
    EXPECT_TRUE(test_support::eventually(
        [&] { return m_first.notifications->count(list_changed) > list_changes_before; },
        test_support::k_process_wait));

    // Later calls fail cleanly; the objects stay until their clients let go.
    const auto lost = GenICam::make_error_code(GenICam::error::device_lost);
    EXPECT_EQ(error_of_result(dev::acquire_stream_channel(*first_device)), lost);
    EXPECT_EQ(error_of_result(itf::open_device(m_first.interface, k_sim_device_id, 1)),
              generic_error(std::errc::invalid_argument));
    EXPECT_TRUE(dev::get_device_service_info(*second_device).has_value());
    first_device->reset();
    second_device->reset();

    control("plug cam");
    ASSERT_TRUE(test_support::eventually([&] { return lists_camera(m_first) && lists_camera(second); },
                                         test_support::k_process_wait));
    auto again = itf::open_device(second.interface, k_sim_device_id, 2);
    EXPECT_TRUE(again.has_value());
    // Each client heard of its loss exactly once.
    EXPECT_EQ(m_first.notifications->count(first_lost), 1);
    EXPECT_EQ(second.notifications->count(second_lost), 1);
}

TEST_F(StreamingTest, ProgramStopsOnSigtermWithoutLeftovers)
{
    auto device = itf::open_device(m_first.interface, k_sim_device_id, 2);
    ASSERT_TRUE(device.has_value());
    auto channel = dev::acquire_stream_channel(*device);
    ASSERT_TRUE(channel.has_value());
    ASSERT_EQ(dev::write_mem(*device, k_sim_start_register, k_one, 0, 3000).value_or(0), 1u);

    // The service stops with a client still streaming.
    EXPECT_EQ(stop_program(), 0) << m_program->err();
    EXPECT_FALSE(std::filesystem::exists(k_socket_path));
    // Only in its own namespace is /dev/shm this run's alone.
    if (std::string(std::getenv("BRUMO_TEST_ISOLATION")) == "namespace") {
        EXPECT_TRUE(new_shared_memory().empty()) << testing::PrintToString(new_shared_memory());
    }
    EXPECT_EQ(error_of_result(dev::get_device_service_info(*device)).category(),
              ipc_rpc::get_rpc_error_category());
}

} // namespace
} // namespace v4l2drv_service_test
