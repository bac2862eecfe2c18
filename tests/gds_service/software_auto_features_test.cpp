/*
 * Checks the software automatic functions for gain, exposure time, iris, focus and white balance
 * against a simulated camera. The document tests read the generated XML and the node map that a
 * client gets from it. The later tests play two roles at once: a client that writes modes and
 * values, and a producer that posts requests and completions into the shared block. A call to
 * run_software_props then stands for one worker pass, after which camera registers, block fields,
 * change events and warnings are compared. Camera values that init has to mirror must be set
 * before get_url_info_list or the client view is made.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <time.h>

#include "gds_shared/frame_clock.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iboolean.h"
#include "genicam_parser/log_sink.h"
#include "support/log_capture.h"
#include "support/soft_prop_requests.h"
#include "sim_camera_device.h"

namespace {

using gds_service_test::client_view;
using gds_service_test::sim_camera_device;
using genicam_sim::sim_camera_options;
namespace reg = genicam_sim::sim_register;
using auto_names = std::vector<std::string>;

// Shared by the log sink below and expect_sound_auto_document, which clears it before a parse. A
// message kept from one document would otherwise fail the check of the next one in the same loop.
std::vector<std::string> g_auto_link_problems;

// The first two arguments are dropped, so together with the filter that accepts everything,
// whatever the parser logs while a document loads counts as a problem, whatever its level.
void record_auto_link_problem(std::source_location, int, const std::string& text)
{
    g_auto_link_problems.push_back(text);
}

// Passes the schema and loads in our node map with every link resolved.
void expect_sound_auto_document(const std::string& text)
{
    // The schema check and the parse are separate proofs: a document can fit the schema and still
    // name a link target that does not exist, which shows only when the parser resolves links.
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    g_auto_link_problems.clear();
    GenICam::set_log_sink(&record_auto_link_problem, [](int) { return true; });
    auto parsed = GenICam::create_genicam_doc(text, 0);
    // The sink is taken out right after the parse, before the expectations run, so that messages
    // logged by later node access in the same test do not land in the list.
    GenICam::set_log_sink(nullptr, nullptr);
    EXPECT_NE(parsed, nullptr);
    EXPECT_EQ(g_auto_link_problems, auto_names{});
}

// The options the tests start from. The category has to be called exactly "Lens" for iris and
// focus to be added: the "no Lens" case below renames it to "LensControl" and expects neither
// IrisAutoRegister nor FocusAutoRegister.
sim_camera_options auto_camera()
{
    sim_camera_options options;
    options.lens_category = "Lens";
    return options;
}

// Goes through the client's node map and so sees resolved features, where auto_child_texts below
// sees the raw link text. A category that is not found gives an empty list, which then fails the
// comparison instead of crashing the test.
auto_names auto_category_features(client_view& view, std::string_view category)
{
    auto_names out;
    if (auto* node = view.node<GenICam::ICategory>(category))
        for (auto* feature : node->features())
            out.emplace_back(feature->name());
    return out;
}

// Every child element of that name of the named element, in order.
auto_names auto_child_texts(const std::string& text, std::string_view name, std::string_view child)
{
    pugi::xml_document xml;
    xml.load_string(text.c_str());
    const auto query = std::string("//*[@Name='") + std::string(name) + "']/" + std::string(child);
    auto_names out;
    for (const auto& node : xml.select_nodes(query.c_str()))
        out.emplace_back(node.node().text().get());
    return out;
}

// Register-changed ids the device reported, in order.
struct auto_event_recorder {
    // The callback captures this, so the recorder has to stay where it is while the device can
    // still report events. It records from its construction on: tests create it after the client's
    // own setup writes when only the worker's events should count.
    explicit auto_event_recorder(sim_camera_device& device)
    {
        device.register_changed_callbacks().add(1, [this](gds_ipc_interface::device_event_entry& entry) {
            // Taken here and in take(), so the list stays consistent even when the callback
            // arrives on another thread than the test's.
            std::lock_guard lock(mutex);
            ids.push_back(entry.event_id);
        });
    }
    // Returns what came in since the last call and leaves the list empty. That lets a table of
    // steps compare each step with its own events only, and lets a later take() prove that nothing
    // more was reported.
    std::vector<std::uint64_t> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(ids, {});
    }
    std::mutex mutex;
    std::vector<std::uint64_t> ids;
};

// Looks the address up in the device's own document, so the tests hold no addresses of the
// software registers. The kind is the XML element name: IntReg for the mode registers, FloatReg
// for the limits. Tests compare the result with 0 to catch a failed lookup.
std::uint64_t auto_register(sim_camera_device& device, std::string_view kind, std::string_view name)
{
    return gds_service_test::register_address(device.document_text(), kind, name);
}

// Sends the bytes of value as they are, so T must have the register's width. That is why callers
// spell out std::uint32_t{0} for a mode and 5000.0f for a limit: a double literal would send eight
// bytes.
template <class T>
std::error_code auto_write(sim_camera_device& device, std::uint64_t address, T value)
{
    auto written = device.write_mem(address, &value, sizeof value, 0, 0);
    // Success becomes an empty error code, so callers can compare both outcomes, std::error_code{}
    // or a particular error, with one EXPECT_EQ.
    return written ? std::error_code{} : written.error();
}

// A failed read, or one of another length than T, returns a zero value. The bytes are copied with
// memcpy because the buffer holds raw bytes, not an object of type T.
template <class T>
T auto_read(sim_camera_device& device, std::uint64_t address)
{
    T value{};
    if (auto bytes = device.read_mem(address, sizeof value, 0, 0); bytes && bytes->size() == sizeof value)
        std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

// Counts warnings only; errors and lower levels are ignored. The text is searched as a substring,
// so callers that pass 'Gain' with its apostrophes do not also match a line about 'GainAuto'.
std::size_t auto_warnings_naming(const std::vector<test_support::log_capture::line>& lines, std::string_view what)
{
    std::size_t count = 0;
    for (const auto& line : lines)
        if (line.level == spdlog::level::warn && line.text.find(what) != std::string::npos)
            ++count;
    return count;
}

// ------------------------------------------------------------- documents

TEST(SoftwareAutoDocument, EveryAutoFunctionEditsTheDocumentInOrder)
{
    sim_camera_device device(auto_camera());
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    expect_sound_auto_document(view.text);

    // Whole lists are compared, order included, so a feature that one edit adds twice, drops or
    // moves shows up even when the edits of the other functions are right.
    EXPECT_EQ(auto_child_texts(view.text, "AnalogControl", "pFeature"),
              (auto_names{"GainAutoUpperLimit", "GainAutoLowerLimit", "GainAuto", "Gain", "BalanceWhiteAuto",
                          "BalanceRatioSelector", "BalanceRatio", "SoftwareAnalogControl"}));
    EXPECT_EQ(auto_child_texts(view.text, "AcquisitionControl", "pFeature"),
              (auto_names{"ExposureAutoHighlightReduction", "ExposureAutoUpperLimitAuto", "ExposureAutoUpperLimit",
                          "ExposureAutoLowerLimit", "ExposureAutoReference", "ExposureAuto", "ExposureTime"}));
    EXPECT_EQ(auto_child_texts(view.text, "Lens", "pFeature"),
              (auto_names{"IrisAuto", "Iris", "FocusAuto", "FocusAutoLowerLimit", "FocusAutoUpperLimit", "Focus",
                          "AutoFocusROI"}));
    // Asked through the node map rather than the XML: this also proves that AutoFocusROI is itself
    // a category and that its five links lead to real nodes.
    EXPECT_EQ(auto_category_features(view, "AutoFocusROI"),
              (auto_names{"AutoFocusROIEnable", "AutoFocusROILeft", "AutoFocusROITop", "AutoFocusROIWidth",
                          "AutoFocusROIHeight"}));

    // One row per value feature: the mode register that locks it, the feature whose change
    // invalidates it, the id under which its own changes are reported, and the mode it has at
    // start. FocusAuto is the one that starts Off, since a search runs only after Once is written.
    struct edit_case {
        const char* node;
        const char* lock;
        auto_names invalidators;
        std::uint64_t event_id;
        const char* mode;
        const char* mode_value;
    };
    const edit_case cases[] = {
        {"Gain", "GainAutoRegister", {"GainAuto"}, 0x8210, "GainAuto", "Continuous"},
        {"ExposureTime", "ExposureAutoRegister", {"ExposureAuto"}, 0x8212, "ExposureAuto", "Continuous"},
        {"Iris", "IrisAutoRegister", {"IrisAuto"}, 0x8211, "IrisAuto", "Continuous"},
        {"Focus", "FocusAutoRegister", {"FocusAuto"}, 0x8213, "FocusAuto", "Off"},
        {"BalanceRatio", "BalanceRatioAutoRegister", {"BalanceWhiteAuto"}, 0x8301, "BalanceWhiteAuto", "Continuous"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        auto* node = view.node<GenICam::INode>(c.node);
        ASSERT_NE(node, nullptr);
        // The lock node and the selected entry below are asserted before use: a missing link would
        // otherwise end the whole test program with a null access instead of one failed test.
        ASSERT_NE(node->lock_node(), nullptr);
        EXPECT_EQ(node->lock_node()->name(), c.lock);
        EXPECT_EQ(node->event_id(), c.event_id);
        EXPECT_EQ(auto_child_texts(view.text, c.node, "pInvalidator"), c.invalidators);
        auto* mode = view.node<GenICam::IEnumeration>(c.mode);
        ASSERT_NE(mode, nullptr);
        auto selected = mode->get_selected_entry(0);
        // The result wraps a pointer, and both can be missing: the first test covers a failed
        // read, the second a value that matches no entry.
        ASSERT_TRUE(selected && *selected);
        EXPECT_EQ((*selected)->name(), c.mode_value);
    }
    // Focus and white balance have a second id for the mode itself. The service ends a focus
    // search or a white balance Once on its own, and clients learn from this id that the mode now
    // reads Off.
    EXPECT_EQ(view.node<GenICam::INode>("FocusAuto")->event_id(), 0x8214u);
    EXPECT_EQ(view.node<GenICam::INode>("BalanceRatioAutoRegister")->event_id(), 0x8302u);
    // The camera has no frame rate to follow.
    EXPECT_EQ(auto_child_texts(view.text, "ExposureAutoUpperLimit", "pInvalidator"),
              auto_names{"ExposureAutoUpperLimitAutoRegister"});
    EXPECT_EQ(gds_service_test::element_text(view.text, "AutoFocusROILeft", "pValue"), "AutoFocusROILefteEgister");

    // The limits copy the camera's bounds.
    auto* gain_upper = view.node<GenICam::IFloat>("GainAutoUpperLimit");
    ASSERT_NE(gain_upper, nullptr);
    // A failed read turns into -1, which is none of the expected bounds, so it shows up as a plain
    // mismatch.
    EXPECT_EQ(gain_upper->max(0).value_or(-1), 24.0);
    EXPECT_EQ(gain_upper->get_val(0).value_or(-1), 24.0);
    auto* focus_lower = view.node<GenICam::IInteger>("FocusAutoLowerLimit");
    ASSERT_NE(focus_lower, nullptr);
    EXPECT_EQ(focus_lower->max(0).value_or(-1), 1000);
    auto* roi_width = view.node<GenICam::IInteger>("AutoFocusROIWidth");
    ASSERT_NE(roi_width, nullptr);
    EXPECT_EQ(roi_width->get_val(0).value_or(-1), 1920); // the sensor width
    EXPECT_EQ(roi_width->max(0).value_or(-1), 1920);
}

TEST(SoftwareAutoDocument, LimitsLinkedInTheCameraStayLinks)
{
    auto options = auto_camera();
    // With this option the simulated camera gives its bounds as links to registers instead of
    // constants. The limits must then carry the same links: a number copied once would not follow
    // a register that changes later.
    options.limit_registers = true;
    sim_camera_device device(options);
    const auto text = device.document_text();
    expect_sound_auto_document(text);
    EXPECT_EQ(gds_service_test::element_text(text, "GainAutoLowerLimit", "pMin"), "GainMinReg");
    EXPECT_EQ(gds_service_test::element_text(text, "ExposureAutoUpperLimit", "pMax"), "ExposureTimeMaxReg");
    EXPECT_EQ(gds_service_test::element_text(text, "FocusAutoUpperLimit", "pMin"), "FocusMinReg");
}

// A camera's own mode feature in its smallest form. The braces are a plain marker that
// existing_auto_feature replaces; no formatting call reads them.
constexpr const char* k_auto_existing_enum = R"(  <Enumeration Name="{}" NameSpace="Standard">
    <EnumEntry Name="Off"><Value>0</Value></EnumEntry>
    <Value>0</Value>
  </Enumeration>
)";

std::string existing_auto_feature(std::string name)
{
    // Works on a copy of the template and swaps the two characters of its single marker for the
    // name: "GainAuto" gives an Enumeration with Name="GainAuto". The result goes into extra_xml,
    // so the camera seems to bring that feature itself.
    std::string text = k_auto_existing_enum;
    text.replace(text.find("{}"), 2, name);
    return text;
}

TEST(SoftwareAutoDocument, DocumentsThatGetNoSoftwareFunction)
{
    // Each case takes away one thing a function needs or lets the camera bring the mode itself.
    // The absent names must then be missing, while the present ones prove that the other functions
    // were still added; a document left without any edit would not pass.
    struct absent_case {
        const char* name;
        std::function<void(sim_camera_options&)> edit;
        auto_names absent;
        auto_names present;
    };
    const absent_case cases[] = {
        {"camera GainAuto", [](auto& o) { o.extra_xml = existing_auto_feature("GainAuto"); },
         {"GainAutoRegister", "GainAutoLowerLimit"}, {"ExposureAutoRegister"}},
        {"integer Gain", [](auto& o) { o.gain_integer = true; }, {"GainAutoRegister"}, {"ExposureAutoRegister"}},
        {"camera ExposureAuto", [](auto& o) { o.extra_xml = existing_auto_feature("ExposureAuto"); },
         {"ExposureAutoRegister", "ExposureAutoReference"}, {"GainAutoRegister"}},
        {"no AcquisitionControl", [](auto& o) { o.acquisition_category = false; }, {"ExposureAutoRegister"},
         {"GainAutoRegister"}},
        {"camera IrisAuto", [](auto& o) { o.extra_xml = existing_auto_feature("IrisAuto"); }, {"IrisAutoRegister"},
         {"FocusAutoRegister"}},
        {"no Lens", [](auto& o) { o.lens_category = "LensControl"; }, {"IrisAutoRegister", "FocusAutoRegister"},
         {"GainAutoRegister"}},
        {"camera FocusAuto", [](auto& o) { o.extra_xml = existing_auto_feature("FocusAuto"); },
         {"FocusAutoRegister", "AutoFocusROI"}, {"IrisAutoRegister"}},
        {"no Focus", [](auto& o) { o.focus = false; }, {"FocusAutoRegister", "AutoFocusROI"}, {"IrisAutoRegister"}},
        {"camera BalanceWhiteAuto", [](auto& o) { o.extra_xml = existing_auto_feature("BalanceWhiteAuto"); },
         {"BalanceRatioAutoRegister"}, {"GainAutoRegister"}},
        {"no ratios", [](auto& o) { o.balance_ratio = false; }, {"BalanceRatioAutoRegister"}, {"GainAutoRegister"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Begins again from the base options in each case, so the edits of different cases do not
        // add up.
        auto options = auto_camera();
        c.edit(options);
        sim_camera_device device(options);
        client_view view(device);
        ASSERT_NE(view.document, nullptr);
        // Leaving a function out must not leave a link to one of its registers behind, so the
        // shortened document has to resolve just as fully as the complete one.
        expect_sound_auto_document(view.text);
        for (const auto& name : c.absent)
            EXPECT_EQ(view.document->find_node(name), nullptr) << name;
        for (const auto& name : c.present)
            EXPECT_NE(view.document->find_node(name), nullptr) << name;
    }
}

// ------------------------------------------------------------ apply rule

// One auto function as the apply rule sees it.
struct auto_target {
    // Also the key by which k_stamped_targets and k_switch_cases pick a target. A name changed
    // here has to be changed in those tables too.
    const char* name;
    const char* feature; // as the warning names it
    std::uint64_t camera_address;
    // Chooses between the 32-bit integer and the float form, both for the camera register and for
    // the request. The tests also use it to skip steps that exist for one form only, such as NaN.
    bool integer;
    std::uint64_t event_id;
    // The tables hold offsets from this value, so one table serves all five functions. For the
    // exposure time with its base of 10, a start of 3 means 13 on the camera and a request of 7
    // means 17.
    double base; // the smallest value the camera takes
    // Posts with the run that is current at the call, so the worker accepts the request if the
    // function is automatic. Tests that need an outdated request go round this and call
    // post_request with an older run.
    std::function<void(gds_shared::shm_software_properties&, double)> request;
    // Gives the value that still waits, or -1 when none does. The tests compare it with -1 after a
    // pass to see that the request was used up.
    std::function<double(gds_shared::shm_software_properties&)> request_field;
    std::function<double(gds_shared::shm_software_properties&)> mirror;
    // This and the next member are pointers to block fields, so one loop can reach the request
    // word and the run number of whichever function it tests.
    std::uint64_t gds_shared::shm_software_properties::*request_word;
    std::uint32_t gds_shared::shm_software_properties::*run;
};

std::vector<auto_target> auto_targets()
{
    using block = gds_shared::shm_software_properties;
    using test_support::post_current;
    using test_support::waiting_float;
    using test_support::waiting_integer;
    // White balance is represented by its green channel. The three ratios lie four bytes apart in
    // the order red, green, blue, so green is at balance_ratio + 4, and the channels share the
    // change id 0x8301.
    return {
        {"gain", "Gain", reg::gain, false, 0x8210, 0.0,
         [](block& b, double v) { post_current(b, b.gain_request, static_cast<float>(v)); },
         [](block& b) { return waiting_float(b.gain_request); },
         [](block& b) { return gds_shared::load_field(b.gain); }, &block::gain_request, &block::gain_auto_run},
        {"exposure", "ExposureTime", reg::exposure_time, false, 0x8212, 10.0,
         [](block& b, double v) { post_current(b, b.exposure_time_request, static_cast<float>(v)); },
         [](block& b) { return waiting_float(b.exposure_time_request); },
         [](block& b) { return gds_shared::load_field(b.exposure_time); }, &block::exposure_time_request,
         &block::exposure_auto_run},
        {"iris", "Iris", reg::iris, true, 0x8211, 0.0,
         [](block& b, double v) { post_current(b, b.iris_request, static_cast<std::int32_t>(v)); },
         [](block& b) { return waiting_integer(b.iris_request); },
         [](block& b) { return static_cast<double>(gds_shared::load_field(b.iris)); }, &block::iris_request,
         &block::iris_auto_run},
        {"focus", "Focus", reg::focus, true, 0x8213, 0.0,
         [](block& b, double v) { post_current(b, b.focus_request, static_cast<std::int32_t>(v)); },
         [](block& b) { return waiting_integer(b.focus_request); },
         [](block& b) { return static_cast<double>(gds_shared::load_field(b.focus)); }, &block::focus_request,
         &block::focus_auto_run},
        {"white balance (green)", "BalanceRatio", reg::balance_ratio + 4, false, 0x8301, 0.0,
         [](block& b, double v) { post_current(b, b.balance_ratio_green_request, static_cast<float>(v)); },
         [](block& b) { return waiting_float(b.balance_ratio_green_request); },
         [](block& b) { return gds_shared::load_field(b.balance_ratio_green); }, &block::balance_ratio_green_request,
         &block::balance_white_auto_run},
    };
}

double auto_camera_value(sim_camera_device& device, const auto_target& target)
{
    // Looks into the simulated camera itself, past the node maps and their caches, so it shows
    // what was really written. The result is a double for both forms; the small whole numbers used
    // with it are exact in either.
    return target.integer ? static_cast<double>(device.camera.u32_at(target.camera_address))
                          : device.camera.f32_at(target.camera_address);
}

TEST(SoftwareAutoApply, RequestsReachTheCameraOnceAndReportChanges)
{
    constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
    // The steps run on one device and build on one another. The repeated 0 reports no change
    // because the first step left 0 there, and the last 7 is a change only because the refused 7
    // before it left both camera and mirror at 0.
    struct step {
        const char* name;
        double request;
        bool fail_write;
        double camera_after;
        bool notified;
        std::size_t warnings;
    };
    // Values are above the camera's minimum (zero but for the exposure
    // time); the camera starts at 3 (mirrored by init).
    const step steps[] = {
        {"zero is a request", 0.0, false, 0.0, true, 0},
        {"an integer of minus one is none", -1.0, false, 0.0, false, 0},
        {"any negative integer is none", -5.0, false, 0.0, false, 0},
        {"not a number is none", k_nan, false, 0.0, false, 0},
        {"read-back equal to the mirror", 0.0, false, 0.0, false, 0},
        {"camera refuses the write", 7.0, true, 0.0, false, 1},
        {"changed value", 7.0, false, 7.0, true, 0},
    };
    for (const auto& target : auto_targets()) {
        SCOPED_TRACE(target.name);
        sim_camera_device device(auto_camera());
        // Put into the camera before get_url_info_list, whose init copies it into the block. The
        // comparison below proves the mirror was really filled and did not merely keep a default.
        const double start = target.base + 3.0;
        if (target.integer)
            device.camera.set_u32(target.camera_address, static_cast<std::uint32_t>(start));
        else
            device.camera.set_f32(target.camera_address, static_cast<float>(start));
        ASSERT_TRUE(device.get_url_info_list());
        EXPECT_EQ(target.mirror(device.block()), start);
        // Requests count while the function is automatic: the others start
        // Continuous, and a focus search runs.
        gds_shared::store_field(device.block().focus_auto_running, 1u);
        // Created after init, together with the log capture, so that events and warnings from
        // starting up are not counted against the first step.
        auto_event_recorder events(device);
        test_support::log_capture log;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            if (std::isnan(s.request) && target.integer)
                continue; // integer requests have no NaN
            if (s.request < 0.0 && !target.integer)
                continue; // a float below zero is a request (below)
            if (s.fail_write)
                device.camera.fail_writes_at(target.camera_address,
                                             GenICam::make_error_code(GenICam::error::access_denied));
            // A value that asks for nothing is posted as it stands. Adding the base first could
            // turn it into a real request: -5 on a base of 10 would become 5.
            const bool none = std::isnan(s.request) || s.request < 0.0;
            target.request(device.block(), none ? s.request : s.request + target.base);
            device.run_software_props();
            // The refusal has to be lifted here because the next step sends the same 7 and expects
            // it to arrive.
            device.camera.clear_failures();
            // Holds for the refused write as well: the request is spent and not tried again in the
            // next pass.
            EXPECT_EQ(target.request_field(device.block()), -1.0);
            EXPECT_EQ(auto_camera_value(device, target), s.camera_after + target.base);
            // The mirror follows what the camera holds, not what was asked for. After the refused
            // 7 both must still show 0, or the producer would go on from a value the camera never
            // took.
            EXPECT_EQ(target.mirror(device.block()), s.camera_after + target.base);
            EXPECT_EQ(events.take(),
                      s.notified ? std::vector<std::uint64_t>{target.event_id} : std::vector<std::uint64_t>{});
            EXPECT_EQ(auto_warnings_naming(log.take(), target.feature), s.warnings);
        }
    }
}

// A gain below 0 dB is a request like any other on a camera whose range
// reaches below zero; one outside the range is refused as any client's
// write would be, and NaN asks for nothing.
TEST(SoftwareAutoApply, GainRequestsBelowZeroReachACameraWhoseRangeIsBelowZero)
{
    struct step {
        const char* name;
        float request;
        float camera_after;
        bool notified;
        std::size_t warnings;
    };
    const step steps[] = {
        {"below zero", -6.0f, -6.0f, true, 0},
        {"at the minimum", -12.04f, -12.04f, true, 0},
        {"below the minimum", -20.0f, -12.04f, false, 1},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), -12.04f, false, 0},
        {"back above zero", 3.0f, 3.0f, true, 0},
    };
    // The option puts the gain's bounds into registers, which the test can then move to a range
    // that reaches below zero.
    auto options = auto_camera();
    options.limit_registers = true;
    sim_camera_device device(options);
    // Both bounds must be in place before get_url_info_list: init reads them, and the lower limit
    // checked below starts at the minimum found then.
    device.camera.set_f32(reg::gain_min, -12.04f);
    device.camera.set_f32(reg::gain_max, 36.09f);
    ASSERT_TRUE(device.get_url_info_list());
    EXPECT_EQ(gds_shared::load_field(device.block().gain_auto_lower_limit), -12.04f);
    auto_event_recorder events(device);
    test_support::log_capture log;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        test_support::post_current(device.block(), device.block().gain_request, s.request);
        device.run_software_props();
        // Compares the whole tagged word instead of the value. On this range -1 is a valid gain,
        // so a value of -1 could not tell a waiting request from an empty word.
        EXPECT_EQ(gds_shared::load_field(device.block().gain_request), gds_shared::k_no_tagged_word);
        EXPECT_EQ(device.camera.f32_at(reg::gain), s.camera_after);
        EXPECT_EQ(gds_shared::load_field(device.block().gain), s.camera_after);
        EXPECT_EQ(events.take(), s.notified ? std::vector<std::uint64_t>{0x8210} : std::vector<std::uint64_t>{});
        EXPECT_EQ(auto_warnings_naming(log.take(), "'Gain'"), s.warnings);
    }
}

// A request between two values of the feature's increment goes to the
// nearer one, as the camera would hold it; a request outside the range is
// left to the camera write, which refuses it.
TEST(SoftwareAutoApply, FloatRequestsGoToTheNearestValueOfTheIncrement)
{
    struct rounding_case {
        const char* name;
        float min;
        float max;
        double inc;
        float request;
        float camera_after; // the camera starts at 3
    };
    // The grid starts at the minimum, not at zero: from -12.04 a request of 5.52 is 17.56 steps
    // up, so step 18 gives 5.96. A maximum between two steps can be reached too: 24.6 is nearer to
    // 24.7 than to 24. With a maximum of 24 the same 24.6 is refused and the camera keeps 3.
    const rounding_case cases[] = {
        {"up", 0.0f, 24.0f, 1.0, 5.52f, 6.0f},
        {"down", 0.0f, 24.0f, 1.0, 5.4f, 5.0f},
        {"below zero, away from it", -12.0f, 36.0f, 1.0, -5.52f, -6.0f},
        {"below zero, towards it", -12.0f, 36.0f, 1.0, -5.4f, -5.0f},
        {"steps from the minimum", -12.04f, 36.09f, 1.0, 5.52f, 5.96f},
        {"half steps", 0.0f, 24.0f, 0.5, 5.8f, 6.0f},
        {"the maximum off the steps", 0.0f, 24.7f, 1.0, 24.6f, 24.7f},
        {"outside the range", 0.0f, 24.0f, 1.0, 24.6f, 3.0f},
        // The lowest float as the minimum of a decibel scale: no grid.
        {"a minimum that stands for none", std::numeric_limits<float>::lowest(), 24.0f, 0.1, 5.52f, 5.52f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.limit_registers = true;
        options.gain_inc = c.inc;
        sim_camera_device device(options);
        device.camera.set_f32(reg::gain_min, c.min);
        device.camera.set_f32(reg::gain_max, c.max);
        device.camera.set_f32(reg::gain, 3.0f);
        ASSERT_TRUE(device.get_url_info_list());
        test_support::post_current(device.block(), device.block().gain_request, c.request);
        device.run_software_props();
        // A tolerance is needed because neither -12.04 nor 5.96 has an exact float form, and
        // counting steps from the minimum adds rounding of its own.
        EXPECT_NEAR(device.camera.f32_at(reg::gain), c.camera_after, 1e-5);
    }
}

// Each function's time of application in the block, as the producer reads it.
struct stamped_target {
    const char* target; // of auto_targets()
    std::int64_t gds_shared::shm_software_properties::*applied_ns;
};

// Focus is not in this list: writing Once stamps focus_applied_ns as well, so that field follows
// other rules and has a test of its own further down.
const stamped_target k_stamped_targets[] = {
    {"gain", &gds_shared::shm_software_properties::gain_applied_ns},
    {"exposure", &gds_shared::shm_software_properties::exposure_time_applied_ns},
    {"iris", &gds_shared::shm_software_properties::iris_applied_ns},
};

// Every request the camera took stamps its function's time of application
// in the frames' clock, also one that left the camera's value where it
// was: a frame stamped earlier was captured before the write. A write the
// camera refuses applied nothing and stamps nothing; no other function's
// time moves.
TEST(SoftwareAutoApply, EveryRequestTheCameraTookStampsItsTimeInTheFramesClock)
{
    struct step {
        const char* name;
        double request; // above the camera's minimum; the camera starts at 3
        bool fail_write;
        bool stamped;
    };
    const step steps[] = {
        {"changed value", 7.0, false, true},
        {"the same value again, which the camera keeps", 7.0, false, true},
        {"camera refuses the write", 5.0, true, false},
        {"changed again", 5.0, false, true},
    };
    for (const auto& stamped : k_stamped_targets) {
        SCOPED_TRACE(stamped.target);
        const auto targets = auto_targets();
        // Dereferenced without a check, which holds as long as each name in k_stamped_targets also
        // occurs in auto_targets().
        const auto target = *std::ranges::find_if(
            targets, [&](const auto_target& t) { return std::string_view(t.name) == stamped.target; });
        sim_camera_device device(auto_camera());
        if (target.integer)
            device.camera.set_u32(target.camera_address, static_cast<std::uint32_t>(target.base + 3.0));
        else
            device.camera.set_f32(target.camera_address, static_cast<float>(target.base + 3.0));
        ASSERT_TRUE(device.get_url_info_list());
        auto& block = device.block();
        // All three times start at 0. The loop at the end of each step relies on it: functions
        // that got no request must still read 0 there.
        for (const auto& other : k_stamped_targets)
            EXPECT_EQ(gds_shared::load_field(block.*other.applied_ns), 0) << other.target << " before any request";
        // The stamp of the latest write the camera took. After the refused step the field must
        // still equal it, which shows that neither a new time nor a reset was stored.
        std::int64_t last = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            if (s.fail_write)
                device.camera.fail_writes_at(target.camera_address,
                                             GenICam::make_error_code(GenICam::error::access_denied));
            target.request(block, s.request + target.base);
            // Taken after the request was posted and just before the pass. A stamp of the moment
            // of posting would lie earlier and fail the comparison, so this proves the time
            // belongs to the write.
            const auto before = static_cast<std::int64_t>(gds_shared::frame_clock_now_ns());
            device.run_software_props();
            const auto after = static_cast<std::int64_t>(gds_shared::frame_clock_now_ns());
            device.camera.clear_failures();
            ASSERT_EQ(target.request_field(block), -1.0);
            const auto applied = gds_shared::load_field(block.*stamped.applied_ns);
            if (s.stamped) {
                EXPECT_GE(applied, before);
                EXPECT_LE(applied, after);
                last = applied;
            } else {
                EXPECT_EQ(applied, last);
            }
            for (const auto& other : k_stamped_targets) {
                // Compares addresses, which works because both loops walk the same array by
                // reference. With copies no entry would count as the one under test.
                if (&other != &stamped) {
                    EXPECT_EQ(gds_shared::load_field(block.*other.applied_ns), 0) << other.target;
                }
            }
        }
    }
}

// A request the service's rounding to the camera's increment sends back to
// where the camera stands still reached the camera: it stamps its time.
TEST(SoftwareAutoApply, RequestRoundedBackToTheCamerasValueStampsItsTime)
{
    auto options = auto_camera();
    options.limit_registers = true;
    options.gain_inc = 1.0;
    sim_camera_device device(options);
    device.camera.set_f32(reg::gain_min, 0.0f);
    device.camera.set_f32(reg::gain_max, 24.0f);
    device.camera.set_f32(reg::gain, 3.0f);
    ASSERT_TRUE(device.get_url_info_list());
    auto_event_recorder events(device);
    // On a grid of whole steps from 0, 3.4 goes to 3, where the camera already stands. So no
    // change is reported, yet the time must move.
    test_support::post_current(device.block(), device.block().gain_request, 3.4f);
    const auto before = static_cast<std::int64_t>(gds_shared::frame_clock_now_ns());
    device.run_software_props();
    EXPECT_EQ(device.camera.f32_at(reg::gain), 3.0f);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});
    EXPECT_GE(gds_shared::load_field(device.block().gain_applied_ns), before);
}

// An automatic function as a client drives it: the mode entry the
// producer's passes run under, and the feature the client sets while Off.
struct switch_case {
    // Ties an auto_target to the names a client uses. The mode that counts as automatic is Once
    // for focus and Continuous for the others.
    const char* target;            // of auto_targets()
    const char* mode;
    const char* automatic;
    const char* value;
    // Null for features without a selector; switch_rig::set_value then writes the value directly.
    const char* channel = nullptr; // the BalanceRatioSelector entry of the value
};

const switch_case k_switch_cases[] = {
    {"gain", "GainAuto", "Continuous", "Gain"},
    {"exposure", "ExposureAuto", "Continuous", "ExposureTime"},
    {"iris", "IrisAuto", "Continuous", "Iris"},
    {"focus", "FocusAuto", "Once", "Focus"},
    {"white balance (green)", "BalanceWhiteAuto", "Continuous", "BalanceRatio", "Green"},
};

// The pointer leads into the caller's vector, which must outlive it and must not grow meanwhile.
// An unknown name gives null, and the tests assert on that before they use the target.
const auto_target* find_auto_target(const std::vector<auto_target>& targets, std::string_view name)
{
    const auto found = std::ranges::find_if(targets, [&](const auto_target& t) { return t.name == name; });
    return found == targets.end() ? nullptr : &*found;
}

// A camera whose value starts at the target's base + 3, which the service
// reads (and caches) at start, and a client's node map over it.
struct switch_rig {
    // Keeps references to both arguments, not copies, so the table row and the target must outlive
    // the rig. Calling device_at_start() in the initialiser of view puts the start value into the
    // camera before the client view is built over it.
    switch_rig(const switch_case& function, const auto_target& auto_function)
        : c(function), target(auto_function), device(auto_camera()), view(device_at_start())
    {
        mode = view.node<GenICam::IEnumeration>(c.mode);
        selector = view.node<GenICam::IEnumeration>("BalanceRatioSelector");
        if (target.integer)
            integer_value = view.node<GenICam::IInteger>(c.value);
        else
            float_value = view.node<GenICam::IFloat>(c.value);
    }
    // The constructor looks up one of the two value nodes, chosen by the target's form, and leaves
    // the other null. The selector is required for each function, also for those whose row names
    // no channel.
    bool complete() const { return view.document && mode && selector && (integer_value || float_value); }

    // Goes through the client's node map instead of the raw register, so the locks and caches that
    // a client meets take part in the test.
    std::error_code set_mode(const char* entry) { return mode->set_selected_entry(mode->find_entry(entry), 0); }
    // The automatic entry; the producer takes a focus search at once.
    std::error_code switch_on()
    {
        auto error = set_mode(c.automatic);
        // A written Once leaves its request flag set until a producer takes it. Taking it here
        // leaves just the running flag, which is the state of a search under way.
        if (!error && target.name == std::string_view("focus"))
            (void)gds_shared::take_flag(device.block().focus_auto_once_request);
        return error;
    }
    std::error_code set_value(double value)
    {
        // The ratio write goes to the channel selected at that moment, so the selector comes
        // first. If selecting fails, its error is returned and no other channel's ratio is
        // touched.
        if (c.channel) {
            if (auto error = selector->set_selected_entry(selector->find_entry(c.channel), 0))
                return error;
        }
        if (integer_value)
            return integer_value->set_val(static_cast<std::int64_t>(value), 0);
        return float_value->set_val(value, 0);
    }
    double camera_value() { return auto_camera_value(device, target); }

    // Depends on target, start and device being ready when it runs, although it is called while
    // the rig is still under construction.
    sim_camera_device& device_at_start()
    {
        if (target.integer)
            device.camera.set_u32(target.camera_address, static_cast<std::uint32_t>(start));
        else
            device.camera.set_f32(target.camera_address, static_cast<float>(start));
        return device;
    }

    const switch_case& c;
    const auto_target& target;
    // Members are initialised in the order they are declared. This one has to stay below target,
    // from which it is computed, and above view, whose initialiser reads it through
    // device_at_start().
    const double start = target.base + 3.0;
    sim_camera_device device;
    client_view view;
    GenICam::IEnumeration* mode = nullptr;
    GenICam::IEnumeration* selector = nullptr;
    GenICam::IInteger* integer_value = nullptr;
    GenICam::IFloat* float_value = nullptr;
};

// A producer's pass that began while a function was automatic may post its
// request only after a client switched the mode Off and set a value of its
// own. That value stays and the request is used up. Switching back starts
// the function from the client's value, not from what the service's node
// map cached before; requests then reach the camera again.
TEST(SoftwareAutoApply, RequestOfAPassBeganBeforeOffLeavesTheClientsValue)
{
    const auto targets = auto_targets();
    for (const auto& c : k_switch_cases) {
        SCOPED_TRACE(c.target);
        const auto* target = find_auto_target(targets, c.target);
        ASSERT_NE(target, nullptr);
        switch_rig rig(c, *target);
        ASSERT_TRUE(rig.complete());
        auto& block = rig.device.block();

        ASSERT_EQ(rig.switch_on(), std::error_code{});
        ASSERT_EQ(rig.set_mode("Off"), std::error_code{});
        // Each source has its own number: base + 3 is the camera's start, + 5 the client's value,
        // + 6 the outdated request and + 7 the fresh one. A wrong result thus tells where it came
        // from.
        const double manual = target->base + 5.0;
        ASSERT_EQ(rig.set_value(manual), std::error_code{});
        // Begins after the client's own writes, so an event seen from here on could only come from
        // the outdated request.
        auto_event_recorder events(rig.device);
        target->request(block, target->base + 6.0);
        // The mode is Off during this pass, and that alone must keep the request from the camera.
        // The word is emptied all the same, or it would wait until the function is switched on
        // again.
        rig.device.run_software_props();
        EXPECT_EQ(target->request_field(block), -1.0);
        EXPECT_EQ(rig.camera_value(), manual);
        EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});

        ASSERT_EQ(rig.switch_on(), std::error_code{});
        // No pass runs between switching on and this check: the mode write itself must fetch the
        // client's value into the mirror, since a producer may read it at once.
        EXPECT_EQ(target->mirror(block), manual);
        const double fresh = target->base + 7.0;
        target->request(block, fresh);
        rig.device.run_software_props();
        EXPECT_EQ(target->request_field(block), -1.0);
        EXPECT_EQ(rig.camera_value(), fresh);
        EXPECT_EQ(target->mirror(block), fresh);
        EXPECT_EQ(events.take(), std::vector<std::uint64_t>{target->event_id});
    }
}

// A request that a pass under the automatic mode left for the worker may
// still wait when a client switches Off, sets its own value and switches
// on again before the worker's next pass. The function starts from the
// client's value: the request is dropped with the switch, and nothing
// reaches the camera or the clients' caches.
TEST(SoftwareAutoApply, SwitchingOnFromOffDropsTheRequestOfTheFormerMode)
{
    const auto targets = auto_targets();
    for (const auto& c : k_switch_cases) {
        SCOPED_TRACE(c.target);
        const auto* target = find_auto_target(targets, c.target);
        ASSERT_NE(target, nullptr);
        switch_rig rig(c, *target);
        ASSERT_TRUE(rig.complete());
        auto& block = rig.device.block();

        ASSERT_EQ(rig.switch_on(), std::error_code{});
        // Posted under a valid run while the function is automatic, and no pass follows before the
        // switch to Off. So the word is still waiting through both mode changes.
        target->request(block, target->base + 6.0);
        ASSERT_EQ(rig.set_mode("Off"), std::error_code{});
        const double manual = target->base + 5.0;
        ASSERT_EQ(rig.set_value(manual), std::error_code{});
        ASSERT_EQ(rig.switch_on(), std::error_code{});
        auto_event_recorder events(rig.device);
        // The function is automatic again here, so the mode no longer protects the client's value;
        // the request has to be gone or be recognised as outdated.
        rig.device.run_software_props();
        EXPECT_EQ(target->request_field(block), -1.0);
        EXPECT_EQ(rig.camera_value(), manual);
        EXPECT_EQ(target->mirror(block), manual);
        EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});
    }
}

// A producer's pass that began under the automatic mode may post its
// request after a client switched Off, set a value of its own and switched
// on again, all before the worker's next pass. The request belongs to the
// run before the switches: the function starts from the client's value,
// and a request of the pass that began after the switch on still counts.
TEST(SoftwareAutoApply, RequestOfARunBeforeOffLandingAfterSwitchingOnLeavesTheClientsValue)
{
    const auto targets = auto_targets();
    for (const auto& c : k_switch_cases) {
        SCOPED_TRACE(c.target);
        const auto* target = find_auto_target(targets, c.target);
        ASSERT_NE(target, nullptr);
        switch_rig rig(c, *target);
        ASSERT_TRUE(rig.complete());
        auto& block = rig.device.block();

        ASSERT_EQ(rig.switch_on(), std::error_code{});
        // Remembered while the first automatic run lasts. It stands for the number that a
        // producer's pass noted at its start and still holds when it posts.
        const std::uint32_t former_run = gds_shared::load_run(block.*target->run);
        ASSERT_EQ(rig.set_mode("Off"), std::error_code{});
        const double manual = target->base + 5.0;
        ASSERT_EQ(rig.set_value(manual), std::error_code{});
        ASSERT_EQ(rig.switch_on(), std::error_code{});
        // The two runs have to differ: the outdated word below is told from a valid one by this
        // number alone, as the mode is the same in both.
        EXPECT_NE(gds_shared::load_run(block.*target->run), former_run);
        auto_event_recorder events(rig.device);
        const double stale = target->base + 6.0;
        // Calls post_request with the old run because target->request would attach the current
        // one. The cast must match the word's form, a 32-bit integer for iris and focus and a
        // float for the rest.
        if (target->integer)
            gds_shared::post_request(block.*target->request_word, former_run, static_cast<std::int32_t>(stale));
        else
            gds_shared::post_request(block.*target->request_word, former_run, static_cast<float>(stale));
        rig.device.run_software_props();
        // Asks whether the word waits rather than for its value: even an outdated request has to
        // be cleared, not just ignored.
        EXPECT_FALSE(test_support::word_waits(block.*target->request_word));
        EXPECT_EQ(rig.camera_value(), manual);
        EXPECT_EQ(target->mirror(block), manual);
        EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});

        // The counterpart to the outdated request: same mode, same word, but the current run. It
        // shows that the worker still accepts requests after it has dropped one.
        const double fresh = target->base + 7.0;
        target->request(block, fresh);
        rig.device.run_software_props();
        EXPECT_EQ(rig.camera_value(), fresh);
        EXPECT_EQ(events.take(), std::vector<std::uint64_t>{target->event_id});
    }
}

// Every write of a mode starts a new run, the same mode written again too:
// a pass that began before it asks for nothing after it.
TEST(SoftwareAutoApply, EveryModeWriteStartsANewRun)
{
    const auto targets = auto_targets();
    for (const auto& c : k_switch_cases) {
        SCOPED_TRACE(c.target);
        const auto* target = find_auto_target(targets, c.target);
        ASSERT_NE(target, nullptr);
        switch_rig rig(c, *target);
        ASSERT_TRUE(rig.complete());
        auto& block = rig.device.block();
        std::uint32_t run = gds_shared::load_run(block.*target->run);
        // The list repeats both the automatic entry and Off, so a run that moved only on a real
        // change of mode would fail. Neighbouring numbers are compared for being different, not
        // for rising by one.
        for (const char* entry : {c.automatic, c.automatic, "Off", "Off", c.automatic}) {
            SCOPED_TRACE(entry);
            ASSERT_EQ(rig.set_mode(entry), std::error_code{});
            const std::uint32_t next = gds_shared::load_run(block.*target->run);
            EXPECT_NE(next, run);
            run = next;
        }
    }
}

TEST(SoftwareAutoApply, ModeRegistersAcceptOnlyTheirEntries)
{
    sim_camera_device device(auto_camera());
    struct mode_case {
        const char* reg;
        std::uint32_t last_valid;
    };
    // The white balance register takes 0 for Off, 1 for Continuous and 2 for Once; the other four
    // know two values. So the first refused value is 3 there and 2 elsewhere.
    const mode_case cases[] = {{"GainAutoRegister", 1},  {"ExposureAutoRegister", 1}, {"IrisAutoRegister", 1},
                               {"FocusAutoRegister", 1}, {"BalanceRatioAutoRegister", 2}};
    const auto refused = GenICam::make_error_code(GenICam::error::invalid_parameter);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        const auto address = auto_register(device, "IntReg", c.reg);
        ASSERT_NE(address, 0u);
        // Writes 0 first because some modes start at 1. A refused value that was stored after all
        // would then show in the read below.
        ASSERT_EQ(auto_write(device, address, std::uint32_t{0}), std::error_code{});
        // Tries the first value past the range and the largest one, which would pass a check that
        // compares it as a signed number, where it is -1.
        for (std::uint32_t bad : {c.last_valid + 1, 0xFFFFFFFFu})
            EXPECT_EQ(auto_write(device, address, bad), refused);
        EXPECT_EQ(auto_read<std::uint32_t>(device, address), 0u);
        EXPECT_EQ(auto_write(device, address, c.last_valid), std::error_code{});
    }
}

TEST(SoftwareAutoApply, SwitchingOnMirrorsTheCameraValueFirst)
{
    sim_camera_device device(auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    const auto gain_mode = auto_register(device, "IntReg", "GainAutoRegister");
    ASSERT_EQ(auto_write(device, gain_mode, std::uint32_t{0}), std::error_code{});
    // Changed inside the camera while the mode is Off, so the service has had no occasion to
    // notice it.
    device.camera.set_f32(reg::gain, 12.5f);
    EXPECT_EQ(gds_shared::load_field(device.block().gain), 0.0f); // still what init read
    ASSERT_EQ(auto_write(device, gain_mode, std::uint32_t{1}), std::error_code{});
    // Already true right after the mode write, without a worker pass. A producer that sees the
    // function on therefore starts from 12.5 and not from the 0 read at init.
    EXPECT_EQ(gds_shared::load_field(device.block().gain), 12.5f);
    EXPECT_EQ(gds_shared::load_field(device.block().gain_auto), 1u);
}

// --------------------------------------------------------------- exposure

TEST(SoftwareExposureAuto, UpperLimitFollowsTheFramePeriodWhileAutomatic)
{
    // The automatic limit is the frame period rounded down to the exposure
    // increment: never above the period, even when the remainder is half an
    // increment or more.
    struct period_row {
        double frame_interval_us;
        float limit;
    };
    struct limit_case {
        const char* name;
        std::optional<double> inc;
        // What the block hands to the producer. For an increment of 0.5 this field stays 0, yet
        // the limit itself is still cut to half steps: a period of 20000.875 reads 20000.5.
        float increment_field;
        // The limit as it reads straight after init, before the test sets a frame period. With an
        // increment of 10, 33333 is cut to 33330; with 0.5 or none it stays.
        float at_33333;
        std::vector<period_row> periods;
    };
    // Rounding goes down, not to the nearest step. With an increment of 10, a period of 20009.5
    // gives 20000, and only at 20010 does the limit reach 20010. Without an increment the period
    // itself is the limit.
    const limit_case cases[] = {
        {"increment 10", 10.0, 10.0f, 33330.0f,
         {{20001.0, 20000.0f}, {20004.0, 20000.0f}, {20005.0, 20000.0f}, {20007.0, 20000.0f},
          {20009.5, 20000.0f}, {20010.0, 20010.0f}, {16666.0, 16660.0f}}},
        {"increment 0.5", 0.5, 0.0f, 33333.0f,
         {{20001.0, 20001.0f}, {20007.0, 20007.0f}, {20000.25, 20000.0f}, {20000.375, 20000.0f},
          {20000.5, 20000.5f}, {20000.875, 20000.5f}}},
        {"no increment", std::nullopt, 0.0f, 33333.0f,
         {{20001.0, 20001.0f}, {20007.0, 20007.0f}, {20000.375, 20000.375f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.exposure_inc = c.inc;
        sim_camera_device device(options);
        ASSERT_TRUE(device.get_url_info_list());
        auto& block = device.block();
        EXPECT_EQ(gds_shared::load_field(block.exposure_time_increment), c.increment_field);
        const auto upper = auto_register(device, "FloatReg", "ExposureAutoUpperLimitRegister");
        const auto automatic = auto_register(device, "IntReg", "ExposureAutoUpperLimitAutoRegister");
        ASSERT_NE(upper, 0u);
        ASSERT_NE(automatic, 0u);
        EXPECT_EQ(auto_read<float>(device, upper), c.at_33333);

        // The frame rate changes between two passes.
        gds_shared::store_field(block.frame_interval_us, 20001.0);
        device.run_software_props();
        // An absent increment compares unequal to 10.0, so the case without one takes the second
        // value. The 0.5 case does too, because 20001 is a whole number of half steps.
        EXPECT_EQ(auto_read<float>(device, upper), c.inc == 10.0 ? 20000.0f : 20001.0f);
        for (const auto& row : c.periods) {
            SCOPED_TRACE(row.frame_interval_us);
            // No pass runs between this store and the read below, so the limit must be worked out
            // from the current period when the register is read.
            gds_shared::store_field(block.frame_interval_us, row.frame_interval_us);
            const float limit = auto_read<float>(device, upper);
            EXPECT_EQ(limit, row.limit);
            EXPECT_LE(limit, static_cast<float>(row.frame_interval_us));
        }
        // No frame period: the stored limit (the camera's maximum after init).
        gds_shared::store_field(block.frame_interval_us, 0.0);
        EXPECT_EQ(auto_read<float>(device, upper), 1000000.0f);

        // While the limit follows the period, a client's write is refused and the stored value
        // stays as it was. The flag therefore has to be cleared before the write of 5000 two lines
        // on can succeed.
        EXPECT_EQ(auto_write(device, upper, 5000.0f), GenICam::make_error_code(GenICam::error::node_locked));
        EXPECT_EQ(gds_shared::load_field(block.exposure_auto_upper_limit), 1000000.0f);
        ASSERT_EQ(auto_write(device, automatic, std::uint32_t{0}), std::error_code{});
        ASSERT_EQ(auto_write(device, upper, 5000.0f), std::error_code{});
        // A valid period is back, but with the flag cleared the client's 5000 must win over it.
        gds_shared::store_field(block.frame_interval_us, 33333.0);
        EXPECT_EQ(auto_read<float>(device, upper), 5000.0f);
    }
}

// The features' ranges reach the producer beside the limits, which start
// at them; a limit a client writes beyond the range reads back as written
// and leaves the range as the camera gives it.
TEST(SoftwareAutoInit, FeatureRangesReachTheProducerBesideTheLimits)
{
    auto options = auto_camera();
    options.limit_registers = true;
    sim_camera_device device(options);
    // All four bounds are set before init, with numbers unlike the simulated camera's usual ones,
    // so the block can only have them from these registers.
    device.camera.set_f32(reg::gain_min, -12.04f);
    device.camera.set_f32(reg::gain_max, 36.09f);
    device.camera.set_f32(reg::exposure_time_min, 100.0f);
    device.camera.set_f32(reg::exposure_time_max, 85000.0f);
    ASSERT_TRUE(device.get_url_info_list());
    auto& block = device.block();
    EXPECT_EQ(gds_shared::load_field(block.gain_min), -12.04f);
    EXPECT_EQ(gds_shared::load_field(block.gain_max), 36.09f);
    EXPECT_EQ(gds_shared::load_field(block.exposure_time_min), 100.0f);
    EXPECT_EQ(gds_shared::load_field(block.exposure_time_max), 85000.0f);
    EXPECT_EQ(gds_shared::load_field(block.gain_auto_lower_limit), -12.04f);
    EXPECT_EQ(gds_shared::load_field(block.exposure_auto_upper_limit), 85000.0f);

    const auto gain_lower = auto_register(device, "FloatReg", "GainAutoLowerLimitRegister");
    const auto exposure_upper = auto_register(device, "FloatReg", "ExposureAutoUpperLimitRegister");
    const auto upper_auto = auto_register(device, "IntReg", "ExposureAutoUpperLimitAutoRegister");
    // Below the camera's minimum of -12.04 and still accepted. The range is kept in a separate
    // field, gain_min, so the producer can tell what the client wants from what the camera can do.
    ASSERT_EQ(auto_write(device, gain_lower, -20.0f), std::error_code{});
    // Needed before the next write: while the upper limit is automatic, its register answers
    // node_locked.
    ASSERT_EQ(auto_write(device, upper_auto, std::uint32_t{0}), std::error_code{});
    ASSERT_EQ(auto_write(device, exposure_upper, 2000000.0f), std::error_code{});
    EXPECT_EQ(auto_read<float>(device, gain_lower), -20.0f);
    EXPECT_EQ(auto_read<float>(device, exposure_upper), 2000000.0f);
    EXPECT_EQ(gds_shared::load_field(block.gain_min), -12.04f);
    EXPECT_EQ(gds_shared::load_field(block.exposure_time_max), 85000.0f);
}

TEST(SoftwareExposureAuto, GranularityFromTheCameraOrItsLineTime)
{
    struct granularity_case {
        const char* name;
        std::optional<std::int64_t> granularity;
        std::optional<double> fps;
        std::optional<std::int64_t> blanking;
        std::int32_t expected;
    };
    // The camera's own granularity wins when it has one. Otherwise it is the line time in whole
    // microseconds: 1,000,000 / (30 x (480 + 45)) = 63.49, which gives 63. If a part of that
    // formula is absent, or the rate is 0 and would be a divisor, the result is 1.
    const granularity_case cases[] = {
        {"camera granularity", 7, 30.0, 45, 7},
        {"line time", std::nullopt, 30.0, 45, 63}, // Height 480
        {"no blanking", std::nullopt, 30.0, std::nullopt, 1},
        {"no frame rate", std::nullopt, std::nullopt, 45, 1},
        {"zero frame rate", std::nullopt, 0.0, 45, 1},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.exposure_granularity = c.granularity;
        options.fps = c.fps;
        options.min_vertical_blanking = c.blanking;
        sim_camera_device device(options);
        // A value that no case expects, stored before init. It proves that init writes the field
        // in the fallback cases too and does not rely on what was there.
        gds_shared::store_field(device.block().exposure_granularity, -9);
        ASSERT_TRUE(device.get_url_info_list());
        EXPECT_EQ(gds_shared::load_field(device.block().exposure_granularity), c.expected);
    }
}

// The producer moves the gain by at least the camera's step, which it
// finds in the block.
TEST(SoftwareGainAuto, HandsTheCamerasStepToTheProducer)
{
    struct step_case {
        const char* name;
        std::optional<double> inc;
        float increment_field;
    };
    // The step reaches the producer unchanged, fractions included, unlike the exposure increment,
    // whose field reads 0 for 0.5. A camera without a step is shown as 0.
    const step_case cases[] = {{"step 0.5 dB", 0.5, 0.5f}, {"step 1 dB", 1.0, 1.0f}, {"no step", std::nullopt, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.gain_inc = c.inc;
        sim_camera_device device(options);
        ASSERT_TRUE(device.get_url_info_list());
        EXPECT_EQ(gds_shared::load_field(device.block().gain_increment), c.increment_field);
    }
}

TEST(SoftwareAutoInit, FailingLimitReadsAreLoggedAndLeaveTheFunctionInert)
{
    struct init_case {
        const char* name;
        std::uint64_t failing;
        const char* message;
        std::function<void(gds_shared::shm_software_properties&)> request;
        std::uint64_t camera;
    };
    const init_case cases[] = {
        {"gain min", reg::gain_min, "[sim] Failed to fetch 'Gain.Min', needed for software_auto.",
         [](auto& b) { test_support::post_current(b, b.gain_request, 5.0f); }, reg::gain},
        {"gain max", reg::gain_max, "[sim] Failed to fetch 'Gain.Max', needed for software_auto.",
         [](auto& b) { test_support::post_current(b, b.gain_request, 5.0f); }, reg::gain},
        {"exposure min", reg::exposure_time_min, "[sim] Failed to fetch 'ExposureTime.Min', needed for software_auto.",
         [](auto& b) { test_support::post_current(b, b.exposure_time_request, 50.0f); }, reg::exposure_time},
        {"exposure max", reg::exposure_time_max, "[sim] Failed to fetch 'ExposureTime.Max', needed for software_auto.",
         [](auto& b) { test_support::post_current(b, b.exposure_time_request, 50.0f); }, reg::exposure_time},
        {"iris min", reg::iris_min, "[sim] Failed to fetch 'Iris.Min', needed for software_auto.",
         [](auto& b) { test_support::post_current(b, b.iris_request, std::int32_t{5}); }, reg::iris},
        {"iris max", reg::iris_max, "[sim] Failed to fetch 'Iris.Max', needed for software_auto.",
         [](auto& b) { test_support::post_current(b, b.iris_request, std::int32_t{5}); }, reg::iris},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.limit_registers = true;
        sim_camera_device device(options);
        // The failure is set up, and the log capture started, before get_url_info_list, because
        // init is where the bounds are read. The call itself must still succeed: one unreadable
        // bound disables its function, not the device.
        device.camera.fail_reads_at(c.failing, GenICam::make_error_code(GenICam::error::access_denied));
        test_support::log_capture log;
        ASSERT_TRUE(device.get_url_info_list());
        std::size_t found = 0;
        // The full text and the error level must match, and the line must come exactly once, so a
        // bound that is read again and reported twice fails too.
        for (const auto& line : log.lines())
            found += line.level == spdlog::level::err && line.text == c.message;
        EXPECT_EQ(found, 1u);
        // Taken after init, so writes made while starting up do not matter. The request that
        // follows is an ordinary one that a working function would send to the camera.
        const auto writes = device.camera.writes();
        c.request(device.block());
        device.run_software_props();
        EXPECT_EQ(device.camera.writes(), writes); // inert
    }
}

// ------------------------------------------------------------------- iris

TEST(SoftwareIrisAuto, RangeFromTheFeatureNarrowedByTheCameraHint)
{
    struct iris_case {
        const char* name;
        std::optional<std::int64_t> auto_min;
        bool pwm;
        std::int64_t min;
        std::uint32_t is_pwm;
    };
    // The hint raises the lower end only: with 20 the range is 20 to 1000 instead of 0 to 1000.
    // The PWM case changes the flag and leaves the range alone.
    const iris_case cases[] = {
        {"feature range", std::nullopt, false, 0, 0},
        {"IrisAutoMin", 20, false, 20, 0},
        {"PWM iris", std::nullopt, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.iris_auto_min = c.auto_min;
        options.pwm_iris = c.pwm;
        sim_camera_device device(options);
        // Lies inside the range of each case and differs from the camera's start value, so the
        // mirror checked below must have been read from the camera at init.
        device.camera.set_u32(reg::iris, 250);
        ASSERT_TRUE(device.get_url_info_list());
        const auto& block = device.block();
        EXPECT_EQ(gds_shared::load_field(block.iris_min), c.min);
        EXPECT_EQ(gds_shared::load_field(block.iris_max), 1000);
        EXPECT_EQ(gds_shared::load_field(block.iris), 250);
        EXPECT_EQ(gds_shared::load_field(block.iris_is_pwm), c.is_pwm);
        EXPECT_EQ(gds_shared::load_field(block.iris_auto), 1u);
    }
}

// ------------------------------------------------------------------ focus

struct focus_fixture {
    // The view is built over the device, so device has to stay declared first. The mode pointer
    // may be null if the document has no FocusAuto; the tests assert on it before they call the
    // two helpers.
    explicit focus_fixture(sim_camera_options options = auto_camera()) : device(options), view(device)
    {
        mode = view.node<GenICam::IEnumeration>("FocusAuto");
    }
    std::error_code write_mode(const char* entry)
    {
        return mode->set_selected_entry(mode->find_entry(entry), 0);
    }
    std::string read_mode()
    {
        auto entry = mode->get_selected_entry(0);
        // A failed read gives "?", which is no entry's name, so a comparison with Off or Once
        // fails without a crash.
        return entry && *entry ? std::string((*entry)->name()) : std::string("?");
    }
    sim_camera_device device;
    client_view view;
    GenICam::IEnumeration* mode = nullptr;
};

TEST(SoftwareFocusAuto, OnceHandsRegionAndLimitsToTheProducer)
{
    struct once_case {
        const char* name;
        std::uint32_t offset_x;
        std::uint32_t offset_y;
        std::int64_t lower_limit;
        std::uint64_t left;
        std::uint64_t top;
        std::int64_t search_lower;
    };
    // The region is given in sensor coordinates and handed over relative to the image: 100 - 40 =
    // 60 and 50 - 20 = 30. In the second case 100 - 120 would be negative and becomes 0. A lower
    // limit of 0 gives way to the camera's hint of 30, while a client's 10 stands although it is
    // below the hint.
    const once_case cases[] = {
        {"offsets inside the region", 40, 20, 0, 60, 30, 30},
        {"offsets past the region", 120, 50, 10, 0, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.focus_auto_min = 30;
        options.focus_auto_step_divisor = 8;
        options.focus_auto_sweep_hint = 5;
        focus_fixture f(options);
        ASSERT_NE(f.mode, nullptr);
        // Set after the client view exists, so the offsets and the lens position handed over must
        // be read from the camera when Once is written, not kept from the start.
        f.device.camera.set_u32(reg::offset_x, c.offset_x);
        f.device.camera.set_u32(reg::offset_y, c.offset_y);
        f.device.camera.set_u32(reg::focus, 420);
        auto* enable = f.view.node<GenICam::IBoolean>("AutoFocusROIEnable");
        auto* left = f.view.node<GenICam::IInteger>("AutoFocusROILeft");
        auto* top = f.view.node<GenICam::IInteger>("AutoFocusROITop");
        auto* width = f.view.node<GenICam::IInteger>("AutoFocusROIWidth");
        auto* lower = f.view.node<GenICam::IInteger>("FocusAutoLowerLimit");
        ASSERT_TRUE(enable && left && top && width && lower);
        ASSERT_EQ(enable->set_val(true, 0), std::error_code{});
        ASSERT_EQ(left->set_val(100, 0), std::error_code{});
        ASSERT_EQ(top->set_val(50, 0), std::error_code{});
        ASSERT_EQ(width->set_val(640, 0), std::error_code{});
        ASSERT_EQ(lower->set_val(c.lower_limit, 0), std::error_code{});

        ASSERT_EQ(f.write_mode("Once"), std::error_code{});
        const auto& block = f.device.block();
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_once_request), 1u);
        EXPECT_EQ(gds_shared::load_field(block.focus), 420);
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_lower_limit), c.search_lower);
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_upper_limit), 1000);
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_step_divisor), 8);
        // The hint was given as 5 and arrives as 1: the producer gets a yes or no here, not the
        // number.
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_sweep_hint), 1u);
        EXPECT_EQ(gds_shared::load_field(block.auto_focus_roi_enable), 1u);
        EXPECT_EQ(gds_shared::load_field(block.auto_focus_roi_left), c.left);
        EXPECT_EQ(gds_shared::load_field(block.auto_focus_roi_top), c.top);
        EXPECT_EQ(gds_shared::load_field(block.auto_focus_roi_width), 640u);
        EXPECT_EQ(gds_shared::load_field(block.auto_focus_roi_height), 1080u); // the sensor height
    }
}

TEST(SoftwareFocusAuto, ModeReadsOnceWhileTheSearchIsRequestedOrRuns)
{
    focus_fixture f;
    ASSERT_NE(f.mode, nullptr);
    auto& block = f.device.block();
    struct flag_case {
        std::uint32_t request;
        std::uint32_t running;
        const char* mode;
    };
    // Two flags make up the mode. It reads Off only when neither is set, so it stays Once both
    // before the producer has taken the request and after, while the search runs.
    const flag_case cases[] = {{0, 0, "Off"}, {1, 0, "Once"}, {0, 1, "Once"}, {1, 1, "Once"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << c.running);
        gds_shared::store_field(block.focus_auto_once_request, c.request);
        gds_shared::store_field(block.focus_auto_running, c.running);
        EXPECT_EQ(f.read_mode(), c.mode);
    }
    // Both flags are still set from the last case, so Off is shown to clear a request not yet
    // taken as well as a running search.
    ASSERT_EQ(f.write_mode("Off"), std::error_code{});
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_once_request), 0u);
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_running), 0u);
    EXPECT_EQ(f.read_mode(), "Off");
}

TEST(SoftwareFocusAuto, CompletionEndsTheSearchEvenWhenTheLastWriteFails)
{
    struct done_case {
        const char* name;
        bool fail_write;
        std::vector<std::uint64_t> events;
        std::uint32_t camera_focus;
    };
    // When the last position goes through, the value's id comes first and then the mode's. When it
    // is refused, the lens stays at its start of 0 and Focus has nothing to report, but FocusAuto
    // still has to, because the search is over either way.
    const done_case cases[] = {
        {"last write applied", false, {0x8213, 0x8214}, 600},
        {"last write refused", true, {0x8214}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        focus_fixture f;
        ASSERT_NE(f.mode, nullptr);
        ASSERT_EQ(f.write_mode("Once"), std::error_code{});
        auto& block = f.device.block();
        // The service marked the search running; the producer takes the
        // request, searches and finishes.
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_running), 1u);
        ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));
        // The request flag is gone by now, so this reading rests on the running flag alone.
        EXPECT_EQ(f.read_mode(), "Once");
        auto_event_recorder events(f.device);
        test_support::log_capture log;
        if (c.fail_write)
            f.device.camera.fail_writes_at(reg::focus, GenICam::make_error_code(GenICam::error::access_denied));
        test_support::post_current(block, block.focus_request, std::int32_t{600});
        // Posted together with the last position, before a single pass. That pass has to handle
        // both words and apply the position although the search ends in the same pass.
        test_support::complete_current(block, block.focus_auto_done);
        f.device.run_software_props();
        EXPECT_EQ(events.take(), c.events);
        EXPECT_EQ(f.device.camera.u32_at(reg::focus), c.camera_focus);
        EXPECT_FALSE(test_support::word_waits(block.focus_auto_done));
        EXPECT_EQ(gds_shared::load_field(block.focus_auto_running), 0u);
        EXPECT_EQ(f.read_mode(), "Off");
        EXPECT_EQ(auto_warnings_naming(log.take(), "'Focus'"), c.fail_write ? 1u : 0u);
    }
}

// Reads the system's real-time clock directly instead of calling the service's function of the
// same name. That makes the test an independent witness of which clock the stamps use.
std::int64_t frame_clock_now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened to 64 bits before they are multiplied, since the current time in
    // nanoseconds is far beyond 32 bits.
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The search judges only frames captured after the lens was told where to
// go, by the frames' timestamps, which the capture takes from the real-time
// clock: Once records when it was written (a Focus the client wrote just
// before it went to the camera before), the worker when it wrote a request
// to the camera. A write that failed records nothing.
TEST(SoftwareFocusAuto, RecordsWhenEachPositionWentToTheCamera)
{
    focus_fixture f;
    ASSERT_NE(f.mode, nullptr);
    auto& block = f.device.block();
    const std::int64_t before_once = frame_clock_now_ns();
    ASSERT_EQ(f.write_mode("Once"), std::error_code{});
    // Stamped by the mode write itself, with no pass in between, so frames captured before the
    // search began can be told apart from its first frame on.
    const std::int64_t once = gds_shared::load_field(block.focus_applied_ns);
    EXPECT_GE(once, before_once);
    EXPECT_LE(once, frame_clock_now_ns());
    ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));

    struct applied_case {
        const char* name;
        std::int32_t request;
        bool fail_write;
    };
    // The refused case stands last because the loop does not clear the failure. A case added after
    // it would need clear_failures first.
    const applied_case cases[] = {{"written", 600, false}, {"refused", 700, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stamp before this case; after the refused write the field must still hold exactly
        // this one.
        const std::int64_t recorded = gds_shared::load_field(block.focus_applied_ns);
        test_support::log_capture log;
        if (c.fail_write)
            f.device.camera.fail_writes_at(reg::focus, GenICam::make_error_code(GenICam::error::access_denied));
        const std::int64_t before = frame_clock_now_ns();
        test_support::post_current(block, block.focus_request, c.request);
        f.device.run_software_props();
        const std::int64_t applied = gds_shared::load_field(block.focus_applied_ns);
        if (c.fail_write) {
            EXPECT_EQ(applied, recorded);
            continue;
        }
        EXPECT_EQ(f.device.camera.u32_at(reg::focus), std::uint32_t(c.request));
        EXPECT_GE(applied, before);
        EXPECT_LE(applied, frame_clock_now_ns());
    }
}

// A search that finished just before a client's Off left its last request
// and its completion for the worker. A Once written before the worker's
// next pass starts a new search: the completion does not end it, and the
// lens stays where the client set it for the new search to start from.
TEST(SoftwareFocusAuto, CompletionLeftBeforeOffDoesNotEndTheNextSearch)
{
    focus_fixture f;
    ASSERT_NE(f.mode, nullptr);
    auto* focus = f.view.node<GenICam::IInteger>("Focus");
    ASSERT_NE(focus, nullptr);
    auto& block = f.device.block();
    ASSERT_EQ(f.write_mode("Once"), std::error_code{});
    ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));
    test_support::post_current(block, block.focus_request, std::int32_t{600});
    // Neither word is picked up here, as no pass runs before the client's Off. Both carry the run
    // of the first search.
    test_support::complete_current(block, block.focus_auto_done);

    ASSERT_EQ(f.write_mode("Off"), std::error_code{});
    ASSERT_EQ(focus->set_val(123, 0), std::error_code{});
    ASSERT_EQ(f.write_mode("Once"), std::error_code{});
    // The new search starts from the client's 123, read when Once was written, and not from the
    // 600 that still waits in the request word.
    EXPECT_EQ(gds_shared::load_field(block.focus), 123);
    ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));
    auto_event_recorder events(f.device);
    f.device.run_software_props();
    EXPECT_EQ(f.read_mode(), "Once");
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_running), 1u);
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 123u);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});
}

// A client's Once B lands while the producer's search A is in its last
// frame: A's last request and its completion arrive after B's write. They
// belong to A's run: B runs to its own end from where the client's lens
// was, and only B's completion ends it.
TEST(SoftwareFocusAuto, CompletionOfTheSearchBeforeANewOnceDoesNotEndIt)
{
    focus_fixture f;
    ASSERT_NE(f.mode, nullptr);
    auto& block = f.device.block();
    f.device.camera.set_u32(reg::focus, 40);
    ASSERT_EQ(f.write_mode("Once"), std::error_code{});
    ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));
    // The run under which search A works. Its late words are posted with it below, after B has
    // started a run of its own.
    const std::uint32_t search_a = gds_shared::load_run(block.focus_auto_run);

    // Once is written over Once, with no Off between them. The mode reads the same before and
    // after, so only the run number separates the two searches.
    ASSERT_EQ(f.write_mode("Once"), std::error_code{});
    gds_shared::post_request(block.focus_request, search_a, std::int32_t{600});
    gds_shared::post_completion(block.focus_auto_done, search_a);
    auto_event_recorder events(f.device);
    f.device.run_software_props();
    EXPECT_EQ(f.read_mode(), "Once");
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_running), 1u);
    // The worker must also leave B's request flag alone: the producer has not taken it yet and
    // would otherwise never start B.
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_once_request), 1u);
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 40u);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});

    ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));
    // The same two words as before, now under B's run: this time the lens moves to 321 and the
    // mode goes to Off, reported in that order.
    test_support::post_current(block, block.focus_request, std::int32_t{321});
    test_support::complete_current(block, block.focus_auto_done);
    f.device.run_software_props();
    EXPECT_EQ(f.read_mode(), "Off");
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 321u);
    EXPECT_EQ(events.take(), (std::vector<std::uint64_t>{0x8213, 0x8214}));
}

// A search whose stream ended (stopped, closed, its client gone) would wait
// for frames that may never come, with Focus locked for every client: it is
// cancelled as by Off, the lens left where the search had brought it, and
// the search's late request and completion count for nothing.
TEST(SoftwareFocusAuto, StreamEndCancelsTheSearchWithTheLensWhereItIs)
{
    focus_fixture f;
    ASSERT_NE(f.mode, nullptr);
    auto* focus = f.view.node<GenICam::IInteger>("Focus");
    ASSERT_NE(focus, nullptr);
    auto& block = f.device.block();
    f.device.camera.set_u32(reg::focus, 40);
    ASSERT_EQ(f.write_mode("Once"), std::error_code{});
    ASSERT_TRUE(gds_shared::take_flag(block.focus_auto_once_request));
    // Kept for the posts after the cancellation, when the block's run may no longer be this one.
    const std::uint32_t search = gds_shared::load_run(block.focus_auto_run);
    test_support::post_current(block, block.focus_request, std::int32_t{600});
    f.device.run_software_props();
    ASSERT_EQ(f.device.camera.u32_at(reg::focus), 600u);
    ASSERT_EQ(f.read_mode(), "Once");
    // An error code counts as true when it holds an error, so this line expects the write to be
    // refused while the search locks Focus.
    EXPECT_TRUE(focus->set_val(123, 0)) << "Focus is writable during the search";

    // A request the worker has not taken yet when the stream ends.
    test_support::post_current(block, block.focus_request, std::int32_t{700});
    auto_event_recorder events(f.device);
    f.device.notify_stream_ended();
    EXPECT_EQ(f.read_mode(), "Off");
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_running), 0u);
    EXPECT_EQ(gds_shared::load_field(block.focus_auto_once_request), 0u);
    // Still the 600 that was applied earlier. The waiting 700 is dropped rather than applied, and
    // only the mode's id is reported because the lens did not move.
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 600u);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{0x8214});

    // Succeeds now, which shows that the cancellation also released the lock on Focus.
    ASSERT_EQ(focus->set_val(123, 0), std::error_code{});
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 123u);
    // The producer may not have noticed the cancellation yet and posts with its old run. Neither
    // word may move the lens away from the client's 123.
    gds_shared::post_request(block.focus_request, search, std::int32_t{800});
    gds_shared::post_completion(block.focus_auto_done, search);
    f.device.run_software_props();
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 123u);
    EXPECT_EQ(f.read_mode(), "Off");
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});

    // A stream that ends with no search running changes nothing.
    f.device.notify_stream_ended();
    EXPECT_EQ(f.read_mode(), "Off");
    EXPECT_EQ(f.device.camera.u32_at(reg::focus), 123u);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});
}

// ---------------------------------------------------------- white balance

TEST(SoftwareBalanceRatioAuto, ModeTable)
{
    sim_camera_device device(auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    const auto mode = auto_register(device, "IntReg", "BalanceRatioAutoRegister");
    ASSERT_NE(mode, 0u);
    auto& block = device.block();
    auto_event_recorder events(device);
    EXPECT_EQ(auto_read<std::uint32_t>(device, mode), 1u); // starts Continuous

    struct mode_step {
        const char* name;
        // Empty means that the client writes nothing in this step and only the producer's
        // completion and the pass act.
        std::optional<std::uint32_t> write;
        std::uint32_t done; // the producer's convergence before a pass
        std::uint32_t reads;
        std::uint32_t continuous;
        std::uint32_t once;
        std::vector<std::uint64_t> events;
    };
    // The steps share one device and start from Continuous. A Once written then is remembered but
    // the register goes on reading 1, as Continuous takes precedence. A completion ends a Once and
    // reports 0x8302; with no Once pending it is cleared without an event.
    const mode_step steps[] = {
        {"once while continuous", 2u, 0, 1, 1, 1, {}},
        {"off clears both", 0u, 0, 0, 0, 0, {}},
        {"once", 2u, 0, 2, 0, 1, {}},
        {"once not yet done", std::nullopt, 0, 2, 0, 1, {}},
        {"once done", std::nullopt, 1, 0, 0, 0, {0x8302}},
        {"done without once", std::nullopt, 1, 0, 0, 0, {}},
        {"continuous", 1u, 0, 1, 1, 0, {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.write) {
            ASSERT_EQ(auto_write(device, mode, *s.write), std::error_code{});
        }
        if (s.done != 0)
            test_support::complete_current(block, block.balance_white_auto_once_done);
        device.run_software_props();
        EXPECT_EQ(auto_read<std::uint32_t>(device, mode), s.reads);
        EXPECT_EQ(gds_shared::load_field(block.balance_white_auto_continuous), s.continuous);
        EXPECT_EQ(gds_shared::load_field(block.balance_white_auto_once), s.once);
        // The completion must be cleared even in the step where it had nothing to end, or it could
        // end a later Once.
        EXPECT_FALSE(test_support::word_waits(block.balance_white_auto_once_done));
        EXPECT_EQ(events.take(), s.events);
    }
}

// A Once that converged just before a client's Off left its completion for
// the worker; a Once written before the worker's next pass runs until the
// producer reports its own.
TEST(SoftwareBalanceRatioAuto, CompletionLeftBeforeOffDoesNotEndTheNextOnce)
{
    sim_camera_device device(auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    const auto mode = auto_register(device, "IntReg", "BalanceRatioAutoRegister");
    ASSERT_NE(mode, 0u);
    auto& block = device.block();
    ASSERT_EQ(auto_write(device, mode, std::uint32_t{2}), std::error_code{});
    // Carries the run of the first Once. The Off and the second Once below each start a new run,
    // so by the time the pass runs this completion is two runs old.
    test_support::complete_current(block, block.balance_white_auto_once_done);
    ASSERT_EQ(auto_write(device, mode, std::uint32_t{0}), std::error_code{});
    ASSERT_EQ(auto_write(device, mode, std::uint32_t{2}), std::error_code{});
    auto_event_recorder events(device);
    device.run_software_props();
    EXPECT_EQ(auto_read<std::uint32_t>(device, mode), 2u);
    EXPECT_EQ(gds_shared::load_field(block.balance_white_auto_once), 1u);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});
}

// Once A converges while a client writes Off and then Once B; A's pass
// posts its completion after B's write, as the Once flag reads set again.
// It ends nothing: B runs until the producer reports B's own.
TEST(SoftwareBalanceRatioAuto, CompletionOfTheOnceBeforeANewOnceDoesNotEndIt)
{
    sim_camera_device device(auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    const auto mode = auto_register(device, "IntReg", "BalanceRatioAutoRegister");
    ASSERT_NE(mode, 0u);
    auto& block = device.block();
    ASSERT_EQ(auto_write(device, mode, std::uint32_t{2}), std::error_code{});
    // Noted while A runs, then used to post as A's pass would after B has begun.
    const std::uint32_t once_a = gds_shared::load_run(block.balance_white_auto_run);
    ASSERT_EQ(auto_write(device, mode, std::uint32_t{0}), std::error_code{});
    ASSERT_EQ(auto_write(device, mode, std::uint32_t{2}), std::error_code{});
    gds_shared::post_request(block.balance_ratio_red_request, once_a, 1.75f);
    gds_shared::post_completion(block.balance_white_auto_once_done, once_a);
    auto_event_recorder events(device);
    device.run_software_props();
    EXPECT_EQ(auto_read<std::uint32_t>(device, mode), 2u);
    EXPECT_EQ(gds_shared::load_field(block.balance_white_auto_once), 1u);
    // A's late ratio is turned away along with its completion: red keeps the 1.0 it had from the
    // start instead of taking 1.75.
    EXPECT_EQ(device.camera.f32_at(reg::balance_ratio), 1.0f);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{});

    // Completes under the current run, which is B's, and so ends it. This rules out that B
    // survived the earlier pass because completions had stopped working.
    test_support::complete_current(block, block.balance_white_auto_once_done);
    device.run_software_props();
    EXPECT_EQ(auto_read<std::uint32_t>(device, mode), 0u);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{0x8302});
}

TEST(SoftwareBalanceRatioAuto, EachChannelRequestReachesItsOwnRatio)
{
    sim_camera_device device(auto_camera());
    ASSERT_TRUE(device.get_url_info_list());
    auto& block = device.block();
    auto_event_recorder events(device);
    // Green gets no request, so its unchanged 1.0 shows that a request does not spill over into
    // the neighbouring channel's register.
    test_support::post_current(block, block.balance_ratio_red_request, 1.5f);
    test_support::post_current(block, block.balance_ratio_blue_request, 2.5f);
    device.run_software_props();
    EXPECT_EQ(device.camera.f32_at(reg::balance_ratio), 1.5f);
    EXPECT_EQ(device.camera.f32_at(reg::balance_ratio + 4), 1.0f);
    EXPECT_EQ(device.camera.f32_at(reg::balance_ratio + 8), 2.5f);
    EXPECT_EQ(gds_shared::load_field(block.balance_ratio_red), 1.5f);
    EXPECT_EQ(gds_shared::load_field(block.balance_ratio_green), 1.0f);
    EXPECT_EQ(gds_shared::load_field(block.balance_ratio_blue), 2.5f);
    EXPECT_EQ(events.take(), std::vector<std::uint64_t>{0x8301}); // once for both
    // Switching on refreshes the mirrors from the camera's ratios.
    gds_shared::store_field(block.balance_ratio_green, 9.0f);
    // The 9.0 occurs nowhere else in the test. Only a fresh read from the camera can bring back
    // 1.0 and 2.5.
    gds_shared::store_field(block.balance_ratio_blue, 9.0f);
    // The mode is already Continuous here, so the mirrors are refreshed by writing the same mode
    // again, not only by a change.
    ASSERT_EQ(auto_write(device, auto_register(device, "IntReg", "BalanceRatioAutoRegister"), std::uint32_t{1}),
              std::error_code{});
    EXPECT_EQ(gds_shared::load_field(block.balance_ratio_green), 1.0f);
    EXPECT_EQ(gds_shared::load_field(block.balance_ratio_blue), 2.5f);
}

TEST(SoftwareBalanceRatioAuto, LocksTheSoftwareAppliedRatio)
{
    auto options = auto_camera();
    options.balance_ratio = false;
    sim_camera_device device(options);
    // Together with the option above this replaces the camera's ratios by ones the software
    // applies. It is set before the client view is made, so that the view's document includes
    // them.
    device.with_balance_ratio = true;
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    expect_sound_auto_document(view.text);
    EXPECT_EQ(gds_service_test::element_text(view.text, "BalanceRatio", "pIsLocked"), "BalanceRatioAutoRegister");
    EXPECT_EQ(gds_shared::load_field(device.block().balance_white_auto_continuous), 1u);
    // Requests reach the block's ratios through the document's own registers.
    test_support::post_current(device.block(), device.block().balance_ratio_blue_request, 2.0f);
    device.run_software_props();
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_blue), 2.0f);
    EXPECT_EQ(gds_shared::load_field(device.block().balance_ratio_red), 1.0f);
}

// The order red, green, blue matches the client's tables and the camera's registers. One index
// therefore serves for both: i = 2 is blue here and balance_ratio + 8 on the camera.
constexpr std::array<float gds_shared::shm_software_properties::*, 3> k_block_ratios{
    &gds_shared::shm_software_properties::balance_ratio_red, &gds_shared::shm_software_properties::balance_ratio_green,
    &gds_shared::shm_software_properties::balance_ratio_blue};

// A producer's pass that began while the balance was Continuous may post its
// ratios only after a client switched it Off and set ratios of its own. The
// client's ratios stay, on the camera and in software alike; the stale
// request is used up, and requests count again once the mode is automatic.
TEST(SoftwareBalanceRatioAuto, RequestOfAPassBeganBeforeOffLeavesTheClientsRatios)
{
    struct ratio_case {
        const char* name;
        bool camera_ratio;
    };
    const ratio_case cases[] = {{"camera ratios", true}, {"software-applied ratios", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.balance_ratio = c.camera_ratio;
        sim_camera_device device(options);
        // The two sources exclude each other: either the camera brings the ratios or the software
        // does. The flag asserted below shows which one the service settled on.
        device.with_balance_ratio = !c.camera_ratio;
        client_view view(device);
        ASSERT_NE(view.document, nullptr);
        auto* white_auto = view.node<GenICam::IEnumeration>("BalanceWhiteAuto");
        auto* selector = view.node<GenICam::IEnumeration>("BalanceRatioSelector");
        auto* ratio = view.node<GenICam::IFloat>("BalanceRatio");
        ASSERT_TRUE(white_auto && selector && ratio);
        auto& block = device.block();
        ASSERT_EQ(gds_shared::load_field(block.balance_ratio_software_applied), c.camera_ratio ? 0u : 1u);
        ASSERT_EQ(gds_shared::load_field(block.balance_white_auto_continuous), 1u);

        ASSERT_EQ(white_auto->set_selected_entry(white_auto->find_entry("Off"), 0), std::error_code{});
        // These ratios and the 1.3125 and 1.5 requested later have exact binary forms, so they
        // pass through float and double unchanged and can be compared for equality.
        const std::array<std::pair<const char*, float>, 3> own{{{"Red", 2.0f}, {"Green", 1.0f}, {"Blue", 0.5f}}};
        for (const auto& [channel, value] : own) {
            ASSERT_EQ(selector->set_selected_entry(selector->find_entry(channel), 0), std::error_code{});
            ASSERT_EQ(ratio->set_val(value, 0), std::error_code{}) << channel;
        }
        test_support::post_current(block, block.balance_ratio_red_request, 1.3125f);
        test_support::post_current(block, block.balance_ratio_green_request, 1.0f);
        test_support::post_current(block, block.balance_ratio_blue_request, 1.3125f);
        device.run_software_props();

        EXPECT_FALSE(test_support::word_waits(block.balance_ratio_red_request));
        EXPECT_FALSE(test_support::word_waits(block.balance_ratio_green_request));
        EXPECT_FALSE(test_support::word_waits(block.balance_ratio_blue_request));
        for (std::size_t i = 0; i < own.size(); ++i) {
            const auto& [channel, value] = own[i];
            ASSERT_EQ(selector->set_selected_entry(selector->find_entry(channel), 0), std::error_code{});
            // Bypasses the cache because the client's node map remembers the value it wrote itself
            // and would return it even if the worker had changed the ratio since.
            EXPECT_EQ(ratio->get_val(GenICam::op_flags::bypass_cache).value_or(-1), value) << channel;
            // Where the ratios live: the camera's registers, or the block's
            // fields that the producer applies.
            const float held = c.camera_ratio ? device.camera.f32_at(reg::balance_ratio + 4 * i)
                                              : gds_shared::load_field(block.*k_block_ratios[i]);
            EXPECT_EQ(held, value) << channel;
        }

        // The counterpart: with the mode automatic again the blue request must get through, which
        // shows that the stale ones were dropped for their timing.
        ASSERT_EQ(white_auto->set_selected_entry(white_auto->find_entry("Continuous"), 0), std::error_code{});
        test_support::post_current(block, block.balance_ratio_blue_request, 1.5f);
        device.run_software_props();
        EXPECT_EQ(gds_shared::load_field(block.balance_ratio_blue), 1.5f);
        EXPECT_FALSE(test_support::word_waits(block.balance_ratio_blue_request));
    }
}

// Ratios a client set while the balance was Off are where an automatic
// mode starts from: read from the camera or the block, not from the
// service's node map, which still holds what it read before. A request of
// the mode's pass then applies, and the pass that ends a Once still counts.
TEST(SoftwareBalanceRatioAuto, SwitchingBackStartsFromTheClientsRatios)
{
    // Hides the namespace's struct of the same name inside this test; the two have different
    // members.
    struct switch_case {
        const char* name;
        bool camera_ratio;
        const char* automatic;
    };
    const switch_case cases[] = {{"camera ratios, Continuous", true, "Continuous"},
                                 {"camera ratios, Once", true, "Once"},
                                 {"software-applied ratios, Continuous", false, "Continuous"},
                                 {"software-applied ratios, Once", false, "Once"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = auto_camera();
        options.balance_ratio = c.camera_ratio;
        sim_camera_device device(options);
        device.with_balance_ratio = !c.camera_ratio;
        client_view view(device);
        ASSERT_NE(view.document, nullptr);
        auto* white_auto = view.node<GenICam::IEnumeration>("BalanceWhiteAuto");
        auto* selector = view.node<GenICam::IEnumeration>("BalanceRatioSelector");
        auto* ratio = view.node<GenICam::IFloat>("BalanceRatio");
        ASSERT_TRUE(white_auto && selector && ratio);
        auto& block = device.block();

        ASSERT_EQ(white_auto->set_selected_entry(white_auto->find_entry("Off"), 0), std::error_code{});
        const std::array<std::pair<const char*, float>, 3> own{{{"Red", 2.0f}, {"Green", 1.0f}, {"Blue", 0.5f}}};
        for (const auto& [channel, value] : own) {
            ASSERT_EQ(selector->set_selected_entry(selector->find_entry(channel), 0), std::error_code{});
            ASSERT_EQ(ratio->set_val(value, 0), std::error_code{}) << channel;
        }
        ASSERT_EQ(white_auto->set_selected_entry(white_auto->find_entry(c.automatic), 0), std::error_code{});
        // Checked before any pass, so the mode write alone must have brought the client's ratios
        // into the block, whichever place they live in.
        for (std::size_t i = 0; i < own.size(); ++i)
            EXPECT_EQ(gds_shared::load_field(block.*k_block_ratios[i]), own[i].second) << own[i].first;

        const bool once = std::string_view(c.automatic) == "Once";
        test_support::post_current(block, block.balance_ratio_blue_request, 1.5f);
        // Lands in the same pass as the blue request. The pass must still apply the ratio while it
        // ends the Once, or the final result of the balance would be lost.
        if (once)
            test_support::complete_current(block, block.balance_white_auto_once_done);
        device.run_software_props();
        EXPECT_EQ(gds_shared::load_field(block.balance_ratio_red), 2.0f);
        EXPECT_EQ(gds_shared::load_field(block.balance_ratio_blue), 1.5f);
        // Only a camera with its own ratios has these registers to compare; in the other cases the
        // block's field checked above is where the ratio lives.
        if (c.camera_ratio) {
            EXPECT_EQ(device.camera.f32_at(reg::balance_ratio + 8), 1.5f);
        }
        // A finished Once reads Off again; Continuous stays.
        EXPECT_EQ(gds_shared::load_field(block.balance_white_auto_once), 0u);
        // After a Once nothing automatic may remain on, while Continuous must come through the
        // same pass untouched.
        EXPECT_EQ(gds_shared::load_field(block.balance_white_auto_continuous), once ? 0u : 1u);
    }
}

} // namespace
