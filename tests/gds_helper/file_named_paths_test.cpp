// A path read from a file is its owner's choice, as a link's text is. From
// another user's prop-init file the service's and a producer's log path lead
// only to that user's own entries: never to another program's root-only
// folder, nor to the consumer's own private file, nor to a file of root's
// that the user moved into a folder of their own. An operator's own file in
// the operator's own folder keeps working where it names the operator's
// folder. Every case runs in a forked child of its own (log_setup_fixture.h).
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/json_property_loader.h"
#include "gds_helper/log.h"
#include "gds_helper/log_init.h"
#include "gds_helper/property_store_map.h"
#include "gds_helper/unique_fd.h"
#include "gds_helper/user_name.h"
#include "support/log_setup_fixture.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace file_named_paths_test {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using namespace log_test;

constexpr uid_t k_other_user = 4242;

std::map<std::string, std::string> files_in(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_file(entry.path());
    return files;
}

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

class FileNamedPathTest : public LogSetupTest {
protected:
    void SetUp() override
    {
        LogSetupTest::SetUp();
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        // Another program's root-only folder with its logs, as in /var/log.
        m_other = m_dir / "otherprog";
        fs::create_directory(m_other);
        ASSERT_EQ(::chmod(m_other.c_str(), 0700), 0);
        for (const auto* name : {"service.log", "service.1.log", "service.2.log", "service.3.log"})
            write(m_other / name, fmt::format("another program's {}\n", name), 0600);
        // The consumer's own private file.
        m_private = m_dir / "private";
        fs::create_directory(m_private);
        ASSERT_EQ(::chmod(m_private.c_str(), 0700), 0);
        write(m_private / "notes.txt", "the consumer's own notes\n", 0600);
        // A folder every user may write, as /tmp, and another user's folder in it.
        const auto sticky = m_dir / "Q";
        fs::create_directory(sticky);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        m_theirs = sticky / "brumo";
        fs::create_directory(m_theirs);
        fs::create_directory(m_theirs / "logs");
        m_given = give_away(m_theirs) && give_away(m_theirs / "logs");
        m_before = files_in(m_other);
    }

    static void write(const fs::path& path, const std::string& text, mode_t mode)
    {
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // The other user's prop-init file naming the path at the key.
    fs::path their_file(const std::string& key, const std::string& path) const
    {
        const auto file = m_theirs / "init.json";
        write(file, fmt::format(R"({{"{}": "{}", "log_level": 2}})", key, path), 0644);
        EXPECT_TRUE(give_away(file));
        return file;
    }

    // In a child of its own: the prop-init file loaded as the service or a
    // producer loads it, the log set up from it, and a line logged.
    void set_up_from(const fs::path& prop_init, bool is_service, const fs::path& working_folder = {})
    {
        in_child([&] {
            redirect_standard_error(m_dir / "stderr.txt");
            if (!working_folder.empty()) {
                ASSERT_EQ(::chdir(working_folder.c_str()), 0);
            }
            gds_helper::property_store_map store;
            ASSERT_TRUE(gds_helper::load_property_store_from_json_file(store, prop_init));
            store.set_int64(is_service ? "service_log_to_console" : "cti_log_to_console", 0);
            const auto control =
                lg::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), is_service);
            BRUMO_LOG(spdlog::level::err, lg::k_category_default, "a line of this process");
        });
    }

    std::string standard_error() const { return read_file(m_dir / "stderr.txt"); }

    fs::path m_other;
    fs::path m_private;
    fs::path m_theirs;
    bool m_given = false;
    std::map<std::string, std::string> m_before;
};

struct refused_case {
    const char* name;
    bool is_service;
    friend void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }
};

class RefusedFileNamedPathTest : public FileNamedPathTest, public ::testing::WithParamInterface<refused_case> {};

// The other user's file names another program's root-only folder (the
// service's key) or the consumer's own private file (a producer's key): the
// root step of the absolute path is judged from the file's owner.
TEST_P(RefusedFileNamedPathTest, LeadsNowhereBeyondItsOwnersEntries)
{
    if (!m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    const bool service = GetParam().is_service;
    const auto target = service ? m_other / "service.log" : m_private / "notes.txt";
    const auto init = their_file(service ? "service_log_file" : "cti_log_file", target.string());

    set_up_from(init, service);

    EXPECT_EQ(files_in(m_other), m_before);
    EXPECT_EQ(read_file(m_private / "notes.txt"), "the consumer's own notes\n");
    EXPECT_EQ(files_in(m_private).size(), 1u);
    EXPECT_EQ(standard_error(),
              fmt::format("{}: Failed to open log-file due to '/' is a folder of user root (0), reached through "
                          "'{}', a file of user {}: not followed.\n",
                          k_name, init.string(), lg::user_text(k_other_user)));
}

INSTANTIATE_TEST_SUITE_P(Processes, RefusedFileNamedPathTest,
                         ::testing::Values(refused_case{"Service", true}, refused_case{"Producer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A relative path from the other user's file: each step judged from it, so
// `..` out of that user's folder to root's is refused as well.
TEST_F(FileNamedPathTest, ARelativePathLeavingItsOwnersFoldersIsRefused)
{
    if (!m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto init = their_file("service_log_file", "../../otherprog/service.log");

    set_up_from(init, true, m_theirs);

    EXPECT_EQ(files_in(m_other), m_before);
    EXPECT_NE(standard_error().find(fmt::format("a file of user {}: not followed", lg::user_text(k_other_user))),
              std::string::npos)
        << standard_error();
}

// A file of root's that the other user moved into their own folder (from a
// folder they may write) is not the one their text may name: the service
// never writes into it; it is taken away and replaced by a new file.
TEST_F(FileNamedPathTest, RootsFileInItsOwnersFolderIsNotWritten)
{
    if (!m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto roots = m_theirs / "logs" / "service.log";
    write(roots, "root's own log\n", 0600);
    const gds_helper::unique_fd held(::open(roots.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    const auto init = their_file("service_log_file", "logs/service.log");

    set_up_from(init, true, m_theirs);

    std::string kept(64, '\0');
    const auto got = ::pread(held.get(), kept.data(), kept.size(), 0);
    ASSERT_GE(got, 0);
    kept.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(kept, "root's own log\n");
    EXPECT_NE(read_file(roots).find("a line of this process"), std::string::npos) << read_file(roots);
}

// Controls: the other user's file naming a path of their own, relative to the
// working folder, leads the log to their own log file; the operator's own
// file in the operator's own folder names the operator's log folder.
TEST_F(FileNamedPathTest, ItsOwnersEntriesKeepWorking)
{
    if (!m_given)
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto theirs = m_theirs / "logs" / "service.log";
    write(theirs, "their log\n", 0644);
    ASSERT_TRUE(give_away(theirs));
    const auto init = their_file("service_log_file", "logs/service.log");

    set_up_from(init, true, m_theirs);

    const auto text = read_file(theirs);
    EXPECT_TRUE(text.starts_with("their log\n")) << text;
    EXPECT_NE(text.find("a line of this process"), std::string::npos) << text << standard_error();

    // The same file of this process's own user (the operator running the
    // producer, or the service's own): trusted, and an absolute path works.
    const auto own = m_dir / "operator";
    fs::create_directory(own);
    const auto own_init = own / "init.json";
    write(own_init, fmt::format(R"({{"cti_log_file": "{}", "log_level": 2}})", (own / "logs" / "cti.log").string()),
          0600);
    set_up_from(own_init, false);
    EXPECT_NE(read_file(own / "logs" / "cti.log").find("a line of this process"), std::string::npos)
        << standard_error();
}

// The file's owner goes with the value it gave, and only with it: a later
// value for the key (the command line's) is the process's own.
TEST(FileNamedPathSource, StaysWithTheValueItGaveOnly)
{
    std::string pattern = (fs::temp_directory_path() / "brumo-source-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const auto theirs = dir / "theirs.json";
    std::ofstream(theirs) << R"({"service_log_file": "a/b.log", "log_level": 2})";
    const auto own = dir / "own.json";
    std::ofstream(own) << R"({"cti_log_file": "c/d.log"})";
    if (!give_away(theirs)) {
        fs::remove_all(dir);
        GTEST_SKIP() << "this process may not give entries to another user";
    }

    gds_helper::property_store_map store;
    ASSERT_TRUE(gds_helper::load_property_store_from_json_file(store, theirs));
    ASSERT_TRUE(gds_helper::load_property_store_from_json_file(store, own));
    const auto source = store.text_source_of("service_log_file");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->owner, k_other_user);
    EXPECT_EQ(source->file, theirs);
    EXPECT_FALSE(store.text_source_of("cti_log_file"));
    EXPECT_FALSE(store.text_source_of("log_level"));

    store.set_string("service_log_file", "from/the/command/line.log");
    EXPECT_FALSE(store.text_source_of("service_log_file"));
    fs::remove_all(dir);
}

} // namespace file_named_paths_test
