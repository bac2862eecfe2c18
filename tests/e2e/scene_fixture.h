#pragma once
// End-to-end runs over the simulated scene (support/sim_service/README.md):
// the build installed into a temporary prefix, the service test build with
// the test's cameras as a process of its own, and consumers that load the
// installed .cti, write features, stream, and print every frame's means
// with the features they trace (gentl_consumer --check scene).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace v4l2drv_service_test {

inline constexpr std::uint32_t k_scene_mono8 = 0x01080001;
inline constexpr std::uint32_t k_scene_bayer_rg8 = 0x01080009;

// One line of a consumer's scene trace.
struct traced_frame {
    int index = -1;
    std::map<std::string, double> means;         // "mean", or "red", "green", "blue" and "luma"
    std::map<std::string, std::string> features; // as traced

    // The traced feature as a number; NaN when absent or not a number.
    double number(const std::string& feature) const;
    // The traced feature's text; empty when absent.
    std::string text(const std::string& feature) const;
};

// Every "frame ..." line of a consumer's output.
std::vector<traced_frame> parse_trace(const std::string& out);

// The index in the trace of the first frame that satisfies `condition`; -1 for none.
template <class Condition>
int first_frame(const std::vector<traced_frame>& trace, Condition condition)
{
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (condition(trace[i]))
            return static_cast<int>(i);
    return -1;
}

class SceneTest : public ProgramTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void TearDown() override;

    // Starts the service over the cameras and waits until it serves.
    void start_service(const std::string& cameras_json);
    // A consumer process of its own; the arguments as gentl_consumer takes them.
    service_program& consumer(std::vector<std::string> args);
    // The arguments of a scene run of the camera "Sim Camera (<serial>)".
    static std::vector<std::string> scene_args(const std::string& serial, std::uint32_t pixel_format,
                                               int frames, std::vector<std::string> more = {});
    // Runs the consumer to its end, which must be a success, and gives its trace.
    std::vector<traced_frame> run_scene(std::vector<std::string> args);

    static constexpr std::chrono::seconds k_consumer_bound{240};
    // How long a consumer streams for a frame that shows what a test waits
    // for (--until): bounded in time, not in frames, since a loaded machine
    // delivers frames faster than the service answers.
    static constexpr int k_until_seconds = 60;

private:
    static inline std::filesystem::path s_prefix;
    static inline std::filesystem::path s_producer_dir;
    std::unique_ptr<service_program> m_service;
    std::vector<std::unique_ptr<service_program>> m_consumers;
};

} // namespace v4l2drv_service_test
