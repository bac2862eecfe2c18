// The single-instance lock at a path of the test's own: exclusive while
// held, the process id replacing older content, refusal of links, removal
// before unlocking, and the messages a user sees.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "gds_service/single_instance_lock.h"

namespace {

namespace fs = std::filesystem;
using linux_environment::acquire_lock_file;

// A file that cannot be opened reads as an empty string, so a comparison with a process id fails
// instead of throwing.
std::string read_text(const fs::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SingleInstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "brumo-lock-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the pattern holds the real directory
        // name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_F(SingleInstanceLockTest, HeldLockExcludesOthersAndHoldsOnlyThePid)
{
    const auto path = m_dir / "service";
    // Longer than any process id, so writing without truncating first would leave a tail behind
    // and fail the comparison below.
    std::ofstream(path) << "4294967295 left by an older owner";
    {
        auto held = acquire_lock_file(path);
        ASSERT_TRUE(held.has_value()) << held.error();
        ASSERT_TRUE(*held);
        EXPECT_EQ(read_text(path), std::to_string(::getpid()));
        // Clears the bits of mode 0644 and expects nothing to remain. A stricter umask may remove
        // some of those bits, but no further permission may appear.
        EXPECT_EQ((fs::status(path).permissions() & fs::perms::all) & ~(fs::perms::owner_read | fs::perms::owner_write |
                                                                        fs::perms::group_read | fs::perms::others_read),
                  fs::perms::none);

        // Another open file description, even in this process, is refused.
        const auto second = acquire_lock_file(path);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().rfind("File '" + path.string() + "' exists and is locked. Message: ", 0), 0u)
            << second.error();
        // One line: the caller puts it in brackets inside a line of its own.
        EXPECT_EQ(second.error().find('\n'), std::string::npos) << second.error();
        // The refused attempt must not have emptied or rewritten the owner's file.
        EXPECT_EQ(read_text(path), std::to_string(::getpid()));
    }
    // The lock object went out of scope above, and its release took the file with it.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(acquire_lock_file(path).has_value());   // free again once released
}

TEST_F(SingleInstanceLockTest, LinksAndMissingDirectoriesAreRefused)
{
    const auto target = m_dir / "target";
    std::ofstream(target) << "keep";
    const auto link = m_dir / "link";
    fs::create_symlink(target, link);
    const auto refused = acquire_lock_file(link);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().rfind("File '" + link.string() + "' cannot be created. Message: ", 0), 0u)
        << refused.error();
    EXPECT_EQ(refused.error().find('\n'), std::string::npos) << refused.error();
    // Following the link would have replaced this text with a process id.
    EXPECT_EQ(read_text(target), "keep");

    const auto missing = m_dir / "no-such-dir" / "service";
    const auto no_dir = acquire_lock_file(missing);
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_NE(no_dir.error().find("cannot be created"), std::string::npos);
    // The missing directory is reported, not created.
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(SingleInstanceLockTest, SkippingTouchesNoFile)
{
    const auto skipped = linux_environment::acquire_single_instance_lock("brumo-lock-test-never-created", true);
    ASSERT_TRUE(skipped.has_value());
    // Skipping counts as success but yields an empty lock, so a caller has to tell "no error" from
    // "lock held".
    EXPECT_FALSE(*skipped);
    EXPECT_FALSE(fs::exists("/var/lock/brumo-lock-test-never-created"));
}

} // namespace
