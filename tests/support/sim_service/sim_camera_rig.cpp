/*
 * Builds simulated cameras from a JSON description and plugs them in and out of a simulated udev.
 * load() reads the text and parse() checks it; the helpers throw on a bad value and parse() turns
 * that into an error text, so a refused description yields no rig. Each camera has a slot that
 * stays for the rig's life, while its sim_camera exists only as long as it is plugged. plug() and
 * unplug() find the slot by name and change it under m_mutex, and platform() hands out the
 * simulated io and udev.
 */
#include "sim_service/sim_camera_rig.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sim_service {
namespace {

using json = nlohmann::json;

// Only the sequence number in the first 8 bytes: a frame that costs the
// simulated camera next to nothing, so that measurements see the service.
struct stamp_pattern final : v4l2_sim::frame_pattern {
    void fill(std::span<std::byte> frame, const v4l2_sim::frame_desc&, std::uint64_t sequence) override
    {
        // A frame shorter than 8 bytes takes only part of the number; the rest of a longer one is
        // left as it was.
        std::memcpy(frame.data(), &sequence, std::min(frame.size(), sizeof sequence));
    }
};

// An 8-bit Bayer mosaic in "RGGB" order, lit by a warm light: red 60,
// greens 120, blue 30 on every frame. White balance has something to
// correct, and the scene is too dark for an exposure regulator.
struct tinted_bayer_pattern final : v4l2_sim::frame_pattern {
    void fill(std::span<std::byte> frame, const v4l2_sim::frame_desc& desc, std::uint64_t) override
    {
        // Indexed by row and column parity: pixel (0,0) is red 60, its right and lower neighbours
        // are green 120, and (1,1) is blue 30.
        constexpr std::uint8_t k_cell[2][2] = {{60, 120}, {120, 30}};
        for (std::size_t y = 0; y < desc.height; ++y) {
            const std::size_t line = y * desc.bytes_per_line;
            for (std::size_t x = 0; x < desc.width && line + x < frame.size(); ++x)
                frame[line + x] = std::byte{k_cell[y & 1][x & 1]};
        }
    }
};

// Carries a refusal from any depth of the parsing helpers up to parse(). It does not derive from
// std::exception, so a handler for that type would miss it.
struct parse_error {
    std::string text;
};

[[noreturn]] void refuse(std::string text)
{
    throw parse_error{std::move(text)};
}

std::uint32_t fourcc_of(const std::string& text)
{
    if (text.size() != 4)
        refuse("a fourcc has four characters: '" + text + "'");
    // The first character lands in the lowest byte: "GREY" becomes 0x59455247.
    return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

std::uint32_t positive(const json& value, const char* what)
{
    // Checked as 64 bits before the narrowing, because 4294967297 would become 1 in 32 bits. A
    // number written as 30.0 is a float to the JSON library and is refused too.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 65535)
        refuse(std::string(what) + " must be a whole number from 1 to 65535");
    return value.get<std::uint32_t>();
}

v4l2_sim::sim_size parse_size(const json& size)
{
    v4l2_sim::sim_size parsed;
    parsed.width = positive(size.at("width"), "width");
    parsed.height = positive(size.at("height"), "height");
    // Rates are kept as frame intervals in seconds: 30 frames per second becomes 1/30. A size
    // without "fps" gets 30, while an empty list is refused below, since parse_camera() reads the
    // first interval.
    for (const auto& fps : size.value("fps", json::array({30u})))
        parsed.intervals.push_back({1, positive(fps, "fps")});
    if (parsed.intervals.empty())
        refuse("a size needs at least one rate");
    return parsed;
}

// Only an integer control takes min, max and step from the description; a boolean spans 0 to 1,
// and a menu with three entries 0 to 2. A missing name or id throws a JSON exception, which
// parse() reports.
v4l2_sim::sim_control parse_control(const json& control)
{
    const auto type_name = control.value("type", std::string("integer"));
    const auto name = control.at("name").get<std::string>();
    const auto id = control.at("id").get<std::uint32_t>();
    if (type_name == "boolean")
        return v4l2_sim::make_control(id, name.c_str(), 0, 1, 1, control.value("default", 0),
                                      V4L2_CTRL_TYPE_BOOLEAN);
    if (type_name == "menu") {
        const auto entries = control.at("menu").get<std::vector<std::string>>();
        if (entries.empty())
            refuse("a menu control needs entries");
        auto made = v4l2_sim::make_control(id, name.c_str(), 0, static_cast<std::int32_t>(entries.size() - 1),
                                           1, control.value("default", 0), V4L2_CTRL_TYPE_MENU);
        for (std::uint32_t i = 0; i < entries.size(); ++i)
            made.menu.push_back({i, entries[i]});
        return made;
    }
    if (type_name != "integer")
        refuse("unknown control type '" + type_name + "'");
    return v4l2_sim::make_control(id, name.c_str(), control.at("min").get<std::int32_t>(),
                                  control.at("max").get<std::int32_t>(), control.value("step", 1),
                                  control.value("default", 0));
}

double finite_number(const json& value, const char* what)
{
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        refuse(std::string(what) + " must be a number");
    return value.get<double>();
}

double non_negative(const json& value, const char* what)
{
    const double number = finite_number(value, what);
    if (number < 0.0)
        refuse(std::string(what) + " must not be negative");
    return number;
}

// Absent keys keep the defaults of scene_description, so an empty object is a valid scene.
scene_description parse_scene(const json& scene)
{
    if (!scene.is_object())
        refuse("the scene is an object");
    scene_description parsed;
    if (scene.contains("brightness"))
        parsed.brightness = non_negative(scene.at("brightness"), "the scene's brightness");
    const std::pair<const char*, double*> channels[] = {
        {"red", &parsed.red}, {"green", &parsed.green}, {"blue", &parsed.blue}};
    for (const auto& [key, member] : channels)
        if (scene.contains(key))
            *member = non_negative(scene.at(key), "a channel's factor");
    // scene_pattern uses the dB value when both are set, which would leave the unity without
    // effect.
    if (scene.contains("gain_unity") && scene.contains("gain_db_per_unit"))
        refuse("a scene's gain has either a unity or dB per unit");
    if (scene.contains("gain_unity")) {
        parsed.gain_unity = finite_number(scene.at("gain_unity"), "gain_unity");
        if (*parsed.gain_unity <= 0.0)
            refuse("gain_unity must be above 0");
    }
    if (scene.contains("gain_db_per_unit"))
        parsed.gain_db_per_unit = finite_number(scene.at("gain_db_per_unit"), "gain_db_per_unit");
    if (scene.contains("best_focus")) {
        if (!scene.at("best_focus").is_number_integer())
            refuse("best_focus must be a whole number");
        parsed.best_focus = scene.at("best_focus").get<std::int32_t>();
    }
    if (scene.contains("focus_depth")) {
        parsed.focus_depth = finite_number(scene.at("focus_depth"), "focus_depth");
        if (parsed.focus_depth <= 0.0)
            refuse("focus_depth must be above 0");
    }
    return parsed;
}

std::string default_serial(std::size_t index)
{
    return fmt::format("SIM{:04}", index);
}

// At this level only "formats" is required. Some defaults come from the camera's place in the
// list: the first is "camera0" at "/sim/video0" with the serial "SIM0000".
rig_camera parse_camera(const json& camera, std::size_t index)
{
    rig_camera parsed;
    parsed.name = camera.value("name", "camera" + std::to_string(index));
    parsed.node = camera.value("node", "/sim/video" + std::to_string(index));
    parsed.product = camera.value("product", std::string("Sim Camera"));
    parsed.serial = camera.value("serial", default_serial(index));
    parsed.product_id = camera.value("product_id", std::string("8201"));
    parsed.pattern = camera.value("pattern", std::string("counter"));
    parsed.plugged = camera.value("plugged", true);
    if (parsed.pattern != "counter" && parsed.pattern != "stamp" && parsed.pattern != "tinted_bayer"
        && parsed.pattern != "scene")
        refuse("unknown pattern '" + parsed.pattern + "'");
    if (camera.contains("scene") && parsed.pattern != "scene")
        refuse("a scene needs the pattern \"scene\"");
    if (parsed.pattern == "scene")
        parsed.scene = parse_scene(camera.value("scene", json::object()));
    if (camera.contains("control_delay_frames")) {
        const auto& delay = camera.at("control_delay_frames");
        // The library stores a parsed non-negative whole number as unsigned, so this also refuses
        // -1 and 2.0.
        if (!delay.is_number_unsigned() || delay.get<std::uint64_t>() > 1000)
            refuse("control_delay_frames must be a whole number from 0 to 1000");
        parsed.config.control_delay_frames = delay.get<std::uint32_t>();
    }
    for (const auto& format : camera.at("formats")) {
        v4l2_sim::sim_format parsed_format;
        parsed_format.fourcc = fourcc_of(format.at("fourcc").get<std::string>());
        for (const auto& size : format.at("sizes"))
            parsed_format.sizes.push_back(parse_size(size));
        if (parsed_format.sizes.empty())
            refuse("a format needs at least one size");
        parsed.config.formats.push_back(std::move(parsed_format));
    }
    if (parsed.config.formats.empty())
        refuse("camera '" + parsed.name + "' has no format");
    for (const auto& control : camera.value("controls", json::array()))
        parsed.config.controls.push_back(parse_control(control));
    // The camera starts in its first format, size and rate.
    const auto& first = parsed.config.formats.front();
    // Each front() is valid because an empty list of formats, sizes or rates was refused above.
    parsed.config.fourcc = first.fourcc;
    parsed.config.width = first.sizes.front().width;
    parsed.config.height = first.sizes.front().height;
    parsed.config.interval = {first.sizes.front().intervals.front().numerator,
                              first.sizes.front().intervals.front().denominator};
    parsed.config.card = parsed.product;
    return parsed;
}

} // namespace

std::expected<std::unique_ptr<sim_camera_rig>, std::string>
sim_camera_rig::load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read '" + file.string() + "'");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::expected<std::unique_ptr<sim_camera_rig>, std::string>
sim_camera_rig::parse(const std::string& json_text)
{
    // Two kinds of exception end here: the helpers' refusals and the library's own, for malformed
    // text, a missing key or a wrong type.
    try {
        const auto document = json::parse(json_text);
        std::vector<rig_camera> cameras;
        for (const auto& camera : document.at("cameras"))
            cameras.push_back(parse_camera(camera, cameras.size()));
        // plug() and unplug() stop at the first slot with the name, so names must be unique.
        // Defaults are compared too: a first camera called "camera1" clashes with a second one
        // that has no name.
        for (std::size_t i = 0; i < cameras.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (cameras[i].name == cameras[j].name || cameras[i].node == cameras[j].node)
                    return std::unexpected("two cameras share the name or node of '" + cameras[i].name + "'");
        return std::make_unique<sim_camera_rig>(std::move(cameras));
    } catch (const parse_error& e) {
        return std::unexpected(e.text);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

sim_camera_rig::sim_camera_rig(std::vector<rig_camera> cameras)
{
    std::lock_guard lock(m_mutex);
    int port = 0;
    for (auto& camera : cameras) {
        // The port follows the place in the list, from 1, whether or not the camera is plugged:
        // the second gets "/sys/devices/sim/usb1/1-2" and keeps that path when it is plugged
        // again. A null camera marks the slot as unplugged.
        slot entry{std::move(camera), "/sys/devices/sim/usb1/1-" + std::to_string(++port), nullptr};
        m_slots.push_back(std::move(entry));
    }
    for (auto& entry : m_slots)
        if (entry.description.plugged)
            plug_locked(entry);
}

sim_camera_rig::~sim_camera_rig() = default;

v4l2drv::impl::v4l2_device_platform sim_camera_rig::platform() const
{
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    // Points into the rig, which must therefore outlive whatever uses the platform.
    platform.udev = &m_udev;
    // No extension-unit files of the machine reach a simulated camera.
    platform.extension_dirs.emplace();
    return platform;
}

void sim_camera_rig::delay_first_scan(std::chrono::milliseconds delay)
{
    m_udev.delay_enumerations(1, delay);
}

// Needs m_mutex held and a slot without a camera. The camera is made and given its pattern before
// udev is told, so it exists by the time anyone looks for the node. It is built afresh from the
// description, so controls set on an earlier one are not carried over. The pattern "counter" has
// no branch and leaves the new camera's pattern as it is.
void sim_camera_rig::plug_locked(slot& entry)
{
    const auto& d = entry.description;
    entry.camera = std::make_unique<v4l2_sim::sim_camera>(d.node, d.config);
    if (d.pattern == "stamp")
        entry.camera->set_pattern(std::make_shared<stamp_pattern>());
    else if (d.pattern == "tinted_bayer")
        entry.camera->set_pattern(std::make_shared<tinted_bayer_pattern>());
    else if (d.pattern == "scene")
        entry.camera->set_pattern(std::make_shared<scene_pattern>(d.scene));
    // From ".../usb1/1-2" this makes ".../usb1/1-2/1-2:1.0": the last part of the device's path is
    // repeated for its interface.
    const std::string usb_interface =
        entry.usb_syspath + "/" + entry.usb_syspath.substr(entry.usb_syspath.rfind('/') + 1) + ":1.0";
    m_udev.add_device(
        {entry.usb_syspath,
         "usb",
         "usb_device",
         "",
         {{"idVendor", "7f2d"}, {"idProduct", d.product_id}, {"product", d.product}, {"serial", d.serial}},
         ""});
    // The last field names the parent, so the entries form the chain device, interface, video
    // node, and are entered in that order.
    m_udev.add_device({usb_interface, "usb", "usb_interface", "", {}, entry.usb_syspath});
    m_udev.plug({usb_interface + "/video4linux/" + d.node.substr(d.node.rfind('/') + 1),
                 "video4linux",
                 "",
                 d.node,
                 {{"index", "0"}},
                 usb_interface});
}

// Asking for a camera that is already plugged changes nothing and still returns true; false means
// that no camera has the name.
bool sim_camera_rig::plug(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_slots) {
        if (entry.description.name != name)
            continue;
        if (!entry.camera)
            plug_locked(entry);
        return true;
    }
    return false;
}

bool sim_camera_rig::unplug(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_slots) {
        if (entry.description.name != name)
            continue;
        // A camera that is already out counts as done, as in plug().
        if (!entry.camera)
            return true;
        // Requests fail first, as when the cable is pulled; then udev tells.
        entry.camera->unplug();
        m_udev.unplug(entry.usb_syspath);
        // Descriptors the service still holds keep failing with ENODEV.
        entry.camera.reset();
        return true;
    }
    return false;
}

} // namespace sim_service
