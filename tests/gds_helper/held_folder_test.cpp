// The walk to the folder of a path an operator names, and the folder held
// once it was reached: no step leads from an entry of a user who is not
// trusted to an entry of another owner, each name is judged and used through
// one descriptor, and a folder moved away or swapped for a link afterwards
// leads nothing of this process elsewhere.
#include "gds_helper/held_folder.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "failing_allocation.h"
#include "interposed_calls.h"
#include "support/child_process.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace held_folder_test {

namespace fs = std::filesystem;
using gds_helper::held_folder;

// Two users who are neither root nor this process's: B, who plants, and a
// third user C, whose folders B must not lead the process into.
constexpr uid_t k_user_b = 4242;
constexpr uid_t k_user_c = 4343;

// Removes a tree through descriptors: a path deeper than the system's path
// limit cannot be removed by its name.
void remove_tree_at(int folder, const char* name)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* listing = ::fdopendir(fd)) {
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(listing)) {
                const std::string entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..")
                    names.push_back(entry_name);
            }
            for (const auto& entry_name : names)
                remove_tree_at(::dirfd(listing), entry_name.c_str());
            ::closedir(listing);
        } else {
            ::close(fd);
        }
    }
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0)
        ::unlinkat(folder, name, 0);
}

class HeldFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "held-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Another user may write it, as /tmp.
        ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
        // Another program's root-only folder.
        m_elsewhere = m_dir / "elsewhere";
        fs::create_directory(m_elsewhere);
        fs::permissions(m_elsewhere, fs::perms::owner_all);
    }
    void TearDown() override
    {
        interposed::reset_hooks();
        remove_tree_at(AT_FDCWD, m_dir.c_str());
    }

    // Whether the process may give entries away (it runs as root in CI).
    static bool give_to(uid_t user, const fs::path& entry) { return ::lchown(entry.c_str(), user, user) == 0; }
    static bool may_give_away() { return ::geteuid() == 0; }

    static fs::path folder_of(uid_t user, const fs::path& path)
    {
        fs::create_directory(path);
        give_to(user, path);
        return path;
    }
    static fs::path link_of(uid_t user, const fs::path& target, const fs::path& path)
    {
        fs::create_directory_symlink(target, path);
        give_to(user, path);
        return path;
    }

    // Where the link of that name in the folder leads, looked at as the settings' read looks at it.
    static std::expected<gds_helper::held_link_target, std::string> follow(const held_folder& folder, const char* name)
    {
        const int link = ::openat(folder.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat looked_at{};
        if (link < 0 || ::fstat(link, &looked_at) != 0)
            return std::unexpected(std::string("cannot be looked at"));
        auto reached = held_folder::follow_link(folder, name, link, looked_at);
        ::close(link);
        return reached;
    }

    // A file made through the held folder, as the log and the settings make theirs.
    static bool make_file_in(const held_folder& folder, const char* name)
    {
        const int fd = ::openat(folder.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    fs::path m_dir;
    fs::path m_elsewhere;
};

TEST_F(HeldFolderTest, MissingFoldersAreMadeOnlyWhenAsked)
{
    const auto file = m_dir / "a" / "b" / "settings.json";
    const auto refused = held_folder::open(file, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(refused.error().find("cannot be reached"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(m_dir / "a"));

    const auto made = held_folder::open(file, true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / "b"));
    EXPECT_EQ(made->path(), m_dir / "a" / "b");
    EXPECT_EQ(made->path_of("settings.json"), file);
    EXPECT_FALSE(made->moved_away());
}

// One walk each: the path below the test folder, and where the file made
// through the held folder must land (nothing for a refused step).
struct step_case {
    const char* name;
    const char* path;
    const char* lands_in;
    // A part of the refusal's text: the path and both owners.
    const char* refusal;
};

// The tree every case walks, in a folder every user may write (as /tmp):
//   b/            a folder of B, where a folder of the path was missing
//   b/to-root     B's link to another program's root-only folder
//   b/up          B's relative link to that folder: "../elsewhere"
//   b/own         B's own folder
//   b/to-own      B's link to it ("own": an absolute text would start at
//                 root's folder "/", a step B's link may not take)
//   b/to-to-own   B's link to B's link
//   b/back        B's link "../b/own", which leaves B's entries and comes back
//   b/c           a folder of the third user C inside B's
//   b/to-c        B's link to C's folder
//   b/made        a folder of this process's user, made there at an earlier start
//   r/            this process's folder (root's, in CI)
//   r/to-b-own    root's link to B's folder
//   r/to-root     root's link to another root folder
//   g/            root's folder its group may write (2775), holding root's
//                 folder logs and root's link to-root to another root folder
//   o/            root's folder every user may write (0777), holding logs
//   s/            root's folder of mode 3775 (sticky), holding logs
//   bo/           B's folder every user may write (0777), holding root's logs
const step_case k_step_cases[] = {
    {"LinkOfBToRootsFolder", "b/to-root/x.log", nullptr, "' is a folder of user root (0), reached through '"},
    {"RelativeLinkOfBOutOfItsFolder", "b/up/x.log", nullptr, "' is a folder of user root (0), reached through '"},
    {"LinkOfBToItsOwnFolder", "b/to-own/x.log", "b/own", nullptr},
    {"LinkOfBThatLeavesItsEntriesAndComesBack", "b/back/x.log", nullptr,
     "' is a folder of user root (0), reached through '"},
    {"LinkOfBToItsOwnLink", "b/to-to-own/x.log", "b/own", nullptr},
    {"FolderOfAThirdUserInBsFolder", "b/c/x.log", nullptr,
     "/b/c' is a folder of user 4343 inside a folder of user 4242"},
    {"LinkOfBToAThirdUsersFolder", "b/to-c/x.log", nullptr, "' is a folder of user 4343, reached through '"},
    {"OwnFolderMadeInBsFolder", "b/made/x.log", "b/made", nullptr},
    {"BsOwnFolder", "b/own/x.log", "b/own", nullptr},
    {"RootsLinkToBsFolder", "r/to-b-own/x.log", "b/own", nullptr},
    {"RootsLinkToRootsFolder", "r/to-root/x.log", "elsewhere", nullptr},
    // Others may rename root's entries in root's folder: no step out of it.
    {"RootsFolderInRootsFolderItsGroupMayWrite", "g/logs/x.log", nullptr,
     "/g' is a folder of user root (0) that the members of group 4242 may write, without the sticky bit"},
    {"RootsLinkInRootsFolderItsGroupMayWrite", "g/to-root/x.log", nullptr,
     "/g' is a folder of user root (0) that the members of group 4242 may write, without the sticky bit"},
    {"ParentOfRootsFolderItsGroupMayWrite", "g/../r/x.log", nullptr,
     "/g' is a folder of user root (0) that the members of group 4242 may write, without the sticky bit"},
    {"RootsFolderInRootsFolderOpenToAll", "o/logs/x.log", nullptr,
     "/o' is a folder of user root (0) that every user may write, without the sticky bit"},
    {"FileInRootsFolderItsGroupMayWrite", "g/x.log", "g", nullptr},
    {"RootsFolderInRootsStickyFolderItsGroupMayWrite", "s/logs/x.log", "s/logs", nullptr},
    {"RootsFolderInBsFolderOpenToAll", "bo/logs/x.log", "bo/logs", nullptr},
};

void PrintTo(const step_case& step, std::ostream* os)
{
    *os << step.name;
}

class StepTreeTest : public HeldFolderTest {
protected:
    void SetUp() override
    {
        HeldFolderTest::SetUp();
        if (!may_give_away())
            GTEST_SKIP() << "needs to give entries to other users";
        const auto b = folder_of(k_user_b, m_dir / "b");
        link_of(k_user_b, m_elsewhere, b / "to-root");
        link_of(k_user_b, "../elsewhere", b / "up");
        folder_of(k_user_b, b / "own");
        link_of(k_user_b, "own", b / "to-own");
        link_of(k_user_b, "../b/own", b / "back");
        link_of(k_user_b, "to-own", b / "to-to-own");
        folder_of(k_user_c, b / "c");
        link_of(k_user_b, "c", b / "to-c");
        fs::create_directory(b / "made");
        const auto r = m_dir / "r";
        fs::create_directory(r);
        link_of(0, b / "own", r / "to-b-own");
        link_of(0, m_elsewhere, r / "to-root");
        const auto g = root_folder(m_dir / "g", 02775);
        ASSERT_EQ(::lchown(g.c_str(), 0, k_user_b), 0);
        ASSERT_EQ(::chmod(g.c_str(), 02775), 0);
        root_folder(g / "logs", 0700);
        link_of(0, m_elsewhere, g / "to-root");
        root_folder(root_folder(m_dir / "o", 0777) / "logs", 0700);
        root_folder(root_folder(m_dir / "s", 03775) / "logs", 0700);
        const auto bo = folder_of(k_user_b, m_dir / "bo");
        ASSERT_EQ(::chmod(bo.c_str(), 0777), 0);
        root_folder(bo / "logs", 0700);
    }

    static fs::path root_folder(const fs::path& path, mode_t mode)
    {
        fs::create_directory(path);
        give_to(0, path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
};

class StepRuleTest : public StepTreeTest, public ::testing::WithParamInterface<step_case> {};

TEST_P(StepRuleTest, LeadsOnlyWhereTheRuleAllows)
{
    const auto& step = GetParam();
    for (const bool make_missing : {false, true}) {
        SCOPED_TRACE(make_missing ? "with missing folders made" : "without");
        const auto held = held_folder::open(m_dir / step.path, make_missing);
        if (step.lands_in == nullptr) {
            ASSERT_FALSE(held);
            EXPECT_EQ(errno, EACCES);
            EXPECT_NE(held.error().find(step.refusal), std::string::npos) << held.error();
            EXPECT_NE(held.error().find("not followed"), std::string::npos) << held.error();
            if (std::string(step.refusal).find("sticky") != std::string::npos) {
                EXPECT_NE(held.error().find("chmod +t"), std::string::npos) << held.error();
            }
            continue;
        }
        ASSERT_TRUE(held) << held.error();
        ASSERT_TRUE(make_file_in(*held, make_missing ? "made.log" : "x.log"));
        EXPECT_TRUE(fs::exists(m_dir / step.lands_in / (make_missing ? "made.log" : "x.log")));
    }
    EXPECT_TRUE(fs::is_empty(m_elsewhere) || std::string(step.lands_in ? step.lands_in : "") == "elsewhere");
    // A refused walk leads nowhere, not even back to where it may go.
    if (step.lands_in == nullptr) {
        EXPECT_TRUE(fs::is_empty(m_dir / "b" / "own"));
    }
    EXPECT_TRUE(fs::is_empty(m_dir / "b" / "c"));
}

INSTANTIATE_TEST_SUITE_P(Steps, StepRuleTest, ::testing::ValuesIn(k_step_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A link at the file's name, root's own, is not followed out of a folder
// whose entries others may rename; in a sticky one it is.
TEST_F(StepTreeTest, ALinkInAFolderOthersMayRenameInIsNotFollowed)
{
    link_of(0, m_elsewhere, m_dir / "s" / "to-root");
    const auto shared = held_folder::open(m_dir / "g" / "settings.json", false);
    ASSERT_TRUE(shared) << shared.error();
    const auto refused = follow(*shared, "to-root");
    ASSERT_FALSE(refused);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(refused.error().find("/g' is a folder of user root (0) that the members of group 4242 may write"),
              std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find("chmod +t"), std::string::npos) << refused.error();

    const auto sticky = held_folder::open(m_dir / "s" / "settings.json", false);
    ASSERT_TRUE(sticky) << sticky.error();
    const auto followed = follow(*sticky, "to-root");
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->name, "elsewhere");
    ASSERT_TRUE(make_file_in(followed->folder, "x.log"));
    EXPECT_TRUE(fs::exists(m_dir / "x.log"));
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long status_kib(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

// Forty links of B in B's folder, each text "a/../" 815 times and then the
// next link's name, the last one's leading to B's own folder: every step is
// one the rule allows, and the walk takes 65 000 of them. Its cost grows
// with the names walked, not with their square: walked well within 10 s and
// 128 MiB above what the process held before (the aim is 1 s and 50 MiB in
// a build without sanitizers; these bounds hold under them on a loaded
// machine, and a walk that copies a link's path into every name still to
// walk needs gigabytes).
TEST_F(HeldFolderTest, AChainOfFortyLongLinksIsWalkedInBoundedTimeAndMemory)
{
    if (!may_give_away())
        GTEST_SKIP() << "needs to give entries to other users";
    constexpr int k_links = 40;
    constexpr auto k_time_bound = std::chrono::seconds(10);
    constexpr long k_memory_bound_kib = 128 * 1024;
    const auto b = folder_of(k_user_b, m_dir / "b");
    folder_of(k_user_b, b / "a");
    folder_of(k_user_b, b / "end");
    std::string climb;
    for (int i = 0; i < 815; ++i)
        climb += "a/../";
    for (int i = 1; i <= k_links; ++i) {
        const std::string next = i < k_links ? "L" + std::to_string(i + 1) : "end";
        ASSERT_LT(climb.size() + next.size(), static_cast<std::size_t>(PATH_MAX));
        link_of(k_user_b, climb + next, b / ("L" + std::to_string(i)));
    }
    enum verdict { walked = 0, refused = 1, too_slow = 2, too_big = 3, unmeasured = 4 };
    test_support::child_process walker([&] {
        // A walk gone wrong fails its allocations here rather than the machine's.
        struct rlimit data{};
        const long held_kib = status_kib("VmData");
        if (held_kib > 0 && ::getrlimit(RLIMIT_DATA, &data) == 0) {
            data.rlim_cur = static_cast<rlim_t>(held_kib) * 1024 + (rlim_t{2} << 30);
            ::setrlimit(RLIMIT_DATA, &data);
        }
        // The peak starts again from what is held now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before_kib = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const auto held = held_folder::open(b / "L1" / "x.log", false);
        const auto took = std::chrono::steady_clock::now() - start;
        const long peak_kib = status_kib("VmHWM");
        if (!held || !make_file_in(*held, "x.log"))
            return int{refused};
        if (took > k_time_bound)
            return int{too_slow};
        if (before_kib < 0 || peak_kib < 0)
            return int{unmeasured};
        return peak_kib - before_kib > k_memory_bound_kib ? int{too_big} : int{walked};
    });
    EXPECT_EQ(walker.wait(std::chrono::seconds(60)), std::optional<int>(walked))
        << "1: refused, 2: slower than the bound, 3: more memory than the bound, 4: memory not measured";
    EXPECT_TRUE(fs::exists(b / "end" / "x.log"));
}

// Two relative links that lead to each other (`a` -> `b`, `b` -> `a`), of
// the process's own user and of B in B's own folder, where the rule follows
// both: every link counts toward the bound, so the walk ends, refused with
// ELOOP, and says so. Walked in a child of its own, so that a walk that never
// ends fails the test instead of hanging it.
TEST_F(HeldFolderTest, TwoRelativeLinksToEachOtherEndTheWalk)
{
    enum verdict { looped = 0, walked = 1, other_error = 2 };
    for (const bool of_b : {false, true}) {
        SCOPED_TRACE(of_b ? "links of another user" : "links of the process's own user");
        if (of_b && !may_give_away())
            GTEST_SKIP() << "needs to give entries to other users";
        const auto folder = m_dir / (of_b ? "b" : "own");
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        for (const auto& [name, target] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
            fs::create_directory_symlink(target, folder / name);
            if (of_b) {
                ASSERT_TRUE(give_to(k_user_b, folder / name));
            }
        }
        if (of_b) {
            ASSERT_TRUE(give_to(k_user_b, folder));
        }
        const auto path = folder / "a" / "x.log";
        test_support::child_process walker([&] {
            const auto held = held_folder::open(path, false);
            if (held)
                return int{walked};
            const bool loop = errno == ELOOP &&
                              held.error() == "'" + (folder / "a").string() + "' is reached through more than 40 links";
            if (!loop)
                std::fprintf(stderr, "errno %d: %s\n", errno, held.error().c_str());
            return loop ? int{looped} : int{other_error};
        });
        EXPECT_EQ(walker.wait(std::chrono::seconds(60)), std::optional<int>(looped))
            << "1: walked, 2: refused otherwise (said above), none: the walk did not end";
    }
}

// What a walk gave while one of its allocations failed.
struct walk_under_failure {
    bool failed_allocation = false;     // the armed allocation was reached
    bool threw = false;
    bool out_of_memory = false;         // refused with errno ENOMEM
    std::string error;
};

template <typename Walk>
walk_under_failure fail_allocation(std::size_t n, const Walk& walk)
{
    walk_under_failure result;
    failing_allocation::arm(n);
    try {
        const auto reached = walk();
        const int cause = errno;
        result.failed_allocation = failing_allocation::disarm();
        if (!reached) {
            result.out_of_memory = cause == ENOMEM;
            result.error = reached.error();
        }
    } catch (...) {
        result.failed_allocation = failing_allocation::disarm();
        result.threw = true;
    }
    return result;
}

// Each allocation of a walk fails in turn: the walk is refused with errno
// ENOMEM and says so, and nothing escapes to end the process. Walks through
// B's links (followed and refused, with the users' names looked up for the
// message), root's link, and a link at the file's name.
TEST_F(StepTreeTest, AFailedAllocationRefusesTheWalk)
{
    link_of(0, m_elsewhere, m_dir / "s" / "to-root");
    const auto sticky = held_folder::open(m_dir / "s" / "settings.json", false);
    ASSERT_TRUE(sticky) << sticky.error();
    std::vector<std::pair<std::string, std::function<std::expected<held_folder, std::string>()>>> walks;
    for (const char* path : {"b/to-to-own/x.log", "b/to-root/x.log", "r/to-b-own/x.log", "g/logs/x.log"}) {
        const auto file = m_dir / path;
        walks.emplace_back(path, [file] { return held_folder::open(file, false); });
    }
    walks.emplace_back("s/to-root", [&]() -> std::expected<held_folder, std::string> {
        auto reached = follow(*sticky, "to-root");
        if (!reached)
            return std::unexpected(std::move(reached.error()));
        return std::move(reached->folder);
    });
    for (const auto& [name, walk] : walks) {
        SCOPED_TRACE(name);
        std::size_t out_of_memory = 0;
        for (std::size_t n = 1; n < 100000; ++n) {
            const auto result = fail_allocation(n, walk);
            if (!result.failed_allocation)
                break;
            ASSERT_FALSE(result.threw) << "allocation " << n;
            if (!result.out_of_memory)
                continue;
            ++out_of_memory;
            EXPECT_TRUE(result.error.empty() || result.error.find("out of memory") != std::string::npos)
                << result.error;
        }
        EXPECT_GT(out_of_memory, 0u);
    }
}

// To a consumer's producer running as B, B is trusted: its own links lead
// anywhere it may go, an absolute one included, and root's links too.
TEST_F(StepTreeTest, AProcessOfAnotherUserTrustsItsOwnLinks)
{
    link_of(k_user_b, m_dir / "b" / "own", m_dir / "b" / "absolute-to-own");
    test_support::child_process consumer([this] {
        if (::setresgid(k_user_b, k_user_b, k_user_b) != 0 || ::setresuid(k_user_b, k_user_b, k_user_b) != 0)
            return 100;
        for (const char* path : {"b/absolute-to-own/x.log", "b/to-own/y.log", "r/to-b-own/z.log"}) {
            const auto held = held_folder::open(m_dir / path, false);
            if (!held || !make_file_in(*held, fs::path(path).filename().c_str()))
                return 1;
        }
        // C's folder in B's: a step from the process's own folder, which leads anywhere.
        return held_folder::open(m_dir / "b" / "c" / "x.log", false) ? 0 : 2;
    });
    EXPECT_EQ(consumer.wait(), 0);
    for (const char* name : {"x.log", "y.log", "z.log"})
        EXPECT_TRUE(fs::exists(m_dir / "b" / "own" / name)) << name;
}

// The refusal names the link and both owners.
TEST_F(HeldFolderTest, ARefusedLinkIsNamedWithBothOwners)
{
    if (!may_give_away())
        GTEST_SKIP() << "needs to give entries to other users";
    const auto b = folder_of(k_user_b, m_dir / "brumo");
    const auto link = link_of(k_user_b, m_elsewhere, b / "logs");
    const auto refused = held_folder::open(link / "service.log", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "'/' is a folder of user root (0), reached through '" + link.string() +
                  "', a link of user 4242: not followed");
    EXPECT_TRUE(fs::is_empty(m_elsewhere));
}

// Between the look at a name and its use, another user who may write the
// folder swaps what is there. The walk looks and uses through one
// descriptor, so what it judged is what it walks into.
TEST_F(HeldFolderTest, AFolderSwappedForALinkWhileTheWalkOpensItIsJudgedAsTheLink)
{
    if (!may_give_away())
        GTEST_SKIP() << "needs to give entries to other users";
    // B's folder that every user may write: root's folder in it is entered.
    const auto open_folder = folder_of(k_user_b, m_dir / "p");
    ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
    fs::create_directory(open_folder / "logs");
    link_of(k_user_b, m_elsewhere, open_folder / "b-link");
    interposed::set_openat_hook([&](int, const char* name, int) {
        if (std::string(name) == "logs" && fs::is_directory(fs::symlink_status(open_folder / "logs"))) {
            fs::rename(open_folder / "logs", open_folder / "logs-moved");
            fs::rename(open_folder / "b-link", open_folder / "logs");
        }
        return 0;
    });
    const auto held = held_folder::open(open_folder / "logs" / "service.log", true);
    interposed::reset_hooks();
    ASSERT_FALSE(held) << "walked into " << held->path();
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::is_empty(m_elsewhere));
}

// The folder the walk has just made is swapped for B's link before the walk
// holds it: what the walk holds is that link, judged as such (its text
// leads to root's folder), never the folder it leads to.
TEST_F(HeldFolderTest, AFolderMadeByTheWalkSwappedForALinkIsJudgedAsTheLink)
{
    if (!may_give_away())
        GTEST_SKIP() << "needs to give entries to other users";
    const auto theirs = folder_of(k_user_b, m_dir / "p");
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    link_of(k_user_b, m_elsewhere, theirs / "b-link");
    int opens = 0;
    interposed::set_openat_hook([&](int, const char* name, int) {
        // The first open finds nothing and the folder is made; the second holds it.
        if (std::string(name) == "logs" && ++opens == 2 && fs::is_directory(fs::symlink_status(theirs / "logs"))) {
            fs::remove(theirs / "logs");
            fs::rename(theirs / "b-link", theirs / "logs");
        }
        return 0;
    });
    const auto held = held_folder::open(theirs / "logs" / "service.log", true);
    interposed::reset_hooks();
    EXPECT_EQ(opens, 2);
    ASSERT_FALSE(held) << "walked into " << held->path();
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(held.error().find("reached through '" + (theirs / "logs").string() + "'"), std::string::npos)
        << held.error();
    EXPECT_TRUE(fs::is_empty(m_elsewhere));
}

TEST_F(HeldFolderTest, ALinkSwappedAfterItsLookIsReadAsTheLinkLookedAt)
{
    if (!may_give_away())
        GTEST_SKIP() << "needs to give entries to other users";
    // Root's link is followed only where others may not rename it; the swap
    // is this process's own, at the worst moment.
    const auto open_folder = m_dir / "p";
    fs::create_directory(open_folder);
    ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
    const auto root_target = folder_of(0, m_dir / "root-logs");
    link_of(0, root_target, open_folder / "logs");
    // B's own link, whose text leads to another program's folder.
    link_of(k_user_b, m_elsewhere, open_folder / "b-link");
    interposed::set_readlinkat_hook([&](int, const char*) {
        std::error_code ec;
        fs::rename(open_folder / "b-link", open_folder / "logs", ec);
    });
    const auto held = held_folder::open(open_folder / "logs" / "service.log", true);
    interposed::reset_hooks();
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(make_file_in(*held, "service.log"));
    EXPECT_TRUE(fs::exists(root_target / "service.log"));
    EXPECT_TRUE(fs::is_empty(m_elsewhere));
}

TEST_F(HeldFolderTest, AFolderSwappedForALinkLeadsNothingElsewhere)
{
    const auto logs = m_dir / "l";
    fs::create_directory(logs);
    const auto held = held_folder::open(logs / "service.log", false);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(held->moved_away());

    // Another user moves the folder away and puts a link in its place.
    fs::rename(logs, m_dir / "moved");
    fs::create_directory_symlink(m_elsewhere, logs);
    EXPECT_TRUE(held->moved_away());
    ASSERT_TRUE(make_file_in(*held, "service.log"));
    EXPECT_TRUE(fs::exists(m_dir / "moved" / "service.log"));
    EXPECT_TRUE(fs::is_empty(m_elsewhere));
}

// A link in a held folder is walked from that folder's descriptor, never
// from its name: another folder with the same inside may have taken it.
TEST_F(HeldFolderTest, ALinkInAHeldFolderIsFollowedFromItNotFromItsName)
{
    const auto settings = m_dir / "s";
    fs::create_directories(settings / "sub");
    fs::create_symlink("sub/real.json", settings / "settings.json");
    const auto base = held_folder::open(settings / "settings.json", false);
    ASSERT_TRUE(base) << base.error();

    fs::rename(settings, m_dir / "moved");
    fs::create_directories(settings / "sub");
    fs::create_symlink("sub/real.json", settings / "settings.json");
    const auto reached = follow(*base, "settings.json");
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(reached->name, "real.json");
    EXPECT_FALSE(reached->through);
    EXPECT_EQ(reached->folder.path(), settings / "sub");
    ASSERT_TRUE(make_file_in(reached->folder, "real.json"));
    EXPECT_TRUE(fs::exists(m_dir / "moved" / "sub" / "real.json"));
    EXPECT_TRUE(fs::is_empty(settings / "sub"));
}

// A link of B: its target's name must be B's entry too.
TEST_F(HeldFolderTest, ALinkOfAUserWhoIsNotTrustedBindsItsTargetToThatUser)
{
    if (!may_give_away())
        GTEST_SKIP() << "needs to give entries to other users";
    const auto b = folder_of(k_user_b, m_dir / "b");
    link_of(k_user_b, "secret.json", b / "settings.json");
    const auto base = held_folder::open(b / "settings.json", false);
    ASSERT_TRUE(base) << base.error();
    const auto reached = follow(*base, "settings.json");
    ASSERT_TRUE(reached) << reached.error();
    ASSERT_TRUE(reached->through);
    EXPECT_EQ(reached->through->owner, k_user_b);
    EXPECT_EQ(reached->through->link, b / "settings.json");
}

// A consumer may change its current folder after its producer opened a log
// at a relative path: the folder did not move.
TEST_F(HeldFolderTest, ARelativePathIsNotMovedAwayByAChangeOfTheCurrentFolder)
{
    fs::create_directory(m_dir / "rel");
    const auto before = fs::current_path();
    fs::current_path(m_dir);
    const auto held = held_folder::open("rel/cti.log", false);
    fs::current_path(m_elsewhere);
    const bool moved = held && held->moved_away();
    fs::current_path(before);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(moved);
    EXPECT_EQ(held->path(), "rel");
}

// A path longer than the system's path limit is reached name by name, and
// looked at again the same way: it did not move.
TEST_F(HeldFolderTest, APathLongerThanThePathLimitIsNotMovedAway)
{
    fs::path deep = m_dir;
    while (deep.string().size() <= PATH_MAX)
        deep /= std::string(200, 'd');
    const auto held = held_folder::open(deep / "service.log", true);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(held->moved_away());
    ASSERT_TRUE(make_file_in(*held, "service.log"));
}

TEST_F(HeldFolderTest, PlantedAndOpennessAreJudgedByTheFolder)
{
    const auto held = held_folder::open(m_dir / "x", false);
    ASSERT_TRUE(held) << held.error();
    struct stat entry{};
    entry.st_mode = S_IFREG | 0644;
    entry.st_nlink = 1;
    const auto planted_as = [&](uid_t owner, nlink_t names) {
        entry.st_uid = owner;
        entry.st_nlink = names;
        return held->is_planted(entry);
    };
    EXPECT_TRUE(held->open_to_others());
    EXPECT_FALSE(planted_as(::geteuid(), 1));
    EXPECT_FALSE(planted_as(0, 1));
    EXPECT_TRUE(planted_as(k_user_b, 1));
    EXPECT_TRUE(planted_as(::geteuid(), 2));
    // A link with a second name proves as little as a file with one.
    entry.st_mode = S_IFLNK | 0777;
    EXPECT_FALSE(planted_as(0, 1));
    EXPECT_TRUE(planted_as(0, 2));
    entry.st_mode = S_IFREG | 0644;

    // Only its group may write it: still open to others.
    ASSERT_EQ(::chmod(m_dir.c_str(), 02775), 0);
    EXPECT_TRUE(held->open_to_others());
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    EXPECT_FALSE(held->open_to_others());
    EXPECT_FALSE(planted_as(k_user_b, 1));
    EXPECT_FALSE(planted_as(::geteuid(), 2));
    if (!give_to(k_user_b, m_dir))
        GTEST_SKIP() << "needs to give a folder to another user";
    // The folder's owner answers for its own entries there.
    EXPECT_TRUE(held->open_to_others());
    EXPECT_FALSE(planted_as(k_user_b, 1));
    EXPECT_TRUE(planted_as(k_user_c, 1));
}

} // namespace held_folder_test
