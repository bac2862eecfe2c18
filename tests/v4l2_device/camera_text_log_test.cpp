// A USB camera chooses its own product, manufacturer and serial strings, the
// driver passes on its card name, and control and menu names come from the
// device too: wherever such a text reaches a log line (the device's log
// prefix included) it is escaped, so it can neither forge lines nor drive a
// terminal.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "device_fixture.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/throttled_lines.h"
#include "support/log_capture.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace {

using test_support::log_capture;

using gds_service::access_mode;

constexpr const char* k_text_camera_path = "/sim/camera-text/video0";
constexpr std::uint32_t k_unknown_control = 0x00980911;     // not in the mapping table: warned about by name
constexpr std::uint32_t k_trigger_operation = 0x07F2D235;   // a menu read from the driver
constexpr std::uint32_t k_contrast = V4L2_CID_CONTRAST;      // offered with its range upside down: left out

struct camera_text_case {
    const char* name;
    std::string text;      // what the camera reports, in every place
    std::string logged;    // how it must appear in the log
    friend void PrintTo(const camera_text_case& c, std::ostream* os) { *os << c.name; }
};

const camera_text_case k_camera_text_cases[] = {
    {"line_feed", "Cam\n[error] forged", "Cam\\n[error] forged"},
    {"carriage_return", "Cam\rover", "Cam\\rover"},
    {"escape", "Cam\x1b[31mred", "Cam\\x1b[31mred"},
    {"c1_control", "Cam\xc2\x9b" "31mred", "Cam\\u009b31mred"},
    {"right_to_left_override", "Cam\xe2\x80\xae" "der", "Cam\\u202eder"},
};

// A control byte, DEL, a UTF-8 encoded C1 control or a right-to-left
// override anywhere in the line.
bool has_raw_control(const std::string& line)
{
    for (std::size_t at = 0; at < line.size(); ++at) {
        const auto byte = static_cast<unsigned char>(line[at]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        if (byte == 0xc2 && at + 1 < line.size()) {
            const auto next = static_cast<unsigned char>(line[at + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return line.find("\xe2\x80\xae") != std::string::npos;
}

std::size_t lines_containing(const std::vector<log_capture::line>& lines, const std::string& part)
{
    std::size_t count = 0;
    for (const auto& line : lines)
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    return count;
}

class CameraTextLogTest : public ::testing::TestWithParam<camera_text_case> {};

TEST_P(CameraTextLogTest, EveryCameraTextIsLoggedEscaped)
{
    const auto& param = GetParam();
    auto menu = v4l2_sim::make_control(k_trigger_operation, "Trigger Operation", 0, 1, 1, 0, V4L2_CTRL_TYPE_MENU);
    menu.menu = {{0, "Default"}, {1, param.text}};
    auto config = mono16_camera({v4l2_sim::make_control(k_unknown_control, param.text.c_str(), 0, 10), menu,
                                 v4l2_sim::make_control(k_contrast, param.text.c_str(), 10, -10)});
    config.card = param.text;
    v4l2_sim::sim_camera camera(k_text_camera_path, std::move(config));
    v4l2_sim::sim_udev udev;
    auto info = sim_info(k_text_camera_path, param.text, param.text);
    info.manufacturer = param.text;
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &udev;
    platform.extension_dirs.emplace();

    // The mode lines are held to a rate process-wide: this case's are written in full.
    gds_helper::log::throttled_lines::process().flush();
    log_capture logs(512);
    {
        auto made = v4l2drv::make_v4l2_device_ref(info, platform);
        ASSERT_TRUE(made.has_value());
        const auto& ref = *made;
        const int client = 0;
        ASSERT_FALSE(ref->set_mode(&client, access_mode::write));
        ASSERT_TRUE(ref->get_url_info_list().has_value());
        ASSERT_FALSE(ref->set_mode(&client, access_mode::none));
    }

    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_FALSE(has_raw_control(line.text)) << gds_helper::log::escaped(line.text);
    // The device prefix starts the device's and the reference's lines.
    const std::string prefix = "|" + param.logged + " (" + param.logged + ")|";
    EXPECT_GE(lines_containing(lines, prefix + " Set mode to 'write'"), 1U);
    EXPECT_GE(lines_containing(lines, "name='" + param.logged + "'."), 1U) << "the unknown control's name";
    EXPECT_GE(lines_containing(lines, "index=1 name=" + param.logged), 1U) << "the menu entry's name";
    EXPECT_GE(lines_containing(lines, "Control '" + param.logged + "' (id=0x980901) reports an inconsistent range"),
              1U)
        << "the name of the control left out";
}

INSTANTIATE_TEST_SUITE_P(Bytes, CameraTextLogTest, ::testing::ValuesIn(k_camera_text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
