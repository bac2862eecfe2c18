#include "gds_service/prop/software_properties_defaults.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_device.h"
#include "gds_helper/uuid.h"
#include "stream_channel_fixture.h"

namespace {

template <class T>
T read_at(std::span<const std::byte> bytes, std::size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(SoftwarePropertyBlock, MadeWithItsNameSizeAndAccess)
{
    auto block = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
    ASSERT_TRUE(block.has_value()) << block.error().message();
    const auto name = block->name();
    EXPECT_TRUE(gds_service_test::is_prefix_and_uuid(name, "/v4l2-device_shm-softprop_")) << name;
    EXPECT_EQ(block->data().size(), 4096u);
    struct stat st{};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    auto second = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->name(), name);
}

TEST(SoftwarePropertyBlock, DeviceWritesTheRecordDefaultsAndRemovesTheBlockWithItself)
{
    auto block = gds_service::device_ref_base::make_soft_prop_shm("test-" + make_uuid_string());
    ASSERT_TRUE(block.has_value());
    std::fill(block->data().begin(), block->data().end(), std::byte{0xAB});
    const auto name = block->name();
    {
        gds_service_test::fake_device device(std::move(*block));
        EXPECT_EQ(device.soft_prop_block_name(), name);
        const auto bytes = device.soft_prop_bytes();
        ASSERT_EQ(bytes.size(), 4096u);

        EXPECT_EQ(read_at<std::uint64_t>(bytes, 0), 0u);          // debug overlay off
        EXPECT_EQ(read_at<std::int32_t>(bytes, 12), 1);           // software transform on
        EXPECT_EQ(read_at<float>(bytes, 20), 1.0f);               // gamma
        EXPECT_EQ(read_at<float>(bytes, 24), 100.0f);             // saturation
        EXPECT_EQ(read_at<std::uint32_t>(bytes, 80), 0u);         // tone mapping off
        EXPECT_EQ(read_at<float>(bytes, 88), 1.0f);               // tone-mapping intensity
        EXPECT_EQ(read_at<double>(bytes, 112), 33333.0);          // frame interval
        EXPECT_EQ(read_at<std::uint32_t>(bytes, 116), 0x40E046A0u);
        EXPECT_EQ(read_at<std::int32_t>(bytes, 128), 128);
        EXPECT_EQ(read_at<std::uint64_t>(bytes, 256), 4u);
        for (std::size_t offset : {312, 316, 328, 332, 336})
            EXPECT_EQ(read_at<float>(bytes, offset), -1.0f) << offset;
        for (std::size_t offset : {320, 324, 344, 348})
            EXPECT_EQ(read_at<std::int32_t>(bytes, offset), -1) << offset;
        EXPECT_EQ(read_at<std::uint64_t>(bytes, 608), 0u); // last word of the record cleared
        // The record is all the device touches.
        EXPECT_TRUE(std::all_of(bytes.begin() + 616, bytes.end(), [](std::byte b) { return b == std::byte{0xAB}; }));
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name));
}

TEST(SoftwarePropertyBlock, BlockTooSmallForTheRecordIsLeftAlone)
{
    std::array<std::uint64_t, 10> small{};
    small.fill(0xFFFFFFFFFFFFFFFFu);
    const auto bytes = std::as_writable_bytes(std::span(small));
    EXPECT_FALSE(gds_shared::write_default_software_properties(bytes));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::uint64_t w) { return w == 0xFFFFFFFFFFFFFFFFu; }));
}

} // namespace
