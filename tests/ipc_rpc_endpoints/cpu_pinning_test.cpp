// The pinned tests' CPU claims: made in a folder only the test run's user
// may use, and given up at once where another user's entry stands in its
// place, so that such an entry can neither hold every claim nor have files
// made where that user chose.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cpu_pinning.h"

namespace {

namespace fs = std::filesystem;

// A user id that owns nothing else here; the entries are only chowned to it.
constexpr uid_t k_other_user = 4242;

// Points this process's temp folder at a private one while it lasts, where
// the claims' folder is looked for.
class private_temp_folder {
public:
    private_temp_folder() : m_dir("brumo_cpus")
    {
        if (const char* saved = std::getenv("TMPDIR"))
            m_saved = saved;
        ::setenv("TMPDIR", m_dir.path().c_str(), 1);
    }
    private_temp_folder(const private_temp_folder&) = delete;
    private_temp_folder& operator=(const private_temp_folder&) = delete;
    ~private_temp_folder()
    {
        if (m_saved)
            ::setenv("TMPDIR", m_saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    const fs::path& path() const noexcept { return m_dir.path(); }

private:
    temp_dir m_dir;
    std::optional<std::string> m_saved;
};

fs::path own_claims_folder(const fs::path& temp)
{
    return temp / ("brumo-test-cpus-" + std::to_string(::geteuid()));
}

std::vector<int> cpus_of_this_thread()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Entries made, opened or changed inside watched folders (not the folders
// themselves): the kernel queues the events as the calls happen.
class entry_watch {
public:
    entry_watch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    bool add(const fs::path& folder)
    {
        return ::inotify_add_watch(m_fd.get(), folder.c_str(),
                                   IN_CREATE | IN_OPEN | IN_ATTRIB | IN_MODIFY | IN_MOVED_TO | IN_DELETE) >= 0;
    }

    std::vector<std::string> touched()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const auto got = ::read(m_fd.get(), buffer, sizeof(buffer));
            if (got <= 0)
                return names;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    plain_fd m_fd;
};

TEST(CpuPinning, ClaimsAreLockedFilesInAFolderOfThisUserAlone)
{
    const private_temp_folder temp;
    const auto before = cpus_of_this_thread();
    std::optional<cpu_pinning> pinning;
    pinning.emplace(1);
    const auto pinned = cpus_of_this_thread();
    ASSERT_EQ(pinned.size(), 1u);

    const auto folder = own_claims_folder(temp.path());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto claim = folder / ("cpu-" + std::to_string(pinned[0]));
    ASSERT_EQ(names_in(folder), std::vector<std::string>{claim.filename().string()});
    ASSERT_EQ(::lstat(claim.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Another copy of a test program would find the CPU taken while the
    // pinning lasts, and free after it.
    plain_fd other_copy(::open(claim.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other_copy);
    EXPECT_EQ(::flock(other_copy.get(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    pinning.reset();
    EXPECT_EQ(cpus_of_this_thread(), before);
    EXPECT_EQ(::flock(other_copy.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(CpuPinning, ACpuAnotherCopyHoldsIsPassedOver)
{
    const auto allowed = cpus_of_this_thread();
    if (allowed.size() < 2)
        GTEST_SKIP() << "this thread may run on one CPU only";
    const private_temp_folder temp;
    const auto folder = own_claims_folder(temp.path());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The CPU the pinning would take first.
    const int held = allowed[static_cast<std::size_t>(::getpid()) % allowed.size()];
    plain_fd other_copy(::open((folder / ("cpu-" + std::to_string(held))).c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    ASSERT_TRUE(other_copy);
    ASSERT_EQ(::flock(other_copy.get(), LOCK_EX | LOCK_NB), 0);

    const cpu_pinning pinning(1);
    const auto pinned = cpus_of_this_thread();
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_NE(pinned[0], held);
    EXPECT_TRUE(fs::exists(folder / ("cpu-" + std::to_string(pinned[0]))));
}

// brumo_test_isolated gives the program it runs a temp folder of its own:
// the claims' folder must reach the program still, or copies of a test
// program under the launcher would pin to the same CPUs as the copies
// outside or under another launcher.
bool launcher_makes_a_namespace()
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        ::_exit(::unshare(flags) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CpuPinning, AProgramUnderTheLauncherSeesTheClaimsHeldOutside)
{
    // Without a namespace the launcher runs the program in the machine's
    // temp folder, under a lock that other test runs may hold.
    if (!launcher_makes_a_namespace())
        GTEST_SKIP() << "no mount namespace can be made here";
    const private_temp_folder temp;
    const cpu_pinning pinning(1);
    const auto pinned = cpus_of_this_thread();
    ASSERT_EQ(pinned.size(), 1u);
    const auto claim = own_claims_folder(temp.path()) / ("cpu-" + std::to_string(pinned[0]));
    ASSERT_TRUE(fs::is_regular_file(claim)) << claim;
    // In the environment, not on the launcher's command line, where a path
    // would be made visible as one the program needs.
    const std::string command = "BRUMO_CLAIM='" + claim.string() + "' '" + BRUMO_TEST_LAUNCHER +
                                "' /bin/sh -c 'test -f \"$BRUMO_CLAIM\"'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

// What stands where the claims' folder goes, at the name every user once
// shared and at this user's own name.
enum class planted_kind {
    other_users_folder,
    other_users_folder_with_held_claims,
    link_to_other_users_folder,
    own_folder_others_may_write,
};

struct planted_case {
    const char* name;
    planted_kind kind;
};

// Failing rows print their name, not their bytes.
void PrintTo(const planted_case& row, std::ostream* os)
{
    *os << row.name;
}

class CpuPinningBesidePlantedEntry : public ::testing::TestWithParam<planted_case> {
protected:
    // The folder the entry at `name` leads to; empty when this process may
    // not give files to another user.
    fs::path plant(const fs::path& temp, const std::string& name)
    {
        const auto path = temp / name;
        const auto kind = GetParam().kind;
        const fs::path folder = kind == planted_kind::link_to_other_users_folder ? temp / (name + "-target") : path;
        if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0)
            return {};
        if (kind == planted_kind::own_folder_others_may_write)
            return folder;
        if (::lchown(folder.c_str(), k_other_user, k_other_user) != 0)
            return {};
        if (kind == planted_kind::link_to_other_users_folder) {
            fs::create_symlink(folder, path);
            if (::lchown(path.c_str(), k_other_user, k_other_user) != 0)
                return {};
        }
        if (kind == planted_kind::other_users_folder_with_held_claims)
            for (const int cpu : cpus_of_this_thread())
                if (!hold_claim(folder / ("cpu-" + std::to_string(cpu))))
                    return {};
        return folder;
    }

    bool hold_claim(const fs::path& file)
    {
        plain_fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd || ::fchmod(fd.get(), 0666) != 0 || ::fchown(fd.get(), k_other_user, k_other_user) != 0)
            return false;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return false;
        m_held.push_back(std::move(fd));
        return true;
    }

    std::vector<plain_fd> m_held;   // the other user's claims, held
};

// Given up at once, not waited for: a wait would end in files opened there
// too, which the watch sees.
TEST_P(CpuPinningBesidePlantedEntry, GivesTheClaimUpAndMakesOrOpensNothingThere)
{
    const private_temp_folder temp;
    const std::vector<std::string> names{"brumo-test-cpus", own_claims_folder(temp.path()).filename().string()};
    std::vector<fs::path> folders;
    std::vector<std::vector<std::string>> contents;
    entry_watch watch;
    for (const auto& name : names) {
        const auto folder = plant(temp.path(), name);
        if (folder.empty())
            GTEST_SKIP() << "this process may not give files to another user";
        ASSERT_TRUE(watch.add(folder)) << folder;
        folders.push_back(folder);
        contents.push_back(names_in(folder));
    }

    {
        const cpu_pinning pinning(1);
        // It still pins, sharing the CPU its process id points at.
        EXPECT_EQ(cpus_of_this_thread().size(), 1u);
    }
    const auto touched = watch.touched();
    EXPECT_TRUE(touched.empty()) << "made or opened there: " << ::testing::PrintToString(touched);
    for (std::size_t i = 0; i < folders.size(); ++i)
        EXPECT_EQ(names_in(folders[i]), contents[i]) << folders[i];
}

INSTANTIATE_TEST_SUITE_P(
    Entries, CpuPinningBesidePlantedEntry,
    ::testing::Values(planted_case{"OtherUsersFolder", planted_kind::other_users_folder},
                      planted_case{"OtherUsersFolderWithHeldClaims", planted_kind::other_users_folder_with_held_claims},
                      planted_case{"LinkToOtherUsersFolder", planted_kind::link_to_other_users_folder},
                      planted_case{"OwnFolderOthersMayWrite", planted_kind::own_folder_others_may_write}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
