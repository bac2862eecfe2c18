// The device layer against the kernel's own uvcvideo, run inside the QEMU
// guest of the real-kernel stage (tests/realkernel/run.sh). Each command is
// one scenario; every check prints "CHECK pass: ..." or "CHECK FAIL: ...",
// and the exit code is the number of failed checks (capped).
//   realkernel_guest single SERIAL EXTENSION_DIR
//   realkernel_guest two SERIAL_A SERIAL_B EXTENSION_DIR
//   realkernel_guest reader ...   (the frame-reading child; see frame_reader.h)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <linux/videodev2.h>

#include "camera_lookup.h"
#include "frame_reader.h"
#include "v4l2_device/impl/v4l2_device.h"

namespace {

using namespace std::chrono_literals;
using v4l2drv::impl::v4l2_device;
using v4l2drv::impl::v4l2_property;
using v4l2drv::impl::v4l2_property_kind;

// Generous: the guest is emulated and its host may be busy.
constexpr auto k_frame_limit = std::chrono::milliseconds(10000);
constexpr auto k_camera_limit = std::chrono::seconds(30);

// Atomic because the two-camera scenario calls check() from several threads at once.
std::atomic<int> g_failures{0};
std::string g_program;

// Counts a failure but does not stop the scenario. The result is passed through so that callers
// can leave early when later steps depend on it.
bool check(bool ok, const std::string& what)
{
    fmt::print("CHECK {}: {}\n", ok ? "pass" : "FAIL", what);
    // Flushed per line, so results already reached are not lost in the buffer if a later step
    // hangs or crashes.
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
    return ok;
}

// The pointer refers into the device's own property list, so it must not be used after the device
// is destroyed. Null means the device has no feature of that name.
const v4l2_property* find_property(const v4l2_device& device, const std::string& name)
{
    const auto& props = device.properties();
    const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.name == name; });
    return it == props.end() ? nullptr : &*it;
}

std::string property_names(const v4l2_device& device)
{
    std::string names;
    for (const auto& prop : device.properties())
        names += (names.empty() ? "" : ", ") + prop.name;
    return names;
}

// The extension unit's controls as the file maps them: "Gain" (selector 1,
// hundredths of the raw value) and "GPOut" (selector 2, the frame pattern).
struct xu_values {
    float gain = 0.0F;
    std::uint32_t pattern = 0;
};

// Checks that both features exist with the expected kind before it writes either. The setters
// answer an error, hence the negation; if the gain fails, the pattern is not written.
bool set_xu(const v4l2_device& device, const xu_values& values)
{
    const auto* gain = find_property(device, "Gain");
    const auto* pattern = find_property(device, "GPOut");
    if (gain == nullptr || pattern == nullptr || gain->kind != v4l2_property_kind::floating ||
        pattern->kind != v4l2_property_kind::integer)
        return false;
    return !gain->set_float(values.gain) && !pattern->set_int(values.pattern);
}

// Gives the number the camera stamps into its frames: 4.5 becomes 450. Rounding keeps a float
// product that lands just under a whole number from losing one.
std::uint32_t raw_gain(float gain)
{
    return static_cast<std::uint32_t>(std::lround(gain * 100.0F));
}

// The cameras stream Mono8 (GREY), one byte per pixel.
std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height)
{
    // Widened before the multiplication, so the product is formed in 64 bits: 640 x 480 gives
    // 307200.
    return std::uint64_t{width} * height;
}

// Selects a format, size and rate the device lists; false when it lists none such.
bool select_format(v4l2_device& device, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                   std::uint32_t fps)
{
    const auto& state = *device.format_state();
    for (const auto& format : state.formats()) {
        if (format.fourcc != fourcc)
            continue;
        for (const auto& size : format.sizes) {
            if (size.width != width || size.height != height)
                continue;
            for (const auto& rate : size.rates) {
                // A rate is stored as a frame interval, so frames per second is the denominator
                // over the numerator. The division drops the fraction: 1/30 matches 30, while
                // 1001/30000 gives 29 and does not. A zero numerator is skipped before it can
                // divide.
                if (rate.numerator == 0 || rate.denominator / rate.numerator != fps)
                    continue;
                device.format_state()->set_current(
                    {fourcc, format.pfnc, width, height, rate.fps, rate.numerator, rate.denominator});
                return true;
            }
        }
    }
    return false;
}

// Only builds the device and prints its features; the caller still has to claim it before
// streaming.
std::unique_ptr<v4l2_device> open_device(const realkernel::found_camera& camera)
{
    auto device = std::make_unique<v4l2_device>(camera.info);
    fmt::print("device {} at {}: features {}\n", device->name(), camera.info.device_node, property_names(*device));
    return device;
}

// Streams `count` frames of the current format through a reading child
// process and checks them; false on any fault.
bool stream_checked(v4l2_device& device, std::uint64_t count, const realkernel::frame_expectation& expected,
                    const std::string& what)
{
    // The channel comes first because the reader needs its slot names, and capture starts last so
    // that the child is there to take the first frames.
    auto channel = device.prepare_stream_channel();
    if (!check(channel.has_value(), what + ": stream channel opens"))
        return false;
    realkernel::frame_reader reader(g_program, **channel, expected);
    // Capture is not started without a reader. If either step fails no frame is passed, and the
    // final check fails as well when `count` is above zero.
    const bool started = check(reader.started(), what + ": reader process starts") &&
                         check(device.stream_channel_start().has_value(), what + ": capture starts");
    const std::uint64_t passed = started ? reader.pass_frames(count, k_frame_limit) : 0;
    (void)device.stream_channel_stop();
    // The reader is finished before the channel closes because it holds a reference to it. Its
    // destructor then finds no child left to wait for.
    const bool clean = reader.finish();
    device.close_stream_channel();
    return check(passed == count && clean, fmt::format("{}: {} of {} frames checked good", what, passed, count));
}

// The order of the steps matters: the control values written here are the ones the streams later
// expect in their frames. The return value only marks an early exit; the verdict lies in the
// failure count.
int single(const std::string& serial)
{
    auto camera = realkernel::wait_for_camera(serial, k_camera_limit);
    if (!check(camera.has_value(), "camera " + serial + " found through sysfs"))
        return 1;
    check(camera->info.vendor_id == "7f2d" && camera->info.product_id == "8301" &&
              camera->info.product_name == "TestCam" && camera->info.manufacturer == "Test Maker",
          fmt::format("identity {}:{} '{}' '{}'", camera->info.vendor_id, camera->info.product_id,
                      camera->info.product_name, camera->info.manufacturer));

    auto device = open_device(*camera);
    const auto* gain = find_property(*device, "Gain");
    const auto* pattern = find_property(*device, "GPOut");
    const auto* black = find_property(*device, "BlackLevel");
    check(gain != nullptr && pattern != nullptr, "extension-unit controls mapped from the file are features");
    check(black != nullptr && black->kind == v4l2_property_kind::floating,
          "brightness is the float feature BlackLevel");
    // Missing features were already counted as failures above; leaving here keeps the range checks
    // from using a null pointer.
    if (gain == nullptr || pattern == nullptr || black == nullptr)
        return 1;
    check(gain->float_range.min == 0.0 && gain->float_range.max == 10.0,
          fmt::format("Gain range {}..{} is the unit's 0..1000 in hundredths", gain->float_range.min,
                      gain->float_range.max));
    check(pattern->int_range.min == 0 && pattern->int_range.max == 3,
          fmt::format("GPOut range {}..{}", pattern->int_range.min, pattern->int_range.max));
    check(black->float_range.min == -64.0 && black->float_range.max == 64.0,
          fmt::format("BlackLevel range {}..{}", black->float_range.min, black->float_range.max));

    // The scenario sleeps while it waits for this count to rise, so the callback has to come from
    // another thread and the counter is atomic.
    std::atomic<int> lost{0};
    device->set_device_lost_callback([&lost] { ++lost; });
    if (!check(device->claim().has_value(), "device claimed"))
        return 1;

    // Starting values that differ from the defaults, so a getter that reports success without
    // storing anything fails the check.
    float value = -1.0F;
    std::uint32_t number = 99;
    check(!gain->get_float(value) && value == 1.0F, "Gain reads the unit's default 1.0");
    check(!pattern->get_int(number) && number == 0, "GPOut reads the default 0");
    check(!black->get_float(value) && value == 0.0F, "BlackLevel reads the default 0");
    check(!black->set_float(5.0F) && !black->get_float(value) && value == 5.0F, "BlackLevel written and read back");
    check(set_xu(*device, {3.21F, 2}) && !gain->get_float(value) && value == 3.21F && !pattern->get_int(number) &&
              number == 2,
          "Gain and GPOut written and read back through the extension unit");
    // uvcvideo clamps an out-of-range value to the maximum before the unit sees it.
    check(!pattern->set_int(9) && !pattern->get_int(number) && number == 3, "GPOut 9 is clamped to 3");
    // The stream below expects pattern 2, so the 3 left by the clamping check has to be replaced.
    check(!pattern->set_int(2), "GPOut back to 2");

    check(select_format(*device, V4L2_PIX_FMT_GREY, 320, 240, 15), "GREY 320x240 at 15 fps is offered");
    // The last three numbers are the values written above as the frame shows them: brightness 5,
    // pattern 2, and gain 3.21 as 321.
    stream_checked(*device, 30, {320, 240, frame_bytes(320, 240), 5, 2, 321},
                   "stream 1, 320x240 GREY");

    // The camera unplugs itself during its second stream and comes back as a
    // new USB device.
    check(select_format(*device, V4L2_PIX_FMT_GREY, 640, 480, 30), "GREY 640x480 at 30 fps is offered");
    {
        // The inner block ends the reader and the channel handle before the device they came from
        // is reset.
        auto channel = device->prepare_stream_channel();
        check(channel.has_value(), "stream 2: channel opens");
        if (!channel)
            return 1;
        realkernel::frame_reader reader(g_program, **channel,
                                        {640, 480, frame_bytes(640, 480), 5, 2, 321});
        check(device->stream_channel_start().has_value(), "stream 2: capture starts");
        // Asks for more frames than the camera delivers before it unplugs itself, so the call
        // should end by its limit of five seconds without a frame. Reaching 1000 would mean that
        // the unplug did not happen.
        const auto passed = reader.pass_frames(1000, std::chrono::milliseconds(5000));
        check(passed >= 5 && passed < 1000, fmt::format("stream 2: {} good frames until the unplug", passed));
        // The stream drying up and the loss report are separate events, so the report gets its own
        // bounded wait.
        const auto deadline = std::chrono::steady_clock::now() + k_camera_limit;
        while (lost.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        check(lost.load() == 1, "device-lost reported on unplug");
        // The measured span covers stopping the capture, ending the reader, closing the channel
        // and closing the device, because each of them could hang once the hardware is gone.
        const auto stop_start = std::chrono::steady_clock::now();
        check(device->stream_channel_stop().has_value(), "capture stops after the unplug");
        // Running out of frames is not a failure for the reader; this is false only if a frame was
        // bad, an answer was missing or the child did not exit with 0.
        check(reader.finish(), "reader saw only good frames");
        device->close_stream_channel();
        check(device->close_device().has_value(), "device closes after the unplug");
        const auto stop_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_start);
        check(stop_ms < 10s, fmt::format("capture ended and device closed in {} ms", stop_ms.count()));
        check(!device->streaming(), "device no longer streaming");
        // Checked a second time because stopping and closing come after the first report and must
        // not raise another.
        check(lost.load() == 1, fmt::format("device-lost reported once ({})", lost.load()));
    }
    // From here on `gain`, `pattern` and `black` point into a destroyed device. That is why `gain`
    // is looked up again below and the other two are no longer used.
    device.reset();

    // Passing the old device number keeps a leftover entry of the unplugged camera from being
    // taken for the new one.
    auto again = realkernel::wait_for_camera(serial, k_camera_limit, camera->usb_devnum);
    if (!check(again.has_value(), "camera back after re-plug as a new USB device"))
        return 1;
    fmt::print("re-plugged at {} (USB device {} -> {})\n", again->info.device_node, camera->usb_devnum,
               again->usb_devnum);
    device = open_device(*again);
    gain = find_property(*device, "Gain");
    check(gain != nullptr && find_property(*device, "GPOut") != nullptr,
          "extension-unit controls mapped again after re-plug");
    if (gain == nullptr)
        return 1;
    std::atomic<int> lost_again{0};
    device->set_device_lost_callback([&lost_again] { ++lost_again; });
    check(device->claim().has_value(), "re-plugged device claimed");
    // The old unit was left at 3.21, and `value` still holds that, so 1.0 shows both a fresh unit
    // and a real read.
    check(!gain->get_float(value) && value == 1.0F, "re-plugged unit starts at its default gain");
    check(set_xu(*device, {7.5F, 1}), "extension-unit controls written after re-plug");
    check(select_format(*device, V4L2_PIX_FMT_GREY, 640, 480, 30), "GREY 640x480 at 30 fps after re-plug");
    // Brightness is expected at 0 because the 5 was written before the unplug and is not written
    // again; gain 7.5 appears as 750.
    stream_checked(*device, 10, {640, 480, frame_bytes(640, 480), 0, 1, 750},
                   "stream after re-plug");
    (void)device->close_device();
    // Checked after the close, so an ordinary shutdown that is reported as a loss would be caught
    // too.
    check(lost_again.load() == 0, "no device-lost for the re-plugged device");
    return 0;
}

// One camera's part in the parallel scenario. The control values should differ between cameras, so
// that a frame or setting that reaches the wrong one shows up in the stamp.
struct camera_run {
    std::string serial;
    std::uint32_t fourcc;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t fps;
    xu_values xu;
};

// Prepares the cameras one after the other and then streams from them at the same time. A camera
// that is not found ends the scenario before any stream starts.
int two(const std::vector<camera_run>& runs)
{
    std::vector<std::unique_ptr<v4l2_device>> devices;
    for (const auto& run : runs) {
        auto camera = realkernel::wait_for_camera(run.serial, k_camera_limit);
        if (!check(camera.has_value(), "camera " + run.serial + " found through sysfs"))
            return 1;
        auto device = open_device(*camera);
        check(device->claim().has_value(), "camera " + run.serial + " claimed");
        check(set_xu(*device, run.xu), "camera " + run.serial + ": its own extension unit mapped and written");
        check(select_format(*device, run.fourcc, run.width, run.height, run.fps),
              fmt::format("camera {}: {}x{} at {} fps offered", run.serial, run.width, run.height, run.fps));
        devices.push_back(std::move(device));
    }
    // The device list is complete before the first thread starts, so it does not reallocate while
    // threads index into it.
    std::vector<std::jthread> streams;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // The index is copied because the loop goes on changing it; `runs` and `devices` are
        // shared by reference and outlive the threads.
        streams.emplace_back([&, i] {
            const auto& run = runs[i];
            // Brightness is not written in this scenario, so its default of 0 is expected. The
            // gains 2.0 and 4.5 given in main appear as 200 and 450.
            stream_checked(*devices[i], 30,
                           {run.width, run.height, frame_bytes(run.width, run.height), 0, run.xu.pattern,
                            raw_gain(run.xu.gain)},
                           fmt::format("camera {} streaming alongside", run.serial));
        });
    }
    // Destroying the jthreads joins them, so every stream has ended before its device is closed.
    streams.clear();
    for (auto& device : devices)
        (void)device->close_device();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Names the running executable wherever it is installed, so the reader child is the same
    // program started in another mode.
    g_program = "/proc/self/exe";
    // Handled first, because this is the child started by frame_reader: it must run no scenario
    // and print nothing else to standard output, which is its answer pipe.
    if (args.size() >= 1 && args[0] == "reader")
        return realkernel::run_reader({args.begin() + 1, args.end()});
    // The directory is put into the environment before the scenario creates its first device.
    if (args.size() == 3 && args[0] == "single") {
        ::setenv("BRUMO_GENTL_V4L2_EXTENSION_DIR", args[2].c_str(), 1);
        single(args[1]);
    } else if (args.size() == 4 && args[0] == "two") {
        ::setenv("BRUMO_GENTL_V4L2_EXTENSION_DIR", args[3].c_str(), 1);
        two({{args[1], V4L2_PIX_FMT_GREY, 640, 480, 30, {2.0F, 1}},
             {args[2], V4L2_PIX_FMT_GREY, 800, 600, 15, {4.5F, 3}}});
    } else {
        fmt::print(stderr, "usage: realkernel_guest single SERIAL EXTENSION_DIR | two SERIAL_A SERIAL_B EXTENSION_DIR\n");
        return 2;
    }
    fmt::print("{} check(s) failed\n", g_failures.load());
    // An exit status keeps only eight bits, so 256 failures would read as success without the cap.
    return std::min(g_failures.load(), 100);
}
