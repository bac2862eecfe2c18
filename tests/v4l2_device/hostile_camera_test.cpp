// Cameras whose firmware reports nonsense: the device is still built, in
// bounded time, with the consistent features only, and says what it left out.
#include "v4l2_device/impl/v4l2_device.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "gds_helper/log_escape.h"
#include "support/log_capture.h"
#include "support/eventually.h"

namespace {

using test_support::log_capture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using v4l2_sim::make_control;

// Owns a fresh folder for one test and removes it with its contents at the end. Copying is deleted
// because two owners would remove the same folder.
class hostile_temp_dir {
public:
    hostile_temp_dir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal; on success the same string holds the real path.
        std::string pattern = (fs::temp_directory_path() / "brumo-hostile-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~hostile_temp_dir() { fs::remove_all(m_path); }
    hostile_temp_dir(const hostile_temp_dir&) = delete;
    hostile_temp_dir& operator=(const hostile_temp_dir&) = delete;
    std::string str() const { return m_path.string(); }
    std::string write(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // text is therefore on disk before the path is returned and a device can read it.
        std::ofstream(m_path / name, std::ios::binary) << text;
        return (m_path / name).string();
    }

private:
    fs::path m_path;
};

// The two bit counts are strings that go into the JSON without quotes, so a row can write a number
// that a narrower C++ type could not hold, such as 4294967295 or -1. Doubled braces are fmt's form
// of a literal brace.
std::string hostile_mapping(const char* id, const char* name, const std::string& size_bits,
                            const std::string& offset_bits)
{
    return fmt::format(R"({{"id": "{}", "name": "{}", "selector": "0b", "size_bits": {}, "offset_bits": {},)"
                       R"( "uvc_type": "boolean", "v4l2_type": "boolean"}})",
                       id, name, size_bits, offset_bits);
}

// An extension file of the family-a series: one hostile mapping, then a
// sound one (Reverse X).
std::string hostile_extension_file(const std::string& hostile)
{
    // The sound mapping comes second on purpose: Reverse X can only appear if loading goes on
    // after the hostile mapping was refused.
    return R"({"guid": "a1b2c3d4-0102-0304-0506-0708090a0b0c", "mappings": [)" + hostile + ","
           + hostile_mapping("0x07F2D251", "Reverse X", "1", "0") + "]}";
}

// The camera claims indexes 0 to maximum but has entries at 0, 1 and 2 only. With a maximum of
// 1000000, a device that believed it would send a million and one queries.
v4l2_sim::sim_control menu_control(std::int32_t maximum)
{
    auto menu = make_control(0x07F2D235, "Trigger Operation", 0, maximum, 1, 0, V4L2_CTRL_TYPE_MENU);
    menu.menu = {{0, "Default"}, {1, "Global"}, {2, "Burst"}};
    return menu;
}

// A sound control next to the hostile one: it must survive every row.
v4l2_sim::sim_control hue_control()
{
    return make_control(V4L2_CID_HUE, "Hue", -180, 180, 1, 0);
}

// This line and the next are expected together in the four range rows, which have no extension
// file. The two menu rows have no file either but do not expect them; their camera itself reports
// a control with id 0x07F2D235.
const log_capture::line k_no_extension_file{spdlog::level::warn, "|Cam (123)| Unable to determine uvc extension file"};
const log_capture::line k_no_extension_unit{
    spdlog::level::warn, "Unable to load uvc extension unit. Device will not have full functionality."};

log_capture::line warning(std::string text)
{
    return {spdlog::level::warn, std::move(text)};
}

// One row of the table: what the camera and its extension file report, and what the device must
// make of it. The message list is compared whole, so an additional warning fails the row just as a
// missing one does.
struct hostile_case {
    // Becomes part of the test's name, so it must be unique in the table and use letters, digits
    // and underscores only.
    const char* name;
    std::vector<v4l2_sim::sim_control> controls;
    std::string extension_file;                 // empty: the camera's series has no file
    std::vector<std::string> properties;        // the features the device offers, in order
    std::vector<log_capture::line> messages;    // warnings and errors; "{file}" stands for the extension file
    // Zero in the rows without a menu control, where not a single query may be sent.
    std::size_t max_menu_queries;               // bound on VIDIOC_QUERYMENU requests
    // GoogleTest finds this friend by argument-dependent lookup and prints the row's name in place
    // of the struct's raw bytes.
    friend void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }
};

std::vector<hostile_case> hostile_cases()
{
    // Taken from the device's own constant, so the expected message and the query bound both
    // follow when the limit changes.
    constexpr auto limit = static_cast<std::size_t>(v4l2drv::impl::v4l2_device::k_menu_index_limit);
    // Hue stands after the hostile control in two of the range rows and before it in the others,
    // so giving up at the first bad control would show. The bit counts are chosen to look harmless
    // once narrowed to 8 bits: 4294967295 and -1 would become 255, and 256 would become 0. The
    // range check thus has to see the full number.
    return {
        {"menu_maximum_one_million", {hue_control(), menu_control(1'000'000)}, "", {"Hue", "TriggerOperation"},
         {warning(fmt::format("|Cam (123)| Menu of control 'Trigger Operation' (id=0x7f2d235) reports maximum 1000000;"
                              " only the first {} indexes are queried.",
                              limit))},
         limit},
        {"menu_maximum_int32_max", {hue_control(), menu_control(INT32_MAX)}, "", {"Hue", "TriggerOperation"},
         {warning(fmt::format("|Cam (123)| Menu of control 'Trigger Operation' (id=0x7f2d235) reports maximum {};"
                              " only the first {} indexes are queried.",
                              INT32_MAX, limit))},
         limit},
        {"integer_minimum_above_maximum",
         {make_control(V4L2_CID_CONTRAST, "Contrast", 10, -10, 1, 0), hue_control()},
         "",
         {"Hue"},
         {k_no_extension_file, k_no_extension_unit,
          warning("|Cam (123)| Control 'Contrast' (id=0x980901) reports an inconsistent range (minimum 10, maximum -10,"
                  " step 1) and is left out.")},
         0},
        {"integer_increment_zero",
         {hue_control(), make_control(V4L2_CID_SHARPNESS, "Sharpness", 0, 10, 0, 5)},
         "",
         {"Hue"},
         {k_no_extension_file, k_no_extension_unit,
          warning("|Cam (123)| Control 'Sharpness' (id=0x98091b) reports an inconsistent range (minimum 0, maximum 10,"
                  " step 0) and is left out.")},
         0},
        {"float_increment_negative",
         {hue_control(), make_control(V4L2_CID_GAMMA, "Gamma", 100, 300, -5, 100)},
         "",
         {"Hue"},
         {k_no_extension_file, k_no_extension_unit,
          warning("|Cam (123)| Control 'Gamma' (id=0x980910) reports an inconsistent range (minimum 100, maximum 300,"
                  " step -5) and is left out.")},
         0},
        {"float_minimum_above_maximum",
         {make_control(V4L2_CID_BRIGHTNESS, "Brightness", 64, -64, 1, 0), hue_control()},
         "",
         {"Hue"},
         {k_no_extension_file, k_no_extension_unit,
          warning("|Cam (123)| Control 'Brightness' (id=0x980900) reports an inconsistent range (minimum 64,"
                  " maximum -64, step 1) and is left out.")},
         0},
        {"extension_size_bits_4294967295",
         {hue_control()},
         hostile_extension_file(hostile_mapping("0x07F2D211", "Strobe Enable", "4294967295", "0")),
         {"Hue", "ReverseX"},
         {warning("|Cam (123)| Mapping 'Strobe Enable' in '{file}' has size_bits 4294967295, which does not fit in"
                  " 8 bits, and is ignored.")},
         0},
        {"extension_size_bits_256",
         {hue_control()},
         hostile_extension_file(hostile_mapping("0x07F2D211", "Strobe Enable", "256", "0")),
         {"Hue", "ReverseX"},
         {warning("|Cam (123)| Mapping 'Strobe Enable' in '{file}' has size_bits 256, which does not fit in 8 bits,"
                  " and is ignored.")},
         0},
        {"extension_offset_bits_negative",
         {hue_control()},
         hostile_extension_file(hostile_mapping("0x07F2D211", "Strobe Enable", "1", "-1")),
         {"Hue", "ReverseX"},
         {warning("|Cam (123)| Mapping 'Strobe Enable' in '{file}' has offset_bits -1, which does not fit in 8 bits,"
                  " and is ignored.")},
         0},
    };
}

std::string replace_file(std::string text, const std::string& file)
{
    // Replaces the first placeholder only; 6 is the length of "{file}". A text without it comes
    // back unchanged, so rows that name no file can go through here too.
    if (const auto at = text.find("{file}"); at != std::string::npos)
        text.replace(at, 6, file);
    return text;
}

// Warnings and errors, without the per-index refusals of a menu (bounded
// by the number of queries, checked on its own).
std::vector<log_capture::line> notable_lines(const log_capture& logs)
{
    std::vector<log_capture::line> out;
    // lines() returns a fresh copy, which the loop keeps alive until it ends, so its elements can
    // be moved out without touching the capture.
    for (auto& line : logs.lines())
        if (line.level >= spdlog::level::warn && line.text.find("VIDIOC_QUERYMENU failed") == std::string::npos)
            out.push_back(std::move(line));
    return out;
}

class HostileCameraTest : public ::testing::TestWithParam<hostile_case> {};

// Builds a device over the row's camera and compares the feature names, the warnings and the
// number of menu queries with the row. It then checks the ranges of whatever was offered.
TEST_P(HostileCameraTest, BuildsTheSoundFeaturesAndSaysWhatItLeftOut)
{
    const auto& param = GetParam();
    // Declared before the device because the device works on this fixture's camera and udev.
    // Locals are destroyed in reverse order, so the device goes first.
    device_fixture fx(mono16_camera(param.controls), "/sim/hostile-test/video0");
    hostile_temp_dir dir;
    std::string file;
    auto info = sim_info(fx.camera.path());
    // The product id 8207 is what leads the lookup to the name usb-ext-a.json; the file alone
    // would not be found. In rows without a file the folder stays empty and the id keeps its
    // default.
    if (!param.extension_file.empty()) {
        file = dir.write("usb-ext-a.json", param.extension_file);
        info.product_id = "8207";
    }
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &fx.udev;
    // Only the temporary folder is handed over as a place to search, so the result does not depend
    // on extension files installed on the machine.
    platform.extension_dirs = std::vector<std::string>{dir.str()};

    // Installed just before the device is built, so that it holds the lines of the construction.
    // The large capacity matters for the menu rows: each refused index can add a line, and a full
    // ring drops its oldest lines, which could be the warnings under test.
    log_capture logs(4096);
    const v4l2drv::impl::v4l2_device device(info, platform);

    std::vector<std::string> names;
    for (const auto& property : device.properties())
        names.push_back(property.name);
    EXPECT_EQ(names, param.properties);
    // The folder's name is random, so the placeholder can only be filled in here and not in the
    // table.
    std::vector<log_capture::line> expected;
    for (const auto& line : param.messages)
        expected.push_back({line.level, replace_file(line.text, file)});
    EXPECT_EQ(notable_lines(logs), expected);
    // This bound stands in for a time limit: the cost of a menu is its number of queries, and
    // counting them gives the same result on a slow machine.
    EXPECT_LE(fx.camera.call_count(VIDIOC_QUERYMENU), param.max_menu_queries);

    // The list of names does not show whether an offered range is usable. Each numeric feature
    // must have a minimum not above its maximum and a step above zero; other kinds have no range
    // to check here.
    for (const auto& property : device.properties()) {
        if (property.kind == v4l2drv::impl::v4l2_property_kind::integer) {
            EXPECT_LE(property.int_range.min, property.int_range.max) << property.name;
            EXPECT_GT(property.int_range.increment, 0) << property.name;
        }
        if (property.kind == v4l2drv::impl::v4l2_property_kind::floating) {
            EXPECT_LE(property.float_range.min, property.float_range.max) << property.name;
            EXPECT_GT(property.float_range.increment, 0.0) << property.name;
        }
        if (property.name == "TriggerOperation") {   // the entries found before the limit are kept
            const std::vector<v4l2::menu_entry> entries{{0, "Default"}, {1, "Global"}, {2, "Burst"}};
            EXPECT_EQ(property.get_entries(), entries);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Firmware, HostileCameraTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An extension file is as foreign as the camera: a mapping's name with a
// line feed, a terminal escape and a right-to-left override, in JSON (the
// file's form) and as every line that names it must show it.
constexpr const char* k_hostile_name_json = R"(Strobe\n[error] forged\u001b[31m\u202e)";
constexpr const char* k_hostile_name_logged = R"(Strobe\n[error] forged\x1b[31m\u202e)";

std::string extension_with_mapping(const std::string& fields)
{
    return R"({"guid": "a1b2c3d4-0102-0304-0506-0708090a0b0c", "mappings": [{)" + fields + "}]}";
}

// The name is inserted in its JSON form and must already be escaped. fmt does not parse its
// arguments again, so the braces of a menu entry in rest pass through as they are.
std::string named_mapping(const std::string& name_json, const std::string& id, const std::string& rest)
{
    return fmt::format(R"("id": "{}", "name": "{}", {})", id, name_json, rest);
}

struct hostile_name_case {
    const char* name;
    std::string mapping;         // the fields of the file's one mapping
    log_capture::line expected;  // "{file}" stands for the extension file
    friend void PrintTo(const hostile_name_case& c, std::ostream* os) { *os << c.name; }
};

// Each row breaks the mapping in a different way, so that each leads to a different message
// carrying the hostile text.
std::vector<hostile_name_case> hostile_name_cases()
{
    const std::string name = k_hostile_name_json;
    const std::string logged = k_hostile_name_logged;
    // Leaves out v4l2_type, which the rows that use this string add themselves, because its value
    // is part of what they vary.
    const std::string sound_fields = R"("selector": "0b", "size_bits": 1, "offset_bits": 0, "uvc_type": "boolean")";
    const auto info = [](std::string text) { return log_capture::line{spdlog::level::info, std::move(text)}; };
    // In the menu row the mapping's own name is harmless and the hostile text sits in the entry,
    // since entries reach the log by a message of their own. In the last row the expected line is
    // a warning; in the others it is at info level.
    return {
        {"v4l2_type_unknown", named_mapping(name, "0x07F2D211", sound_fields + R"(, "v4l2_type": "nonsense")"),
         info("|Cam (123)| v4l2_type for '" + logged + "' does not make sense.")},
        {"field_missing",
         named_mapping(name, "0x07F2D211",
                       R"("size_bits": 1, "offset_bits": 0, "uvc_type": "boolean", "v4l2_type": "boolean")"),
         info("|Cam (123)| Mapping '" + logged + "' has no valid field 'selector' and is ignored.")},
        {"id_zero", named_mapping(name, "0x0", sound_fields + R"(, "v4l2_type": "boolean")"),
         info("|Cam (123)| Could not convert id field to valid u8 for " + logged)},
        {"name_too_long", named_mapping(name + "0123456789", "0x07F2D211", sound_fields + R"(, "v4l2_type": "boolean")"),
         info("|Cam (123)| V4L2 name is to long! " + logged + "0123456789 will be cut off. Reduce to 31 Characters"
              " or less.")},
        {"menu_entry_too_long",
         named_mapping("Strobe Mode", "0x07F2D211",
                       sound_fields + R"(, "v4l2_type": "menu", "entries": [{"value": 0, "entry": ")" + name +
                           R"(0123456789"}])"),
         info("|Cam (123)| Menu Entry '" + logged + "0123456789' is too long. Reduce to 31 Characters or less.")},
        {"size_bits_too_wide",
         named_mapping(name, "0x07F2D211",
                       R"("selector": "0b", "size_bits": 256, "offset_bits": 0, "uvc_type": "boolean", "v4l2_type": "boolean")"),
         warning("|Cam (123)| Mapping '" + logged + "' in '{file}' has size_bits 256, which does not fit in 8 bits,"
                 " and is ignored.")},
    };
}

// A raw control byte, C1 control or right-to-left override.
bool shows_raw_control(const std::string& line)
{
    // Where char is signed, a UTF-8 byte such as 0xC2 is negative and would count as below 0x20.
    // The cast keeps ordinary non-ASCII text from being taken for a control byte.
    const bool byte_control = std::ranges::any_of(line, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    // These are the UTF-8 forms of U+009B and U+202E. Their bytes are all above 0x7F, so the byte
    // test above cannot find them.
    return byte_control || line.find("\xc2\x9b") != std::string::npos || line.find("\xe2\x80\xae") != std::string::npos;
}

class HostileExtensionNameTest : public ::testing::TestWithParam<hostile_name_case> {};

// The file is read while the device is constructed, so the capture must already be in place then.
// Lines of every level are checked, as most of the expected messages are at info level.
TEST_P(HostileExtensionNameTest, EveryLineWhileTheFileLoadsIsEscaped)
{
    const auto& param = GetParam();
    device_fixture fx(mono16_camera({hue_control()}), "/sim/hostile-test/video2");
    hostile_temp_dir dir;
    const auto file = dir.write("usb-ext-a.json", extension_with_mapping(param.mapping));
    auto info = sim_info(fx.camera.path());
    info.product_id = "8207";
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &fx.udev;
    platform.extension_dirs = std::vector<std::string>{dir.str()};

    log_capture logs(4096);
    const v4l2drv::impl::v4l2_device device(info, platform);

    const auto lines = logs.lines();
    // A failure prints the line in escaped form, so that the test's own output does not carry the
    // control characters to the terminal.
    for (const auto& line : lines)
        EXPECT_FALSE(shows_raw_control(line.text)) << gds_helper::log::escaped(line.text);
    const log_capture::line expected{param.expected.level, replace_file(param.expected.text, file)};
    // Exactly one match is required, in level and text: zero would mean the name was shown
    // differently or not at all, two that the mapping was reported twice.
    EXPECT_EQ(std::ranges::count(lines, expected), 1) << "the line naming the mapping";
}

INSTANTIATE_TEST_SUITE_P(ExtensionFile, HostileExtensionNameTest, ::testing::ValuesIn(hostile_name_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames whose bytesused is wrong from the start: nothing is delivered, and
// each stream start says so once, with the sizes.
struct wrong_size_case {
    const char* name;
    std::uint32_t bytes_used;
    friend void PrintTo(const wrong_size_case& c, std::ostream* os) { *os << c.name; }
};

// 64 by 48 pixels at two bytes each, 6144 bytes. The oversized row therefore reports 12288.
constexpr std::uint64_t k_hostile_frame_bytes = 64 * 48 * 2;

const wrong_size_case k_wrong_size_cases[] = {
    {"larger_than_the_buffer", 2 * k_hostile_frame_bytes},
    {"four_gib_minus_one", 0xFFFFFFFFU},
    {"ten_bytes", 10},
};

class WrongSizeCameraTest : public ::testing::TestWithParam<wrong_size_case> {};

// Streams twice with a wrong size and expects one warning for each start, however many frames were
// dropped in between.
TEST_P(WrongSizeCameraTest, FirstWrongFrameOfEachStartIsReportedOnce)
{
    const auto& param = GetParam();
    device_fixture fx(mono16_camera(), "/sim/hostile-test/video1");
    const auto device = fx.make();
    ASSERT_TRUE(device->claim().has_value());
    auto channel = device->prepare_stream_channel();
    ASSERT_TRUE(channel.has_value());
    // Set before the first start, so no frame of a correct size is ever delivered and the very
    // first one is already wrong.
    fx.camera.set_reported_bytes_used(param.bytes_used);
    log_capture logs;

    // A running target for the dequeue count. Each start waits for five more calls, so a warning
    // per frame would show up as more than two lines.
    std::size_t dequeued = 0;
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(device->stream_channel_start().has_value());
        dequeued += 5;
        ASSERT_TRUE(test_support::eventually([&] { return fx.camera.call_count(VIDIOC_DQBUF) >= dequeued; }, 30s));
        ASSERT_TRUE(device->stream_channel_stop().has_value());
        // The stream may dequeue more often than asked before it stops, so the target is read
        // again. If the count stands at 7 here, the second start waits for 12 and not for 10,
        // which would need only three new calls.
        dequeued = fx.camera.call_count(VIDIOC_DQBUF);
    }

    const auto message = fmt::format("|Cam (123)| Buffer has wrong size. Got: {} Expected: {} Dropping...",
                                     param.bytes_used, k_hostile_frame_bytes);
    EXPECT_EQ(notable_lines(logs), (std::vector<log_capture::line>{warning(message), warning(message)}));
    EXPECT_EQ((*channel)->get_pending_buffers().buffer_ready, 0U);
    // Every dropped frame's buffer went back to the driver.
    EXPECT_EQ(fx.camera.call_count(VIDIOC_QBUF), 20U + fx.camera.call_count(VIDIOC_DQBUF));
    device->close_stream_channel();
}

INSTANTIATE_TEST_SUITE_P(Firmware, WrongSizeCameraTest, ::testing::ValuesIn(k_wrong_size_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
