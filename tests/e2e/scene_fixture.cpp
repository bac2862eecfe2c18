/*
 * Installs the build into a temporary prefix once per suite, then lets each test start a service
 * and consumers against it and reads the consumers' output back as frames. SetUpTestSuite sets the
 * static paths, and consumer() passes the producer's directory on in the environment. A test calls
 * start_service before its first consumer; run_scene then joins consumer(), the wait and
 * parse_trace.
 */
#include "scene_fixture.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "ipc_rpc/client/rpc_client.h"

namespace v4l2drv_service_test {

double traced_frame::number(const std::string& feature) const
{
    const auto it = features.find(feature);
    if (it == features.end())
        return std::numeric_limits<double>::quiet_NaN();
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    // The whole text must be a number: "12ms" or an empty text gives NaN, which fails an
    // EXPECT_NEAR where a 0 might pass.
    return end != it->second.c_str() && *end == '\0' ? value : std::numeric_limits<double>::quiet_NaN();
}

std::string traced_frame::text(const std::string& feature) const
{
    const auto it = features.find(feature);
    return it == features.end() ? std::string() : it->second;
}

// "frame <index> (<name> <value>)... (<Feature>=<value>)..."
std::vector<traced_frame> parse_trace(const std::string& out)
{
    std::vector<traced_frame> trace;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        traced_frame frame;
        if (!(words >> word) || word != "frame" || !(words >> frame.index))
            continue;
        while (words >> word) {
            // "frame 3 mean 101.5 Focus=200" gives index 3, means["mean"] 101.5 and
            // features["Focus"] "200"; a word without '=' takes the next word as its number.
            if (const auto at = word.find('='); at != std::string::npos) {
                frame.features[word.substr(0, at)] = word.substr(at + 1);
                continue;
            }
            double value = 0;
            // A missing or unreadable number leaves the stream failed, which ends this line; the
            // frame is kept with what was read so far.
            if (words >> value)
                frame.means[word] = value;
        }
        trace.push_back(std::move(frame));
    }
    return trace;
}

void SceneTest::SetUpTestSuite()
{
    // mkdtemp replaces the X's in place, so s_prefix is taken from the string only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "brumo-scene-prefix-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_prefix = pattern;
    const std::string command = std::string(BRUMO_CMAKE_COMMAND) + " --install " + BRUMO_BUILD_DIR +
                                " --prefix " + s_prefix.string() + " > " +
                                (s_prefix / "install.log").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::error_code ec;
    // With the error code, a prefix that cannot be opened gives an empty walk instead of an
    // exception, and the assertion below reports it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(s_prefix, ec))
        if (entry.path().filename() == "libbrumo-gentl-v4l2.cti")
            s_producer_dir = entry.path().parent_path();
    ASSERT_FALSE(s_producer_dir.empty()) << "no .cti installed under " << s_prefix;
}

void SceneTest::TearDownTestSuite()
{
    std::error_code ec;
    std::filesystem::remove_all(s_prefix, ec);
}

void SceneTest::TearDown()
{
    // Consumers go before the service they connect to, and both before the base class tears down.
    m_consumers.clear();
    m_service.reset();
    ProgramTest::TearDown();
}

void SceneTest::start_service(const std::string& cameras_json)
{
    const auto cameras = write_file("cameras.json", cameras_json);
    m_service = launch(with_defaults({"--sim-cameras", cameras.string()}), {}, -1, BRUMO_SIM_SERVICE_PROGRAM);
    // Serving once a client of ours gets through; that client leaves again.
    ipc_rpc::client::client_instance probe;
    ASSERT_TRUE(connect(probe, *m_service, "scene-probe")) << m_service->err();
    ASSERT_TRUE(m_service->running()) << m_service->err();
}

service_program& SceneTest::consumer(std::vector<std::string> args)
{
    // Numbered by the count so far (consumer0, consumer1), so consumers of one test do not share a
    // directory.
    const auto own = dir() / ("consumer" + std::to_string(m_consumers.size()));
    std::filesystem::create_directories(own);
    m_consumers.push_back(std::make_unique<service_program>(
        own, service_program::launch{std::move(args),
                                     {"GENICAM_GENTL64_PATH=" + s_producer_dir.string()},
                                     -1,
                                     BRUMO_CONSUMER_PROGRAM}));
    // The vector holds pointers, so this reference stays valid when later consumers are added; a
    // test may keep its first consumer while starting the next.
    return *m_consumers.back();
}

std::vector<std::string> SceneTest::scene_args(const std::string& serial, std::uint32_t pixel_format,
                                               int frames, std::vector<std::string> more)
{
    std::vector<std::string> args{"--device",       "Sim Camera (" + serial + ")",
                                  "--check",        "scene",
                                  "--width",        "320",
                                  "--height",       "240",
                                  "--pixel-format", std::to_string(pixel_format),
                                  "--frames",       std::to_string(frames)};
    // Appended in the given order, which matters where a selector is set before the value it
    // selects.
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<traced_frame> SceneTest::run_scene(std::vector<std::string> args)
{
    auto& program = consumer(std::move(args));
    const auto status = program.wait(k_consumer_bound);
    // Not fatal, so the caller still gets the trace, perhaps short or empty, and has to check its
    // size.
    EXPECT_EQ(status, std::optional<int>(0)) << program.out() << program.err();
    return parse_trace(program.out());
}

} // namespace v4l2drv_service_test
