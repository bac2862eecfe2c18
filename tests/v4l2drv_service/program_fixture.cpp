#include "program_fixture.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/service_id.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

// Held while one test runs the program, so that test processes started in
// parallel (ctest -j, several build trees) take turns.
constexpr const char* k_test_lock = "/tmp/brumo-gentl-v4l2-service-tests.lock";

bool take_test_lock(int fd)
{
    return test_support::eventually([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(100));
}

} // namespace

void ProgramTest::SetUp()
{
    m_test_lock.reset(::open(k_test_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(m_test_lock.valid());
    ASSERT_TRUE(take_test_lock(m_test_lock.get())) << "another test run holds " << k_test_lock;
    std::string pattern = (std::filesystem::temp_directory_path() / "brumo-service-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
}

void ProgramTest::TearDown()
{
    m_connection.reset();
    m_client.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> ProgramTest::with_defaults(std::vector<std::string> args) const
{
    std::vector<std::string> all{"--serialization-file", settings_file().string(), "--cache-dir",
                                 (m_dir / "cache").string(), "--log-file", log_file().string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::unique_ptr<service_program> ProgramTest::launch(std::vector<std::string> args, std::vector<std::string> env,
                                                     int stdin_fd)
{
    return std::make_unique<service_program>(m_dir, service_program::launch{std::move(args), std::move(env), stdin_fd});
}

std::shared_ptr<ipc_rpc::rpc_connection_client> ProgramTest::connect(ipc_rpc::client::client_instance& client,
                                                                    std::string_view name)
{
    const ipc_rpc::service_id id("brumo-gentl-v4l2", "1.0.0.144");
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
    // Connecting before the socket exists only fills the test output with the client's complaints.
    test_support::eventually([] { return std::filesystem::is_socket(k_socket_path); });
    test_support::eventually([&] {
        auto connected = client.connect(name, id, ipc_rpc::impl::object_function_table_root{}, [](unsigned long) {},
                                        nullptr);
        if (connected)
            connection = *connected;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return connection != nullptr;
    });
    return connection;
}

std::unique_ptr<service_program> ProgramTest::start_serving(std::vector<std::string> args,
                                                            std::vector<std::string> env)
{
    auto program = launch(with_defaults(std::move(args)), std::move(env));
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client);
    EXPECT_TRUE(m_connection) << "the program never answered; stderr: " << program->err();
    return program;
}

std::filesystem::path ProgramTest::write_file(const std::string& name, const std::string& text) const
{
    const auto path = m_dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

} // namespace v4l2drv_service_test
