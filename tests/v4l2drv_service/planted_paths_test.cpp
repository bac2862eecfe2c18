// Entries that another user plants at the lock path or the socket path
// cannot belong to an instance of this service: the program removes them
// without following them, warns naming the owner, and starts. At a settings
// path in a folder others can write, another user's entries are neither read
// nor followed, and the stop writes the service's own file in their place.
// The settings folder is held from the start: swapped for a link while the
// service runs, it leads the stop's write-back nowhere else.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gds_helper/log_control.h"
#include "gds_helper/unique_fd.h"
#include "gds_helper/user_name.h"
#include "program_fixture.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

namespace fs = std::filesystem;

// A user id that owns nothing else here; the entries are only chowned to it.
constexpr uid_t k_other_user = 4242;

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_text(entry.path());
    return files;
}

enum class planted_entry_kind { locked_file, directory, link, live_listener };

struct planted_entry_case {
    const char* name;
    const char* path;
    planted_entry_kind kind;
};

// Failing rows print their name, not their bytes.
void PrintTo(const planted_entry_case& row, std::ostream* os)
{
    *os << row.name;
}

class PlantedEntryTest : public ProgramTest, public ::testing::WithParamInterface<planted_entry_case> {
protected:
    void TearDown() override
    {
        m_holder.reset();
        std::error_code ec;
        fs::remove_all(fs::path(GetParam().path).string() + ".planted-aside", ec);
        ProgramTest::TearDown();
    }

    // Plants the entry; false when this process may not give it away.
    bool plant(const planted_entry_case& c)
    {
        const fs::path path = c.path;
        switch (c.kind) {
        case planted_entry_kind::locked_file: {
            std::ofstream(path) << "1";
            m_holder.reset(::open(c.path, O_RDWR | O_CLOEXEC));
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            EXPECT_EQ(::fcntl(m_holder.get(), F_OFD_SETLK, &lock), 0);
            break;
        }
        case planted_entry_kind::directory:
            fs::create_directory(path);
            std::ofstream(path / "content") << "kept";
            break;
        case planted_entry_kind::link:
            fs::create_symlink(m_target, path);
            break;
        case planted_entry_kind::live_listener: {
            m_holder.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, c.path, sizeof(address.sun_path) - 1);
            EXPECT_EQ(::bind(m_holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            EXPECT_EQ(::listen(m_holder.get(), 4), 0);
            break;
        }
        }
        return ::lchown(c.path, k_other_user, k_other_user) == 0;
    }

    gds_helper::unique_fd m_holder;   // the planted lock's holder or the planted listener
    fs::path m_target;
};

TEST_P(PlantedEntryTest, IsRemovedWithAWarningAndTheProgramStarts)
{
    const auto& c = GetParam();
    m_target = write_file("link-target", "untouched");
    if (!plant(c))
        GTEST_SKIP() << "this process may not give files to another user";

    auto program = launch(with_defaults({"--log-level", "2"}));
    // Connecting earlier could reach the planted listener, which never accepts.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            struct stat now {};
            return ::lstat(k_socket_path, &now) == 0 && S_ISSOCK(now.st_mode) && now.st_uid == ::geteuid();
        },
        test_support::k_process_wait))
        << program->err();
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, *program);
    ASSERT_TRUE(m_connection) << program->err();
    EXPECT_EQ(read_text(k_lock_path), std::to_string(program->pid()));
    struct stat st {};
    ASSERT_EQ(::lstat(c.path, &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(read_text(m_target), "untouched") << "the link was followed";

    m_connection.reset();
    m_client.reset();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_FALSE(fs::exists(k_lock_path));
    EXPECT_FALSE(fs::exists(k_socket_path));
    EXPECT_NE(log_text().find(fmt::format("'{}' belonged to user {}, not to this service: removed and replaced.",
                                          c.path, gds_helper::log::user_text(k_other_user))),
              std::string::npos)
        << log_text();
    if (c.kind == planted_entry_kind::directory) {
        // Moved aside whole: its content stays the other user's.
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(fs::path(c.path).parent_path()))
            if (entry.path().string().starts_with(std::string(c.path) + ".planted-")) {
                kept = read_text(entry.path() / "content") == "kept";
                fs::remove_all(entry.path());
            }
        EXPECT_TRUE(kept);
    }
}

const planted_entry_case k_planted_entry_cases[] = {
    {"LockFileHeldLocked", k_lock_path, planted_entry_kind::locked_file},
    {"LockDirectory", k_lock_path, planted_entry_kind::directory},
    {"LockLink", k_lock_path, planted_entry_kind::link},
    {"SocketFile", k_socket_path, planted_entry_kind::locked_file},
    {"SocketDirectory", k_socket_path, planted_entry_kind::directory},
    {"SocketLink", k_socket_path, planted_entry_kind::link},
    {"SocketLiveListener", k_socket_path, planted_entry_kind::live_listener},
};

INSTANTIATE_TEST_SUITE_P(OtherUser, PlantedEntryTest, ::testing::ValuesIn(k_planted_entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A settings folder that every user may write, as /tmp.
class SharedSettingsFolderTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        fs::create_directory(shared());
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
    }

    fs::path shared() const { return dir() / "shared"; }
    fs::path settings() const { return shared() / "settings.json"; }

    std::unique_ptr<service_program> serve() { return serve(settings()); }
    std::unique_ptr<service_program> serve(const fs::path& settings_path)
    {
        auto program = launch({"--serialization-file", settings_path.string(), "--cache-dir", (dir() / "cache").string(),
                               "--log-file", log_file().string(), "--log-level", "2"});
        m_client = std::make_unique<ipc_rpc::client::client_instance>();
        m_connection = connect(*m_client, *program);
        EXPECT_TRUE(m_connection) << program->err();
        return program;
    }

    // The exit status of the stop on SIGTERM.
    std::optional<int> stop(service_program& program)
    {
        m_connection.reset();
        m_client.reset();
        program.signal(SIGTERM);
        return program.wait();
    }

    // Leaves the settings file at the path the program's own, whatever was there.
    void expect_own_settings_file() const
    {
        struct stat st {};
        ASSERT_EQ(::lstat(settings().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << (st.st_mode & 07777);
        EXPECT_TRUE(nlohmann::json::accept(read_text(settings()))) << read_text(settings());
    }
};

// The temporary names a writer counting from 0 would try, all taken once the
// program serves (its pid is in the lock file), and another user's set-ID file at the path.
TEST_F(SharedSettingsFolderTest, StopWritesTheServicesOwnFileOverPlantedNamesAndASetIdFile)
{
    std::ofstream(settings()) << R"({"planted": 1})";
    if (::lchown(settings().c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give files to another user";
    ASSERT_EQ(::chmod(settings().c_str(), 06777), 0);
    auto program = serve();
    for (int n = 0; n < 200; ++n) {
        const auto name = shared() / fmt::format("settings.json.tmp-{}-{}", program->pid(), n);
        std::ofstream(name) << "theirs";
        ASSERT_EQ(::lchown(name.c_str(), k_other_user, k_other_user), 0);
    }

    EXPECT_EQ(stop(*program), 0) << program->err() << log_text();
    expect_own_settings_file();
    EXPECT_EQ(read_text(settings()).find("planted"), std::string::npos) << "another user's settings were read";
    EXPECT_NE(log_text().find(fmt::format("'{}' belonged to user {}, not to this service: removed and replaced.",
                                          settings().string(), gds_helper::log::user_text(k_other_user))),
              std::string::npos)
        << log_text();
}

// Another user's link to a file only root may read: neither read nor
// quoted in the log, and replaced at the stop.
TEST_F(SharedSettingsFolderTest, AnotherUsersLinkIsNotFollowedAndNothingOfItsTargetIsLogged)
{
    // An unterminated string: the parser's own message would quote all of it.
    const auto secret = write_file("secret", "\"TOPSECRET 4711 root only\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(secret, settings());
    if (::lchown(settings().c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give files to another user";
    auto program = serve();

    EXPECT_EQ(stop(*program), 0) << program->err() << log_text();
    expect_own_settings_file();
    EXPECT_EQ(read_text(secret), "\"TOPSECRET 4711 root only\n");
    EXPECT_EQ(log_text().find("TOPSECRET"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find(fmt::format("'{}' is a link of user {}, who owns neither this service nor its folder: "
                                          "not read; the settings start empty.",
                                          settings().string(), k_other_user)),
              std::string::npos)
        << log_text();
}

// Another program's folder, which only root may enter, with its own settings.
class OtherProgramsFolderTest : public SharedSettingsFolderTest {
protected:
    void SetUp() override
    {
        SharedSettingsFolderTest::SetUp();
        fs::create_directory(other());
        ASSERT_EQ(::chmod(other().c_str(), 0700), 0);
        std::ofstream(other() / "settings.json") << k_others;
        ASSERT_EQ(::chmod((other() / "settings.json").c_str(), 0600), 0);
    }

    fs::path other() const { return dir() / "other"; }
    // A link of the other user's to the other program's folder.
    bool link_to_other(const fs::path& at) const
    {
        fs::create_directory_symlink(other(), at);
        return ::lchown(at.c_str(), k_other_user, k_other_user) == 0;
    }

    static constexpr const char* k_others = R"({"others": "root only"})";
};

// In a folder every user may write (no sticky bit), another user moves the
// settings folder away while the service runs and puts a link in its place.
TEST_F(OtherProgramsFolderTest, ASettingsFolderSwappedForALinkWhileServingLeadsTheStopNowhereElse)
{
    // Another user's folder: the service's own folder in it is entered.
    const auto open = dir() / "open";
    fs::create_directory(open);
    if (::lchown(open.c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give folders to another user";
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const auto folder = open / "s";
    fs::create_directory(folder);
    std::ofstream(folder / "settings.json") << R"({"kept": 1})";
    auto program = serve(folder / "settings.json");

    fs::rename(folder, open / "s-moved");
    if (!link_to_other(folder))
        GTEST_SKIP() << "this process may not give links to another user";

    EXPECT_EQ(stop(*program), 0) << program->err() << log_text();
    EXPECT_EQ(read_text(other() / "settings.json"), k_others);
    EXPECT_EQ(std::distance(fs::directory_iterator(other()), fs::directory_iterator()), 1);
    const auto written = nlohmann::json::parse(read_text(open / "s-moved" / "settings.json"), nullptr, false);
    EXPECT_TRUE(written.is_object() && written.contains("kept")) << read_text(open / "s-moved" / "settings.json");
    EXPECT_NE(log_text().find(fmt::format("The settings folder '{}' was moved away or replaced", folder.string())),
              std::string::npos)
        << log_text();
}

// The names and sizes, for a failure's message.
std::string listing(const std::map<std::string, std::string>& files)
{
    std::string text;
    for (const auto& [name, bytes] : files)
        text += fmt::format("{} ({} bytes)\n", name, bytes.size());
    return text;
}

// A folder of root's that the members of a group may write without the
// sticky bit (2775, as root:video), holding another program's root-only
// folders: its logs (a full service.log and three older ones) and its
// settings.
class GroupWritableFolderTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        fs::create_directory(shared());
        if (::lchown(shared().c_str(), 0, k_other_user) != 0)
            GTEST_SKIP() << "this process may not give folders to another group";
        ASSERT_EQ(::chmod(shared().c_str(), 02775), 0);
        const auto logs = other_program("otherprog");
        std::ofstream(logs / "service.log") << std::string(gds_helper::log::k_service_log_file_bound.bytes_per_file,
                                                           'x');
        for (const auto* name : {"service.1.log", "service.2.log", "service.3.log"})
            std::ofstream(logs / name) << fmt::format("another program's {}\n", name);
        std::ofstream(other_program("otherconf") / "settings.json") << R"({"others": "root only"})";
        for (const auto& folder : {logs, shared() / "otherconf"}) {
            for (const auto& entry : fs::directory_iterator(folder))
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
        }
    }

    fs::path shared() const { return dir() / "P"; }

    fs::path other_program(const char* name) const
    {
        const auto folder = shared() / name;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        return folder;
    }

    // What a member of the group may do there: the service's folder renamed
    // away, the other program's folder renamed to its name.
    void swap(const char* service_folder, const char* others) const
    {
        fs::rename(shared() / service_folder, shared() / (std::string(service_folder) + ".old"));
        fs::rename(shared() / others, shared() / service_folder);
    }
};

// The service's log and settings folders swapped before the start for the
// other program's: nothing of that program's is read, written, rotated or
// removed; the service runs without its log file, with empty settings, and
// says why.
TEST_F(GroupWritableFolderTest, FoldersRenamedInPlaceOfTheServicesLeadItNowhere)
{
    fs::create_directory(shared() / "logs");
    fs::create_directory(shared() / "conf");
    std::ofstream(shared() / "conf" / "settings.json") << R"({"kept": 1})";
    swap("logs", "otherprog");
    swap("conf", "otherconf");
    const auto logs_before = files_in(shared() / "logs");
    const auto conf_before = files_in(shared() / "conf");
    auto program = launch({"--serialization-file", (shared() / "conf" / "settings.json").string(), "--cache-dir",
                           (dir() / "cache").string(), "--log-file", (shared() / "logs" / "service.log").string(),
                           "--log-level", "2"});
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, *program);
    EXPECT_TRUE(m_connection) << program->err();
    m_connection.reset();
    m_client.reset();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 1) << program->err();

    const auto logs_after = files_in(shared() / "logs");
    EXPECT_TRUE(logs_after == logs_before) << "before:\n" << listing(logs_before) << "after:\n" << listing(logs_after);
    const auto conf_after = files_in(shared() / "conf");
    EXPECT_TRUE(conf_after == conf_before) << "before:\n" << listing(conf_before) << "after:\n" << listing(conf_after);
    const auto refused = fmt::format("'{}' is a folder of user {} that the members of group {} may write, without "
                                     "the sticky bit",
                                     shared().string(), gds_helper::log::user_text(0),
                                     gds_helper::log::group_text(k_other_user));
    EXPECT_NE(program->err().find("Failed to open log-file due to " + refused), std::string::npos) << program->err();
    EXPECT_NE(program->err().find("chmod +t"), std::string::npos) << program->err();
}

// The control: the service's log and settings directly in such a folder
// are still the service's, read, written and rotated there.
TEST_F(GroupWritableFolderTest, TheServicesFilesDirectlyInItAreUsed)
{
    std::ofstream(shared() / "settings.json") << R"({"kept": 1})";
    auto program = launch({"--serialization-file", (shared() / "settings.json").string(), "--cache-dir",
                           (dir() / "cache").string(), "--log-file", (shared() / "service.log").string(),
                           "--log-level", "2"});
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, *program);
    EXPECT_TRUE(m_connection) << program->err();
    m_connection.reset();
    m_client.reset();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0) << program->err();
    EXPECT_NE(read_text(shared() / "service.log").find("Added serialization store at"), std::string::npos)
        << read_text(shared() / "service.log") << program->err();
    const auto written = nlohmann::json::parse(read_text(shared() / "settings.json"), nullptr, false);
    EXPECT_TRUE(written.is_object() && written.contains("kept")) << read_text(shared() / "settings.json");
}

// A folder of the path is still missing in a folder like /tmp; another user
// makes it a link first, or makes it a folder of their own with such a link
// in it.
TEST_F(OtherProgramsFolderTest, ALinkMadeWhereTheSettingsFolderWasMissingIsNeitherReadNorWrittenThrough)
{
    const auto theirs = shared() / "app";
    fs::create_directory(theirs);
    for (const auto& link : {shared() / "brumo", theirs / "conf"}) {
        SCOPED_TRACE(link);
        if (!link_to_other(link) || ::lchown(theirs.c_str(), k_other_user, k_other_user) != 0)
            GTEST_SKIP() << "this process may not give links to another user";
        const auto path = link / "settings.json";
        auto program = serve(path);

        EXPECT_EQ(stop(*program), 1) << program->err() << log_text();
        EXPECT_EQ(read_text(other() / "settings.json"), k_others);
        EXPECT_EQ(std::distance(fs::directory_iterator(other()), fs::directory_iterator()), 1);
        const auto refused =
            fmt::format("'/' is a folder of user {}, reached through '{}', a link of user {}: not followed",
                        gds_helper::log::user_text(0), link.string(), gds_helper::log::user_text(k_other_user));
        EXPECT_NE(log_text().find(fmt::format("'{}' cannot be read: {}; the settings start empty.", path.string(),
                                              refused)),
                  std::string::npos)
            << log_text();
        EXPECT_NE(log_text().find(fmt::format("Failed to write the service settings to '{}': ", path.string())),
                  std::string::npos)
            << log_text();
        EXPECT_EQ(log_text().find("root only"), std::string::npos) << log_text();
    }
}

class AnotherUsersPropInitTest : public OtherProgramsFolderTest {
protected:
    // Another user's own folder in a folder like /tmp, holding their 0644
    // prop-init file, which names the service's log in the other program's
    // root-only folder. Empty when this process may not give it away.
    fs::path plant_prop_init()
    {
        const auto theirs = shared() / "brumo";
        fs::create_directory(theirs);
        for (const auto* name : {"service.log", "service.1.log", "service.2.log", "service.3.log"}) {
            std::ofstream(other() / name) << "another program's " << name << "\n";
            EXPECT_EQ(::chmod((other() / name).c_str(), 0600), 0);
        }
        const auto init = theirs / "init.json";
        std::ofstream(init) << fmt::format(R"({{"service_log_file": "{}", "log_level": 2}})",
                                           (other() / "service.log").string());
        EXPECT_EQ(::chmod(init.c_str(), 0644), 0);
        if (::lchown(theirs.c_str(), k_other_user, k_other_user) != 0 ||
            ::lchown(init.c_str(), k_other_user, k_other_user) != 0)
            return {};
        return init;
    }

    // The one line standard error shows for it, whatever the level.
    static std::string warning_line(const fs::path& init)
    {
        return fmt::format("brumo-v4l2srv: '{}' is a file of user {} with mode 0644: its paths are not used "
                           "(service_log_file), as only a file of root's or of this process's own user that neither "
                           "its group nor others may write names paths. Give the path on the command line "
                           "(--log-file) or in a file of root's.\n",
                           init.string(), gds_helper::log::user_text(k_other_user));
    }
};

// A path from a file others control is left out, with a warning on standard
// error at the default level, and the rest of the file applies.
TEST_F(AnotherUsersPropInitTest, APathInAnotherUsersPropInitFileIsLeftOut)
{
    const auto init = plant_prop_init();
    if (init.empty())
        GTEST_SKIP() << "this process may not give files to another user";
    const auto before = files_in(other());

    auto program = launch({"--serialization-file", settings().string(), "--cache-dir", (dir() / "cache").string(),
                           "--prop-init-file", init.string()});
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, *program);
    EXPECT_TRUE(m_connection) << program->err();
    EXPECT_EQ(stop(*program), 0) << program->err();

    EXPECT_EQ(files_in(other()), before);
    EXPECT_NE(program->err().find(warning_line(init)), std::string::npos) << program->err();
    // Its log level applies: the start's info lines are on the console.
    EXPECT_NE(program->out().find("Version: "), std::string::npos) << program->out();
}

// The prop-init variable's file is read before the command line, whose help
// request or refusal ends the start before the log is set up: the warning
// is on standard error all the same, before what the command line says.
TEST_F(AnotherUsersPropInitTest, AStartEndingBeforeItsLogStillSaysThePathIsLeftOut)
{
    const auto init = plant_prop_init();
    if (init.empty())
        GTEST_SKIP() << "this process may not give files to another user";
    const auto before = files_in(other());
    struct start_case {
        std::vector<std::string> args;
        int status;
        const char* said;       // after the warning, on standard output (help) or standard error
    };
    const start_case cases[] = {
        {{"--help"}, 0, "Print the help text and quit."},
        {{"--log-level", "9"}, 105, "--log-level: Value 9 not in range 0 to 7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto args = c.args;
        args.insert(args.end(), {"--serialization-file", settings().string(), "--cache-dir",
                                 (dir() / "cache").string()});
        auto program = launch(args, {"BRUMO_GENTL_V4L2_PROP_INIT=" + init.string()});
        EXPECT_EQ(program->wait(), c.status);
        const auto err = program->err();
        EXPECT_TRUE(err.starts_with(warning_line(init))) << err;
        EXPECT_EQ(err.find(warning_line(init), 1), std::string::npos) << "said twice: " << err;
        EXPECT_NE((c.status == 0 ? program->out() : err).find(c.said), std::string::npos) << program->out() << err;
        EXPECT_FALSE(fs::exists(settings()));
    }
    EXPECT_EQ(files_in(other()), before);
}

// The prop-init file named through another user's link: whether a path
// behind it exists only root may know, so a root-only file that exists and
// one that does not read the same, and both stop the start.
TEST_F(OtherProgramsFolderTest, APropInitFileThroughAnotherUsersLinkReadsTheSameWhetherItsTargetExists)
{
    const auto theirs = shared() / "b";
    fs::create_directory(theirs);
    if (::lchown(theirs.c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give files to another user";
    std::vector<std::string> said;
    for (const auto& target : {other() / "settings.json", other() / "missing.json"}) {
        SCOPED_TRACE(target);
        const auto link = theirs / "init.json";
        std::error_code ec;
        fs::remove(link, ec);
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), k_other_user, k_other_user), 0);

        auto program = launch(with_defaults({"--prop-init-file", link.string()}));
        EXPECT_EQ(program->wait(), 105) << program->err();
        said.push_back(program->err());
        EXPECT_FALSE(fs::exists(log_file()));
    }
    ASSERT_EQ(said.size(), 2U);
    EXPECT_EQ(said[0], said[1]);
    EXPECT_NE(said[0].find("File does not exist"), std::string::npos) << said[0];
    EXPECT_EQ(read_text(other() / "settings.json"), k_others);
}

} // namespace
} // namespace v4l2drv_service_test
