// The log file at its path and at its older names, in a folder other users
// may write: its first open, its rotation, and what a full disk or a folder
// in the way does to them. Every case runs in a forked child of its own
// (log_setup_fixture.h); this program's renameat and openat are interposed
// (interposed_calls.h) so that an entry is planted, or a call fails, at
// exactly the right moment.
#include "gds_helper/log_file_sink.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gds_helper/log.h"
#include "gds_helper/log_control.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/planted_entry.h"
#include "interposed_calls.h"
#include "support/log_setup_fixture.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace log_file_test {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using namespace log_test;

constexpr uid_t k_other_user = 4242;
constexpr std::string_view k_victim_text = "root's own file, no log\n";

// What another user may put at the log's path while it rotates: a link to a
// file of ours, or a FIFO, which nobody reads.
enum class planted_kind { link_to_victim, fifo };

struct planting {
    std::string path;           // the log's own name
    planted_kind kind;
    std::string victim;         // the link's target
    int count = 0;              // entries planted so far
};

// A link to the victim that takes the place of the log's file between the
// look at the path and the open of it.
struct swap_at_open {
    std::string path;
    std::string victim;
    bool done = false;
};

void plant_entry(const planting& plant)
{
    if (plant.kind == planted_kind::link_to_victim)
        ::symlink(plant.victim.c_str(), plant.path.c_str());
    else
        ::mkfifo(plant.path.c_str(), 0666);
    ::lchown(plant.path.c_str(), k_other_user, k_other_user);
}

bool is_next_name_of(std::string_view name, std::string_view log_name)
{
    return name.starts_with(log_name) && name.substr(log_name.size()).starts_with(".next-");
}

// When the log rotates its file away from its name, the plant takes the
// free name at once, as another user looping on it in a shared folder would
// at some rotation.
void plant_at_each_rotation(planting& plant)
{
    const std::string name = fs::path(plant.path).filename().string();
    interposed::set_renamed_hook([&plant, name](int, const char* from, int, const char*) {
        if (name != from)
            return;
        plant_entry(plant);
        ++plant.count;
    });
}

// A link to the victim takes the place of the log's file right before the
// open that follows a look at its name.
void swap_at_the_open(swap_at_open& swap)
{
    const std::string name = fs::path(swap.path).filename().string();
    interposed::set_openat_hook([&swap, name](int, const char* opened, int flags) {
        if (swap.done || (flags & (O_PATH | O_DIRECTORY)) != 0 || name != opened)
            return 0;
        swap.done = true;
        ::unlink(swap.path.c_str());
        ::symlink(swap.victim.c_str(), swap.path.c_str());
        ::lchown(swap.path.c_str(), k_other_user, k_other_user);
        return 0;
    });
}

// A rotation's next file cannot be placed at the log's name.
void fail_placing(const std::string& log, int error)
{
    const std::string name = fs::path(log).filename().string();
    interposed::set_renameat_hook([name, error](int, const char* from, int, const char* to) {
        return name == to && is_next_name_of(from, name) ? error : 0;
    });
}

std::string storm_line(int i)
{
    return fmt::format("Packet posted: call number {} of the storm", i);
}

void log_storm_line(int i)
{
    BRUMO_LOG(spdlog::level::trace, lg::k_category_ipc, "{}", storm_line(i));
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.find(text) != std::string::npos; });
}

class LogFileTest : public LogSetupTest {
protected:
    void SetUp() override
    {
        LogSetupTest::SetUp();
        m_victim = m_dir / "victim";
        std::ofstream(m_victim) << k_victim_text;
        fs::permissions(m_victim, fs::perms::owner_read | fs::perms::owner_write);
    }

    // A folder every user may write, as /tmp is.
    void share_folder() { ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0); }

    void expect_victim_untouched() const
    {
        EXPECT_EQ(read_file(m_victim), k_victim_text);
        struct stat st{};
        ASSERT_EQ(::lstat(m_victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }

    fs::path m_victim;
};

class PlantedLogEntryTest : public LogFileTest, public ::testing::WithParamInterface<planted_kind> {
protected:
    void SetUp() override
    {
        LogFileTest::SetUp();
        m_plant = {m_log, GetParam(), m_victim.string()};
    }

    planting m_plant;
};

// Failing rows print their name, not their bytes.
void PrintTo(planted_kind kind, std::ostream* os)
{
    *os << (kind == planted_kind::fifo ? "fifo" : "link_to_victim");
}

std::string kind_name(const ::testing::TestParamInfo<planted_kind>& info)
{
    return info.param == planted_kind::fifo ? "Fifo" : "LinkToVictim";
}

// At each rotation the name is free for a moment; what another user plants
// there is never opened nor followed: the writer returns, the victim keeps
// its bytes, and the lines go on into a regular file of the log's own.
TEST_P(PlantedLogEntryTest, AtRotationIsReplacedAndLoggingGoesOn)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 2};
    constexpr int k_lines = 300;    // some 35 KiB of lines: eight rotations or more
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        plant_at_each_rotation(m_plant);
        for (int i = 0; i < k_lines; ++i)
            log_storm_line(i);
        interposed::reset_hooks();

        EXPECT_GE(m_plant.count, 2) << "the log never rotated";
        EXPECT_EQ(read_file(m_victim), k_victim_text);
        EXPECT_EQ(fs::symlink_status(m_log).type(), fs::file_type::regular);
        const auto current = read_lines(m_log);
        ASSERT_FALSE(current.empty());
        EXPECT_TRUE(current.back().ends_with("] " + storm_line(k_lines - 1))) << current.back();
        const auto warning = "] " + gds_helper::planted_entry_removed_text(m_log, k_other_user);
        EXPECT_TRUE(current.front().ends_with(warning)) << current.front();
    });
    expect_victim_untouched();
}

// In a folder only the service's user can write, the first open takes no
// link and no FIFO at the path either, the producer's as the service's, and
// leaves both where they are.
TEST_P(PlantedLogEntryTest, AtTheFirstOpenInAnOwnFolderIsRefusedAndLeftAlone)
{
    plant_entry(m_plant);
    const auto planted_type = fs::symlink_status(m_log).type();
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 4}, {"service_log_to_console", 0}});
        auto errors = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
        errors->set_pattern("%v");
        lg::logger_table::instance().sink()->add_sink(errors);
        const auto kind = GetParam() == planted_kind::fifo ? "a FIFO" : "a symbolic link";
        for (const bool is_service : {true, false}) {
            lg::log_control control(k_name, {}, is_service);
            control.create_file_sink(m_log);
            EXPECT_FALSE(control.file_sink()) << is_service;
            const auto lines = errors->last_formatted(1);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], fmt::format("Failed to open log-file due to '{}' is {}, not a regular file.\n",
                                            m_log, kind)) << is_service;
        }
    });
    EXPECT_EQ(fs::symlink_status(m_log).type(), planted_type);
    expect_victim_untouched();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLogEntryTest,
                         ::testing::Values(planted_kind::link_to_victim, planted_kind::fifo), kind_name);

// What may be at the log's path in a shared folder before the first open.
enum class first_entry { other_users_file, hard_link_to_victim, other_users_folder, other_users_link,
                         other_users_fifo, own_file };

struct first_open_case {
    const char* name;
    first_entry entry;
};

const first_open_case k_first_open_cases[] = {
    {"OtherUsersFile", first_entry::other_users_file},
    {"HardLinkToVictim", first_entry::hard_link_to_victim},
    {"OtherUsersFolder", first_entry::other_users_folder},
    {"OtherUsersLink", first_entry::other_users_link},
    {"OtherUsersFifo", first_entry::other_users_fifo},
    {"OwnFile", first_entry::own_file},
};

void PrintTo(const first_open_case& row, std::ostream* os)
{
    *os << row.name;
}

// Folders others can write: every user (as /tmp, and without the sticky
// bit), and only the folder's group (a folder of root's and a camera
// users' group, the natural place for their logs).
constexpr mode_t k_shared_folder_modes[] = {01777, 0777, 02775};

class FirstOpenInASharedFolderTest
    : public LogFileTest, public ::testing::WithParamInterface<std::tuple<first_open_case, bool, mode_t>> {
protected:
    // False when this process may not give entries to another user.
    bool plant(first_entry entry)
    {
        switch (entry) {
        case first_entry::other_users_file:
            std::ofstream(m_log) << "another user's line\n";
            fs::permissions(m_log, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
            break;
        case first_entry::hard_link_to_victim:
            // The victim is this process's own, and so is the link's inode.
            return ::link(m_victim.c_str(), m_log.c_str()) == 0;
        case first_entry::other_users_folder:
            fs::create_directory(m_log);
            std::ofstream(fs::path(m_log) / "inside") << "theirs";
            if (::lchown((fs::path(m_log) / "inside").c_str(), k_other_user, k_other_user) != 0)
                return false;
            break;
        case first_entry::other_users_link:
            fs::create_symlink(m_victim, m_log);
            break;
        case first_entry::other_users_fifo:
            ::mkfifo(m_log.c_str(), 0666);
            break;
        case first_entry::own_file:
            std::ofstream(m_log) << "previous\n";
            return true;
        }
        return ::lchown(m_log.c_str(), k_other_user, k_other_user) == 0;
    }
};

// In a folder others can write, nothing at the path that is not the
// service's own sole file is written into: it is taken away unopened (a
// hard link's other name keeps its bytes) and a new file of the log's own
// takes its place, starting with a warning that names the entry's owner.
TEST_P(FirstOpenInASharedFolderTest, EntryThatIsNotOursIsReplacedWithAWarning)
{
    const auto& [row, is_service, mode] = GetParam();
    ASSERT_EQ(::chmod(m_dir.c_str(), mode), 0);
    if (!plant(row.entry))
        GTEST_SKIP() << "this process may not give files to another user";
    const bool replaced = row.entry != first_entry::own_file;
    // A second name of this process's own file is said as such, not as another user's entry.
    const std::string warning = row.entry == first_entry::hard_link_to_victim
                                    ? fmt::format("'{}' was one of 2 names of a file, not this service's own file: "
                                                  "removed and replaced.", m_log)
                                    : gds_helper::planted_entry_removed_text(m_log, k_other_user);
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, is_service);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "after the first open");

        struct stat st{};
        ASSERT_EQ(::lstat(m_log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        const auto lines = read_lines(m_log);
        ASSERT_EQ(lines.size(), 2u) << read_file(m_log);
        if (replaced)
            EXPECT_TRUE(lines[0].ends_with("] " + warning)) << lines[0];
        else
            EXPECT_EQ(lines[0], "previous");
        EXPECT_TRUE(lines[1].ends_with("] after the first open")) << lines[1];
    });
    expect_victim_untouched();
    if (row.entry == first_entry::other_users_folder) {
        // Moved aside whole, its content untouched.
        const auto names = names_in(m_dir);
        const auto aside = std::find_if(names.begin(), names.end(),
                                        [](const auto& name) { return name.starts_with("service.log.planted-"); });
        ASSERT_NE(aside, names.end());
        EXPECT_EQ(read_file(m_dir / *aside / "inside"), "theirs");
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, FirstOpenInASharedFolderTest,
                         ::testing::Combine(::testing::ValuesIn(k_first_open_cases), ::testing::Bool(),
                                            ::testing::ValuesIn(k_shared_folder_modes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Service" : "Producer") +
                                    fmt::format("In{:o}", std::get<2>(info.param));
                         });

// A link swapped in between the look at the path and the open of it is not
// followed: in an own folder the open is refused, in a shared one the link
// is replaced; the file it names keeps its bytes either way.
class LinkSwappedInAtTheOpenTest : public LogFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkSwappedInAtTheOpenTest, IsNotWrittenThrough)
{
    const bool shared = GetParam();
    if (shared)
        share_folder();
    std::ofstream(m_log) << "previous\n";
    swap_at_open swap{m_log, m_victim.string()};
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true);
        swap_at_the_open(swap);
        control.create_file_sink(m_log);
        interposed::reset_hooks();
        EXPECT_TRUE(swap.done) << "the log's path was never opened";
        BRUMO_LOG(spdlog::level::err, lg::k_category_default, "after the first open");
        EXPECT_EQ(static_cast<bool>(control.file_sink()), shared);
        EXPECT_EQ(fs::symlink_status(m_log).type(), shared ? fs::file_type::regular : fs::file_type::symlink);
    });
    expect_victim_untouched();
}

INSTANTIATE_TEST_SUITE_P(Folders, LinkSwappedInAtTheOpenTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Shared" : "Own"); });

// With the console off the loggers have no sink at all: the cause goes to
// standard error, once, with the path.
TEST_F(LogFileTest, UnopenableLogFileIsSaidOnStandardError)
{
    fs::create_directory(m_log);
    const auto captured = m_dir / "stderr.txt";
    in_child([&] {
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        const auto control = setup_service({{"log_level", 4}, {"service_log_to_console", 0},
                                            {"service_log_file", m_log.c_str()}});
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(fd);
        EXPECT_FALSE(control->file_sink());
    });
    EXPECT_EQ(read_file(captured), fmt::format("{}: Failed to open log-file due to '{}' is a directory, not a "
                                               "regular file.\n", k_name, m_log));
}

// A full disk takes part of a line: the next line starts on a line of its
// own, not glued to the piece.
TEST_F(LogFileTest, LineAfterAShortWriteIsNotGluedToItsPiece)
{
    constexpr std::uintmax_t k_piece = 10;
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "a whole line");

        // A file size limit cuts the write short, as a full disk does.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit cut = saved;
        cut.rlim_cur = fs::file_size(m_log) + k_piece;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "a line cut short");
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "the next line");

        const auto lines = read_lines(m_log);
        ASSERT_EQ(lines.size(), 3u) << read_file(m_log);
        EXPECT_TRUE(lines[0].ends_with("] a whole line")) << lines[0];
        EXPECT_EQ(lines[1].size(), k_piece) << lines[1];
        EXPECT_TRUE(lines[2].starts_with("[")) << lines[2];
        EXPECT_TRUE(lines[2].ends_with("] the next line")) << lines[2];
    });
}

// What a crash between making a rotation's next file and renaming it left is
// removed at the first open: only the service's own empty files under that
// exact name.
TEST_F(LogFileTest, LeftoverNextFilesOfTheServiceAreRemovedAtTheFirstOpen)
{
    constexpr std::string_view k_uuid = "0f6b2c1e-5d4a-4e8f-9a3b-7c2d1e0f9a8b";
    const auto next = [&](std::string_view prefix, char last) {
        std::string name = fmt::format("{}.next-{}", prefix, k_uuid);
        name.back() = last;
        return m_dir / name;
    };
    std::ofstream{next("service.log", '0')};                   // the only one removed
    std::ofstream(next("service.log", '1')) << "a line";        // has content
    std::ofstream{next("service.log", '2')};                    // another user's
    fs::create_symlink(m_dir / "empty-target", next("service.log", '3'));
    std::ofstream{m_dir / "empty-target"};
    std::ofstream{m_dir / "service.log.next-0"};                 // not a next file's name
    std::ofstream{next("other.log", '4')};                       // another log's
    if (::lchown(next("service.log", '2').c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give files to another user";
    auto expected = names_in(m_dir);
    expected.erase(std::find(expected.begin(), expected.end(), next("service.log", '0').filename().string()));
    expected.push_back("service.log");
    std::sort(expected.begin(), expected.end());

    in_child([&] {
        const auto set_up = setup_service({{"log_level", 4}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true);
        control.create_file_sink(m_log);
        EXPECT_TRUE(control.file_sink());
    });
    EXPECT_EQ(names_in(m_dir), expected);
}

// Entries at older names that cannot simply be moved up: another user's
// empty file at NAME.2 and a folder at NAME.3. The rotation goes on past
// them: in a shared folder they are taken away at the start (and one
// planted later at the next rotation) with a warning naming their owner, in
// an own folder the name in the way costs the older file before it. No rotation empties the current file, so the older files stay full.
// Who put the entries in the way at the older names, and where.
enum class older_names { own_folder, shared_other_users, shared_own };

class OlderNamesTest : public LogFileTest, public ::testing::WithParamInterface<older_names> {};

TEST_P(OlderNamesTest, EntriesInTheWayNeverEmptyTheCurrentFile)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 3};
    constexpr int k_lines = 600;    // some 70 KiB of lines: about 16 rotations
    const bool shared = GetParam() != older_names::own_folder;
    // Only another user's entries are taken away; the service's own stay.
    const bool taken_away = GetParam() == older_names::shared_other_users;
    const auto older = [&](int index) { return m_dir / fmt::format("service.{}.log", index); };
    if (shared)
        share_folder();
    std::ofstream{older(2)};
    fs::create_directory(older(3));
    std::ofstream(older(3) / "inside") << "theirs";
    const uid_t owner = taken_away ? k_other_user : ::geteuid();
    if (::lchown(older(2).c_str(), owner, owner) != 0 || ::lchown(older(3).c_str(), owner, owner) != 0)
        GTEST_SKIP() << "this process may not give files to another user";
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        if (taken_away) {
            // Gone at the start already; nothing takes their names then.
            const auto at_start = read_lines(m_log);
            for (const int index : {2, 3}) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(older(index)))) << index;
                EXPECT_TRUE(any_line_contains(
                    at_start, "] " + gds_helper::planted_entry_removed_text(older(index), k_other_user, false)))
                    << index;
            }
            // One planted while the service runs goes at the next rotation.
            std::ofstream{older(2)};
            ASSERT_EQ(::lchown(older(2).c_str(), k_other_user, k_other_user), 0);
        }
        int line = 0;
        for (; line < k_lines && !fs::exists(older(1)); ++line)
            log_storm_line(line);
        ASSERT_TRUE(fs::exists(older(1))) << "the log never rotated";
        const auto first_rotation = read_lines(m_log);
        if (taken_away) {
            EXPECT_TRUE(any_line_contains(first_rotation,
                                          "] " + gds_helper::planted_entry_removed_text(older(2), k_other_user, false)));
            EXPECT_FALSE(any_line_contains(first_rotation, "replaced"));
        }
        for (; line < k_lines; ++line)
            log_storm_line(line);

        std::uintmax_t kept = 0;
        for (const int index : {1, 2, 3}) {
            if (!taken_away && index == 3) {
                EXPECT_TRUE(fs::is_directory(older(3)));
                continue;
            }
            ASSERT_TRUE(fs::is_regular_file(older(index))) << index;
            EXPECT_FALSE(any_line_contains(read_lines(older(index)), "starts again")) << index;
            kept += fs::file_size(older(index));
        }
        EXPECT_FALSE(any_line_contains(read_lines(m_log), "starts again"));
        kept += fs::file_size(m_log);
        // Each older file holds nearly its bound: a line less at most.
        const std::uintmax_t full_older_files = taken_away ? 3 : 2;
        EXPECT_GT(kept, full_older_files * k_small.bytes_per_file * 9 / 10);
        const auto current = read_lines(m_log);
        ASSERT_FALSE(current.empty());
        EXPECT_TRUE(current.back().ends_with("] " + storm_line(k_lines - 1))) << current.back();
    });
    // Nothing of the folder in the way was walked into.
    const auto names = names_in(m_dir);
    const auto aside = std::find_if(names.begin(), names.end(),
                                    [](const auto& name) { return name.starts_with("service.3.log.planted-"); });
    const fs::path kept_folder = taken_away ? (aside == names.end() ? fs::path() : m_dir / *aside) : older(3);
    EXPECT_EQ(read_file(kept_folder / "inside"), "theirs");
}

INSTANTIATE_TEST_SUITE_P(Folders, OlderNamesTest,
                         ::testing::Values(older_names::own_folder, older_names::shared_other_users,
                                           older_names::shared_own),
                         [](const auto& info) {
                             switch (info.param) {
                             case older_names::own_folder: return std::string("Own");
                             case older_names::shared_other_users: return std::string("Shared");
                             case older_names::shared_own: return std::string("SharedWithOwnEntries");
                             }
                             return std::string();
                         });

// An older file that can neither move up nor be removed (a folder of the
// service's own at NAME.2, with a file at NAME.3) stays: the line about it
// says so, and never that it was dropped.
TEST_F(LogFileTest, AnOlderEntryThatCannotMoveNorGoIsNotSaidToBeDropped)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 3};
    const auto older = [&](int index) { return m_dir / fmt::format("service.{}.log", index); };
    fs::create_directory(older(2));
    std::ofstream(older(2) / "inside") << "kept";
    std::ofstream(older(3)) << "third\n";
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        for (int line = 0; line < 600 && !fs::exists(older(1)); ++line)
            log_storm_line(line);
        ASSERT_TRUE(fs::exists(older(1))) << "the log never rotated";
    });
    const auto lines = read_lines(m_log);
    const auto said = fmt::format("'{}' cannot become '{}': {}. It cannot be dropped either: {}.", older(2).string(),
                                  older(3).string(), std::generic_category().message(ENOTDIR),
                                  std::generic_category().message(EISDIR));
    EXPECT_TRUE(any_line_contains(lines, said)) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_FALSE(any_line_contains(lines, fmt::format("'{}' cannot become '{}': {}. It is dropped.",
                                                      older(2).string(), older(3).string(),
                                                      std::generic_category().message(ENOTDIR))));
    EXPECT_EQ(read_file(older(2) / "inside"), "kept");
}

// Every storm line in [first, last) is in exactly one of the log's files,
// in order: nothing was emptied or lost.
void expect_every_line_once(const fs::path& folder, int first, int last)
{
    std::vector<int> seen(static_cast<std::size_t>(last - first), 0);
    for (const auto& name : names_in(folder)) {
        if (!name.starts_with("service."))
            continue;
        int previous = -1;
        for (const auto& line : read_lines(folder / name)) {
            const auto at = line.find("] Packet posted: call number ");
            if (at == std::string::npos)
                continue;
            const int i = std::stoi(line.substr(at + 29));
            EXPECT_GT(i, previous) << name;
            previous = i;
            if (i >= first && i < last)
                ++seen[static_cast<std::size_t>(i - first)];
        }
    }
    for (int i = first; i < last; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i - first)], 1) << storm_line(i);
}

std::size_t count_lines_with(const fs::path& folder, std::string_view text)
{
    std::size_t count = 0;
    for (const auto& name : names_in(folder))
        for (const auto& line : read_lines(folder / name))
            count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A rotation that cannot place its next file at the name after the current
// file became NAME.1: that file keeps every byte and takes the lines, the
// error line says so once per bound, and the rotation is tried again later
// without moving the older files again.
class UnplacedNextFileTest : public LogFileTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnplacedNextFileTest, OlderFileKeepsEveryByte)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 2};
    constexpr int k_lines = 300;    // some 35 KiB of lines: eight bounds
    const auto first_older = m_dir / "service.1.log";
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        fail_placing(m_log, GetParam());
        int line = 0;
        for (; line < k_lines && !fs::exists(first_older); ++line)
            log_storm_line(line);
        ASSERT_TRUE(fs::exists(first_older)) << "the log never rotated";
        const auto moved_bytes = fs::file_size(first_older);
        for (; line < k_lines; ++line)
            log_storm_line(line);
        interposed::reset_hooks();

        EXPECT_FALSE(fs::exists(m_log));
        EXPECT_GT(fs::file_size(first_older), moved_bytes + 6 * k_small.bytes_per_file);
        expect_every_line_once(m_dir, 0, k_lines);
        const auto said = count_lines_with(
            m_dir, fmt::format("] Failed to rotate the log file: '{}' cannot be made: {}. '{}' keeps what was "
                               "written and goes on until the rotation is tried again.",
                               m_log, std::strerror(GetParam()), first_older.string()));
        EXPECT_GE(said, 6u);
        EXPECT_LE(said, 9u) << "said at every line, not once per bound";

        // Placed at the next try: the older file stays where it is, whole.
        const auto held_bytes = fs::file_size(first_older);
        constexpr int k_placed_lines = 20;     // within one bound
        for (int i = 0; i < k_placed_lines; ++i)
            log_storm_line(k_lines + i);
        EXPECT_TRUE(fs::is_regular_file(m_log));
        EXPECT_GE(fs::file_size(first_older), held_bytes);
        EXPECT_FALSE(fs::exists(m_dir / "service.2.log"));
        expect_every_line_once(m_dir, 0, k_lines + k_placed_lines);
        for (const auto& name : names_in(m_dir))
            EXPECT_FALSE(name.starts_with("service.log.next-")) << name;
    });
}

INSTANTIATE_TEST_SUITE_P(Causes, UnplacedNextFileTest, ::testing::Values(EIO, ENOSPC),
                         [](const auto& info) { return std::string(info.param == EIO ? "Eio" : "Enospc"); });

// A rotation that cannot make its next file (no inode, no space) moves
// nothing: the current file keeps every byte, and says why once per bound.
TEST_F(LogFileTest, NextFileThatCannotBeMadeLeavesTheCurrentFileWhole)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 2};
    constexpr int k_lines = 300;
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        interposed::set_openat_hook([](int, const char* name, int flags) {
            return (flags & O_EXCL) != 0 && is_next_name_of(name, "service.log") ? ENOSPC : 0;
        });
        for (int i = 0; i < k_lines; ++i)
            log_storm_line(i);
        interposed::reset_hooks();

        EXPECT_FALSE(fs::exists(m_dir / "service.1.log"));
        EXPECT_GT(fs::file_size(m_log), 7 * k_small.bytes_per_file);
        expect_every_line_once(m_dir, 0, k_lines);
        const auto said = count_lines_with(m_dir, fmt::format("' cannot be made: No space left on device. '{}' keeps "
                                                              "what was written and goes on until the rotation is "
                                                              "tried again.", m_log));
        EXPECT_GE(said, 6u);
        EXPECT_LE(said, 9u) << "said at every line, not once per bound";
    });
}

// A current file that cannot become NAME.1 (a folder of the service's own
// user in the way, in its own folder) stays at the name and keeps every
// line; the error line says why once per bound.
TEST_F(LogFileTest, CurrentFileThatCannotMoveKeepsEveryLine)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 1};    // the folder is not moved up itself
    constexpr int k_lines = 300;
    const auto first_older = m_dir / "service.1.log";
    fs::create_directory(first_older);
    std::ofstream(first_older / "inside") << "the operator's";
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        for (int i = 0; i < k_lines; ++i)
            log_storm_line(i);

        EXPECT_GT(fs::file_size(m_log), 7 * k_small.bytes_per_file);
        expect_every_line_once(m_dir, 0, k_lines);
        const auto said = count_lines_with(m_dir, fmt::format("] Failed to rotate the log file: '{}' cannot become "
                                                              "'{}': Is a directory. '{}' keeps what was written",
                                                              m_log, first_older.string(), m_log));
        EXPECT_GE(said, 6u);
        EXPECT_LE(said, 9u) << "said at every line, not once per bound";
    });
    EXPECT_EQ(read_file(first_older / "inside"), "the operator's");
}

} // namespace log_file_test
