/*
 * Runs FormatState against a simulated V4L2 camera and checks what it lists, selects, caches,
 * sends and logs. A test describes a camera in a sim_config, and build() creates the camera, a
 * device_node on its path and a FormatState on that node, which reads the formats, controls and
 * active settings while it is constructed. Tests then change the state through the fixture or its
 * setters and compare the result with the camera's own record of requests, active format and
 * control values. Log captures and scripted failures meant for construction must be in place
 * before the state is built.
 */
#include "v4l2_device/format_state.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "gds_helper/driver_error_category.h"
#include "support/log_capture.h"
#include "support/v4l2_sim/sim_camera.h"
#include "v4l2_device/pixel_format_table.h"

namespace {

using test_support::log_capture;

using fps_entry = v4l2drv::FormatState::fps_entry;
using v4l2_sim::sim_config;
using v4l2_sim::sim_size;

constexpr std::uint32_t k_yuyv = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t k_state_bayer_bg8 = 0x0108000B;
constexpr std::uint32_t k_mono8 = 0x01080001;
constexpr std::uint32_t k_state_binning = 0x07F2D925;
// The offset ids offset_camera() uses unless a test passes others; the legacy test passes a
// different pair to show that those are bound too.
constexpr std::uint32_t k_state_offset_x = 0x07F2D927;
constexpr std::uint32_t k_state_offset_y = 0x07F2D928;
constexpr std::uint32_t k_state_auto_center = 0x07F2D220;

// Error codes compare equal only when both number and category match, so expected driver errors
// have to carry the driver's category, not the generic one.
std::error_code state_driver_error(int code)
{
    return {code, get_driver_error_category()};
}

// Describes one discrete frame size, by default with the single interval 1/30 s. The trailing
// false marks it as discrete; the test for a device without discrete sizes spells out its size
// with true instead.
sim_size state_size(std::uint32_t w, std::uint32_t h,
                    std::vector<v4l2_sim::sim_interval> intervals = {{1, 30}})
{
    return {w, h, std::move(intervals), false};
}

// V4L2 intervals are seconds per frame, so the rate is the inverse: rate(1001, 30000) gives 30000
// / 1001, about 29.97 fps. The numerator must not be zero. The fraction is kept unreduced, which
// makes rate(1, 30) and rate(2, 60) different entries of equal speed.
fps_entry rate(std::uint32_t numerator, std::uint32_t denominator)
{
    return {static_cast<float>(denominator) / static_cast<float>(numerator), numerator, denominator};
}

// One camera and a format state over it.
class FormatStateTest : public ::testing::Test {
protected:
    // Replaces the whole setup, so a test may call it repeatedly. The resets go from dependant to
    // dependency: state, node, camera. Without them the new camera would be constructed on the
    // same path while the old one still existed, because an assignment destroys the old object
    // only after the new one is made.
    void build(sim_config config)
    {
        m_state.reset();
        m_node.reset();
        m_camera.reset();
        m_camera = std::make_unique<v4l2_sim::sim_camera>("/sim/format-test/video0", std::move(config));
        m_node = std::make_shared<v4l2drv::device_node>(m_camera->path(), v4l2_sim::sim_camera::io());
        m_state = std::make_unique<v4l2drv::FormatState>(m_node);
    }
    // Two sizes share the width 1280, so choosing by width alone is ambiguous, and each size
    // offers different rates: 5, 15 and 30 fps at 640x480, 15 and 30 at 1280x720, only 15 at
    // 1280x960. Expected values in many tests rest on these lists and on their order.
    static sim_config mono_camera()
    {
        sim_config config;
        config.formats = {{V4L2_PIX_FMT_GREY,
                           {state_size(640, 480, {{1, 5}, {1, 15}, {1, 30}}),
                            state_size(1280, 720, {{1, 15}, {1, 30}}), state_size(1280, 960, {{1, 15}})}}};
        config.fourcc = V4L2_PIX_FMT_GREY;
        config.width = 640;
        config.height = 480;
        config.interval = {1, 30};
        return config;
    }
    // Changes size and rate but keeps FourCC and PFNC value by starting from the current format.
    // The values need not be ones the camera offers, which several tests use to start from an odd
    // position. The device keeps its own format until write() sends this one.
    void set_current(std::uint32_t w, std::uint32_t h, fps_entry r = rate(1, 30))
    {
        auto current = m_state->current();
        current.width = w;
        current.height = h;
        current.fps = r.fps;
        current.numerator = r.numerator;
        current.denominator = r.denominator;
        m_state->set_current(current);
    }

    // Declared in order of dependency: members are destroyed in reverse, so the state goes first
    // and the camera last.
    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    std::shared_ptr<v4l2drv::device_node> m_node;
    std::unique_ptr<v4l2drv::FormatState> m_state;
};

// The GREY format is dropped from the offered list, yet its 1920x1080 size still counts towards
// widths, heights and sensor size. The sensor size is thus the largest listed size, even when no
// offered format has it.
TEST_F(FormatStateTest, ABayerDeviceListsOnlyItsBayerFormatsButMeasuresAllSizes)
{
    sim_config config;
    config.formats = {{V4L2_PIX_FMT_SBGGR8, {state_size(1280, 720), state_size(640, 480)}},
                      {V4L2_PIX_FMT_GREY, {state_size(1920, 1080)}}};
    config.fourcc = V4L2_PIX_FMT_SBGGR8;
    build(config);

    ASSERT_EQ(m_state->formats().size(), 1U);
    EXPECT_EQ(m_state->formats()[0].fourcc, V4L2_PIX_FMT_SBGGR8);
    EXPECT_EQ(m_state->pfnc_list(), std::vector<std::uint32_t>{k_state_bayer_bg8});
    EXPECT_EQ(m_state->widths(), (std::vector<std::int64_t>{640, 1280, 1920}));
    EXPECT_EQ(m_state->heights(), (std::vector<std::int64_t>{480, 720, 1080}));
    EXPECT_EQ(m_state->sensor_width(), 1920U);
    EXPECT_EQ(m_state->sensor_height(), 1080U);
    EXPECT_TRUE(m_state->has_bayer_format());
    // Sizes ascend by width.
    EXPECT_EQ(m_state->formats()[0].sizes[0].width, 640U);
}

TEST_F(FormatStateTest, FourccOutsideTheTableIsListedWithPfncZeroAndLogged)
{
    sim_config config = mono_camera();
    config.formats.push_back({k_yuyv, {state_size(320, 240)}});
    // The message is logged during construction, so the capture has to start before build().
    log_capture logs;
    build(config);

    ASSERT_EQ(m_state->formats().size(), 2U);
    EXPECT_EQ(m_state->pfnc_list(), (std::vector<std::uint32_t>{k_mono8, 0}));
    EXPECT_FALSE(m_state->has_bayer_format());
    // The number is the FourCC read as a little-endian integer: 'Y' 'U' 'Y' 'V' is 0x56595559, or
    // 1448695129.
    EXPECT_EQ(logs.count("FourCC 1448695129 ('YUYV') has no PFNC value: offered raw with pixel format 0"), 1U);
    EXPECT_EQ(v4l2drv::FormatState::v4l2_to_pfnc(V4L2_PIX_FMT_BGR24), 0x02180015U);
    EXPECT_EQ(v4l2drv::FormatState::v4l2_to_pfnc(k_yuyv), 0U);
}

// What a camera's FourCCs without a PFNC value leave in the log, listed and
// set as the device's active format alike: once at info when the device
// layer offers the format raw, at error level when it does not offer it.
struct unconverted_log_case {
    // Becomes the test's suffix, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::uint32_t> formats;   // as the driver lists them
    std::uint32_t active;
    // Level and text of each "FourCC " line, in order; an empty list means that no such line may
    // appear.
    std::vector<log_capture::line> expected;
};

// In the first two cases the unconverted FourCC is both listed and active, so the state meets it
// twice but must log it once. In the Bayer case YUYV is left out of the offered formats, which
// turns the line into an error.
const unconverted_log_case k_unconverted_log_cases[] = {
    {"yuyv_streaming_is_offered_raw", {k_yuyv}, k_yuyv,
     {{spdlog::level::info, "FourCC 1448695129 ('YUYV') has no PFNC value: offered raw with pixel format 0"}}},
    {"nv12_beside_mono_is_offered_raw", {V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_NV12}, V4L2_PIX_FMT_NV12,
     {{spdlog::level::info, "FourCC 842094158 ('NV12') has no PFNC value: offered raw with pixel format 0"}}},
    {"yuyv_of_a_bayer_camera_is_not_offered", {V4L2_PIX_FMT_SBGGR8, k_yuyv}, V4L2_PIX_FMT_SBGGR8,
     {{spdlog::level::err, "FourCC 1448695129 not in conversion table!"}}},
    {"mono_camera_logs_nothing", {V4L2_PIX_FMT_GREY}, V4L2_PIX_FMT_GREY, {}},
};

class UnconvertedFourccLog : public FormatStateTest, public ::testing::WithParamInterface<unconverted_log_case> {};

TEST_P(UnconvertedFourccLog, SaysWhetherTheFormatIsOfferedRaw)
{
    const unconverted_log_case& c = GetParam();
    sim_config config = mono_camera();
    config.formats.clear();
    for (const std::uint32_t fourcc : c.formats)
        config.formats.push_back({fourcc, {state_size(640, 480)}});
    config.fourcc = c.active;
    log_capture logs;
    build(config);
    // Only lines starting with "FourCC " are compared, so other messages from construction don't
    // matter. Comparing whole lists also catches a repeated line or a wrong level, which a count
    // of one text would miss.
    std::vector<log_capture::line> unconverted;
    for (const auto& line : logs.lines())
        if (line.text.starts_with("FourCC "))
            unconverted.push_back(line);
    EXPECT_EQ(unconverted, c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, UnconvertedFourccLog, ::testing::ValuesIn(k_unconverted_log_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Five intervals go in and four rates come out: the second 1/30, flagged true, adds no entry. 1/30
// and 2/60 both give 30 fps but stay separate because their fractions differ. 640x480 is at index
// 1 since the 320 wide size sorts before it.
TEST_F(FormatStateTest, IntervalsAreSortedByFpsAndKeptWhenOnlyTheirFractionsDiffer)
{
    sim_config config = mono_camera();
    config.formats = {{V4L2_PIX_FMT_GREY,
                       {state_size(640, 480, {{1, 30}, {1001, 30000}, {2, 60}, {1, 15}, {1, 30, true}}),
                        state_size(320, 240, {{1, 30}})}}};
    build(config);

    const auto& sizes = m_state->formats()[0].sizes;
    ASSERT_EQ(sizes.size(), 2U);
    const std::vector<fps_entry> expected{rate(1, 15), rate(1001, 30000), rate(1, 30), rate(2, 60)};
    EXPECT_EQ(sizes[1].rates, expected);
    // Exact float equality holds because both sides do the same single division; the next check
    // ties the result to the decimal value.
    EXPECT_EQ(sizes[1].rates[1].fps, 30000.0F / 1001.0F);
    EXPECT_NEAR(sizes[1].rates[1].fps, 29.97003F, 1e-5F);
    // Both sizes offer 1/30; the list of all rates holds it once.
    EXPECT_EQ(m_state->rates(), expected);
}

// The order among equal widths has an effect: when no candidate keeps the other dimension,
// select_size() takes the last one. Here 1280x960 was reported before 1280x720 and must stay ahead
// of it after sorting by width.
TEST_F(FormatStateTest, EqualWidthsKeepTheOrderTheDeviceReported)
{
    sim_config config = mono_camera();
    config.formats = {
        {V4L2_PIX_FMT_GREY, {state_size(1280, 960), state_size(640, 480), state_size(1280, 720)}}};
    build(config);
    const auto& sizes = m_state->formats()[0].sizes;
    ASSERT_EQ(sizes.size(), 3U);
    EXPECT_EQ(sizes[1].height, 960U);
    EXPECT_EQ(sizes[2].height, 720U);
}

TEST_F(FormatStateTest, ADeviceWithoutDiscreteSizesGetsEmptyListsThatEveryUserChecks)
{
    sim_config config;
    config.formats = {{V4L2_PIX_FMT_GREY, {{1920, 1080, {{1, 30}}, true}}}};
    log_capture logs;
    build(config);

    ASSERT_EQ(m_state->formats().size(), 1U);
    EXPECT_TRUE(m_state->formats()[0].sizes.empty());
    EXPECT_TRUE(m_state->widths().empty());
    EXPECT_EQ(m_state->sensor_width(), 0U);
    EXPECT_EQ(m_state->sensor_height(), 0U);
    EXPECT_TRUE(m_state->current_frame_rates().empty());
    EXPECT_EQ(m_state->find_frame_rate(30.0F).error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(m_state->select_size(640, 0), std::make_error_code(std::errc::invalid_argument));
    // With no rates to clamp to, update_fps_range() must leave the current format alone and only
    // log.
    const auto before = m_state->current();
    m_state->update_fps_range();
    EXPECT_EQ(m_state->current(), before);
    // The capture has run since before build(), so this one line is the total for construction and
    // all the calls above.
    EXPECT_EQ(logs.count("Empty fps list. This should not happen."), 1U);
}

TEST_F(FormatStateTest, ConstructionClaimsTheNodeAndReadsTheActiveFormat)
{
    // Size and interval differ from the defaults of mono_camera(), so the expected values can only
    // come from querying the device.
    sim_config config = mono_camera();
    config.width = 1280;
    config.height = 720;
    config.interval = {1, 15};
    build(config);
    EXPECT_TRUE(m_node->claimed());
    const v4l2drv::FormatState::current_format expected{V4L2_PIX_FMT_GREY, k_mono8, 1280, 720, 15.0F, 1, 15};
    EXPECT_EQ(m_state->current(), expected);
    // Construction leaves the range at zero here; update_fps_range() is what fills it.
    EXPECT_EQ(m_state->frame_rate_range().minimum, 0.0F);

    // A node that is already claimed is used as it is.
    log_capture logs;
    // A second state on the same node must notice the existing claim and skip claiming, since
    // another attempt would log the message counted below.
    v4l2drv::FormatState again(m_node);
    EXPECT_EQ(logs.count("Device already claimed."), 0U);
    EXPECT_EQ(again.current(), expected);
}

// The format is all or nothing: when G_PARM fails, the size that G_FMT has already delivered must
// not remain either. The failure is scripted before the state exists because the constructor sends
// these queries.
TEST_F(FormatStateTest, FailedActiveFormatQueriesLeaveTheCurrentFormatZero)
{
    const std::pair<std::uint32_t, const char*> cases[] = {
        {VIDIOC_G_FMT, "Error while querying video format. Generic error"},
        {VIDIOC_G_PARM, "Failed to get frame rate. Generic error"},
    };
    for (const auto& [request, message] : cases) {
        m_camera = std::make_unique<v4l2_sim::sim_camera>("/sim/format-test/video1", mono_camera());
        m_camera->script(request, {v4l2_sim::script_step::fail(EIO)});
        auto node = std::make_shared<v4l2drv::device_node>(m_camera->path(), v4l2_sim::sim_camera::io());
        log_capture logs;
        v4l2drv::FormatState state(node);
        EXPECT_EQ(state.current(), v4l2drv::FormatState::current_format{}) << message;
        EXPECT_EQ(logs.count(message), 1U) << message;
    }
}

// The current rate is part of the input because it sets the direction: a request below it counts
// as lowering, one above it as raising.
struct find_rate_case {
    const char* name;
    float requested;
    fps_entry current;
    fps_entry expected;
};

// The rates on offer are 5, 15 and 30 fps. A request of 20 lies between 15 and 30: coming from 30
// it goes down to 15, coming from 10 it goes up to 30. Requests outside the list end at its
// nearest end, so 40 gives 30 and 2 gives 5.
const find_rate_case k_find_rate_cases[] = {
    {"above_fastest", 40.0F, rate(1, 30), rate(1, 30)},
    {"below_slowest", 2.0F, rate(1, 30), rate(1, 5)},
    {"exact", 15.0F, rate(1, 30), rate(1, 15)},
    {"between_while_lowering", 20.0F, rate(1, 30), rate(1, 15)},
    {"between_while_raising", 20.0F, rate(1, 10), rate(1, 30)},
    {"between_lower_pair_while_lowering", 10.0F, rate(1, 15), rate(1, 5)},
};

class FindFrameRateTest : public FormatStateTest, public ::testing::WithParamInterface<find_rate_case> {};

TEST_P(FindFrameRateTest, MovesToTheNeighbourOnTheSideOfTheChange)
{
    build(mono_camera());
    // The size matters as well as the rate, since the candidates are the rates of the current
    // size; 640x480 is the one with all three.
    set_current(640, 480, GetParam().current);
    const auto found = m_state->find_frame_rate(GetParam().requested);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rates, FindFrameRateTest, ::testing::ValuesIn(k_find_rate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Clamping works on the range, not on the list. At 1280x720 the range is 15 to 30 fps, so 60
// becomes 30 and 2 becomes 15, while 20 stays although the camera doesn't offer it.
TEST_F(FormatStateTest, UpdateFpsRangeClampsTheCurrentRateIntoTheOfferedOnes)
{
    build(mono_camera());
    set_current(1280, 720, rate(1, 60));
    m_state->update_fps_range();
    EXPECT_EQ(m_state->frame_rate_range().minimum, 15.0F);
    EXPECT_EQ(m_state->frame_rate_range().maximum, 30.0F);
    auto current = m_state->current();
    EXPECT_EQ((fps_entry{current.fps, current.numerator, current.denominator}), rate(1, 30));

    set_current(1280, 720, rate(1, 20));
    m_state->update_fps_range();
    current = m_state->current();
    EXPECT_EQ((fps_entry{current.fps, current.numerator, current.denominator}), rate(1, 20));

    set_current(1280, 720, rate(1, 2));
    m_state->update_fps_range();
    EXPECT_EQ(m_state->current().denominator, 15U);
}

TEST_F(FormatStateTest, SelectSizeKeepsTheOtherDimensionWhenItCan)
{
    build(mono_camera());
    // Starting size, requested size and resulting size. A requested 0 means that dimension isn't
    // asked for, and a value-initialised err means success.
    struct step {
        std::uint32_t from_w, from_h, w, h, to_w, to_h;
        std::errc err;
    };
    const step steps[] = {
        {640, 480, 1280, 0, 1280, 960, {}},     // no 1280 size keeps 480: the last candidate
        {640, 720, 1280, 0, 1280, 720, {}},
        {640, 480, 0, 960, 1280, 960, {}},
        {1280, 720, 0, 0, 1280, 720, {}},       // neither or both: nothing changes
        {1280, 720, 640, 480, 1280, 720, {}},
        {1280, 720, 999, 0, 1280, 720, std::errc::invalid_argument},
        {1280, 720, 0, 1, 1280, 720, std::errc::invalid_argument},
    };
    // Each step sets its own starting size, so the steps don't depend on each other. After an
    // error the size must be unchanged, which is why it is checked in both cases.
    for (const auto& s : steps) {
        set_current(s.from_w, s.from_h);
        const auto ec = m_state->select_size(s.w, s.h);
        if (s.err == std::errc{})
            EXPECT_FALSE(ec) << ec.message();
        else
            EXPECT_EQ(ec, std::make_error_code(s.err));
        EXPECT_EQ(m_state->current().width, s.to_w) << s.w << "x" << s.h;
        EXPECT_EQ(m_state->current().height, s.to_h) << s.w << "x" << s.h;
    }
    // A current PFNC value that no format has.
    auto current = m_state->current();
    current.pfnc = 0x01100007;
    m_state->set_current(current);
    // The width 640 is offered, but the sizes are looked up through the current PFNC value, so the
    // call fails before any size can match.
    EXPECT_EQ(m_state->select_size(640, 0), std::make_error_code(std::errc::invalid_argument));
}

// A PFNC value holds the bits per pixel in bits 16 to 23. For 16x8, or 128 pixels, 0x08 gives 128
// bytes, 0x18 (24 bits) gives 384 and 0x10 (16 bits) gives 256. The value 0 of an unconverted
// format gives 0.
TEST_F(FormatStateTest, PayloadSizeFollowsThePfncBitsPerPixel)
{
    build(mono_camera());
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x01080009, 128}, {0x02180015, 384}, {0x01100007, 256}, {0, 0},
    };
    for (const auto& [pfnc, bytes] : cases) {
        auto current = m_state->current();
        current.pfnc = pfnc;
        current.width = 16;
        current.height = 8;
        m_state->set_current(current);
        EXPECT_EQ(m_state->payload_size(), bytes) << std::hex << pfnc;
    }
    // Width times height just fits into 64 bits here, but multiplying by 24 bits no longer does,
    // so this also covers overflow of a 64-bit intermediate.
    auto huge = m_state->current();
    huge.pfnc = 0x02180015;
    huge.width = 0xFFFFFFFF;
    huge.height = 0xFFFFFFFF;
    m_state->set_current(huge);
    EXPECT_EQ(m_state->payload_size(), 0xFFFFFFFFU);   // saturates instead of wrapping to a small frame
}

TEST_F(FormatStateTest, WriteSendsFormatThenIntervalWhenIdle)
{
    build(mono_camera());
    set_current(1280, 720, rate(1, 15));
    // Drops the requests made during construction, so that the list below holds only what write()
    // sends.
    m_camera->clear_requests();
    ASSERT_TRUE(m_state->write().has_value());
    // The order counts: V4L2 offers intervals per format and size, so the format has to be in
    // place before its interval is set.
    EXPECT_EQ(m_camera->requests(), (std::vector<std::uint32_t>{VIDIOC_S_FMT, VIDIOC_S_PARM}));
    const auto active = m_camera->active_format();
    EXPECT_EQ(active.width, 1280U);
    EXPECT_EQ(active.height, 720U);
    EXPECT_EQ(active.pixelformat, V4L2_PIX_FMT_GREY);
    EXPECT_EQ(m_camera->active_interval().denominator, 15U);
}

// The running flag is checked before anything is sent, so the refusal costs no request and leaves
// the device untouched. Once the flag is cleared, the same state can be written.
TEST_F(FormatStateTest, WriteWhileStreamingSendsNothing)
{
    build(mono_camera());
    m_state->set_stream_running(true);
    m_camera->clear_requests();
    log_capture logs;
    const auto result = m_state->write();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), state_driver_error(-7));
    EXPECT_TRUE(m_camera->requests().empty());
    EXPECT_EQ(logs.count("Stream is still running!"), 1U);

    m_state->set_stream_running(false);
    EXPECT_TRUE(m_state->write().has_value());
}

// Both failures return the same code, so only the log text tells them apart. A refused format
// stops the write before the interval is sent; a refused interval doesn't roll the format back,
// leaving the new size with the old rate.
TEST_F(FormatStateTest, WriteReportsWhichRequestFailed)
{
    build(mono_camera());
    set_current(1280, 720, rate(1, 15));
    {
        m_camera->clear_requests();
        m_camera->script(VIDIOC_S_FMT, {v4l2_sim::script_step::fail(EINVAL)});
        log_capture logs;
        EXPECT_EQ(m_state->write().error(), state_driver_error(-1));
        EXPECT_EQ(m_camera->requests(), std::vector<std::uint32_t>{VIDIOC_S_FMT});
        EXPECT_EQ(logs.count("Error while setting format 'Invalid argument'"), 1U);
        EXPECT_EQ(m_camera->active_format().width, 640U);
    }
    {
        m_camera->clear_requests();
        m_camera->script(VIDIOC_S_PARM, {v4l2_sim::script_step::fail(EINVAL)});
        log_capture logs;
        EXPECT_EQ(m_state->write().error(), state_driver_error(-1));
        EXPECT_EQ(m_camera->requests(), (std::vector<std::uint32_t>{VIDIOC_S_FMT, VIDIOC_S_PARM}));
        EXPECT_EQ(logs.count("Failed to set frame rate\n"), 1U);
        EXPECT_EQ(m_camera->active_format().width, 1280U);   // the format stays set
        EXPECT_EQ(m_camera->active_interval().denominator, 30U);
    }
}

// The values are powers of two from 1 to 16 that lie within the control's range. A range of 3 to 3
// contains none, so binning is available with an empty list, and a maximum of 100 still ends at
// 16.
TEST_F(FormatStateTest, BinningValuesAreTheCandidatesWithinTheControlRange)
{
    const std::tuple<std::int32_t, std::int32_t, std::vector<std::int64_t>> cases[] = {
        {1, 4, {1, 2, 4}}, {2, 16, {2, 4, 8, 16}}, {3, 3, {}}, {1, 100, {1, 2, 4, 8, 16}},
    };
    for (const auto& [minimum, maximum, values] : cases) {
        auto config = mono_camera();
        config.controls = {v4l2_sim::make_control(k_state_binning, "Binning", minimum, maximum, 1, minimum)};
        build(config);
        EXPECT_TRUE(m_state->binning_available());
        EXPECT_EQ(m_state->binning_values(), values);
    }
    // This uses the camera left by the last case, whose range starts at 1 and whose value is 1.
    // Reordering the cases would change what is read here and could make 4 an invalid value.
    std::uint32_t binning = 0;
    ASSERT_FALSE(m_state->get_binning(binning));
    EXPECT_EQ(binning, 1U);
    EXPECT_FALSE(m_state->set_binning(4));
    EXPECT_EQ(m_camera->control_value(k_state_binning), 4);

    build(mono_camera());
    EXPECT_FALSE(m_state->binning_available());
    EXPECT_TRUE(m_state->binning_values().empty());
    EXPECT_EQ(m_state->get_binning(binning), state_driver_error(-1));
}

// The controls start at 8 and 4, far from the centred offsets of 320 and 180, so a test can tell
// whether an offset came from the control or from the cache. X is added before Y, which one test
// relies on to remove Y.
sim_config offset_camera(bool auto_center, std::uint32_t x_id = k_state_offset_x,
                         std::uint32_t y_id = k_state_offset_y)
{
    sim_config config;
    config.formats = {{V4L2_PIX_FMT_GREY, {state_size(1280, 720), state_size(1920, 1080)}}};
    config.width = 1280;
    config.height = 720;
    config.controls = {v4l2_sim::make_control(x_id, "ROI Offset X", -2000, 2000, 2, 8),
                       v4l2_sim::make_control(y_id, "ROI Offset Y", -2000, 2000, 2, 4)};
    if (auto_center)
        config.controls.push_back(v4l2_sim::make_control(k_state_auto_center, "ROI Auto Center", 0, 1, 1, 1));
    return config;
}

// With auto centre on, the offsets are half the difference between sensor and image: (1920 - 1280)
// / 2 = 320 and (1080 - 720) / 2 = 180. The getters answer from this cache and send no request,
// although the controls hold other values.
TEST_F(FormatStateTest, AutoCentreServesCachedOffsetsCentredInTheSensor)
{
    build(offset_camera(true));
    EXPECT_TRUE(m_state->offsets_available());
    EXPECT_TRUE(m_state->auto_center_available());
    EXPECT_EQ(m_state->cached_auto_center(), 1U);
    EXPECT_EQ(m_state->offset_x_control().id, k_state_offset_x);
    EXPECT_EQ(m_state->offset_x_control().step, 2);
    EXPECT_EQ(m_state->cached_offsets(), std::make_pair(320, 180));

    m_camera->clear_requests();
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    ASSERT_FALSE(m_state->get_offset_x(x));
    ASSERT_FALSE(m_state->get_offset_y(y));
    EXPECT_EQ(x, 320U);
    EXPECT_EQ(y, 180U);
    EXPECT_TRUE(m_camera->requests().empty());

    // A negative offset travels through the unsigned parameter and reaches the control as -5.
    // clamp_offsets() then limits only the cache, to 0 up to sensor minus image: -5 becomes 0 and
    // 400 becomes 1080 - 720 = 360.
    ASSERT_FALSE(m_state->set_offset_x(static_cast<std::uint32_t>(-5)));
    ASSERT_FALSE(m_state->set_offset_y(400));
    EXPECT_EQ(m_camera->control_value(k_state_offset_x), -5);
    m_state->clamp_offsets();
    EXPECT_EQ(m_state->cached_offsets(), std::make_pair(0, 360));

    // Turning centring off keeps the cached offsets; turning it on computes them anew.
    ASSERT_FALSE(m_state->set_auto_center(0));
    EXPECT_EQ(m_state->cached_offsets(), std::make_pair(0, 360));
    ASSERT_FALSE(m_state->set_auto_center(1));
    EXPECT_EQ(m_state->cached_offsets(), std::make_pair(320, 180));
    EXPECT_EQ(m_camera->control_value(k_state_offset_x), -5);   // centring never writes the controls

    // Changes the control behind the state's back: get_auto_center() must ask the device and
    // refresh the cached flag, unlike the offset getters above.
    m_camera->set_control_value(k_state_auto_center, 0);
    std::uint32_t centre = 7;
    ASSERT_FALSE(m_state->get_auto_center(centre));
    EXPECT_EQ(centre, 0U);
    EXPECT_EQ(m_state->cached_auto_center(), 0U);
}

// Here sensor minus image is negative (1920 - 2000 and 1080 - 1200), which would wrap to a huge
// offset in unsigned arithmetic. Centring and clamping both have to end at 0, even after an offset
// of 50 was set.
TEST_F(FormatStateTest, OffsetsOfASizeBeyondTheSensorNeverUnderflow)
{
    auto config = offset_camera(true);
    config.width = 2000;    // the active size is none of the listed ones
    config.height = 1200;
    build(config);
    EXPECT_EQ(m_state->cached_offsets(), std::make_pair(0, 0));
    ASSERT_FALSE(m_state->set_offset_x(50));
    m_state->clamp_offsets();
    EXPECT_EQ(m_state->cached_offsets(), std::make_pair(0, 0));
}

// Without auto centre each read goes to the control, so X is the control's 8. A failed read must
// leave the caller's variable alone, and a refused write must not reach the cache. Code -1 stands
// for a failed request, -2 for a control the camera doesn't have.
TEST_F(FormatStateTest, WithoutAutoCentreOffsetsReadTheLegacyControls)
{
    build(offset_camera(false, 0x07F2D218, 0x07F2D219));
    EXPECT_FALSE(m_state->auto_center_available());
    EXPECT_TRUE(m_state->offsets_available());
    EXPECT_EQ(m_state->offset_y_control().id, 0x07F2D219U);
    std::uint32_t x = 0;
    ASSERT_FALSE(m_state->get_offset_x(x));
    EXPECT_EQ(x, 8U);
    m_camera->script(VIDIOC_G_CTRL, {v4l2_sim::script_step::fail(EIO)});
    x = 99;
    EXPECT_EQ(m_state->get_offset_x(x), state_driver_error(-1));
    EXPECT_EQ(x, 99U);
    m_camera->script(VIDIOC_S_CTRL, {v4l2_sim::script_step::fail(EIO)});   // the unit refuses the value
    EXPECT_EQ(m_state->set_offset_y(5), state_driver_error(-1));
    EXPECT_EQ(m_state->cached_offsets().second, 0);
    EXPECT_EQ(m_state->set_auto_center(1), state_driver_error(-2));
}

TEST_F(FormatStateTest, OnlyAnXControlLeavesOffsetsUnavailableAndYUnbound)
{
    auto config = offset_camera(false);
    // Removes the Y control, the last one added. Offsets count as available only with both
    // controls, yet X stays bound on its own.
    config.controls.pop_back();
    build(config);
    EXPECT_FALSE(m_state->offsets_available());
    EXPECT_EQ(m_state->offset_x_control().id, k_state_offset_x);
    std::uint32_t y = 0;
    EXPECT_EQ(m_state->get_offset_y(y), state_driver_error(-2));
    EXPECT_EQ(m_state->set_offset_y(1), state_driver_error(-2));
}

// The capture thread reads the current format while clients change it.
TEST_F(FormatStateTest, CurrentFormatIsReadWholeWhileItChanges)
{
    build(mono_camera());
    // Written by the reader thread and checked by the test thread, hence atomic.
    std::atomic<bool> torn{false};
    {
        // The inner block ends the thread's life: the jthread destructor requests a stop and
        // joins, so the reader is finished before the flag is checked and before the fixture
        // destroys the state.
        std::jthread reader([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const auto current = m_state->current();
                // These are the only sizes the loop below can produce. A width from one format
                // with a height from another, such as 640x960, would show a read that overlapped a
                // change.
                const bool known = (current.width == 640 && current.height == 480)
                                || (current.width == 1280 && (current.height == 720 || current.height == 960));
                if (!known)
                    torn = true;
                (void)m_state->payload_size();
            }
        });
        // Even passes select 640 and odd ones 1280, so the size keeps changing between 640x480 and
        // 1280x960.
        for (int i = 0; i < 500; ++i) {
            (void)m_state->select_size(i % 2 ? 1280 : 640, 0);
            (void)m_state->find_frame_rate(20.0F);
            // This writes the current format too: 1280x960 offers only 15 fps, so the starting 30
            // is clamped there.
            m_state->update_fps_range();
        }
    }
    EXPECT_FALSE(torn.load());
}

} // namespace
