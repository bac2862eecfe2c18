/*
 * Checks how a service's socket path is formed and how GenICam error codes travel between
 * processes as a number plus a category id. The registration test runs in a child process, so its
 * changes to the registry end with that process.
 */
#include "ipc_rpc/service_id.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "genicam_parser/genicam_error.h"
#include "gds_shared/service_instance_description.h"
#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/genicam_category_registration.h"
#include "ipc_rpc/rpc_error.h"
#include "support/child_process.h"
#include "support/project_version.h"

namespace {

TEST(ServiceId, PathComesFromNameAndVersion)
{
    const auto id = ipc_rpc::make_service_id(gds_shared::k_v4l2_description);
    EXPECT_EQ(id.socket_path,
              std::string("/tmp/brumo-gentl-v4l2_service_") + test_support::k_project_version + "_rel.socket");
    EXPECT_EQ(id.service_name, "brumo-gentl-v4l2");

    const ipc_rpc::service_id other("svc {}", "2.0");     // braces in a name are text, not a format
    EXPECT_EQ(other.socket_path, "/tmp/svc {}_service_2.0_rel.socket");
    EXPECT_EQ(other.service_name, "svc {}");
}

class other_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "other"; }
    std::string message(int) const override { return "other"; }
};

// The category registry is process-wide and cannot be reset.
TEST(GenICamCategoryRegistration, CodesCrossUnderIdTwentyAndRepeatsAreHarmless)
{
    test_support::child_process child([] {
        const auto code = GenICam::make_error_code(0x80000011u);
        // Until its category is registered, the code is sent as value 7 under id 0 and its own
        // number is lost.
        EXPECT_EQ(ipc_rpc::serialize_error_code(code), std::make_pair(std::int64_t{7}, std::uint64_t{0}));

        for (int i = 0; i < 20; ++i)    // more than the registry's 16 slots
            ipc_rpc::register_genicam_error_category();

        const auto [value, id] = ipc_rpc::serialize_error_code(code);
        EXPECT_EQ(id, 20u);
        // 0x80000011 does not fit a signed 32-bit int, so it travels as the negative number
        // -2147483631.
        EXPECT_EQ(value, std::int64_t{static_cast<std::int32_t>(0x80000011u)});
        const auto decoded = ipc_rpc::deserialize_error_code(id, static_cast<std::int32_t>(value));
        EXPECT_EQ(decoded, code);
        // Error categories compare by address, so decoding has to return the very same object for
        // codes to be equal.
        EXPECT_EQ(&decoded.category(), &GenICam::get_error_category());
        EXPECT_EQ(decoded.message(), "Invalid parameter");
        EXPECT_EQ(decoded, std::errc::invalid_argument);

        // Repeats took no slot: another category still finds one.
        static const other_category other;
        // The registry hands back this object's address, hence the static above.
        ipc_rpc::register_error_category(other, 99);
        EXPECT_EQ(ipc_rpc::error_category_registry::instance().find(99), &other);
        // Failed expectations in the child reach the parent only through this exit code.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

} // namespace
