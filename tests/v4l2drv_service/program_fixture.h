#pragma once
// Fixture of the service program's tests: a temporary directory for its
// settings, cache and log. Every instance of the program shares one socket
// path and one lock file, so the tests run through brumo_test_isolated.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/unique_fd.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "service_program.h"

namespace v4l2drv_service_test {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path settings_file() const { return m_dir / "settings.json"; }
    std::filesystem::path log_file() const { return m_dir / "service.log"; }
    const std::filesystem::path& dir() const { return m_dir; }
    std::string log_text() const { return read_text(log_file()); }

    // Settings file, cache directory and log file in the test directory,
    // info level; then the given arguments.
    std::vector<std::string> with_defaults(std::vector<std::string> args) const;
    std::unique_ptr<service_program> launch(std::vector<std::string> args, std::vector<std::string> env = {},
                                            int stdin_fd = -1, std::string program = BRUMO_SERVICE_PROGRAM);
    // Waits until a client connects to the running program; the client and
    // its connection are kept in m_client and m_connection.
    void connect_a_client(const service_program& program);
    // Launches and waits until a client connects, as connect_a_client.
    std::unique_ptr<service_program> start_serving(std::vector<std::string> args = {},
                                                   std::vector<std::string> env = {});
    // A client connection to the given running program; empty (and a failure)
    // when another process serves the socket, or nothing answers within 30 s.
    std::shared_ptr<ipc_rpc::rpc_connection_client> connect(ipc_rpc::client::client_instance& client,
                                                           const service_program& program,
                                                           std::string_view name = "program-test",
                                                           std::function<void(unsigned long)> on_notification = {});
    std::filesystem::path write_file(const std::string& name, const std::string& text) const;

    std::unique_ptr<ipc_rpc::client::client_instance> m_client;
    std::shared_ptr<ipc_rpc::rpc_connection_client> m_connection;

private:
    std::filesystem::path m_dir;
};

} // namespace v4l2drv_service_test
