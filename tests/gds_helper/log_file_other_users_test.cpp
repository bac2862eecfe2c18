// One log path shared by processes of different users: the service's root
// and a consumer's producer run by a camera user. Whom each trusts at the
// path (its own user, root, the folder's owner) decides what it may take
// away: neither takes the other's trusted file, and a process without a file
// it may write says so once and holds no deleted file. Every case runs in a
// forked child of its own (log_setup_fixture.h), which acts as the other
// user through its effective ids; the tests run as root.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "gds_helper/log.h"
#include "gds_helper/log_control.h"
#include "gds_helper/log_file.h"
#include "gds_helper/log_file_sink.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/planted_entry.h"
#include "interposed_calls.h"
#include "support/child_process.h"
#include "support/log_setup_fixture.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace log_other_users_test {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using namespace log_test;

constexpr uid_t k_camera_user = 4242;
constexpr gid_t k_camera_group = 4243;
constexpr const char* k_producer_name = "brumo-gentl";
constexpr std::chrono::steady_clock::duration k_every_line{0};

struct entry_identity {
    ino_t inode;
    uid_t owner;
    mode_t mode;
    std::string content;

    bool operator==(const entry_identity&) const = default;
};

std::optional<entry_identity> identity_of(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return entry_identity{st.st_ino, st.st_uid, st.st_mode, read_file(path)};
}

void PrintTo(const entry_identity& entry, std::ostream* os)
{
    *os << fmt::format("inode {} of user {}, mode {:o}: \"{}\"", entry.inode, entry.owner, entry.mode, entry.content);
}

// The forked child's effective user and group for a while: files it makes
// are that user's, and its permission checks are that user's. The ids
// before it come back at the end of the scope (the saved user id stays
// root's, so every change may be undone).
class acting_as {
public:
    explicit acting_as(uid_t user) : m_user(::geteuid()), m_group(::getegid())
    {
        m_ok = become(user, user == 0 ? 0 : user);
    }
    acting_as(const acting_as&) = delete;
    acting_as& operator=(const acting_as&) = delete;
    ~acting_as() { EXPECT_TRUE(become(m_user, m_group)); }
    bool ok() const noexcept { return m_ok; }

private:
    static bool become(uid_t user, gid_t group)
    {
        return ::seteuid(0) == 0 && ::setegid(group) == 0 && ::seteuid(user) == 0;
    }

    uid_t m_user;
    gid_t m_group;
    bool m_ok = false;
};

// Standard error of the forked child goes to a file, read by the test.
void capture_standard_error(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    ::close(fd);
}

void log_line(spdlog::sinks::sink& sink, const std::string& text)
{
    sink.log(spdlog::details::log_msg("GTLProd", spdlog::level::info, text));
}

class OtherUsersTest : public LogSetupTest {
protected:
    void SetUp() override
    {
        LogSetupTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "acting as another user takes root";
        // The camera user reaches the shared folder through the private one.
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        m_stderr = m_dir / "stderr.txt";
    }

    // A folder in which others may make entries, root's.
    fs::path shared_folder(mode_t mode)
    {
        const auto folder = m_dir / "shared";
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), 0, k_camera_group), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder;
    }

    std::vector<std::string> said() const { return read_lines(m_stderr); }

    fs::path m_stderr;
};

// The service's file and a producer of a camera user on one path: the
// producer finds root's file, which it trusts and may not write. It takes
// nothing away and runs without its log file, saying so once; every line of
// the service stays in the service's file at the path.
class ServiceAndOtherUsersProducerTest : public OtherUsersTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(ServiceAndOtherUsersProducerTest, EveryServiceLineStaysReadable)
{
    constexpr int k_lines = 200;
    const auto log = shared_folder(GetParam()) / "service.log";
    in_child([&] {
        ::umask(022);
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        lg::log_control service(k_name, {}, true);
        service.create_file_sink(log);
        ASSERT_TRUE(service.file_sink());
        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "service line 0");
        const auto before = identity_of(log);
        ASSERT_TRUE(before);

        test_support::child_process producer([&] {
            lg::logger_table::instance().sink()->remove_sink(service.file_sink());
            capture_standard_error(m_stderr);
            // A member of the folder's group: it may make entries there.
            const gid_t groups[] = {k_camera_group};
            if (::setgroups(1, groups) != 0 || ::setresgid(k_camera_user, k_camera_user, k_camera_user) != 0 ||
                ::setresuid(k_camera_user, k_camera_user, k_camera_user) != 0)
                return 2;
            lg::log_control control(k_producer_name, {}, false);
            control.create_file_sink(log);
            for (int i = 0; i < 50; ++i)
                BRUMO_LOG(spdlog::level::info, lg::k_category_default, "producer line {}", i);
            return control.file_sink() ? 3 : 0;
        });
        EXPECT_EQ(producer.wait(std::chrono::seconds(30)), 0) << "the producer opened a file, or could not act";

        for (int i = 1; i < k_lines; ++i)
            BRUMO_LOG(spdlog::level::info, lg::k_category_default, "service line {}", i);
        const auto after = identity_of(log);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->inode, before->inode) << "the service's file was taken away";
        EXPECT_EQ(after->owner, 0u);
        int readable = 0;
        for (const auto& name : names_in(log.parent_path()))
            for (const auto& line : read_lines(log.parent_path() / name))
                readable += line.find("] service line ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(readable, k_lines);
        EXPECT_EQ(names_in(log.parent_path()), std::vector<std::string>{"service.log"});
    });
    const auto lines = said();
    ASSERT_EQ(lines.size(), 1u) << read_file(m_stderr);
    EXPECT_EQ(lines[0], fmt::format("{}: Failed to open log-file due to '{}' cannot be opened: Permission denied.",
                                    k_producer_name, log.string()));
}

INSTANTIATE_TEST_SUITE_P(Folders, ServiceAndOtherUsersProducerTest, ::testing::Values(03775, 02775, 0777, 01777),
                         [](const auto& info) { return fmt::format("Mode{:o}", info.param); });

// A producer streams into its own file in a folder every user may write;
// root puts its own file at the path, as the service does with another
// user's file it finds there first. The producer cannot write root's file:
// it lets its deleted file go, says so once, makes no entry in the folder
// while it waits, and writes at the path again once the path is free.
TEST_F(OtherUsersTest, ProducerWhoseFileRootTookOverHoldsNoDeletedFile)
{
    const auto folder = shared_folder(01777);
    const auto log = folder / "cti.log";
    const auto roots = folder / "cti.log.roots";
    in_child([&] {
        ::umask(022);
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        capture_standard_error(m_stderr);
        std::vector<std::string> entries_made;
        interposed::set_openat_hook([&](int, const char* name, int flags) {
            if ((flags & O_CREAT) != 0)
                entries_made.emplace_back(name);
            return 0;
        });
        {
            acting_as camera_user(k_camera_user);
            ASSERT_TRUE(camera_user.ok());
            auto opening = lg::log_file::open(log, false);
            ASSERT_TRUE(opening) << opening.error();
            auto producer = std::make_shared<lg::log_file_sink>(std::move(*opening), std::nullopt, k_every_line,
                                                                k_producer_name);
            producer->set_pattern("%v");
            log_line(*producer, "before");
            {
                acting_as root(0);
                std::ofstream(roots) << "root's log\n";
                fs::rename(roots, log);
            }
            entries_made.clear();
            for (int i = 0; i < 5; ++i)
                log_line(*producer, fmt::format("while root's file is there {}", i));
            EXPECT_EQ(entries_made, std::vector<std::string>{}) << "entries made while the producer waits";
            EXPECT_EQ(names_in(folder), std::vector<std::string>{"cti.log"});
            {
                acting_as root(0);
                EXPECT_EQ(deleted_files_open_in(folder), std::vector<std::string>{});
                EXPECT_EQ(read_file(log), "root's log\n");
                fs::remove(log);
            }
            log_line(*producer, "after");
            struct stat st{};
            ASSERT_EQ(::lstat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, k_camera_user);
            EXPECT_EQ(read_file(log), "after\n");
        }
        interposed::reset_hooks();
    });
    const auto lines = said();
    ASSERT_EQ(lines.size(), 1u) << read_file(m_stderr);
    EXPECT_EQ(lines[0], fmt::format("{}: Failed to open log-file due to '{}' cannot be opened: Permission denied. "
                                    "Its lines are dropped until it can be opened again.",
                                    k_producer_name, log.string()));
}

// A process's own file that it may not open for writing stays as it is, and
// the cause is said with the path; no warning names an owner.
TEST_F(OtherUsersTest, OwnUnopenableFileIsKeptAndSaid)
{
    const auto log = shared_folder(01777) / "cti.log";
    std::ofstream(log) << "the camera user's earlier lines\n";
    ASSERT_EQ(::chown(log.c_str(), k_camera_user, k_camera_user), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    const auto before = identity_of(log);
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        capture_standard_error(m_stderr);
        acting_as camera_user(k_camera_user);
        ASSERT_TRUE(camera_user.ok());
        lg::log_control control(k_producer_name, {}, false);
        control.create_file_sink(log);
        EXPECT_FALSE(control.file_sink());
    });
    EXPECT_EQ(identity_of(log), before);
    EXPECT_EQ(names_in(log.parent_path()), std::vector<std::string>{"cti.log"});
    const auto lines = said();
    ASSERT_EQ(lines.size(), 1u) << read_file(m_stderr);
    EXPECT_EQ(lines[0], fmt::format("{}: Failed to open log-file due to '{}' cannot be opened: Permission denied.",
                                    k_producer_name, log.string()));
}

// Another camera user's file at a producer's path in a sticky folder: the
// producer may not replace it, so it makes nothing beside it (no next file
// bound to fail its rename), leaves it as it is and says why once.
TEST_F(OtherUsersTest, AnotherUsersFileInAStickyFolderGetsNothingMadeBesideIt)
{
    constexpr uid_t k_second_camera_user = 4244;
    const auto log = shared_folder(01777) / "cti.log";
    std::ofstream(log) << "the other camera user's lines\n";
    ASSERT_EQ(::chown(log.c_str(), k_second_camera_user, k_second_camera_user), 0);
    const auto before = identity_of(log);
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        capture_standard_error(m_stderr);
        std::vector<std::string> entries_made;
        interposed::set_openat_hook([&](int, const char* name, int flags) {
            if ((flags & O_CREAT) != 0)
                entries_made.emplace_back(name);
            return 0;
        });
        {
            acting_as camera_user(k_camera_user);
            ASSERT_TRUE(camera_user.ok());
            lg::log_control control(k_producer_name, {}, false);
            control.create_file_sink(log);
            EXPECT_FALSE(control.file_sink());
        }
        interposed::reset_hooks();
        EXPECT_EQ(entries_made, std::vector<std::string>{});
    });
    EXPECT_EQ(identity_of(log), before);
    EXPECT_EQ(read_file(log), "the other camera user's lines\n");
    EXPECT_EQ(names_in(log.parent_path()), std::vector<std::string>{"cti.log"});
    const auto lines = said();
    ASSERT_EQ(lines.size(), 1u) << read_file(m_stderr);
    EXPECT_EQ(lines[0], fmt::format("{}: Failed to open log-file due to {}.", k_producer_name,
                                    gds_helper::planted_entry_kept_text(
                                        log, k_second_camera_user,
                                        std::make_error_code(std::errc::operation_not_permitted))));
}

// A rename that failed for a cause other than an entry in its way (the next
// file gone, an I/O error) takes nothing away: the other user's file at the
// path stays, and the cause is said.
class FailedRenameTest : public OtherUsersTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedRenameTest, LeavesTheEntryAtThePath)
{
    const auto log = shared_folder(01777) / "service.log";
    std::ofstream(log) << "another user's lines\n";
    ASSERT_EQ(::chown(log.c_str(), k_camera_user, k_camera_user), 0);
    const auto before = identity_of(log);
    const int cause = GetParam();
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        capture_standard_error(m_stderr);
        interposed::set_renameat_hook([cause](int, const char* from, int, const char* to) {
            return std::string_view(to) == "service.log" && std::string_view(from).starts_with("service.log.next-")
                       ? cause
                       : 0;
        });
        lg::log_control control(k_name, {}, true);
        control.create_file_sink(log);
        interposed::reset_hooks();
        EXPECT_FALSE(control.file_sink());
    });
    EXPECT_EQ(identity_of(log), before);
    EXPECT_EQ(names_in(log.parent_path()), std::vector<std::string>{"service.log"});
    const auto lines = said();
    ASSERT_EQ(lines.size(), 1u) << read_file(m_stderr);
    EXPECT_EQ(lines[0], fmt::format("{}: Failed to open log-file due to '{}' cannot be made: {}.", k_name,
                                    log.string(), std::strerror(cause)));
}

INSTANTIATE_TEST_SUITE_P(Causes, FailedRenameTest, ::testing::Values(ENOENT, EIO),
                         [](const auto& info) { return std::string(info.param == EIO ? "Eio" : "Enoent"); });

} // namespace log_other_users_test
