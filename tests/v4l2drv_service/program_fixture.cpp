/*
 * Runs each test of the service program against a fresh temporary directory and a client
 * connection that is proved to reach the process the test launched. start_serving is the usual
 * path: it adds the default arguments, launches the program and leaves a client in m_client and
 * m_connection. Connecting takes two waits, first until the socket's peer pid equals the launched
 * pid, then until an RPC connection succeeds. SetUp must have set m_dir before any path, launch or
 * file helper is used.
 */
#include "program_fixture.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/service_id.h"
#include "support/eventually.h"
#include "support/project_version.h"

namespace v4l2drv_service_test {
namespace {

// The pid of the process listening on the service socket, or -1.
pid_t socket_owner()
{
    gds_helper::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the zeroed struct supplies the terminating
    // null.
    std::strncpy(address.sun_path, k_socket_path, sizeof(address.sun_path) - 1);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return -1;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return -1;
    return peer.pid;
}

} // namespace

void ProgramTest::SetUp()
{
    // The program's socket, lock and shared-memory paths are fixed, so it may
    // only run where they are this test run's own (see brumo_test_isolated).
    ASSERT_NE(std::getenv("BRUMO_TEST_ISOLATION"), nullptr)
        << "run this test program through ctest or brumo_test_isolated, which give it private service paths";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // m_dir is taken from it only after success.
    std::string pattern = (std::filesystem::temp_directory_path() / "brumo-service-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
}

void ProgramTest::TearDown()
{
    // The connection is let go before the client instance that made it.
    m_connection.reset();
    m_client.reset();
    // With an error_code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> ProgramTest::with_defaults(std::vector<std::string> args) const
{
    // The given arguments follow the six default entries, so two extra ones make a list of eight.
    std::vector<std::string> all{"--serialization-file", settings_file().string(), "--cache-dir",
                                 (m_dir / "cache").string(), "--log-file", log_file().string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Passes the arguments on as given; a caller that wants the test directory's settings, cache and
// log applies with_defaults first, as start_serving does.
std::unique_ptr<service_program> ProgramTest::launch(std::vector<std::string> args, std::vector<std::string> env,
                                                     int stdin_fd, std::string program)
{
    return std::make_unique<service_program>(
        m_dir, service_program::launch{std::move(args), std::move(env), stdin_fd, std::move(program)});
}

std::shared_ptr<ipc_rpc::rpc_connection_client> ProgramTest::connect(ipc_rpc::client::client_instance& client,
                                                                    const service_program& program,
                                                                    std::string_view name,
                                                                    std::function<void(unsigned long)> on_notification)
{
    // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
    if (!on_notification)
        on_notification = [](unsigned long) {};
    const ipc_rpc::service_id id("brumo-gentl-v4l2", test_support::k_project_version);
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
    // Only our own program may answer: a test talking to some other service
    // on the socket would pass or fail for reasons of its own.
    if (!test_support::eventually([&] { return socket_owner() == program.pid(); },
                                  test_support::k_process_wait)) {
        // This probes the socket again, so the pid printed may differ from the last one polled; -1
        // means the probe got no peer.
        ADD_FAILURE() << "the socket is not served by the program the test started (pid " << program.pid()
                      << ") but by process " << socket_owner();
        return nullptr;
    }
    // The outcome is read from connection, which stays null if no attempt succeeds. This wait has
    // its own k_process_wait, on top of the one spent on the pid check.
    test_support::eventually(
        [&] {
            // on_notification is passed without a move because a failed attempt runs this lambda
            // again and needs it intact.
            auto connected = client.connect(name, id, ipc_rpc::impl::object_function_table_root{},
                                            on_notification, nullptr);
            if (connected)
                connection = *connected;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return connection != nullptr;
        },
        test_support::k_process_wait);
    return connection;
}

std::unique_ptr<service_program> ProgramTest::start_serving(std::vector<std::string> args,
                                                            std::vector<std::string> env)
{
    auto program = launch(with_defaults(std::move(args)), std::move(env));
    connect_a_client(*program);
    return program;
}

void ProgramTest::connect_a_client(const service_program& program)
{
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, program);
    // This failure doesn't stop the test: start_serving still returns the program, with
    // m_connection null.
    EXPECT_TRUE(m_connection) << "the program never answered; stderr: " << program.err();
}

std::filesystem::path ProgramTest::write_file(const std::string& name, const std::string& text) const
{
    const auto path = m_dir / name;
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is returned. An existing file of that name is overwritten.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

} // namespace v4l2drv_service_test
