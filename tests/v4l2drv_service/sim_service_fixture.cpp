/*
 * Runs the simulated service as a separate program for each test and gives the test clients that
 * talk to it. SetUp writes the camera file, launches the program, connects the first client and
 * returns once the camera is listed; TearDown drops that client and expects a clean exit on
 * SIGTERM. Further clients and control commands go to the same program, so they need a completed
 * SetUp. The free functions build the error codes that tests compare answers with.
 */
#include "sim_service_fixture.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "gds_helper/driver_error_category.h"
#include "gds_helper/unique_fd.h"
#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/genicam_category_registration.h"
#include "ipc_rpc/rpc_error.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

// The header's constants depend on these values: product and serial form the id "Sim Camera (S1)",
// and the size matches k_sim_width and k_sim_height. The name "cam" is what the plug and unplug
// commands refer to.
constexpr const char* k_camera_file = R"({
  "cameras": [{
    "name": "cam",
    "node": "/sim/service/video0",
    "product": "Sim Camera",
    "serial": "S1",
    "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [30]}]}],
    "controls": [{"id": 9963776, "name": "Brightness", "min": 0, "max": 255, "default": 128}]
  }]
})";

std::vector<std::string> shared_memory_entries()
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty list instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// Compares by name only, so an entry removed and created again under its old name does not count
// as new.
std::vector<std::string> SimServiceTest::new_shared_memory() const
{
    auto names = shared_memory_entries();
    std::erase_if(names, [&](const std::string& name) {
        return std::find(m_shm_before.begin(), m_shm_before.end(), name) != m_shm_before.end();
    });
    return names;
}

std::error_code generic_error(std::errc code)
{
    return std::make_error_code(code);
}

std::error_code driver_error_code(int code)
{
    return {code, get_driver_error_category()};
}

std::error_code rpc_error_code(int code)
{
    return ipc_rpc::make_error_code(code);
}

void SimServiceTest::SetUp()
{
    ProgramTest::SetUp();
    // A fatal failure in the base's SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure())
        return;
    // Codes of these categories decode to their own categories only where registered.
    ipc_rpc::register_genicam_error_category();
    ipc_rpc::register_error_category(get_driver_error_category(), k_driver_error_category_id);
    // Must come before the launch, or the program's own entries would count as old and leftovers
    // would go unseen.
    m_shm_before = shared_memory_entries();
    const auto cameras = write_file("cameras.json", camera_file());
    std::vector<std::string> args{"--sim-cameras", cameras.string(), "--sim-control", (dir() / "control").string()};
    std::ranges::copy(extra_arguments(), std::back_inserter(args));
    m_program = launch(with_defaults(std::move(args)), {}, -1, BRUMO_SIM_SERVICE_PROGRAM);
    m_first = add_client("first-client");
    ASSERT_TRUE(m_first.interface) << m_program->err();
    ASSERT_TRUE(
        test_support::eventually([&] { return lists_camera(m_first); }, test_support::k_process_wait));
}

std::string SimServiceTest::camera_file() const
{
    return k_camera_file;
}

void SimServiceTest::TearDown()
{
    m_first = sim_client{};
    // The pointer is null if SetUp stopped early, and the program no longer runs after
    // stop_program(); neither case is signalled again.
    if (m_program && m_program->running()) {
        m_program->signal(SIGTERM);
        EXPECT_EQ(m_program->wait(), 0) << m_program->err() << log_text();
    }
    ProgramTest::TearDown();
}

// On failure the client comes back partly filled, so callers must check its interface before use.
sim_client SimServiceTest::add_client(const std::string& name)
{
    sim_client client;
    client.instance = std::make_unique<ipc_rpc::client::client_instance>();
    // The callback holds its own reference to the counter, so counting does not depend on where
    // the returned client is moved.
    client.connection = connect(*client.instance, *m_program, name,
                                [counter = client.notifications](unsigned long id) { (*counter)(id); });
    if (!client.connection)
        return client;
    auto system = gds_ipc_interface::system_calls::create_service_instance(client.connection);
    if (!system)
        return client;
    client.system = *system;
    // The adapter exists once discovery's first scan has run.
    test_support::eventually(
        [&] {
            auto opened = gds_ipc_interface::system_calls::open_interface(client.system, k_sim_adapter);
            if (opened)
                client.interface = *opened;
            return opened.has_value();
        },
        test_support::k_process_wait);
    return client;
}

void SimServiceTest::control(const std::string& command)
{
    const auto path = dir() / "control";
    // The open below does not create the file, so it has to wait until the FIFO is there.
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(path); },
                                         test_support::k_process_wait));
    gds_helper::unique_fd fifo(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fifo.valid());
    // The newline ends the command: "unplug cam" goes out as 11 bytes in one write, and a short
    // write fails the test.
    const std::string line = command + "\n";
    ASSERT_EQ(::write(fifo.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// A failed call counts as not listed, so a polling caller simply asks again.
bool SimServiceTest::lists_camera(const sim_client& client)
{
    const auto devices = gds_ipc_interface::interface_calls::enum_devices(client.interface);
    if (!devices)
        return false;
    for (const auto& device : *devices)
        if (device.id == k_sim_device_id)
            return true;
    return false;
}

std::optional<int> SimServiceTest::stop_program()
{
    m_program->signal(SIGTERM);
    return m_program->wait();
}

} // namespace v4l2drv_service_test
