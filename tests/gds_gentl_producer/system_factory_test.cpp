#include "v4l2drv_gentl_producer/system_factory.h"
#include "v4l2drv_gentl_producer/system_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gds_gentl_producer/producer_settings.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/user_name.h"
#include "gentl_producer/api_trace.h"
#include "support/child_process.h"
#include "support/patient_system.h"
#include "support/project_version.h"

#include "fake_service.h"

namespace {

// The factory is built once per process and sets process-wide state, so
// each row builds it in a forked child; the child's exit code is the verdict.
struct settings_case {
    const char* name;
    const char* prop_init_json;  // null: no settings file
    const char* debug_env;       // null: BRUMO_GENTL_V4L2_DEBUG unset
    std::uint32_t mask;
    int default_level;
    int gtlprod_level;
    std::optional<std::int64_t> stored_gtlprod;  // "log_level_GenTLProd" in the settings afterwards
};

const settings_case k_settings_cases[] = {
    {"no_settings", nullptr, nullptr, 0, 5, 6, std::nullopt},
    {"gtlprod_level_present_switches_api_trace", R"({"log_level_GenTLProd": 6})", nullptr, 1, 5, 6, 6},
    {"gtlprod_level_sets_the_logger", R"({"log_level_GenTLProd": 2})", nullptr, 1, 5, 2, 2},
    {"buffer_tracing_forces_level_0", R"({"cti_enable_gentl_buffer_tracing": 1, "log_level_GenTLProd": 3})",
     nullptr, 2, 5, 0, 0},
    {"buffer_tracing_0_is_absent", R"({"cti_enable_gentl_buffer_tracing": 0})", nullptr, 0, 5, 6, std::nullopt},
    {"prop_init_log_level", R"({"log_level": 2})", nullptr, 0, 2, 6, std::nullopt},
    {"debug_env_log_level", nullptr, "1", 0, 1, 6, std::nullopt},
    {"debug_env_out_of_range_ignored", nullptr, "9", 0, 5, 6, std::nullopt},
};

int check_factory(const settings_case& c, const std::string& json_path)
{
    ::unsetenv("BRUMO_GENTL_V4L2_PROP_INIT");
    ::unsetenv("BRUMO_GENTL_V4L2_DEBUG");
    ::unsetenv("BRUMO_GENTL_V4L2_DEBUG_FILE");
    ::setenv("BRUMO_GENTL_V4L2_DEBUG_FILE", "", 1);
    ::unsetenv("BRUMO_GENTL_V4L2_DEBUG_FILE");
    if (c.prop_init_json != nullptr)
        ::setenv("BRUMO_GENTL_V4L2_PROP_INIT", json_path.c_str(), 1);
    if (c.debug_env != nullptr)
        ::setenv("BRUMO_GENTL_V4L2_DEBUG", c.debug_env, 1);
    v4l2drv::gentl::system_factory factory;
    int failures = 0;
    const auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s: %s\n", c.name, what);
        ++failures;
    };
    if (GenTL::api_trace_mask() != c.mask)
        fail("trace mask");
    const auto def = gds_helper::log::get_logger(gds_helper::log::k_category_default);
    const auto gtlprod = gds_helper::log::get_logger(gds_helper::log::k_category_gtlprod);
    const auto ipc = gds_helper::log::get_logger(gds_helper::log::k_category_ipc);
    if (!def || def->level() != static_cast<spdlog::level::level_enum>(c.default_level))
        fail("default logger level");
    if (!gtlprod || gtlprod->level() != static_cast<spdlog::level::level_enum>(c.gtlprod_level))
        fail("GTLProd logger level");
    if (!ipc || ipc->level() != spdlog::level::off)
        fail("IPC logger level");
    std::int64_t stored = 0;
    const bool has = !gds_producer::producer_property_chain().get_int64("log_level_GenTLProd", stored);
    if (has != c.stored_gtlprod.has_value() || (has && stored != *c.stored_gtlprod))
        fail("stored GTLProd level");
    if (gds_producer::producer_version_text() != std::string("srv: brumo-gentl-v4l2 ") + test_support::k_project_version)
        fail("version text");
    const auto& tl = factory.transport_layer_info();
    if (tl.id_prefix != "brumo-v4l2" || tl.vendor_name != "Quarnet Devices" || tl.model_name != "brumo-gentl-v4l2" ||
        tl.version != test_support::k_project_version || tl.tl_type != "UVC" || tl.display_name != "BRUMO GenTL Driver for V4L2 Devices")
        fail("transport-layer information");
    return failures == 0 ? 0 : 1;
}

class FactorySettings : public ::testing::TestWithParam<settings_case> {};

TEST_P(FactorySettings, LoggingAndTraceMaskFollowTheSettings)
{
    const auto& c = GetParam();
    scratch_dir dir;
    const auto json_path = (dir.path() / "settings.json").string();
    if (c.prop_init_json != nullptr)
        std::ofstream(json_path) << c.prop_init_json;
    test_support::child_process child([&] { return check_factory(c, json_path); });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(All, FactorySettings, ::testing::ValuesIn(k_settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A consumer's producer whose BRUMO_GENTL_V4L2_PROP_INIT names another
// user's file (in that user's folder in a folder like /tmp), which names the
// consumer's own private file as the producer's log: a path from a file
// another user controls is left out, so the consumer's file is never
// written, and the file's log level applies. The warning on standard error
// names the producer's own ways to give a path: it has no command line.
TEST(FactorySettingsFromAnotherUser, NeverLeadTheLogToTheConsumersOwnFile)
{
    constexpr uid_t k_other_user = 4242;
    scratch_dir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto private_folder = dir.path() / "private";
    std::filesystem::create_directory(private_folder);
    ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
    const auto notes = private_folder / "notes.txt";
    std::ofstream(notes) << "the consumer's own notes\n";
    ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);
    const auto shared = dir.path() / "tmp";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto theirs = shared / "brumo";
    std::filesystem::create_directory(theirs);
    const auto init = theirs / "init.json";
    std::ofstream(init) << R"({"cti_log_file": ")" << notes.string() << R"(", "log_level": 2})";
    ASSERT_EQ(::chmod(init.c_str(), 0644), 0);
    if (::lchown(theirs.c_str(), k_other_user, k_other_user) != 0 ||
        ::lchown(init.c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto standard_error = dir.path() / "stderr.txt";

    test_support::child_process child([&] {
        const int err = ::open(standard_error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0)
            return 3;
        ::setenv("BRUMO_GENTL_V4L2_PROP_INIT", init.c_str(), 1);
        ::setenv("BRUMO_GENTL_V4L2_DEBUG_FILE", "", 1);
        ::unsetenv("BRUMO_GENTL_V4L2_DEBUG_FILE");
        ::unsetenv("BRUMO_GENTL_V4L2_DEBUG");
        v4l2drv::gentl::system_factory factory;
        const auto def = gds_helper::log::get_logger(gds_helper::log::k_category_default);
        if (!def || def->level() != spdlog::level::info)
            return 2;   // the file was not read at all
        def->error("a line of the consumer's producer");
        def->flush();
        return 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(whole_file(notes), "the consumer's own notes\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(private_folder),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(whole_file(standard_error),
              "brumo-v4l2: '" + init.string() + "' is a file of user " + gds_helper::log::user_text(k_other_user) +
                  " with mode 0644: its paths are not used (cti_log_file), as only a file of root's or of this "
                  "process's own user that neither its group nor others may write names paths. Give the log file "
                  "in BRUMO_GENTL_V4L2_DEBUG_FILE, or the paths in a BRUMO_GENTL_V4L2_PROP_INIT file of this "
                  "process's own user or of root's that neither its group nor others may write.\n");
}

// A prop-init file the producer cannot read: what it says of it waits for
// the producer's log, so that it has the log's line format, lands in the
// debug file and obeys the level, and never reaches the consumer's own
// standard output in the logging library's default format.
enum class unread_prop_init { fifo, not_json, another_users_in_a_shared_folder };

struct unread_prop_init_case {
    const char* name;
    unread_prop_init kind;
    const char* debug_level;
    bool logged;        // the warning is in the debug file
};

const unread_prop_init_case k_unread_prop_init_cases[] = {
    {"FifoAtWarningLevel", unread_prop_init::fifo, "3", true},
    {"FifoAtLevelOff", unread_prop_init::fifo, "6", false},
    {"NotJsonAtTraceLevel", unread_prop_init::not_json, "0", true},
    {"NotJsonAtLevelOff", unread_prop_init::not_json, "6", false},
    {"AnotherUsersInASharedFolderAtWarningLevel", unread_prop_init::another_users_in_a_shared_folder, "3", true},
    {"AnotherUsersInASharedFolderAtLevelOff", unread_prop_init::another_users_in_a_shared_folder, "6", false},
};

class FactoryUnreadPropInit : public ::testing::TestWithParam<unread_prop_init_case> {
protected:
    // The prop-init file of the row; empty when this process may not give
    // entries to another user.
    std::filesystem::path plant(unread_prop_init kind)
    {
        switch (kind) {
        case unread_prop_init::fifo: {
            const auto path = m_dir.path() / "init.fifo";
            EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
            return path;
        }
        case unread_prop_init::not_json: {
            const auto path = m_dir.path() / "init.json";
            std::ofstream(path) << R"({"log_level": 0,)";
            return path;
        }
        case unread_prop_init::another_users_in_a_shared_folder:
            break;
        }
        const auto shared = m_dir.path() / "tmp";
        std::filesystem::create_directory(shared);
        EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
        const auto path = shared / "init.json";
        std::ofstream(path) << R"({"log_level": 0})";
        if (::lchown(path.c_str(), 4242, 4242) != 0)
            return {};
        return path;
    }

    scratch_dir m_dir;
};

TEST_P(FactoryUnreadPropInit, IsSaidInTheLogNotOnTheConsumersOutput)
{
    const auto& c = GetParam();
    const auto init = plant(c.kind);
    if (init.empty())
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto debug_file = m_dir.path() / "producer.log";
    const auto output = m_dir.path() / "stdout.txt";
    test_support::child_process child([&] {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)
            return 2;
        ::setenv("BRUMO_GENTL_V4L2_PROP_INIT", init.c_str(), 1);
        ::setenv("BRUMO_GENTL_V4L2_DEBUG_FILE", debug_file.c_str(), 1);
        ::setenv("BRUMO_GENTL_V4L2_DEBUG", c.debug_level, 1);
        {
            v4l2drv::gentl::system_factory factory;
            if (const auto def = gds_helper::log::get_logger(gds_helper::log::k_category_default))
                def->flush();
        }
        std::fflush(stdout);
        return 0;
    });
    ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0);

    const std::string warning = "Failed to open file '" + init.string() + "' due to ";
    const auto output_text = whole_file(output);
    const auto log_text = whole_file(debug_file);
    if (!c.logged) {
        EXPECT_EQ(output_text, "");
        EXPECT_EQ(log_text.find(warning), std::string::npos) << log_text;
        return;
    }
    // The file's own format: time, the producer's name and logger, level and site.
    const auto at = log_text.find(warning);
    ASSERT_NE(at, std::string::npos) << log_text;
    const auto line_end = log_text.rfind('\n', at);
    const auto line_start = line_end == std::string::npos ? 0 : line_end + 1;
    EXPECT_TRUE(std::regex_match(log_text.substr(line_start, at - line_start),
                                 std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{6}\]\[brumo-v4l2 +def\] \[warning\] )"
                                            R"(\[ *[^\]]+:\d+ *\] )")))
        << log_text;
    // On the console once, in the console's format as every line of the log.
    const auto console_at = output_text.find("[brumo-v4l2       def] [warning] " + warning);
    EXPECT_NE(console_at, std::string::npos) << output_text;
    EXPECT_EQ(output_text.find(warning), console_at + std::string("[brumo-v4l2       def] [warning] ").size())
        << output_text;
}

INSTANTIATE_TEST_SUITE_P(All, FactoryUnreadPropInit, ::testing::ValuesIn(k_unread_prop_init_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands at the socket path when the transport layer opens, and the
// cause its last-error text must name.
enum class socket_path_state { missing, bound_not_listening, listening_not_allowed, served_by_another_user };

struct connection_failure_case {
    const char* name;
    socket_path_state state;
    const char* cause;
};

const connection_failure_case k_connection_failure_cases[] = {
    {"no_socket", socket_path_state::missing, "no such socket: is the service running?"},
    {"nothing_listens", socket_path_state::bound_not_listening,
     "nothing listens on the socket: is the service running?"},
    {"not_allowed", socket_path_state::listening_not_allowed,
     "permission denied: is the user in the group 'video'?"},
    // The socket lets the user in, so the group is not the cause: the client
    // refuses a service that runs as neither root nor its own user.
    {"served_by_another_user", socket_path_state::served_by_another_user, "Permission denied"},
};

// Neither root nor the user "nobody" that the rows open the transport layer as.
constexpr uid_t k_other_service_user = 65533;

// A Unix socket bound at `path`, listening or not; closed with the object.
class bound_socket {
public:
    bound_socket(const std::string& path, bool listening)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               (!listening || ::listen(m_fd, 4) == 0);
    }
    bound_socket(const bound_socket&) = delete;
    bound_socket& operator=(const bound_socket&) = delete;
    ~bound_socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }

    // A client learns the user of the process that began to listen.
    bool listen_as(uid_t user) const
    {
        const uid_t own = ::geteuid();
        if (::seteuid(user) != 0)
            return false;
        const bool listening = ::listen(m_fd, 4) == 0;
        return ::seteuid(own) == 0 && listening;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Root passes every permission check: the row that needs one refused runs
// as the unprivileged user "nobody".
int open_as_a_user_without_rights(const ipc_rpc::service_id& id, const std::string& expected,
                                  const bound_socket* serve_as_another_user)
{
    if (serve_as_another_user != nullptr && !serve_as_another_user->listen_as(k_other_service_user))
        return 92;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 91;
    const auto tl = test_tl_info();
    const auto system = test_support::create_system_within(tl, gds_producer::producer_property_chain(), id);
    if (system.has_value()) {
        std::fprintf(stderr, "the transport layer opened\n");
        return 1;
    }
    if (system.error().code != GenTL::GC_ERR_ACCESS_DENIED || system.error().message != expected) {
        std::fprintf(stderr, "answered %d: %s\n", system.error().code, system.error().message.c_str());
        return 1;
    }
    return 0;
}

class FactoryConnection : public ::testing::TestWithParam<connection_failure_case> {};

// The factory's own service path is fixed; an id of a private directory
// stands in for the service's socket.
TEST_P(FactoryConnection, AccessDeniedNamesTheSocketAndTheCause)
{
    const auto& c = GetParam();
    register_producer_converters();
    scratch_dir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ipc_rpc::service_id id(unique_fake_name(), test_support::k_project_version);
    id.socket_path = (dir.path() / "service.socket").string();
    std::optional<bound_socket> socket;
    if (c.state != socket_path_state::missing) {
        const bool listening = c.state == socket_path_state::listening_not_allowed;
        socket.emplace(id.socket_path, listening);
        ASSERT_TRUE(socket->ok()) << std::strerror(errno);
        ASSERT_EQ(::chmod(id.socket_path.c_str(), listening ? 0 : 0666), 0);
    }
    const bound_socket* other_user = c.state == socket_path_state::served_by_another_user ? &*socket : nullptr;
    const auto expected = fmt::format("Failed to connect to service via service-pipe '{}' ({}). CTI version "
                                      "'9.9.9'.",
                                      id.socket_path, c.cause);
    test_support::child_process child([&] { return open_as_a_user_without_rights(id, expected, other_user); });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << expected;
}

INSTANTIATE_TEST_SUITE_P(All, FactoryConnection, ::testing::ValuesIn(k_connection_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FactoryServiceId, SocketPathFollowsTheDescription)
{
    const auto id = ipc_rpc::make_service_id(gds_shared::k_v4l2_description);
    EXPECT_EQ(id.socket_path,
              std::string("/tmp/brumo-gentl-v4l2_service_") + test_support::k_project_version + "_rel.socket");
}

} // namespace
