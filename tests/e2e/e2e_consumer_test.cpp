// The product as a user meets it: the build installed into a temporary
// prefix, the service test build with simulated cameras as its own process,
// and the consumer program loading the installed .cti through
// GENICAM_GENTL64_PATH in processes of its own.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

constexpr const char* k_mono8 = "17301505";      // 0x01080001
constexpr const char* k_bayer_rg8 = "17301513";  // 0x01080009
constexpr const char* k_raw = "0";               // no PFNC value: the driver's bytes as they come

constexpr const char* k_two_cameras = R"({
  "cameras": [
    {"name": "mono", "node": "/sim/e2e/video0", "product": "Sim Camera", "serial": "M1",
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 1920, "height": 1080, "fps": [120]}]}]},
    {"name": "bayer", "node": "/sim/e2e/video1", "product": "Sim Camera", "serial": "B1",
     "formats": [{"fourcc": "RGGB", "sizes": [{"width": 1920, "height": 1080, "fps": [30]}]}],
     "controls": [{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 5000, "default": 50}],
     "pattern": "tinted_bayer"},
    {"name": "second", "node": "/sim/e2e/video2", "product": "Sim Camera", "serial": "M2",
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 1920, "height": 1080, "fps": [120]}]}]},
    {"name": "yuyv", "node": "/sim/e2e/video3", "product": "Sim Camera", "serial": "Y1",
     "formats": [{"fourcc": "YUYV", "sizes": [{"width": 1920, "height": 1080, "fps": [120]}]}]},
    {"name": "plain", "node": "/sim/e2e/video4", "product": "Sim Camera", "serial": "P1",
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [120]}]}], "pattern": "stamp"},
    {"name": "plainyuyv", "node": "/sim/e2e/video5", "product": "Sim Camera", "serial": "P2",
     "formats": [{"fourcc": "YUYV", "sizes": [{"width": 320, "height": 240, "fps": [120]}]}], "pattern": "stamp"}
  ]
})";

// The README's install example: the install command's prefix and the
// directory it tells the consumer to search.
struct readme_install_example {
    std::filesystem::path prefix;
    std::filesystem::path producer_dir;
};

// The word of README.md's command line that starts with `marker`, from the
// marker's end up to the next blank or the line's end.
std::optional<std::string> readme_command_word(const std::string& readme, const std::string& marker)
{
    const auto at = readme.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = at + marker.size();
    const auto end = readme.find_first_of(" \n", start);
    if (end == std::string::npos)
        return std::nullopt;
    return readme.substr(start, end - start);
}

std::optional<readme_install_example> read_readme_install_example()
{
    std::ifstream file(BRUMO_README);
    std::ostringstream text;
    text << file.rdbuf();
    const auto prefix = readme_command_word(text.str(), "\n    cmake --install build --prefix ");
    const auto search = readme_command_word(text.str(), "\n    export GENICAM_GENTL64_PATH=");
    if (!prefix || !search)
        return std::nullopt;
    return readme_install_example{*prefix, *search};
}

class E2eConsumerTest : public ProgramTest {
protected:
    // The README's example, its prefix replaced by a temporary one and its
    // build directory by this build's.
    static void SetUpTestSuite()
    {
        s_example = read_readme_install_example();
        ASSERT_TRUE(s_example.has_value()) << "no install example in " << BRUMO_README;
        std::string pattern = (std::filesystem::temp_directory_path() / "brumo-e2e-prefix-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        s_prefix = pattern;
        const auto command = install_command(s_prefix);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(s_prefix, ec);
    }

    static std::string install_command(const std::filesystem::path& prefix)
    {
        return std::string(BRUMO_CMAKE_COMMAND) + " --install " + BRUMO_BUILD_DIR + " --prefix " + prefix.string()
               + " > " + (prefix / "install.log").string() + " 2>&1";
    }

    // Where the README's GENICAM_GENTL64_PATH points, moved to the temporary
    // prefix; empty when it does not lie under the example's prefix.
    static std::filesystem::path readme_producer_dir()
    {
        if (!s_example)
            return {};
        const auto relative = s_example->producer_dir.lexically_relative(s_example->prefix);
        if (relative.empty() || *relative.begin() == "..")
            return {};
        return s_prefix / relative;
    }

    void SetUp() override
    {
        ProgramTest::SetUp();
        if (HasFatalFailure())
            return;
        m_cameras = write_file("cameras.json", k_two_cameras);
        m_control = dir() / "control.fifo";
        ASSERT_NO_FATAL_FAILURE(start_service());
    }

    void TearDown() override
    {
        m_consumers.clear();
        m_service.reset();
        ProgramTest::TearDown();
    }

    void start_service()
    {
        std::error_code ec;
        std::filesystem::remove(m_control, ec);
        m_service = launch(with_defaults({"--sim-cameras", m_cameras.string(), "--sim-control", m_control.string()}),
                           {}, -1, BRUMO_SIM_SERVICE_PROGRAM);
        // Serving once a client of ours gets through; that client leaves again.
        ipc_rpc::client::client_instance probe;
        ASSERT_TRUE(connect(probe, *m_service, "e2e-probe")) << m_service->err();
        ASSERT_TRUE(m_service->running()) << m_service->err();
    }

    // Where the README tells a consumer to look for the installed producer.
    std::string producer_path() const { return "GENICAM_GENTL64_PATH=" + readme_producer_dir().string(); }

    service_program& consumer(std::vector<std::string> args)
    {
        // Each consumer writes its output to files of its own directory.
        const auto own = dir() / ("consumer" + std::to_string(m_consumers.size()));
        std::filesystem::create_directories(own);
        m_consumers.push_back(std::make_unique<service_program>(
            own, service_program::launch{std::move(args), {producer_path()}, -1, BRUMO_CONSUMER_PROGRAM}));
        return *m_consumers.back();
    }

    static std::vector<std::string> mono(const char* serial, const char* mode, int frames = 300)
    {
        return {"--device", std::string("Sim Camera (") + serial + ")", "--mode", mode, "--frames",
                std::to_string(frames), "--width", "1920", "--height", "1080", "--pixel-format", k_mono8};
    }

    static void expect_success(service_program& program, std::chrono::seconds bound = std::chrono::seconds(240))
    {
        const auto status = program.wait(bound);
        EXPECT_EQ(status, std::optional<int>(0)) << program.out() << program.err();
    }

    void control(const std::string& command)
    {
        const std::string line = command + "\n";
        const int fd = ::open(m_control.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }

    static bool prints(service_program& program, const std::string& text)
    {
        return program.out().find(text) != std::string::npos;
    }

    static inline std::optional<readme_install_example> s_example;
    static inline std::filesystem::path s_prefix;
    std::filesystem::path m_cameras;
    std::filesystem::path m_control;
    std::unique_ptr<service_program> m_service;
    std::vector<std::unique_ptr<service_program>> m_consumers;
};

class E2eBufferModeTest : public E2eConsumerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eBufferModeTest, Mono8FramesArriveCheckedThroughTheInstalledProducer)
{
    expect_success(consumer(mono("M1", GetParam())));
}

TEST_P(E2eBufferModeTest, BayerPipelineBalancesAndDrivesTheExposureControl)
{
    expect_success(consumer({"--device", "Sim Camera (B1)", "--mode", GetParam(), "--check", "tinted", "--frames",
                             "50", "--width", "1920", "--height", "1080", "--pixel-format", k_bayer_rg8}));
}

TEST_P(E2eBufferModeTest, ClosedStreamOpensAgainAndStreams)
{
    auto args = mono("M1", GetParam(), 100);
    args.push_back("--close-reopen");
    auto& program = consumer(args);
    expect_success(program);
    EXPECT_TRUE(prints(program, "reopened"));
}

INSTANTIATE_TEST_SUITE_P(BothBufferModes, E2eBufferModeTest, ::testing::Values("producer", "consumer"));

struct e2e_run_case {
    const char* name;
    std::vector<std::string> args;
    const char* last_line; // what the consumer prints before "done"
};

// Two bytes a pixel of a format the consumer learns only from the frames,
// and an acquisition of a fixed number of frames. The cameras P1 and P2 draw
// no pattern the consumer knows, as a user's camera: the check that fits any
// camera takes their geometry and format from the remote device, prints
// them, and checks each frame's buffer information against them.
const e2e_run_case k_e2e_run_cases[] = {
    {"any_camera_yuyv_raw_from_the_remote_device",
     {"--device", "Sim Camera (P2)", "--mode", "consumer", "--check", "any", "--frames", "20"},
     "Width 320, Height 240, PixelFormat YUYV (0)\nstreaming"},
    {"any_camera_given_values_are_the_expected_ones",
     {"--device", "Sim Camera (P1)", "--check", "any", "--frames", "20", "--width", "320", "--pixel-format",
      k_mono8},
     "Width 320, Height 240, PixelFormat Mono8 (17301505)\nstreaming"},
    {"yuyv_frames_come_raw_at_the_drivers_size",
     {"--device", "Sim Camera (Y1)", "--mode", "producer", "--frames", "20", "--width", "1920", "--height", "1080",
      "--pixel-format", k_raw},
     "streaming"},
    {"finite_acquisition_ends_and_starts_again",
     {"--device", "Sim Camera (M1)", "--mode", "consumer", "--frames", "5", "--finite", "--width", "1920",
      "--height", "1080", "--pixel-format", k_mono8},
     "acquired again"},
};

void PrintTo(const e2e_run_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eConsumerRun : public E2eConsumerTest, public ::testing::WithParamInterface<e2e_run_case> {};

TEST_P(E2eConsumerRun, ChecksEveryFrame)
{
    auto& program = consumer(GetParam().args);
    expect_success(program);
    EXPECT_TRUE(prints(program, std::string(GetParam().last_line) + "\ndone\n")) << program.out();
}

INSTANTIATE_TEST_SUITE_P(Table, E2eConsumerRun, ::testing::ValuesIn(k_e2e_run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct e2e_refusal_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;  // on standard error
};

// Frames that differ from the values given fail the check for any camera,
// and the simulated cameras' checks need the values.
const e2e_refusal_case k_e2e_refusal_cases[] = {
    {"any_camera_frames_narrower_than_given",
     {"--device", "Sim Camera (P1)", "--check", "any", "--frames", "20", "--width", "640"},
     1, "consumer: frame 0: 76800 bytes 320x240 format 0x1080001 incomplete 0, expected 153600 bytes 640x240 "
        "0x1080001\n"},
    {"any_camera_raw_frames_where_mono8_is_given",
     {"--device", "Sim Camera (P2)", "--check", "any", "--frames", "20", "--pixel-format", k_mono8},
     1, "consumer: frame 0: 153600 bytes 320x240 format 0x0 incomplete 0, expected 76800 bytes 320x240 "
        "0x1080001\n"},
    {"counter_check_needs_the_geometry",
     {"--device", "Sim Camera (P1)", "--frames", "20", "--height", "240", "--pixel-format", k_mono8},
     106, "--width is required with --check counter; only --check any reads it from the camera\n"},
    {"unknown_device_on_the_one_interface",
     {"--device", "No Such Camera", "--check", "any", "--frames", "1"},
     1, "no device 'No Such Camera' on 1 interface; seen:"},
};

void PrintTo(const e2e_refusal_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eConsumerRefusal : public E2eConsumerTest, public ::testing::WithParamInterface<e2e_refusal_case> {};

TEST_P(E2eConsumerRefusal, FailsNamingTheFault)
{
    auto& program = consumer(GetParam().args);
    EXPECT_EQ(program.wait(std::chrono::seconds(240)), std::optional<int>(GetParam().status))
        << program.out() << program.err();
    EXPECT_NE(program.err().find(GetParam().error), std::string::npos) << program.err();
    EXPECT_EQ(program.out().find("done"), std::string::npos) << program.out();
}

INSTANTIATE_TEST_SUITE_P(Table, E2eConsumerRefusal, ::testing::ValuesIn(k_e2e_refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a user with a camera of their own meets: the simulated cameras'
// check refuses its frames, the one for any camera takes them.
TEST_F(E2eConsumerTest, ACameraWithoutTheSimulatedPatternFailsTheCounterCheckAndPassesTheAnyCheck)
{
    auto& counter = consumer({"--device", "Sim Camera (P1)", "--frames", "20", "--width", "320", "--height", "240",
                              "--pixel-format", k_mono8});
    EXPECT_EQ(counter.wait(std::chrono::seconds(240)), std::optional<int>(1)) << counter.out() << counter.err();
    EXPECT_NE(counter.err().find("consumer: frame 0: the counter pattern is broken\n"), std::string::npos)
        << counter.err();
    auto& any = consumer({"--device", "Sim Camera (P1)", "--check", "any", "--frames", "20"});
    expect_success(any);
    EXPECT_EQ(any.out(), "Width 320, Height 240, PixelFormat Mono8 (17301505)\nstreaming\ndone\n");
}

TEST_F(E2eConsumerTest, TheReadmeInstallExampleLetsTheConsumerFindTheProducer)
{
    ASSERT_TRUE(s_example.has_value());
    EXPECT_EQ(s_example->prefix, "/usr/local");
    const auto dir = readme_producer_dir();
    ASSERT_FALSE(dir.empty()) << s_example->producer_dir << " is not under " << s_example->prefix;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "libbrumo-gentl-v4l2.cti")) << dir;
    auto& found = consumer(mono("M1", "producer", 10));
    expect_success(found);
    EXPECT_EQ(found.err().find("no .cti on GENICAM_GENTL64_PATH"), std::string::npos) << found.err();
}

TEST_F(E2eConsumerTest, TwoConsumersStreamTwoCamerasAtOnce)
{
    auto& first = consumer(mono("M1", "producer"));
    auto& second = consumer(mono("M2", "consumer"));
    expect_success(first);
    expect_success(second);
}

TEST_F(E2eConsumerTest, ReadOnlyConsumerReadsWhileAnotherStreamsAndItsWritesAreRefused)
{
    auto streamer = mono("M1", "producer", 100000);
    streamer.push_back("--shared");
    auto& streaming = consumer(streamer);
    ASSERT_TRUE(
        test_support::eventually([&] { return prints(streaming, "streaming") || !streaming.running(); },
                                 test_support::k_process_wait));
    auto args = mono("M1", "producer");
    args.push_back("--read-only");
    auto& reader = consumer(args);
    expect_success(reader);
    EXPECT_TRUE(prints(reader, "read-only ok"));
    EXPECT_TRUE(streaming.running()) << streaming.err();
}

TEST_F(E2eConsumerTest, UnplugWhileStreamingEndsCleanlyAndTheReplugStreamsAgain)
{
    auto args = mono("M1", "consumer", 20);
    args.push_back("--until-lost");
    auto& lost = consumer(args);
    ASSERT_TRUE(test_support::eventually([&] { return prints(lost, "awaiting loss") || !lost.running(); },
                                         test_support::k_process_wait));
    ASSERT_NO_FATAL_FAILURE(control("unplug mono"));
    expect_success(lost);
    // The device's error event carries the device-lost status (GC_ERR_CUSTOM_ID).
    EXPECT_TRUE(prints(lost, "lost: error event -10000")) << lost.out();
    ASSERT_NO_FATAL_FAILURE(control("plug mono"));
    // The service sees the camera again once udev reports it.
    bool streamed = false;
    test_support::eventually(
        [&] {
            auto& again = consumer(mono("M1", "producer", 50));
            streamed = again.wait(std::chrono::seconds(60)) == std::optional<int>(0);
            return streamed;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(streamed) << m_consumers.back()->err();
}

TEST_F(E2eConsumerTest, ServiceStoppedUnderAConsumerAndRestartedServesAFreshConsumer)
{
    auto args = mono("M1", "producer", 20);
    args.push_back("--until-closed");
    auto& orphan = consumer(args);
    ASSERT_TRUE(test_support::eventually([&] { return prints(orphan, "awaiting loss") || !orphan.running(); },
                                         test_support::k_process_wait));
    m_service->signal(SIGTERM);
    EXPECT_TRUE(m_service->wait().has_value());
    expect_success(orphan, std::chrono::seconds(120));
    // The closed connection reaches the consumer as GC_ERR_IO from the remote port.
    EXPECT_TRUE(prints(orphan, "lost: GCReadPort -1010")) << orphan.out();
    ASSERT_NO_FATAL_FAILURE(start_service());
    expect_success(consumer(mono("M1", "producer", 50)));
}

// A consumer's own SIGBUS handlers around ours: the one installed after
// the producer chains to ours, and keeps doing so after the producer is
// closed and unloaded; a fault in the consumer's own memory then reaches the
// handler the consumer installed first, and the producer loads and streams
// again.
TEST_F(E2eConsumerTest, AHandlerChainedToTheProducersOutlivesItsUnloadAndTheProducerStreamsAgain)
{
    auto args = mono("M1", "producer", 20);
    args.push_back("--signal-chain");
    auto& chained = consumer(args);
    expect_success(chained);
    EXPECT_TRUE(prints(chained, "chain held after unloading")) << chained.out();
}

// The software-property blocks of the service's devices: the group's to
// write, so any member may shrink one. This test run has /dev/shm to itself.
std::vector<std::filesystem::path> property_blocks()
{
    std::vector<std::filesystem::path> blocks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
        if (entry.path().filename().string().starts_with("v4l2-device_shm-softprop_"))
            blocks.push_back(entry.path());
    return blocks;
}

// A consumer that blocks every signal in its threads, as those that take
// them with sigwait or a signalfd do, streams while the device's
// software-property block is shrunk under it, which the producer's stream
// thread reads with every frame: the producer's threads and calls unblock
// SIGBUS, so the consumer streams on to its last frame instead of dying.
TEST_F(E2eConsumerTest, AConsumerBlockingEverySignalStreamsOnThroughAShrunkPropertyBlock)
{
    auto args = mono("M1", "producer", 600);
    args.push_back("--block-signals");
    auto& blocking = consumer(args);
    ASSERT_TRUE(test_support::eventually([&] { return prints(blocking, "streaming") || !blocking.running(); },
                                         test_support::k_process_wait));
    const auto blocks = property_blocks();
    ASSERT_FALSE(blocks.empty());
    for (const auto& block : blocks)
        ASSERT_EQ(::truncate(block.c_str(), 0), 0) << block;
    // The camera's 120 frames a second leave most of the 600 to come.
    ASSERT_TRUE(blocking.running()) << "the consumer ended before the shrink: " << blocking.out()
                                    << blocking.err();
    expect_success(blocking);
    EXPECT_TRUE(prints(blocking, "done")) << blocking.out();
}

// Applications often end without GCCloseLib (a script's exit, a crash
// path): the producer's statics go while its systems stream. Under the
// sanitizers a freed table or logger touched on that path ends the consumer
// with a report instead of a clean exit.
TEST_F(E2eConsumerTest, AConsumerEndingWhileStreamingWithoutClosingExitsCleanly)
{
    auto args = mono("M1", "producer", 20);
    args.push_back("--exit-streaming");
    auto& leaving = consumer(args);
    expect_success(leaving);
    EXPECT_TRUE(prints(leaving, "exiting while streaming")) << leaving.out();
    EXPECT_EQ(leaving.err().find("ERROR: AddressSanitizer"), std::string::npos) << leaving.err();
}

TEST_F(E2eConsumerTest, KilledConsumerLeavesTheCameraToTheNextOne)
{
    auto& victim = consumer(mono("M1", "producer", 100000));
    ASSERT_TRUE(test_support::eventually([&] { return prints(victim, "streaming") || !victim.running(); },
                                         test_support::k_process_wait));
    ASSERT_TRUE(victim.running()) << victim.err();
    victim.signal(SIGKILL);
    EXPECT_FALSE(victim.wait().has_value());
    // The service learns of the death from the closed socket and releases
    // the device on its own threads, so an open right after the kill may
    // still be refused; it must be a refusal, and the device must come free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto& next = consumer(mono("M1", "consumer", 100));
        const auto status = next.wait(std::chrono::seconds(240));
        if (status == std::optional<int>(0))
            break;
        ASSERT_NE(next.err().find("-1005"), std::string::npos) << next.out() << next.err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed consumer's device never came free";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A listener that greets no one: a client's connect to it times out.
std::optional<gds_helper::unique_fd> silent_listener(const std::filesystem::path& path)
{
    gds_helper::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.native().size() >= sizeof(address.sun_path))
        return std::nullopt;
    path.native().copy(address.sun_path, path.native().size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 16) != 0)
        return std::nullopt;
    return fd;
}

// On a loaded machine the service may greet a new client later than the
// producer's 1 s: the consumer tries such a TLOpen again, as the README's
// lines run it. Here the service's socket steps aside for a listener that
// greets no one until the consumer has said it tries again.
TEST_F(E2eConsumerTest, AConsumerTriesATransportLayerOpenThatTimedOutAgain)
{
    const std::filesystem::path socket = k_socket_path;
    const std::filesystem::path aside = socket.string() + ".aside";
    const std::filesystem::path silent_path = socket.string() + ".silent";
    const auto silent = silent_listener(silent_path);
    ASSERT_TRUE(silent.has_value()) << std::strerror(errno);
    ASSERT_EQ(::rename(socket.c_str(), aside.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(silent_path.c_str(), socket.c_str()), 0) << std::strerror(errno);

    auto& listing = consumer({"--list"});
    const bool tried_again = test_support::eventually(
        [&] { return listing.err().find("; trying again\n") != std::string::npos || !listing.running(); },
        test_support::k_process_wait);
    ASSERT_EQ(::rename(aside.c_str(), socket.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(tried_again);
    expect_success(listing);
    EXPECT_NE(listing.out().find("V4L2 Adapter 0: \"Sim Camera (M1)\", model \"Sim Camera\", serial \"M1\"\n"),
              std::string::npos)
        << listing.out();
    EXPECT_NE(listing.err().find("consumer: TLOpen: -1005 (Failed to connect to service via service-pipe '" +
                                 socket.string() + "' (Connection timed out)."),
              std::string::npos)
        << listing.err();
}

} // namespace
} // namespace v4l2drv_service_test
