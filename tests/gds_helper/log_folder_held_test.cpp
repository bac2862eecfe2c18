// The log's folder is reached once and held: another user who moves it away
// and puts a link to another program's folder in its place, or makes a link
// where a folder of the path is missing, leads none of the log's writes,
// renames or removals there. Every case runs in a forked child of its own
// (log_setup_fixture.h).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "gds_helper/log.h"
#include "gds_helper/log_control.h"
#include "gds_helper/log_file.h"
#include "gds_helper/log_file_sink.h"
#include "failing_allocation.h"
#include "support/log_setup_fixture.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace log_folder_held_test {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using namespace log_test;

constexpr uid_t k_other_user = 4242;
constexpr std::chrono::steady_clock::duration k_every_line{0};

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_file(entry.path());
    return files;
}

std::size_t count_lines_with(const fs::path& folder, std::string_view text)
{
    std::size_t count = 0;
    for (const auto& [name, bytes] : files_in(folder)) {
        for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
            ++count;
    }
    return count;
}

// This process's standard error into a new file at the path.
void redirect_standard_error(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

std::string numbered_line(int i)
{
    return fmt::format("Packet posted: call number {} of a long enough line to fill the log soon", i);
}

class HeldLogFolderTest : public LogSetupTest {
protected:
    void SetUp() override
    {
        LogSetupTest::SetUp();
        // Another user's folder that every user may write, without the
        // sticky bit: that user may rename and replace what is in it, the
        // service's own folder included. (Given away only where this process
        // may: the cases that need it skip otherwise.)
        m_open = m_dir / "P";
        fs::create_directory(m_open);
        ::lchown(m_open.c_str(), k_other_user, k_other_user);
        ASSERT_EQ(::chmod(m_open.c_str(), 0777), 0);
        m_folder = m_open / "l";
        m_moved = m_open / "l-moved";
        fs::create_directory(m_folder);
        // Another program's root-only folder and files.
        m_elsewhere = m_dir / "elsewhere";
        fs::create_directory(m_elsewhere);
        fs::permissions(m_elsewhere, fs::perms::owner_all);
        for (const auto* name : {"service.log", "service.1.log", "service.2.log", "service.3.log", "cti.log"}) {
            std::ofstream(m_elsewhere / name) << fmt::format("another program's {}\n", name);
            fs::permissions(m_elsewhere / name, fs::perms::owner_read | fs::perms::owner_write);
        }
        m_elsewhere_before = files_in(m_elsewhere);
    }

    // Another user moves the log's folder away and puts a link to the other
    // program's folder at its path.
    void swap_folder_for_link()
    {
        fs::rename(m_folder, m_moved);
        fs::create_directory_symlink(m_elsewhere, m_folder);
        ASSERT_EQ(::lchown(m_folder.c_str(), k_other_user, k_other_user), 0);
    }

    fs::path m_open;
    fs::path m_folder;
    fs::path m_moved;           // where the log's folder goes
    fs::path m_elsewhere;
    std::map<std::string, std::string> m_elsewhere_before;
};

// The service's rotations after the swap rename and make files only in the
// folder it holds, and its log says once that the folder was moved away.
TEST_F(HeldLogFolderTest, ServiceRotatesInTheFolderItHolds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "this process may not give entries to another user";
    constexpr lg::log_file_bound k_small{4 * 1024, 5};
    constexpr int k_before = 10;
    constexpr int k_lines = 120;    // four rotations, all lines within the six files
    const auto log = m_folder / "service.log";
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(log);
        ASSERT_TRUE(control.file_sink());
        for (int i = 0; i < k_before; ++i)
            BRUMO_LOG(spdlog::level::trace, lg::k_category_ipc, "{}", numbered_line(i));
        swap_folder_for_link();
        for (int i = k_before; i < k_lines; ++i)
            BRUMO_LOG(spdlog::level::trace, lg::k_category_ipc, "{}", numbered_line(i));
    });
    EXPECT_EQ(files_in(m_elsewhere), m_elsewhere_before);
    ASSERT_TRUE(fs::is_regular_file(m_moved / "service.3.log")) << "the log never rotated three times";
    for (int i = 0; i < k_lines; ++i)
        EXPECT_EQ(count_lines_with(m_moved, "] " + numbered_line(i) + "\n"), 1u) << i;
    EXPECT_EQ(count_lines_with(m_moved, fmt::format("] The log folder '{}' was moved away or replaced; this service "
                                                    "goes on writing in the folder it opened first.", m_folder.string())),
              1u);
}

// Controls of the walk's rule: root's link to a root folder leads the
// service's log there, rotations included; and a root service whose log lies
// in a folder of an ordinary user (the operator's own) keeps working there:
// its second start finds its own folder and file there and appends to them.
TEST_F(HeldLogFolderTest, TrustedLinksAndAnOperatorsFolderKeepWorking)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "this process may not give entries to another user";
    constexpr lg::log_file_bound k_small{4 * 1024, 2};
    const auto roots = m_dir / "root-logs";
    fs::create_directory(roots);
    fs::create_directory_symlink(roots, m_dir / "to-root-logs");
    // The service's own folder in it, and the operator's folder itself.
    const auto operators = m_dir / "operator";
    const auto operators_own = m_dir / "operator-2";
    for (const auto& folder : {operators, operators_own}) {
        fs::create_directory(folder);
        ASSERT_EQ(::lchown(folder.c_str(), k_other_user, k_other_user), 0);
    }
    for (const auto& log : {m_dir / "to-root-logs" / "service.log", operators / "brumo" / "service.log",
                            operators_own / "service.log"}) {
        SCOPED_TRACE(log);
        for (int start = 0; start < 2; ++start) {
            in_child([&] {
                const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
                lg::log_control control(k_name, {}, true, k_small);
                control.create_file_sink(log);
                ASSERT_TRUE(control.file_sink());
                for (int i = 0; i < 40; ++i)
                    BRUMO_LOG(spdlog::level::info, lg::k_category_default, "start {} {}", start, numbered_line(i));
            });
        }
    }
    EXPECT_TRUE(fs::is_regular_file(roots / "service.2.log")) << "the log never rotated twice there";
    for (const auto& folder : {roots, operators / "brumo", operators_own}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(count_lines_with(folder, "start 1 " + numbered_line(39) + "\n"), 1u);
        EXPECT_EQ(count_lines_with(folder, "start 0 " + numbered_line(39) + "\n"), 1u);
    }
    EXPECT_EQ(count_lines_with(operators_own, "removed and replaced"), 0u);
}

// Each allocation of the log's set-up fails in turn, on a path through
// root's link: the process runs on, without its log file where the failed
// allocation left it none, and says so.
TEST_F(HeldLogFolderTest, AFailedAllocationInTheLogsSetUpEndsNothing)
{
    const auto roots = m_dir / "root-logs";
    fs::create_directory(roots);
    fs::create_directory_symlink(roots, m_dir / "to-root-logs");
    const std::string log = (m_dir / "to-root-logs" / "service.log").string();
    const auto captured = m_dir / "stderr.txt";
    for (const bool is_service : {true, false}) {
        SCOPED_TRACE(is_service ? "service" : "producer");
        in_child([&] {
            redirect_standard_error(captured);
            const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
            std::size_t without_file = 0;
            for (std::size_t n = 1; n < 100000; ++n) {
                lg::log_control control(k_name, {}, is_service);
                failing_allocation::arm(n);
                bool threw = false;
                try {
                    control.create_file_sink(log);
                } catch (...) {
                    threw = true;
                }
                const bool failed = failing_allocation::disarm();
                ASSERT_FALSE(threw) << "allocation " << n;
                if (!failed)
                    break;
                without_file += control.file_sink() ? 0 : 1;
                control.create_file_sink({});
            }
            EXPECT_GT(without_file, 0u);
        });
        EXPECT_NE(read_file(captured).find(": Failed to open log-file due to lack of memory."), std::string::npos)
            << read_file(captured);
    }
}

// A producer's folder swapped the same way: its looks at the path go
// through the folder it holds, and it says so once on standard error.
TEST_F(HeldLogFolderTest, ProducerWritesInTheFolderItHolds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "this process may not give entries to another user";
    const auto log = m_folder / "cti.log";
    const auto captured = m_dir / "stderr.txt";
    in_child([&] {
        redirect_standard_error(captured);
        auto opening = lg::log_file::open(log, false);
        ASSERT_TRUE(opening) << opening.error();
        auto producer = std::make_shared<lg::log_file_sink>(std::move(*opening), std::nullopt, k_every_line,
                                                            "brumo-gentl");
        producer->set_pattern("%v");
        const auto log_line = [&](const std::string& text) {
            producer->log(spdlog::details::log_msg("GTLProd", spdlog::level::info, text));
        };
        log_line("before");
        swap_folder_for_link();
        for (int i = 0; i < 5; ++i)
            log_line(fmt::format("after {}", i));
    });
    EXPECT_EQ(files_in(m_elsewhere), m_elsewhere_before);
    EXPECT_EQ(read_file(m_moved / "cti.log"), "before\nafter 0\nafter 1\nafter 2\nafter 3\nafter 4\n");
    EXPECT_EQ(read_file(captured), fmt::format("brumo-gentl: The log folder '{}' was moved away or replaced; the log "
                                               "goes on in the folder opened first.\n", m_folder.string()));
}

// Where a folder of the path is missing, another user's link made there in
// a folder every user may write is not followed, by the service or by a
// producer; nor is such a link below a folder that user made there: no file,
// the reason on standard error, the target untouched.
class LinkWhereAFolderIsMissingTest : public HeldLogFolderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkWhereAFolderIsMissingTest, IsNotFollowed)
{
    const bool is_service = GetParam();
    const auto sticky = m_dir / "Q";
    fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const auto theirs = sticky / "theirs";
    fs::create_directory(theirs);
    // Q/brumo: the link itself where a folder was missing; Q/theirs/logs:
    // below the other user's own folder made there.
    for (const auto& missing : {sticky / "brumo", theirs / "logs"}) {
        SCOPED_TRACE(missing);
        fs::create_directory_symlink(m_elsewhere, missing);
        if (::lchown(missing.c_str(), k_other_user, k_other_user) != 0 ||
            ::lchown(theirs.c_str(), k_other_user, k_other_user) != 0)
            GTEST_SKIP() << "this process may not give entries to another user";
        const auto log = missing / (is_service ? "service.log" : "cti.log");
        const auto captured = m_dir / "stderr.txt";
        in_child([&] {
            redirect_standard_error(captured);
            const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
            lg::log_control control(k_name, {}, is_service);
            control.create_file_sink(log.string());
            EXPECT_FALSE(control.file_sink());
            BRUMO_LOG(spdlog::level::err, lg::k_category_default, "a line for no file");
        });
        EXPECT_EQ(files_in(m_elsewhere), m_elsewhere_before);
        EXPECT_EQ(read_file(captured),
                  fmt::format("{}: Failed to open log-file due to '/' is a folder of user root (0), reached "
                              "through '{}', a link of user {}: not followed.\n",
                              k_name, missing.string(), k_other_user));
    }
}

INSTANTIATE_TEST_SUITE_P(Processes, LinkWhereAFolderIsMissingTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Service" : "Producer"); });

} // namespace log_folder_held_test
