// A path read from a file (a log file, a folder for documents) is taken only
// from a file of root's or of the process's own user that neither its group
// nor others may write. Another user's prop-init file, or root's that others
// may change, cannot lead the service's or a producer's log to a file of
// root's or of the consumer's: its paths are left out with one warning, in
// the log and on standard error whatever the level, and every other key
// applies. A trusted file's path is walked as the command line's, so the
// service's log in an operator's folder keeps every line across starts and
// rotations. Every case runs in a forked child of its own
// (log_setup_fixture.h).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/env_settings.h"
#include "gds_helper/held_lines.h"
#include "gds_helper/json_property_loader.h"
#include "gds_helper/log.h"
#include "gds_helper/log_control.h"
#include "gds_helper/log_init.h"
#include "gds_helper/property_store_map.h"
#include "gds_helper/user_name.h"
#include "support/log_setup_fixture.h"
#include "support/string_key_recorder.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace file_named_paths_test {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using namespace log_test;

constexpr uid_t k_other_user = 4242;

void redirect_standard_error(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

bool give_away(const fs::path& path)
{
    return ::lchown(path.c_str(), k_other_user, k_other_user) == 0;
}

// A file's bytes and which file it is: a file replaced keeps neither.
struct file_state {
    std::string bytes;
    ino_t inode = 0;
    uid_t owner = 0;
    bool operator==(const file_state&) const = default;
};

file_state state_of(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {read_file(path), st.st_ino, st.st_uid};
}

// The service has a command line; a producer has its variables.
std::string paths_remedy(bool is_service)
{
    return is_service ? "Give the path on the command line (--log-file) or in a file of root's."
                      : gds_helper::producer_paths_remedy("V4L2");
}

std::string warning_text(const fs::path& file, uid_t owner, mode_t mode, const std::string& keys, bool is_service)
{
    return fmt::format("'{}' is a file of user {} with mode {:04o}: its paths are not used ({}), as only a file of "
                       "root's or of this process's own user that neither its group nor others may write names "
                       "paths. {}",
                       file.string(), lg::user_text(owner), mode, keys, paths_remedy(is_service));
}

// The lines of the text that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part)
{
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const auto line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

class FileNamedPathTest : public LogSetupTest {
protected:
    void SetUp() override
    {
        LogSetupTest::SetUp();
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        // The folder the process starts in: root's, with a root-only file and
        // the consumer's own private file in it.
        m_work = m_dir / "work";
        fs::create_directory(m_work);
        write(m_work / "root.conf", "root's settings\n", 0600);
        write(m_work / ".profile", "the consumer's own profile\n", 0600);
        // A root-only folder of another program, as /srv/secret.
        m_secret = m_dir / "secret";
        fs::create_directory(m_secret);
        ASSERT_EQ(::chmod(m_secret.c_str(), 0700), 0);
        write(m_secret / "app.log", "another program's log\n", 0600);
        // Another user's own folder, as /home/b.
        m_theirs = m_dir / "b";
        fs::create_directory(m_theirs);
        m_given = give_away(m_theirs);
    }

    static void write(const fs::path& path, const std::string& text, mode_t mode)
    {
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // In a child of its own, as the service or a producer starts: the
    // prop-init file loaded while early lines are held, the log file given
    // as the command line gives it, the log set up, and a line logged.
    // What the store held for `key` after the load, and for "log_level".
    void set_up_from(const fs::path& prop_init, bool is_service, const std::string& key)
    {
        in_child([&] {
            redirect_standard_error(m_dir / "stderr.txt");
            ASSERT_EQ(::chdir(m_work.c_str()), 0);
            lg::hold_early_lines();
            gds_helper::property_store_map store;
            ASSERT_TRUE(gds_helper::load_property_store_from_json_file(store, prop_init, paths_remedy(is_service)));
            std::ofstream(m_dir / "store.txt")
                << store.has_key(key) << " " << store.read_int64("log_level").value_or(-1) << "\n";
            store.set_string(is_service ? "service_log_file" : "cti_log_file", (m_dir / "given.log").string());
            store.set_int64(is_service ? "service_log_to_console" : "cti_log_to_console", 0);
            const auto control =
                lg::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), is_service);
            BRUMO_LOG(spdlog::level::err, lg::k_category_default, "a line of this process");
        });
    }

    std::string standard_error() const { return read_file(m_dir / "stderr.txt"); }
    std::string given_log() const { return read_file(m_dir / "given.log"); }
    std::string store_seen() const { return read_file(m_dir / "store.txt"); }

    fs::path m_work;
    fs::path m_secret;
    fs::path m_theirs;
    bool m_given = false;
};

struct untrusted_case {
    const char* name;
    bool theirs;          // in the other user's folder, theirs; else root's in the test's folder
    mode_t mode;
    bool is_service;
    const char* key;
    const char* value;    // "{secret}" stands for the root-only folder
    const char* target;   // the file that must stay as it is, from the working folder
    friend void PrintTo(const untrusted_case& c, std::ostream* os) { *os << c.name; }
};

class UntrustedFileNamedPathTest : public FileNamedPathTest, public ::testing::WithParamInterface<untrusted_case> {};

// The path is left out: the file it names stays as it was (bytes, inode,
// owner), the log goes where the command line says, the warning is in that
// log in the log's format and once on standard error, and the file's other
// keys apply.
TEST_P(UntrustedFileNamedPathTest, LeavesThePathOutWithOneWarning)
{
    const auto& c = GetParam();
    if (c.theirs && !m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    std::string value = c.value;
    if (const auto at = value.find("{secret}"); at != std::string::npos)
        value.replace(at, 8, m_secret.string());
    const auto target = value.starts_with("/") ? fs::path(value) : m_work / c.target;
    const auto before = state_of(target);
    ASSERT_FALSE(before.bytes.empty());
    const auto init = (c.theirs ? m_theirs : m_dir) / "init.json";
    write(init, fmt::format(R"({{"{}": "{}", "log_level": 2}})", c.key, value), c.mode);
    if (c.theirs) {
        ASSERT_TRUE(give_away(init));
    }

    set_up_from(init, c.is_service, c.key);

    EXPECT_EQ(state_of(target), before);
    EXPECT_EQ(store_seen(), "0 2\n");
    const auto warning = warning_text(init, c.theirs ? k_other_user : 0, c.mode, c.key, c.is_service);
    EXPECT_EQ(standard_error(), fmt::format("{}: {}\n", k_name, warning));
    const auto logged = lines_with(given_log(), warning);
    ASSERT_EQ(logged.size(), 1u) << given_log();
    EXPECT_TRUE(logged.front().starts_with("[")) << logged.front();
    EXPECT_NE(logged.front().find(fmt::format("][{}       def] [warning] [", k_name)), std::string::npos)
        << logged.front();
    EXPECT_NE(given_log().find("a line of this process"), std::string::npos) << given_log();
}

INSTANTIATE_TEST_SUITE_P(
    Files, UntrustedFileNamedPathTest,
    ::testing::Values(
        // A bare name reaches the working folder: root's own file there.
        untrusted_case{"AnotherUsersFileNamesRootsFileForTheService", true, 0644, true, "service_log_file",
                       "root.conf", "root.conf"},
        // A consumer's producer: the consumer's own file in its working folder.
        untrusted_case{"AnotherUsersFileNamesTheConsumersFileForAProducer", true, 0644, false, "cti_log_file",
                       ".profile", ".profile"},
        // Root's file that the members of its group may change.
        untrusted_case{"RootsFileItsGroupMayWrite", false, 0664, true, "service_log_file", "{secret}/app.log", ""},
        untrusted_case{"RootsFileOthersMayWrite", false, 0646, false, "cti_log_file", "{secret}/app.log", ""},
        // Another user's file that only its owner may read.
        untrusted_case{"AnotherUsersPrivateFile", true, 0600, true, "service_log_file", "root.conf", "root.conf"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder for documents is a path too; every key left out is named in the
// one warning, which reaches standard error with the log's level off.
TEST_F(FileNamedPathTest, EveryPathKeyIsLeftOutAndNamedInOneWarning)
{
    if (!m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto init = m_theirs / "init.json";
    write(init,
          R"({"service_log_file": "root.conf", "cti_log_file": ".profile", "debug_directory": "/", "log_level": 6})",
          0644);
    ASSERT_TRUE(give_away(init));
    const auto before = state_of(m_work / "root.conf");

    set_up_from(init, true, "debug_directory");

    EXPECT_EQ(state_of(m_work / "root.conf"), before);
    EXPECT_EQ(store_seen(), "0 6\n");
    const auto warning =
        warning_text(init, k_other_user, 0644, "cti_log_file, debug_directory, service_log_file", true);
    EXPECT_EQ(standard_error(), fmt::format("{}: {}\n", k_name, warning));
    EXPECT_EQ(given_log().find(warning), std::string::npos) << "logged at level off: " << given_log();
}

struct trusted_case {
    const char* name;
    mode_t mode;
    friend void PrintTo(const trusted_case& c, std::ostream* os) { *os << c.name; }
};

class TrustedFileNamedPathTest : public FileNamedPathTest, public ::testing::WithParamInterface<trusted_case> {};

// Root's prop-init file, which no one else may write, names the service's
// log in an operator's folder, relative to the operator's working folder,
// with the log's folder made by the operator or by the service's first
// start. Two starts and rotations later every line of both is there, once,
// the first start's in the older files, and nothing was taken away.
TEST_P(TrustedFileNamedPathTest, NamesALogThatKeepsEveryLineAcrossStartsAndRotations)
{
    if (!m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    constexpr lg::log_file_bound k_small{4 * 1024, 3};
    constexpr int k_lines = 30;
    const auto brumo = m_theirs / "brumo";
    fs::create_directory(brumo);
    ASSERT_TRUE(give_away(brumo));
    const auto init = m_dir / "init.json";
    write(init, R"({"service_log_file": "logs/service.log", "log_level": 2})", GetParam().mode);
    const auto logs = brumo / "logs";
    const bool made_by_operator = std::string_view(GetParam().name).find("Operator") != std::string_view::npos;
    if (made_by_operator) {
        fs::create_directory(logs);
        ASSERT_TRUE(give_away(logs));
    }

    for (int start = 0; start < 2; ++start) {
        in_child([&] {
            redirect_standard_error(m_dir / "stderr.txt");
            ASSERT_EQ(::chdir(brumo.c_str()), 0);
            lg::hold_early_lines();
            gds_helper::property_store_map store;
            ASSERT_TRUE(gds_helper::load_property_store_from_json_file(store, init, paths_remedy(true)));
            const auto path = store.read_string("service_log_file");
            ASSERT_TRUE(path) << "the trusted file's path was left out";
            const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
            lg::log_control control(k_name, {}, true, k_small);
            control.create_file_sink(*path);
            ASSERT_TRUE(control.file_sink()) << read_file(m_dir / "stderr.txt");
            for (int i = 0; i < k_lines; ++i)
                BRUMO_LOG(spdlog::level::info, lg::k_category_default,
                          "start {} line {} of a line long enough to fill the log soon enough", start, i);
        });
    }

    ASSERT_TRUE(fs::is_regular_file(logs / "service.1.log")) << "the log never rotated";
    std::string all;
    for (const auto* name : {"service.log", "service.1.log", "service.2.log", "service.3.log"})
        all += read_file(logs / name);
    for (int start = 0; start < 2; ++start) {
        for (int i = 0; i < k_lines; ++i) {
            const auto line = fmt::format("start {} line {} of a line", start, i);
            EXPECT_EQ(lines_with(all, line).size(), 1u) << line;
        }
    }
    EXPECT_TRUE(lines_with(read_file(logs / "service.log"), "start 0 ").empty()) << "the first start's lines";
    EXPECT_TRUE(lines_with(all, "removed").empty()) << all;
    EXPECT_TRUE(lines_with(all, "not to this service").empty()) << all;
    EXPECT_EQ(standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, TrustedFileNamedPathTest,
                         ::testing::Values(trusted_case{"RootsFileLogsMadeByTheOperator", 0644},
                                           trusted_case{"RootsPrivateFileLogsMadeByTheService", 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of the process's own user (the consumer's own prop-init file) names
// a path for the producer's log: used, absolute or relative.
TEST_F(FileNamedPathTest, TheProcesssOwnFileNamesItsLog)
{
    const auto own = m_dir / "consumer";
    fs::create_directory(own);
    const auto own_init = own / "init.json";
    for (const auto& path : {(own / "logs" / "cti.log").string(), std::string("cti.log")}) {
        SCOPED_TRACE(path);
        write(own_init, fmt::format(R"({{"cti_log_file": "{}", "log_level": 2}})", path), 0600);
        in_child([&] {
            redirect_standard_error(m_dir / "stderr.txt");
            ASSERT_EQ(::chdir(m_work.c_str()), 0);
            gds_helper::property_store_map store;
            ASSERT_TRUE(gds_helper::load_property_store_from_json_file(store, own_init, paths_remedy(false)));
            store.set_int64("cti_log_to_console", 0);
            const auto control =
                lg::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), false);
            BRUMO_LOG(spdlog::level::err, lg::k_category_default, "a line of this process");
        });
        const auto written = path.starts_with("/") ? fs::path(path) : m_work / path;
        EXPECT_NE(read_file(written).find("a line of this process"), std::string::npos) << standard_error();
        EXPECT_EQ(standard_error(), "");
    }
}

// A text the log set-up reads names a file for it to write: its key must be
// one the loader judges, or a file of anybody's could name it.
TEST_F(FileNamedPathTest, EveryTextTheLogSetUpReadsIsAPathKeyTheLoaderJudges)
{
    for (const bool is_service : {true, false}) {
        SCOPED_TRACE(is_service ? "service" : "producer");
        in_child([&] {
            auto answers = std::make_shared<gds_helper::property_store_map>();
            answers->set_int64("log_level", 6);
            answers->set_int64(is_service ? "service_log_to_console" : "cti_log_to_console", 0);
            test_support::string_key_recorder store(answers);
            const auto control =
                lg::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), is_service);
            ASSERT_FALSE(store.string_keys().empty()) << "the log set-up read no text: nothing was checked";
            for (const auto& key : store.string_keys())
                EXPECT_NE(std::ranges::find(gds_helper::k_path_keys, key), gds_helper::k_path_keys.end())
                    << "'" << key << "' is read as text but is no path key";
        });
    }
}

} // namespace file_named_paths_test
