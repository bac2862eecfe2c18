// The service's device reference over simulated cameras: the device
// information, the generated GenICam document and its registers, client
// access with stream ownership, and the loss of the device.
#include "v4l2_device/v4l2_device_ref.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/videodev2.h>
#include <pugixml.hpp>

#include "device_fixture.h"
#include "gds_helper/driver_error_category.h"
#include "gds_helper/sha1_hasher.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"
#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"

namespace {

using test_support::log_capture;

using gds_service::access_mode;
using namespace std::chrono_literals;

// The fixed registers lie 4 bytes apart from this base: the lock flag at +0, the payload size at
// +4, start at +8 and stop at +12, so the first control's register is expected at +16. The next
// generation's block begins k_block_size further on, at 0x6F51AA54F6400000.
constexpr std::uint64_t k_first_block = 0x6F51AA54F2400000;
constexpr std::uint64_t k_block_size = 0x4000000;
constexpr std::uint64_t k_start_register = k_first_block + 8;
constexpr std::uint64_t k_stop_register = k_first_block + 12;
constexpr const char* k_ref_camera_path = "/sim/device-ref/video0";

// Driver errors are compared by number and category together, so the same number from another
// category does not match.
std::error_code ref_driver_error(int code)
{
    return {code, get_driver_error_category()};
}

std::error_code denied()
{
    return std::make_error_code(std::errc::permission_denied);
}

// The simulated camera, the udev its unplug monitor watches, and the
// reference the service would make for it.
class DeviceRefTest : public ::testing::Test {
protected:
    // The plain reference comes from the factory the service uses. That factory cannot make a
    // subclass, so for one the same parts are put together by hand: device, shared property block,
    // reference. A failed factory call yields null, hence the check of the result in the tests.
    // The fixture keeps its own share in m_ref, so the reference lives on after the test body has
    // ended.
    template <class Ref = v4l2drv::v4l2_device_ref>
    std::shared_ptr<Ref> make(v4l2_sim::sim_config config, v4l2drv::v4l2_device_info info = sim_info(k_ref_camera_path))
    {
        m_camera = std::make_unique<v4l2_sim::sim_camera>(k_ref_camera_path, std::move(config));
        v4l2drv::impl::v4l2_device_platform platform;
        platform.io = &v4l2_sim::sim_camera::io();
        platform.udev = &m_udev;
        platform.extension_dirs.emplace();
        if constexpr (std::is_same_v<Ref, v4l2drv::v4l2_device_ref>) {
            auto made = v4l2drv::make_v4l2_device_ref(info, platform);
            EXPECT_TRUE(made.has_value());
            m_ref = made.value_or(nullptr);
            return m_ref;
        } else {
            auto device = std::make_shared<v4l2drv::impl::v4l2_device>(info, platform);
            auto block = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
            EXPECT_TRUE(block.has_value());
            auto ref = std::make_shared<Ref>(device->name(), device, std::move(*block), info);
            m_ref = ref;
            return ref;
        }
    }

    // Fetches the document as a client does: the URL list gives address and size, and a register
    // read gives the bytes. A failure at either step gives an empty string, which callers notice
    // by checking for it or because it does not parse.
    std::string document_text()
    {
        auto infos = m_ref->get_url_info_list();
        if (!infos || infos->size() != 1)
            return {};
        auto bytes = m_ref->read_mem(infos->front().register_address, infos->front().file_size, 0, 0);
        if (!bytes)
            return {};
        return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }

    // A successful write yields the number of bytes written, here 1. The tests compare value_or(0)
    // with 1, so an error shows up as 0.
    std::expected<std::uint64_t, std::error_code> write_byte(const void* client, std::uint64_t address)
    {
        const std::uint8_t one = 1;
        return m_ref->write_mem(client, address, &one, 1, 0, 0);
    }

    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    v4l2_sim::sim_udev m_udev;
    std::shared_ptr<v4l2drv::v4l2_device_ref> m_ref;
    // Only the addresses of these two serve, as the identities of two clients; their equal values
    // do not matter.
    const int m_client_a = 0;
    const int m_client_b = 0;
};

// ---------------------------------------------------------------- identity

struct identity_case {
    // The fields down to card are what the camera and its USB description report; id, model and
    // display are what the reference must make of them.
    const char* name;
    std::string product;
    std::string manufacturer;
    std::string serial;
    std::string card;
    std::string id;
    std::string model;
    std::string display;
};

// Only the model name has fallbacks: product, then card name, then the USB ids joined as
// "199e:0001". The id and the display name use the product as it is, so an empty one leaves "
// (42)" and "M " with their blanks, and an empty manufacturer leaves " Cam".
const identity_case k_identity_cases[] = {
    {"full", "Cam", "M", "42", "Simulated camera", "Cam (42)", "Cam", "M Cam"},
    {"no_product_takes_the_card_name", "", "M", "42", "UVC Camera", " (42)", "UVC Camera", "M "},
    {"no_product_nor_card_takes_the_usb_ids", "", "M", "42", "", " (42)", "199e:0001", "M "},
    {"no_manufacturer", "Cam", "", "42", "Simulated camera", "Cam (42)", "Cam", " Cam"},
    {"no_serial", "Cam", "M", "", "Simulated camera", "Cam ()", "Cam", "M Cam"},
};

class DeviceRefIdentityTest : public DeviceRefTest, public ::testing::WithParamInterface<identity_case> {};

TEST_P(DeviceRefIdentityTest, DeviceInformationNamesTheCamera)
{
    const auto& c = GetParam();
    auto config = mono16_camera();
    config.card = c.card;
    // The id here is product and serial with a dash, "Cam-42", unlike the displayed "Cam (42)", so
    // the checks below can tell the identity string from the name.
    const v4l2drv::v4l2_device_info info{c.product + "-" + c.serial, k_ref_camera_path, "199e", "0001",
                                         c.product, c.manufacturer, c.serial};
    auto ref = make(config, info);
    ASSERT_TRUE(ref);

    const auto out = ref->get_device_info();
    EXPECT_EQ(out.id, c.id);
    EXPECT_EQ(ref->name(), c.id);
    EXPECT_EQ(ref->device_name(), c.id);
    EXPECT_EQ(ref->get_identity_string(), info.id);
    EXPECT_EQ(out.model_name, c.model);
    EXPECT_EQ(out.vendor_name, c.manufacturer);
    EXPECT_EQ(out.tl_type, "UVC");
    EXPECT_EQ(out.display_name, c.display);
    EXPECT_EQ(out.serial_number, c.serial);
    // Joining the four fields lets one check cover them, as the sum is empty only if each of them
    // is.
    EXPECT_EQ(out.identity_7 + out.identity_8 + out.identity_9 + out.identity_10, "");
    EXPECT_EQ(out.status, 2U);
    EXPECT_EQ(out.access_mode, 0U);

    // The reported access mode follows the attached client: 2 while one holds write access and 0
    // again once it has left.
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::write));
    EXPECT_EQ(ref->get_device_info().access_mode, 2U);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
    EXPECT_EQ(ref->get_device_info().access_mode, 0U);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRefIdentityTest, ::testing::ValuesIn(k_identity_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- document

pugi::xml_node named(const pugi::xml_document& doc, const std::string& name)
{
    // Finds the first node with that Name attribute, whatever its element. Without a match pugixml
    // returns an empty node, on which further calls give empty text and no children, so a missing
    // node fails a comparison and does not crash.
    return doc.find_node([&](pugi::xml_node n) { return name == n.attribute("Name").value(); });
}

std::vector<std::string> children_text(pugi::xml_node node, const char* child)
{
    std::vector<std::string> out;
    for (auto c : node.children(child))
        out.emplace_back(c.text().get());
    return out;
}

// A category that does not exist has no children, so the answer is false for it as well.
bool lists(const pugi::xml_document& doc, const std::string& category, const std::string& feature)
{
    const auto features = children_text(named(doc, category), "pFeature");
    return std::find(features.begin(), features.end(), feature) != features.end();
}

// Base 0 lets the prefix decide, so both "0x10" and "16" are read as 16. A missing register gives
// empty text, on which stoull throws, and the test fails there.
std::uint64_t address_of(const pugi::xml_document& doc, const std::string& reg)
{
    return std::stoull(named(doc, reg).child("Address").text().get(), nullptr, 0);
}

// The log sink is installed as a plain function, which has no place for state of its own, so the
// complaints gather in this global.
std::string g_ref_complaints;

void collect_ref_complaint(std::source_location, int, const std::string& text)
{
    g_ref_complaints += text + "\n";
}

::testing::AssertionResult loads_in_our_node_map(std::string_view text)
{
    // The global keeps its text between calls, so it is emptied first; otherwise complaints about
    // an earlier document would count against this one.
    g_ref_complaints.clear();
    // Lets through levels up to 2. A document that loads but draws such a message still counts as
    // a failure below.
    GenICam::set_log_sink(&collect_ref_complaint, [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    // The sink goes before the result is judged, so that messages of later parsing do not end up
    // in the global.
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    if (!g_ref_complaints.empty())
        return ::testing::AssertionFailure() << g_ref_complaints;
    return ::testing::AssertionSuccess();
}

// What the document must show for one control: the feature node, the register behind it, and the
// category that lists it.
struct expected_feature {
    std::string name;
    std::string kind;         // the element of the feature node
    std::string register_kind;
    std::string category;     // empty: in no category
};

// The order of the features matters, because the test expects their registers one after the other
// in this order.
struct document_case {
    const char* name;
    v4l2_sim::sim_config config;
    std::string product;
    std::string product_id;
    std::vector<expected_feature> features;
    // Controls left out: no register of theirs (a software feature of the
    // same name may still be there).
    std::vector<std::string> omitted;
    // Each line must appear exactly once, and together they must be all the error lines logged, so
    // a new error line fails the case until it is listed here.
    std::vector<std::string> messages;  // the generation's lines about left-out controls
};

// The range follows from the names: {"Off", "On"} gives values 0 to 1 with entries 0 for Off and 1
// for On, and a default of 0. The list must not be empty, or the maximum would be -1.
v4l2_sim::sim_control menu_control(std::uint32_t id, std::vector<std::string> names)
{
    auto control = v4l2_sim::make_control(id, "", 0, static_cast<std::int32_t>(names.size()) - 1, 1, 0,
                                          V4L2_CTRL_TYPE_MENU);
    for (std::uint32_t i = 0; i < names.size(); ++i)
        control.menu.push_back({i, names[i]});
    return control;
}

// With no messages listed, this case also demands that a camera without controls causes no error
// line at all.
document_case bare_camera_case()
{
    return {"no_controls", mono16_camera(), "Cam", "0001", {}, {}, {}};
}

// A camera of the maker's family whose gain scale is in decibels, so its
// raw minimum of 0 is minus infinity.
document_case uvc_camera_case()
{
    using v4l2_sim::make_control;
    // Brightness appears as BlackLevel. The four features take base + 16, 20, 24 and 28. Contrast
    // and Sharpness sit between Brightness and Gain in the control list but must not use up an
    // address.
    auto config = mono16_camera({make_control(V4L2_CID_BRIGHTNESS, "Brightness", -64, 64),
                                 make_control(V4L2_CID_CONTRAST, "Contrast", 0, 95),
                                 make_control(V4L2_CID_SHARPNESS, "Sharpness", 0, 7),
                                 make_control(V4L2_CID_GAIN, "Gain", 0, 480, 1, 16),
                                 make_control(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure", 1, 5000, 1, 100),
                                 make_control(V4L2_CID_FOCUS_ABSOLUTE, "Focus", 0, 1023)});
    return {"usual_uvc_controls",
            std::move(config),
            "Cam",
            "8202",
            {{"BlackLevel", "Float", "FloatReg", "AnalogControl"},
             {"Gain", "Float", "FloatReg", "AnalogControl"},
             {"ExposureTime", "Float", "FloatReg", "AcquisitionControl"},
             {"Focus", "Integer", "IntReg", "Lens"}},
            {"Contrast", "Sharpness"},
            {"Contrast is not a sfnc int. Needs implementation!",
             "Sharpness is not a sfnc int. Needs implementation!"}};
}

document_case extension_camera_case()
{
    using v4l2_sim::make_control;
    // The expected features stand in another order than these controls: the trigger button is the
    // fourth control, yet TriggerSoftware has the first register. Strobe Delay has 5 as both
    // minimum and maximum, so its range is 0 and it is left out.
    auto config = mono16_camera({menu_control(0x07F2D211, {"Off", "On"}),
                                 make_control(0x07F2D214, "Strobe Duration", 0, 1000),
                                 make_control(0x07F2D215, "Strobe Delay", 5, 5),
                                 make_control(0x07F2D209, "Software Trigger", 0, 0, 0, 0, V4L2_CTRL_TYPE_BUTTON),
                                 make_control(0x07F2D251, "Reverse X", 0, 1, 1, 0, V4L2_CTRL_TYPE_BOOLEAN),
                                 make_control(0x07F2D262, "Low Latency", 0, 1, 1, 0, V4L2_CTRL_TYPE_BOOLEAN),
                                 make_control(0x07F2D253, "Highlight Reduction", 0, 1, 1, 0, V4L2_CTRL_TYPE_BOOLEAN),
                                 make_control(0x07F2D238, "Trigger Debouncer", 0, 100),
                                 menu_control(0x07F2D234, {"Rising", "Falling"})});
    config.formats = {{V4L2_PIX_FMT_SBGGR8, {{64, 48, {{1, 30}}}}}};
    config.fourcc = V4L2_PIX_FMT_SBGGR8;
    config.interval = {1, 30};
    // Four names are left out but three messages are expected, as ExposureAutoHighlightReduction
    // is dropped without an error line. The empty product makes the test check the model name
    // taken from the card.
    return {"extension_unit_controls_and_bayer",
            std::move(config),
            "",
            "8201",
            {{"TriggerSoftware", "Command", "IntReg", "AcquisitionControl"},
             {"StrobeEnable", "Enumeration", "IntReg", "DigitalIO"},
             {"StrobeDuration", "Integer", "IntReg", "DigitalIO"},
             {"TriggerActivation", "Enumeration", "IntReg", "AcquisitionControl"},
             {"ReverseX", "Boolean", "IntReg", "ImageFormatControl"}},
            {"StrobeDelay", "IMXLowLatencyTriggerMode", "ExposureAutoHighlightReduction", "TriggerDebouncer"},
            {"Not adding StrobeDelay because range is 0",
             "IMXLowLatencyTriggerMode is not a sfnc bool. Needs implementation!",
             "TriggerDebouncer is not a sfnc float. Needs implementation!"}};
}

// The parameter is a function that builds the case, so the test body and the name generator each
// call it to get a case of their own.
class DeviceRefDocumentTest : public DeviceRefTest, public ::testing::WithParamInterface<document_case (*)()> {};

TEST_P(DeviceRefDocumentTest, DocumentOffersTheFixedFeaturesAndOneFeaturePerControl)
{
    // The first call fetches the function, the second runs it.
    const auto c = GetParam()();
    // Has to exist before the reference is made, so that it catches every line of the generation
    // counted further down.
    log_capture log(256);
    auto info = sim_info(k_ref_camera_path, c.product, "7", c.product_id);
    auto ref = make(c.config, info);
    ASSERT_TRUE(ref);
    // As a client does: the device is open when its document is first read,
    // so the software features can read the camera's current values.
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::read));
    const std::string text = document_text();
    ASSERT_FALSE(text.empty());
    ASSERT_NE(ref->runtime_node_map(), nullptr);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    EXPECT_TRUE(loads_in_our_node_map(text));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str()));

    const auto root_element = doc.document_element();
    // The card name "Simulated camera" appears with an underscore, since the schema does not
    // accept a blank in a model name.
    EXPECT_STREQ(root_element.attribute("ModelName").value(),
                 c.product.empty() ? "Simulated_camera" : c.product.c_str());
    EXPECT_STREQ(root_element.attribute("ProductGuid").value(), "5B0C9E27-61D4-4A8E-9F3B-2C7A1D84E6F0");

    // The fixed features and their registers, first in the block.
    EXPECT_TRUE(lists(doc, "Root", "TLParamsLocked"));
    EXPECT_TRUE(lists(doc, "TransportLayerControl", "PayloadSize"));
    for (const char* feature : {"AcquisitionStart", "AcquisitionStop", "AcquisitionMode"})
        EXPECT_TRUE(lists(doc, "AcquisitionControl", feature)) << feature;
    EXPECT_EQ(address_of(doc, "TLParamsLockedRegister"), k_first_block);
    EXPECT_EQ(address_of(doc, "PayloadSizeRegister"), k_first_block + 4);
    EXPECT_EQ(address_of(doc, "AcquisitionStartRegister"), k_start_register);
    EXPECT_EQ(address_of(doc, "AcquisitionStopRegister"), k_stop_register);
    const auto mode = named(doc, "AcquisitionMode");
    // The mode has no register behind it: there is no pValue, and Continuous is its one entry.
    EXPECT_EQ(std::string(mode.child("pValue").text().get()), "");
    const auto entries = mode.children("EnumEntry");
    ASSERT_EQ(std::distance(entries.begin(), entries.end()), 1);
    EXPECT_STREQ(entries.begin()->attribute("Name").value(), "Continuous");

    // One feature per expressible control, each over its own register.
    std::uint64_t previous = k_stop_register;
    // Walks the registers in step with the list. Starting from the stop register at base + 12, the
    // first feature must be at base + 16, and each later one 4 bytes after the one before, so a
    // gap or a swapped pair fails.
    for (const auto& feature : c.features) {
        const auto node = named(doc, feature.name);
        EXPECT_STREQ(node.name(), feature.kind.c_str()) << feature.name;
        EXPECT_EQ(std::string(node.child("pValue").text().get()), feature.name + "Register");
        const auto reg = named(doc, feature.name + "Register");
        EXPECT_STREQ(reg.name(), feature.register_kind.c_str()) << feature.name;
        // The property registers follow the fixed ones in list order, 4 bytes each.
        EXPECT_EQ(address_of(doc, feature.name + "Register"), previous + 4) << feature.name;
        previous = address_of(doc, feature.name + "Register");
        if (!feature.category.empty()) {
            EXPECT_TRUE(lists(doc, feature.category, feature.name)) << feature.name;
        }
    }
    // A register of that name can only be a later software feature's.
    for (const auto& feature : c.omitted) {
        if (named(doc, feature + "Register")) {
            // After the loop, previous is the last control's register. A left-out control that had
            // still been given a register would sit at previous + 4, so anything allowed here must
            // lie beyond that.
            EXPECT_GT(address_of(doc, feature + "Register"), previous + 4) << feature;
        }
    }
    for (const auto& message : c.messages)
        EXPECT_EQ(log.count(message), 1U) << message;
    // The total matches the listed lines, which rules out error lines that no case expects.
    EXPECT_EQ(log.count_level(spdlog::level::err), c.messages.size());

    // The URL entry names the text registered behind the document.
    const auto infos = ref->get_url_info_list();
    ASSERT_TRUE(infos && infos->size() == 1);
    const auto& entry = infos->front();
    // The file name carries the SHA-1 of the exact text, so a single changed byte changes the
    // name. The URL gives address and size in upper-case hex without a prefix: a text of 4096
    // bytes ends in ";1000" before the question mark.
    sha1_hasher hasher;
    hasher.update(text.data(), text.size());
    const auto file = fmt::format("srv-genicam-url_0_{}.xml", sha1_hasher::hex_digest(hasher.digest()));
    EXPECT_EQ(entry.file_name, file);
    EXPECT_EQ(entry.url, fmt::format("local:{};{:X};{:X}?SchemaVersion=1.1.0", file, entry.register_address,
                                     text.size()));
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
}

INSTANTIATE_TEST_SUITE_P(Cameras, DeviceRefDocumentTest,
                         ::testing::Values(&bare_camera_case, &uvc_camera_case, &extension_camera_case),
                         [](const auto& info) { return std::string(info.param().name); });

TEST_F(DeviceRefTest, DecibelGainOfRawZeroHasTheLowestFiniteMinimum)
{
    auto ref = make(uvc_camera_case().config, sim_info(k_ref_camera_path, "Cam", "7", "8202"));
    ASSERT_TRUE(ref);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(document_text().c_str()));
    // A missing Min reads as the default 0.0 and then fails the upper bound below. The lowest
    // finite float is about -3.4028e38, which passes both checks, while minus infinity fails the
    // first.
    const double minimum = named(doc, "Gain").child("Min").text().as_double(0.0);
    EXPECT_TRUE(std::isfinite(minimum));
    EXPECT_LE(minimum, -3.4e38);
}

// ---------------------------------------------------------------- registers

TEST_F(DeviceRefTest, RegistersServeTheDeviceAndRefuseWhatTheyDoNotOffer)
{
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    // Mind the two meanings of false in these tests: set_mode returns an error_code, which is
    // false on success, while read_mem, write_mem and the acquire call return an expected, which
    // is false on failure.
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::write));

    // An address outside every document reaches the camera, which has no registers.
    const auto outside = ref->read_mem(k_first_block - 4, 4, 0, 0);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), ref_driver_error(-2));
    // The block's end is exclusive, so this is the first address that no longer belongs to it.
    EXPECT_EQ(ref->write_mem(&m_client_a, k_first_block + k_block_size, "x", 1, 0, 0).error(), ref_driver_error(-2));

    const auto payload = ref->read_mem(k_first_block + 4, 4, 0, 0);
    ASSERT_TRUE(payload);
    std::uint32_t size = 0;
    std::memcpy(&size, payload->data(), sizeof size);
    EXPECT_EQ(size, ref->device()->format_state()->payload_size());
    // 64 by 48 pixels at 2 bytes each make 6144 bytes. The register must agree both with this and
    // with the device's own format state.
    EXPECT_EQ(size, 64U * 48U * 2U);
    // The payload size can be read but not written, and the start register can be written but not
    // read.
    EXPECT_FALSE(ref->write_mem(&m_client_a, k_first_block + 4, payload->data(), 4, 0, 0));
    EXPECT_FALSE(ref->read_mem(k_start_register, 1, 0, 0));

    // The lock flag is the clients' own.
    EXPECT_EQ(write_byte(&m_client_a, k_first_block).value_or(0), 1U);
    EXPECT_EQ(ref->read_mem(k_first_block, 1, 0, 0).value_or(std::vector<std::byte>{}),
              std::vector<std::byte>{std::byte{1}});

    // The owner starts and stops the camera.
    ASSERT_TRUE(ref->acquire_stream_channel_for_client(&m_client_a));
    // The channel has to be acquired first, since a start from a client that does not own the
    // stream is refused.
    ASSERT_EQ(write_byte(&m_client_a, k_start_register).value_or(0), 1U);
    EXPECT_TRUE(ref->device()->streaming());
    // Sampled after the start, so frames counted from here on come from the running stream. They
    // arrive in their own time, hence the polling until at least three more have been delivered.
    const auto before = m_camera->frames_delivered();
    EXPECT_TRUE(test_support::eventually([&] { return m_camera->frames_delivered() > before + 2; }));
    ASSERT_EQ(write_byte(&m_client_a, k_stop_register).value_or(0), 1U);
    EXPECT_FALSE(ref->device()->streaming());
    // One STREAMON for the whole run shows that acquiring the channel did not start the camera by
    // itself.
    EXPECT_EQ(m_camera->call_count(VIDIOC_STREAMON), 1U);

    ref->release_stream_channel_for_client(&m_client_a);
    EXPECT_EQ(ref->stream_channel_owner(), nullptr);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
}

// A channel acquired for a client's user belongs to that user alone.
TEST_F(DeviceRefTest, StreamChannelOfAClientUserIsThatUsersAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving objects to another user needs root";
    // Ownership is stored as a bare number, so no account with this id has to exist.
    constexpr uid_t client_user = 4243;
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::write));
    auto channel = ref->acquire_stream_channel_for_client(&m_client_a, client_user);
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    const auto info = (*channel)->open_info();
    ASSERT_TRUE(info.has_value());
    // Linux keeps a named semaphore "/x" as /dev/shm/sem.x, so its leading slash is cut off, while
    // a shared memory object "/x" is /dev/shm/x and keeps it.
    std::vector<std::string> paths{"/dev/shm/sem." + info->semaphore_name.substr(1)};
    for (const auto& name : info->block_names)
        paths.push_back("/dev/shm" + name);
    for (const auto& path : paths) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, client_user) << path;
        // The mask drops the file type but keeps the set-id and sticky bits, so the check also
        // fails if one of those is set.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    ref->release_stream_channel_for_client(&m_client_a);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
}

// The start and stop registers belong to the stream's owner.
TEST_F(DeviceRefTest, StreamCommandsOfOtherClientsAreRefusedAndAStopWithoutOwnerDoesNothing)
{
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    // Both clients get write access, so the refusals below come from stream ownership and not from
    // a lack of write rights.
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::write));
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::write));

    // Nobody owns the stream: a start is refused, a stop answers success.
    EXPECT_EQ(write_byte(&m_client_b, k_start_register).error(), denied());
    EXPECT_EQ(write_byte(&m_client_b, k_stop_register).value_or(0), 1U);
    // A write spanning the start register is a start too.
    const std::uint64_t word = 1;
    // Eight bytes from here cover base + 4 to base + 11, the payload size and the start register.
    // The first address alone therefore does not tell whether a write is a start.
    EXPECT_EQ(ref->write_mem(&m_client_b, k_start_register - 4, &word, 8, 0, 0).error(), denied());
    EXPECT_FALSE(ref->device()->streaming());

    ASSERT_TRUE(ref->acquire_stream_channel_for_client(&m_client_a));
    // Client a owns the stream but has not started it; ownership alone is enough to keep b out.
    EXPECT_EQ(write_byte(&m_client_b, k_start_register).error(), denied());
    EXPECT_FALSE(ref->device()->streaming());
    ASSERT_EQ(write_byte(&m_client_a, k_start_register).value_or(0), 1U);
    // The same stop that succeeded without an owner is refused now that a owns the stream, and the
    // camera must go on running.
    EXPECT_EQ(write_byte(&m_client_b, k_stop_register).error(), denied());
    EXPECT_TRUE(ref->device()->streaming());
    // A second start of the owner: the stream already runs.
    EXPECT_EQ(write_byte(&m_client_a, k_start_register).error(), ref_driver_error(-7));
    // The owner acquiring again while its channel is open.
    EXPECT_EQ(ref->acquire_stream_channel_for_client(&m_client_a).error(), ref_driver_error(-7));
    // The answer depends on who asks: the owner gets the driver's error -7, another client gets
    // permission_denied.
    EXPECT_EQ(ref->acquire_stream_channel_for_client(&m_client_b).error(), denied());

    // Nobody has written the stop register with success since the start, so it is the release that
    // has to stop the camera.
    ref->release_stream_channel_for_client(&m_client_a);
    EXPECT_FALSE(ref->device()->streaming());
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::none));
}

// ---------------------------------------------------------------- parameter lock

// TLParamsLocked belongs to the device and any writing client may change it,
// but a client that leaves while its write keeps it set (a consumer killed
// while streaming) must not leave the format locked for the next one.
enum class lock_op { attach, lock, unlock, leave };
// One move of one client: attach asks for write access, lock and unlock write 1 and 0 to the flag,
// and leave gives the access up.
struct lock_step {
    char client;   // 'a' or 'b'
    lock_op op;
};
struct params_lock_case {
    const char* name;
    std::vector<lock_step> steps;
    std::uint8_t expected;   // TLParamsLocked as a client attaching afterwards reads it
};

// The cases follow one rule: the flag goes when the client that last set it leaves. If a locks, b
// locks and a leaves, b holds it and 1 remains. If b unlocks and locks again after a, a's claim
// ended with the unlock, so a's leaving changes nothing.
const params_lock_case k_params_lock_cases[] = {
    {"setter_leaving_alone_releases_it", {{'a', lock_op::attach}, {'a', lock_op::lock}, {'a', lock_op::leave}}, 0},
    {"setter_leaving_releases_it_for_the_client_that_stays",
     {{'a', lock_op::attach}, {'b', lock_op::attach}, {'a', lock_op::lock}, {'a', lock_op::leave}}, 0},
    {"normal_close_after_unlocking_leaves_it_unlocked",
     {{'a', lock_op::attach}, {'b', lock_op::attach}, {'a', lock_op::lock}, {'a', lock_op::unlock},
      {'a', lock_op::leave}}, 0},
    {"a_client_that_did_not_set_it_leaves_it_set",
     {{'a', lock_op::attach}, {'b', lock_op::attach}, {'a', lock_op::lock}, {'b', lock_op::leave}}, 1},
    {"the_last_setter_holds_it",
     {{'a', lock_op::attach}, {'b', lock_op::attach}, {'a', lock_op::lock}, {'b', lock_op::lock},
      {'a', lock_op::leave}}, 1},
    {"the_last_setter_leaving_releases_it",
     {{'a', lock_op::attach}, {'b', lock_op::attach}, {'a', lock_op::lock}, {'b', lock_op::lock},
      {'b', lock_op::leave}}, 0},
    {"cleared_by_another_client_and_set_again_by_it",
     {{'a', lock_op::attach}, {'b', lock_op::attach}, {'a', lock_op::lock}, {'b', lock_op::unlock},
      {'b', lock_op::lock}, {'a', lock_op::leave}}, 1},
};

class DeviceRefParamsLockTest : public DeviceRefTest, public ::testing::WithParamInterface<params_lock_case> {};

TEST_P(DeviceRefParamsLockTest, LockIsReleasedWhenTheClientThatSetItLeaves)
{
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    // Turns the letter of a step into the client's address; every letter but 'a' means client b.
    const auto client = [&](char name) -> const void* { return name == 'a' ? &m_client_a : &m_client_b; };
    const auto write_lock = [&](char name, std::uint8_t value) {
        return ref->write_mem(client(name), k_first_block, &value, 1, 0, 0);
    };
    // Keeps track of who is still attached, so that the end of the test can detach exactly those.
    std::vector<const void*> attached;
    for (const auto& step : GetParam().steps) {
        switch (step.op) {
        case lock_op::attach:
            ASSERT_FALSE(ref->set_mode(client(step.client), access_mode::write));
            attached.push_back(client(step.client));
            break;
        case lock_op::lock:
            ASSERT_EQ(write_lock(step.client, 1).value_or(0), 1U);
            break;
        case lock_op::unlock:
            ASSERT_EQ(write_lock(step.client, 0).value_or(0), 1U);
            break;
        case lock_op::leave:
            ASSERT_FALSE(ref->set_mode(client(step.client), access_mode::none));
            // Without this the final loop would detach a client that has already left.
            std::erase(attached, client(step.client));
            break;
        }
    }
    // A third identity that has written nothing, so neither its arrival nor its leaving has a
    // claim on the flag. Where all others have left, it opens the device anew and shows that the
    // lock did not outlast them.
    const int reader = 0;
    ASSERT_FALSE(ref->set_mode(&reader, access_mode::read));
    const auto locked = ref->read_mem(k_first_block, 1, 0, 0);
    ASSERT_TRUE(locked.has_value());
    // Checked before front(), which must not be called on an empty vector.
    ASSERT_EQ(locked->size(), 1U);
    EXPECT_EQ(std::to_integer<int>(locked->front()), static_cast<int>(GetParam().expected));
    ASSERT_FALSE(ref->set_mode(&reader, access_mode::none));
    // The remaining clients leave after the flag has been read, because the leaving of the one
    // that set it would clear the very value under test.
    for (const auto* left : attached)
        ASSERT_FALSE(ref->set_mode(left, access_mode::none));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRefParamsLockTest, ::testing::ValuesIn(k_params_lock_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- access

TEST_F(DeviceRefTest, ReadAndWriteClientsClaimTheNodeOnceUntilBothLeave)
{
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    // Making the reference must leave no descriptor open; the first client's access opens the
    // node.
    EXPECT_EQ(m_camera->open_descriptors(), 0U);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::read));
    EXPECT_EQ(m_camera->open_descriptors(), 1U);
    EXPECT_TRUE(ref->device()->opened());
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::write));
    // The second client shares the open descriptor although it asks for another mode than the
    // first.
    EXPECT_EQ(m_camera->open_descriptors(), 1U);
    // The monitor may come up a little after set_mode returns, so the count is polled. It counts
    // monitors ever opened, so 1 means that both clients share one.
    EXPECT_TRUE(test_support::eventually([&] { return m_udev.monitors_opened() == 1; }));

    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
    // With b still attached the node must stay open; the last one to leave closes it.
    EXPECT_EQ(m_camera->open_descriptors(), 1U);
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::none));
    EXPECT_EQ(m_camera->open_descriptors(), 0U);
    EXPECT_FALSE(ref->device()->opened());
}

TEST_F(DeviceRefTest, FailedAcquisitionLeavesTheStreamChannelFree)
{
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::write));
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::write));
    // The script holds a single step, so the next format call fails with EBUSY and the later
    // acquisition by b can succeed.
    m_camera->script(VIDIOC_S_FMT, {v4l2_sim::script_step::fail(EBUSY)});

    EXPECT_FALSE(ref->acquire_stream_channel_for_client(&m_client_a));
    // The failed attempt must give the ownership back; otherwise b would be refused below as a
    // client that is not the owner.
    EXPECT_EQ(ref->stream_channel_owner(), nullptr);

    auto channel = ref->acquire_stream_channel_for_client(&m_client_b);
    ASSERT_TRUE(channel);
    EXPECT_TRUE((*channel)->open_info().has_value());
    EXPECT_EQ(ref->stream_channel_owner(), &m_client_b);
    ref->release_stream_channel_for_client(&m_client_b);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::none));
}

// The node closes as soon as the device is gone, not when the reference goes.
TEST_F(DeviceRefTest, UnpluggedDeviceClosesAtOnceAndItsClientsCanStillLeave)
{
    auto ref = make(mono16_camera());
    ASSERT_TRUE(ref);
    // Atomic because the callback can run on another thread than the one that reads the count.
    std::atomic<int> lost{0};
    ref->device_lost_callbacks().add(1, [&] { lost.fetch_add(1); });
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::read));
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::write));
    ASSERT_TRUE(ref->acquire_stream_channel_for_client(&m_client_b));
    ASSERT_EQ(write_byte(&m_client_b, k_start_register).value_or(0), 1U);
    // The remove event reaches only a monitor that is already open, so emitting it earlier could
    // lose it and leave the test waiting.
    ASSERT_TRUE(test_support::eventually([&] { return m_udev.open_monitors() == 1; }));

    // The camera goes first and the event follows, so the device already finds the node dead when
    // it reacts.
    m_camera->unplug();
    m_udev.emit("remove", k_ref_camera_path);

    // Both clients are still attached and b still owns the stream, so the closing can only come
    // from the loss itself.
    ASSERT_TRUE(test_support::eventually([&] { return m_camera->open_descriptors() == 0; }));
    EXPECT_TRUE(ref->is_lost());
    EXPECT_EQ(lost.load(), 1);
    EXPECT_FALSE(ref->device()->opened());
    EXPECT_FALSE(ref->device()->streaming());
    const auto device_lost = GenICam::make_error_code(GenICam::error::device_lost);
    // Each client asks for the mode it does not have, so neither request can pass as a change to
    // what is already set.
    EXPECT_EQ(ref->set_mode(&m_client_b, access_mode::read), device_lost);
    EXPECT_EQ(ref->set_mode(&m_client_a, access_mode::write), device_lost);

    ref->release_stream_channel_for_client(&m_client_b);
    // Leaving is the one mode change that must still succeed on a lost device, so that the
    // clients' records can be cleared.
    EXPECT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
    EXPECT_FALSE(ref->set_mode(&m_client_b, access_mode::none));
    EXPECT_EQ(ref->get_access_mode(), access_mode::none);
    // The leaving of the clients must not report the loss a second time.
    EXPECT_EQ(lost.load(), 1);
    // The callback refers to the local counter, while the fixture holds the reference beyond this
    // function, so it has to be removed before the counter goes. The key is the one given to add.
    ref->device_lost_callbacks().remove(1);
}

// ---------------------------------------------------------------- focus search

// A FocusAuto Once search runs on the frames of the stream it started on.
// When that stream ends while another client keeps the device open (so
// that the device does not close), the search is cancelled at once:
// otherwise it would wait for frames no stream brings, FocusAuto would read
// Once and Focus stay locked for every client.
enum class stream_end { channel_released, stream_closed, acquisition_stopped };

// One way for the stream to end, with the name under which the case is listed.
struct focus_end_case {
    const char* name;
    stream_end how;
};

const focus_end_case k_focus_end_cases[] = {
    {"channel_released_by_a_client_gone", stream_end::channel_released},
    {"stream_closed", stream_end::stream_closed},
    {"acquisition_stopped", stream_end::acquisition_stopped},
};

// GoogleTest finds this by argument lookup when it prints the parameter. Without it the raw bytes
// of the struct would be printed.
void PrintTo(const focus_end_case& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceRefFocusEndTest : public DeviceRefTest, public ::testing::WithParamInterface<focus_end_case> {};

TEST_P(DeviceRefFocusEndTest, StreamEndingBesideAnotherClientEndsTheFocusSearch)
{
    auto ref = make(mono16_camera({v4l2_sim::make_control(V4L2_CID_FOCUS_ABSOLUTE, "Focus", 0, 1023)}));
    ASSERT_TRUE(ref);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(document_text().c_str()));
    // The address is looked up in the document because this register has no fixed place: the
    // controls' registers come before the software features'.
    const std::uint64_t mode = address_of(doc, "FocusAutoRegister");
    // A failed or short read leaves 0xFFFFFFFF, which is neither 0 nor 1, so it cannot pass for a
    // finished or a running search.
    const auto read_mode = [&] {
        std::uint32_t value = 0xFFFFFFFF;
        const auto bytes = ref->read_mem(mode, sizeof value, 0, 0);
        if (bytes && bytes->size() == sizeof value)
            std::memcpy(&value, bytes->data(), sizeof value);
        return value;
    };
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::write));
    // Client b keeps the device open throughout. With a alone, closing the device could end the
    // search, and the test would not show that the stream's end does it.
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::read));
    ASSERT_TRUE(ref->acquire_stream_channel_for_client(&m_client_a));
    ASSERT_EQ(write_byte(&m_client_a, address_of(doc, "AcquisitionStartRegister")).value_or(0), 1U);
    ASSERT_TRUE(ref->device()->streaming());
    const std::uint32_t once = 1;
    ASSERT_EQ(ref->write_mem(&m_client_a, mode, &once, sizeof once, 0, 0).value_or(0), sizeof once);
    // Proves that the search is running before the stream ends; without this the 0 expected later
    // could mean that it had not begun.
    ASSERT_EQ(read_mode(), 1U);

    // Remembers whether the case has already given up the channel, so that it is not released
    // twice.
    bool released = false;
    switch (GetParam().how) {
    case stream_end::channel_released:
        ref->release_stream_channel_for_client(&m_client_a);
        released = true;
        break;
    case stream_end::stream_closed:
        // Ends the stream from the service's side. Client a still owns the channel afterwards, so
        // the release further down is needed.
        ref->stop_stream();
        break;
    case stream_end::acquisition_stopped:
        // The owner's own stop command; the channel stays acquired here too.
        ASSERT_EQ(write_byte(&m_client_a, address_of(doc, "AcquisitionStopRegister")).value_or(0), 1U);
        break;
    }
    ASSERT_FALSE(ref->device()->streaming());
    // The search must be over by the time the call that ended the stream has returned, so the
    // value is read once and not polled. The register and the shared property field have to agree
    // on it.
    EXPECT_EQ(read_mode(), 0U) << "FocusAuto still reads Once with the stream ended";
    EXPECT_EQ(gds_shared::load_field(ref->soft_props()->focus_auto_running), 0U);

    if (!released)
        ref->release_stream_channel_for_client(&m_client_a);
    ASSERT_FALSE(ref->set_mode(&m_client_a, access_mode::none));
    ASSERT_FALSE(ref->set_mode(&m_client_b, access_mode::none));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRefFocusEndTest, ::testing::ValuesIn(k_focus_end_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- generation

// The format step fails once; the seam is the step itself.
class format_step_failing_ref final : public v4l2drv::v4l2_device_ref {
public:
    using v4l2_device_ref::v4l2_device_ref;
    // Counts the runs of the format step over all generations, so the test can tell a second
    // attempt from a repeated old result.
    int attempts = 0;

protected:
    // The first run returns error -1 without calling the base class, which breaks off that
    // generation; later runs go through to the real step.
    std::expected<void, std::error_code> add_format_features(gds_service::device_document_builder& builder) override
    {
        if (++attempts == 1)
            return std::unexpected(ref_driver_error(-1));
        return v4l2_device_ref::add_format_features(builder);
    }
};

TEST_F(DeviceRefTest, FailedGenerationUsesUpItsBlockAndTheNextAttemptTakesTheNext)
{
    auto ref = make<format_step_failing_ref>(mono16_camera());
    ASSERT_TRUE(ref);

    // Asking for the URL list is what starts the generation here, and the step's own error must
    // come out unchanged.
    const auto failed = ref->get_url_info_list();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ref_driver_error(-1));

    // The second request has to generate again, which the count of 2 below confirms; the earlier
    // failure must not stick.
    const auto infos = ref->get_url_info_list();
    ASSERT_TRUE(infos && infos->size() == 1);
    EXPECT_EQ(ref->attempts, 2);
    // The document's text lies behind the registers of its block, so its address is greater than
    // the start of the second block and not equal to it.
    EXPECT_GT(infos->front().register_address, k_first_block + k_block_size);
    // The failed attempt's addresses must not be served: the payload size register of the first
    // block answers like any address outside a document.
    EXPECT_EQ(ref->read_mem(k_first_block + 4, 4, 0, 0).error(), ref_driver_error(-2));
    // The same register offset, 4, in the second block: base + 0x4000004. The value is again 6144
    // bytes, so the second document is served by the same device.
    const auto payload = ref->read_mem(k_first_block + k_block_size + 4, 4, 0, 0);
    ASSERT_TRUE(payload);
    std::uint32_t size = 0;
    std::memcpy(&size, payload->data(), sizeof size);
    EXPECT_EQ(size, 64U * 48U * 2U);
}

} // namespace
