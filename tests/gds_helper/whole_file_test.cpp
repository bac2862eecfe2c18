// A file written whole at a named path (a GenICam document) is reached and
// opened by the log file's rule: a link or FIFO at the name stays and
// nothing is written, another user's entry in a folder others may write is
// taken away or refused, and only the file at the name is emptied. Every
// write runs in a forked child, which may act as another user and whose
// wait is bounded, so a write that blocks fails the case instead of hanging.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/user_name.h"
#include "gds_helper/whole_file.h"
#include "support/child_process.h"
#include "support/entry_state.h"
#include "support/private_service.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace whole_file_test {

namespace fs = std::filesystem;
using test_support::state_of;

constexpr uid_t k_other_user = 4242;
constexpr uid_t k_third_user = 4244;
constexpr std::string_view k_document = "<RegisterDescription ModelName=\"Model\"/>\n";
constexpr std::chrono::seconds k_bound{20};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What write_whole_file answered in the child.
struct child_answer {
    // 0 written, 1 refused; nothing when the child did not end in time.
    std::optional<int> status;
    // The refusal, or for a write "replaced" when an entry was taken away.
    std::string text;
};

// The write in a forked child acting as `user` (this process's own when it
// is the effective one), its answer sent back through a pipe.
child_answer write_in_child(const fs::path& path, uid_t user = ::geteuid(), std::string_view content = k_document)
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    test_support::child_process child([&] {
        ::close(ends[0]);
        if (user != ::geteuid() && (::setegid(user) != 0 || ::seteuid(user) != 0))
            return 3;
        const auto written = gds_helper::write_whole_file(
            path, std::span(reinterpret_cast<const std::byte*>(content.data()), content.size()));
        const std::string text = written ? (written->replaced ? "replaced" : "") : written.error();
        if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return 4;
        return written ? 0 : 1;
    });
    ::close(ends[1]);
    child_answer answer{child.wait(k_bound), {}};
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        answer.text.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    return answer;
}

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    }

    // A folder of this process's user that only it may write, with the
    // file a link may lead to.
    fs::path own_folder()
    {
        const auto folder = m_dir.path() / "own";
        fs::create_directories(folder);
        EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        return folder;
    }

    fs::path private_file(const std::string& content = "this process's own private file")
    {
        const auto folder = m_dir.path() / "private";
        fs::create_directories(folder);
        EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        const auto file = folder / "kept.xml";
        std::ofstream(file) << content;
        EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
        return file;
    }

    const fs::path& root() const { return m_dir.path(); }

private:
    test_support::temp_dir m_dir{"brumo_whole_file"};
};

TEST_F(WholeFile, IsWrittenAsANewFileAndOverAnOwnFileWhole)
{
    const auto document = own_folder() / "Model_TLDevice.xml";
    const auto fresh = write_in_child(document);
    ASSERT_EQ(fresh.status, 0) << fresh.text;
    EXPECT_EQ(read_file(document), k_document);

    // An older, longer document of its own: emptied, not appended to or
    // left with its tail.
    std::ofstream(document, std::ios::trunc) << std::string(4 * k_document.size(), 'x');
    const auto before = state_of(document);
    ASSERT_TRUE(before);
    const auto again = write_in_child(document);
    ASSERT_EQ(again.status, 0) << again.text;
    const auto after = state_of(document);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->inode, before->inode);
    EXPECT_EQ(after->content, k_document);
}

// A link or FIFO of the process's own user at the name, in its own folder,
// stays as it is: the write neither follows nor blocks.
struct own_entry_case {
    const char* name;
    bool fifo;
    const char* kind;
};

const own_entry_case k_own_entry_cases[] = {
    {"link_to_a_private_file", false, "a symbolic link"},
    {"fifo_without_a_reader", true, "a FIFO"},
};

void PrintTo(const own_entry_case& c, std::ostream* os)
{
    *os << c.name;
}

class OwnEntryAtTheName : public WholeFile, public ::testing::WithParamInterface<own_entry_case> {};

TEST_P(OwnEntryAtTheName, StaysAndNothingIsWritten)
{
    const auto& c = GetParam();
    const auto target = private_file();
    const auto document = own_folder() / "Model_TLDevice.xml";
    if (c.fifo)
        ASSERT_EQ(::mkfifo(document.c_str(), 0644), 0);
    else
        fs::create_symlink(target, document);
    const auto entry = state_of(document);
    const auto kept = state_of(target);

    const auto answer = write_in_child(document);
    ASSERT_TRUE(answer.status) << "the write did not end within " << k_bound.count() << " s";
    EXPECT_EQ(*answer.status, 1);
    EXPECT_EQ(answer.text, fmt::format("'{}' is {}, not a regular file", document.string(), c.kind));
    EXPECT_EQ(state_of(document), entry);
    EXPECT_EQ(state_of(target), kept);
}

INSTANTIATE_TEST_SUITE_P(All, OwnEntryAtTheName, ::testing::ValuesIn(k_own_entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WholeFile, AFolderMissingOnTheWayIsNotMade)
{
    const auto missing = root() / "missing";
    const auto answer = write_in_child(missing / "Model_TLDevice.xml");
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.text, fmt::format("'{}' cannot be reached: {}", missing.string(),
                                       std::generic_category().message(ENOENT)));
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WholeFile, ADeviceIsNotWritten)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const auto answer = write_in_child("/dev/full");
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.text, "'/dev/full' is a character device, not a regular file");
}

// A write the file system refuses part of the way is an error, not a
// document cut short that counts as stored.
TEST_F(WholeFile, AWriteCutShortIsAnError)
{
    const auto document = own_folder() / "Model_TLDevice.xml";
    test_support::child_process child([&] {
        const rlimit small{16, 16};
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &small) != 0)
            return 3;
        const auto written = gds_helper::write_whole_file(
            document, std::span(reinterpret_cast<const std::byte*>(k_document.data()), k_document.size()));
        if (written)
            return 1;
        return written.error() ==
                       fmt::format("'{}' cannot be written: {}", document.string(),
                                   std::generic_category().message(EFBIG))
                   ? 0
                   : 2;
    });
    EXPECT_EQ(child.wait(k_bound), 0);
}

class WholeFileOtherUsers : public WholeFile {
protected:
    void SetUp() override
    {
        WholeFile::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving entries to another user and acting as one takes root";
    }

    // A folder of `owner` with the mode, and `owner`'s link in it at the
    // name to `target`.
    fs::path link_in_folder(const std::string& folder_name, uid_t owner, mode_t mode, const fs::path& target)
    {
        const auto folder = root() / folder_name;
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        const auto document = folder / "Model_TLDevice.xml";
        fs::create_symlink(target, document);
        EXPECT_EQ(::lchown(document.c_str(), k_other_user, k_other_user), 0);
        return document;
    }
};

// Root working in another user's folder: that user's link at the name to
// root's private file is that user's choice of where root writes.
TEST_F(WholeFileOtherUsers, AnotherUsersLinkInTheirFolderStaysAndItsTargetIsUntouched)
{
    const auto target = private_file();
    const auto document = link_in_folder("theirs", k_other_user, 0755, target);
    const auto link = state_of(document);
    const auto kept = state_of(target);

    const auto answer = write_in_child(document);
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.text, fmt::format("'{}' is a symbolic link, not a regular file", document.string()));
    EXPECT_EQ(state_of(document), link);
    EXPECT_EQ(state_of(target), kept);
}

// In a folder every user may write with the sticky bit (/tmp), another
// user's link at the name is planted: root takes it away and writes its
// own file; a third user, who may not remove it, writes nothing.
TEST_F(WholeFileOtherUsers, AnotherUsersLinkInAStickyFolderIsTakenAwayByRootAndRefusedToAThirdUser)
{
    const auto target = private_file();
    const auto document = link_in_folder("shared", 0, 01777, target);
    const auto kept = state_of(target);

    const auto by_root = write_in_child(document);
    ASSERT_EQ(by_root.status, 0) << by_root.text;
    EXPECT_EQ(by_root.text, "replaced");
    const auto written = state_of(document);
    ASSERT_TRUE(written);
    EXPECT_TRUE(S_ISREG(written->mode));
    EXPECT_EQ(written->owner, 0u);
    EXPECT_EQ(written->content, k_document);
    EXPECT_EQ(state_of(target), kept);

    // The third user's own private file behind the other user's link.
    ASSERT_TRUE(fs::remove(document));
    const auto third = root() / "third";
    fs::create_directories(third);
    const auto third_file = third / "kept.xml";
    std::ofstream(third_file) << "the third user's own file";
    ASSERT_EQ(::chown(third.c_str(), k_third_user, k_third_user), 0);
    ASSERT_EQ(::chmod(third.c_str(), 0700), 0);
    ASSERT_EQ(::chown(third_file.c_str(), k_third_user, k_third_user), 0);
    ASSERT_EQ(::chmod(third_file.c_str(), 0600), 0);
    fs::create_symlink(third_file, document);
    ASSERT_EQ(::lchown(document.c_str(), k_other_user, k_other_user), 0);
    const auto link = state_of(document);
    const auto third_kept = state_of(third_file);

    const auto by_third = write_in_child(document, k_third_user);
    EXPECT_EQ(by_third.status, 1);
    EXPECT_EQ(by_third.text, fmt::format("'{}' belongs to user {}, not to this service, and cannot be removed: {}",
                                         document.string(), gds_helper::log::user_text(k_other_user),
                                         std::generic_category().message(EPERM)));
    EXPECT_EQ(state_of(document), link);
    EXPECT_EQ(state_of(third_file), third_kept);
}

} // namespace whole_file_test
