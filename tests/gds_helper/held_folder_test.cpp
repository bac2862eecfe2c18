// The walk to the folder of a path an operator names, and the folder held
// once it was reached: links on the way are followed only when a trusted
// user made them, and a folder moved away or swapped for a link afterwards
// leads nothing of this process elsewhere.
#include "gds_helper/held_folder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using gds_helper::held_folder;

constexpr uid_t k_other_user = 4242;

class HeldFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "held-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Another user may write it, as /tmp.
        ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
        m_elsewhere = m_dir / "elsewhere";
        fs::create_directory(m_elsewhere);
        fs::permissions(m_elsewhere, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Whether the process may give entries away (it runs as root in CI).
    bool give_away(const fs::path& entry) { return ::lchown(entry.c_str(), k_other_user, k_other_user) == 0; }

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

TEST_F(HeldFolderTest, ALinkOfAnotherUserOnTheWayIsNotFollowed)
{
    // Made where a folder of the path was missing: the folder is the
    // process's own, the link another user's.
    fs::create_directory_symlink(m_elsewhere, m_dir / "brumo");
    if (!give_away(m_dir / "brumo"))
        GTEST_SKIP() << "needs to give a link to another user";
    for (const bool make_missing : {false, true}) {
        const auto refused = held_folder::open(m_dir / "brumo" / "service.log", make_missing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(refused.error(), "'" + (m_dir / "brumo").string() + "' is a link of user 4242, who owns neither "
                                   "this process nor the folder it is in: not followed");
    }
    EXPECT_TRUE(fs::is_empty(m_elsewhere));
}

TEST_F(HeldFolderTest, ALinkOfTheProcessOrOfTheFoldersOwnerIsFollowed)
{
    // The link's folder belongs to the other user, who made the link there.
    const auto theirs = m_dir / "theirs";
    fs::create_directory(theirs);
    fs::create_directory_symlink("../elsewhere", theirs / "logs");
    fs::create_directory_symlink(m_elsewhere, m_dir / "mine");
    const bool given = give_away(theirs) && give_away(theirs / "logs");

    const auto own = held_folder::open(m_dir / "mine" / "x.log", false);
    ASSERT_TRUE(own) << own.error();
    ASSERT_TRUE(make_file_in(*own, "x.log"));
    EXPECT_TRUE(fs::exists(m_elsewhere / "x.log"));
    if (!given)
        GTEST_SKIP() << "needs to give a folder to another user";
    const auto owners = held_folder::open(theirs / "logs" / "y.log", false);
    ASSERT_TRUE(owners) << owners.error();
    ASSERT_TRUE(make_file_in(*owners, "y.log"));
    EXPECT_TRUE(fs::exists(m_elsewhere / "y.log"));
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

TEST_F(HeldFolderTest, ARelativePathFromAHeldFolderIsWalkedFromItNotFromItsName)
{
    const auto settings = m_dir / "s";
    fs::create_directories(settings / "sub");
    const auto base = held_folder::open(settings / "settings.json", false);
    ASSERT_TRUE(base) << base.error();

    // Another folder with the same inside takes the held one's name.
    fs::rename(settings, m_dir / "moved");
    fs::create_directories(settings / "sub");
    const auto reached = held_folder::open(*base, "sub/real.json", false);
    ASSERT_TRUE(reached) << reached.error();
    ASSERT_TRUE(make_file_in(*reached, "real.json"));
    EXPECT_TRUE(fs::exists(m_dir / "moved" / "sub" / "real.json"));
    EXPECT_TRUE(fs::is_empty(settings / "sub"));
    EXPECT_EQ(reached->path(), settings / "sub");

    const auto same = held_folder::open(*base, "real.json", false);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->path(), settings);
    ASSERT_TRUE(make_file_in(*same, "same.json"));
    EXPECT_TRUE(fs::exists(m_dir / "moved" / "same.json"));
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

TEST_F(HeldFolderTest, TrustAndOpennessAreTheFoldersOwn)
{
    const auto held = held_folder::open(m_dir / "x", false);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(held->open_to_others());
    EXPECT_TRUE(held->trusts(::geteuid()));
    EXPECT_TRUE(held->trusts(0));
    EXPECT_FALSE(held->trusts(k_other_user));

    // Only its group may write it: still open to others.
    ASSERT_EQ(::chmod(m_dir.c_str(), 02775), 0);
    EXPECT_TRUE(held->open_to_others());
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    EXPECT_FALSE(held->open_to_others());
    if (!give_away(m_dir))
        GTEST_SKIP() << "needs to give a folder to another user";
    EXPECT_TRUE(held->open_to_others());
    EXPECT_TRUE(held->trusts(k_other_user));
}

} // namespace
