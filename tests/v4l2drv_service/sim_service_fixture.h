#pragma once
// Fixture of the wire tests against the service's test build: one simulated
// camera described in a camera file, the control FIFO that plugs and
// unplugs it, and clients over the real socket, each counting the
// notifications it receives.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gds_ipc_interface/client/device_service_calls.h"
#include "gds_ipc_interface/client/interface_service_calls.h"
#include "gds_ipc_interface/client/stream_channel_service_calls.h"
#include "gds_ipc_interface/client/system_service_calls.h"
#include "program_fixture.h"

namespace v4l2drv_service_test {

inline constexpr std::uint64_t k_sim_first_block = 0x6F51AA54F2400000;
inline constexpr std::uint64_t k_sim_start_register = k_sim_first_block + 8;
inline constexpr std::uint64_t k_sim_stop_register = k_sim_first_block + 12;
inline constexpr std::uint32_t k_sim_width = 320;
inline constexpr std::uint32_t k_sim_height = 240;
inline constexpr const char* k_sim_device_id = "Sim Camera (S1)";
inline constexpr const char* k_sim_adapter = "V4L2 Adapter 0";

// The notifications one client received, by id.
class notification_counter {
public:
    void operator()(unsigned long id)
    {
        std::lock_guard lock(m_mutex);
        ++m_counts[id];
    }
    int count(std::uint64_t id) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_counts.find(id);
        return it == m_counts.end() ? 0 : it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, int> m_counts;
};

// One client: its connection, system object and interface object.
struct sim_client {
    std::unique_ptr<ipc_rpc::client::client_instance> instance;
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
    std::shared_ptr<notification_counter> notifications = std::make_shared<notification_counter>();
    ipc_rpc::client_object_handle system;
    ipc_rpc::client_object_handle interface;
};

class SimServiceTest : public ProgramTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The camera file the program starts with: one "GREY" camera at
    // k_sim_width x k_sim_height with the counter pattern.
    virtual std::string camera_file() const;
    // Arguments the program gets after the camera file's and the control FIFO's.
    virtual std::vector<std::string> extra_arguments() const { return {}; }

    // A new client with its system object and an interface object on the adapter.
    sim_client add_client(const std::string& name);
    // Writes one control command into the FIFO.
    void control(const std::string& command);
    // Whether the interface lists the camera.
    bool lists_camera(const sim_client& client);
    // SIGTERM and the exit status; the program is gone afterwards.
    std::optional<int> stop_program();

    // Entries of /dev/shm that were not there before the program started.
    std::vector<std::string> new_shared_memory() const;

    std::unique_ptr<service_program> m_program;
    sim_client m_first;

private:
    std::vector<std::string> m_shm_before;
};

std::error_code generic_error(std::errc code);
std::error_code driver_error_code(int code);
std::error_code rpc_error_code(int code);
template <class T>
std::error_code error_of_result(const std::expected<T, std::error_code>& result)
{
    return result ? std::error_code{} : result.error();
}

} // namespace v4l2drv_service_test
