/*
 * Checks that the text of a USB product id is read in one way wherever it matters: for the number
 * itself, for the name of the extension file and for the model family. The first test goes through
 * a whole device and looks at the gain it offers. The second calls the three functions directly
 * with well-formed and malformed texts.
 */
#include "v4l2_device/product_id.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "v4l2_device/control_mapping.h"
#include "v4l2_device/uvc_extension.h"

namespace {

using v4l2_sim::make_control;

// The gain of the family-1 series reads in decibels with an increment of
// 0.1; every other camera offers the driver's own units and step.
struct product_gain_case {
    const char* name;
    const char* product_id;
    double increment;
    // The camera's gain runs from 4 to 64. In the decibel rows a unit counts as a factor of 0.25,
    // so 64 is a factor of 16 and the maximum about 24.08 dB; the last row keeps the driver's 64.
    double maximum;
    friend void PrintTo(const product_gain_case& c, std::ostream* os) { *os << c.name; }
};

const product_gain_case k_product_gain_cases[] = {
    {"plain_hex", "8207", 0.1, 20.0 * std::log10(64 * 0.25)},
    {"with_0x", "0x8207", 0.1, 20.0 * std::log10(64 * 0.25)},
    {"with_0X_usb3_variant", "0X8307", 0.1, 20.0 * std::log10(64 * 0.25)},
    {"other_series", "0x8400", 1.0, 64.0},
};

class ProductGainTest : public ::testing::TestWithParam<product_gain_case> {};

TEST_P(ProductGainTest, ModelFamilyFollowsTheProductIdText)
{
    const auto& param = GetParam();
    device_fixture fx(mono16_camera({make_control(V4L2_CID_GAIN, "Gain", 4, 64, 1, 4)}), "/sim/product-test/video0");
    const auto device = fx.make(sim_info(fx.camera.path(), "Cam", "123", param.product_id));
    // Fatal on purpose: the next line takes the first element, which must exist.
    ASSERT_EQ(device->properties().size(), 1U);
    const auto& gain = device->properties()[0];
    EXPECT_EQ(gain.name, "Gain");
    EXPECT_DOUBLE_EQ(gain.float_range.increment, param.increment);
    EXPECT_DOUBLE_EQ(gain.float_range.max, param.maximum);
}

INSTANTIATE_TEST_SUITE_P(Texts, ProductGainTest, ::testing::ValuesIn(k_product_gain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One reading of the text for the extension file and the model family.
struct product_text_case {
    const char* text;
    std::uint32_t value;
    const char* file;       // nullptr: none
    std::int32_t family;
};

// The malformed rows fix the parser's edges. Reading stops at the first character that is no hex
// digit, so 9C87zz is 0x9C87. Only one prefix is accepted, so 0x0x8207 is 0. A value beyond 32
// bits gives 0 as well, and is not cut down to 0x8207.
const product_text_case k_product_text_cases[] = {
    {"8207", 0x8207, "usb-ext-a.json", 1},     {"0x8207", 0x8207, "usb-ext-a.json", 1},
    {"0X8307", 0x8307, "usb-ext-a.json", 1},   {"0x8208", 0x8208, "usb-ext-a.json", 2},
    {"8302", 0x8302, "usb-ext-a.json", 3},     {"0x9c87", 0x9C87, nullptr, 4},
    {"9C87zz", 0x9C87, nullptr, 4},            {"0x9821", 0x9821, "usb-ext-c.json", 0},
    {"0x8400", 0x8400, "usb-ext-b.json", 0},   {"0x", 0, nullptr, 0},
    {"", 0, nullptr, 0},                       {"xyz", 0, nullptr, 0},
    {"0x0x8207", 0, nullptr, 0},               {"0x100008207", 0, nullptr, 0},
};

class product_dir {
public:
    product_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brumo-pid-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        // All four names exist, so an empty lookup result means that the product id has no file
        // name, and not that the file was absent.
        for (const char* name : {"usb-ext-a.json", "usb-ext-b.json", "usb-ext-c.json", "usb-ext-d.json"})
            std::ofstream(std::filesystem::path(m_path) / name) << "{}";
    }
    ~product_dir() { std::filesystem::remove_all(m_path); }
    product_dir(const product_dir&) = delete;
    product_dir& operator=(const product_dir&) = delete;
    const std::string& str() const { return m_path; }

private:
    std::string m_path;
};

TEST(ProductIdText, ExtensionFileAndModelFamilyReadItAlike)
{
    const product_dir dir;
    const std::vector<std::string> dirs{dir.str()};
    for (const auto& c : k_product_text_cases) {
        EXPECT_EQ(v4l2drv::parse_product_id(c.text), c.value) << c.text;
        EXPECT_EQ(v4l2drv::find_uvc_extension_file(c.text, dirs), c.file ? dir.str() + "/" + c.file : "") << c.text;
        EXPECT_EQ(v4l2::model_family_from_product_id(static_cast<std::int32_t>(v4l2drv::parse_product_id(c.text))),
                  c.family)
            << c.text;
    }
}

} // namespace
