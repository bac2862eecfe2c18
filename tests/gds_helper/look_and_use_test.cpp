// Between a look at an entry and its use, another user who may write the
// folder swaps what is there. Each look and its use go through one
// descriptor, so what was judged is what is used: a file swapped between its
// open and its check is not written or read, and a link swapped after its
// look is read as the link that was looked at. The interposed calls
// (interposed_calls.h) make the swap at exactly that moment.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gds_helper/json_property_loader.h"
#include "gds_helper/log_file.h"
#include "gds_helper/property_store_json_rw.h"
#include "gds_helper/property_store_map.h"
#include "gds_helper/user_name.h"
#include "interposed_calls.h"
#include "support/log_capture.h"

// Named, not anonymous: a unity build may put this file beside other tests.
namespace look_and_use_test {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using test_support::log_capture;

constexpr uid_t k_other_user = 4242;
constexpr const char* k_victim = R"({"victim": 1})";
constexpr std::string_view k_remedy = "Give the path on the command line.";

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path write_file(const fs::path& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path;
}

bool logged(const std::vector<log_capture::line>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const log_capture::line& l) { return l.text.find(text) != std::string::npos; });
}

bool is_plain_open_of(const char* opened, const std::string& name, int flags)
{
    return name == opened && (flags & O_PATH) == 0;
}

class LookAndUseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "look-and-use-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        // Every user may write it, and rename or remove what is in it.
        m_open = m_dir / "open";
        fs::create_directory(m_open);
        ASSERT_EQ(::chmod(m_open.c_str(), 0777), 0);
        // Another program's root-only folder and its file.
        m_elsewhere = m_dir / "elsewhere";
        fs::create_directory(m_elsewhere);
        fs::permissions(m_elsewhere, fs::perms::owner_all);
        m_victim = write_file(m_elsewhere / "victim.json", k_victim, 0600);
    }
    void TearDown() override
    {
        interposed::reset_hooks();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static bool give_away(const fs::path& entry) { return ::lchown(entry.c_str(), k_other_user, k_other_user) == 0; }

    // The victim under a second name in the open folder, ready to be renamed onto a name there.
    fs::path victims_second_name()
    {
        const auto name = m_open / "victim-name";
        fs::create_hard_link(m_victim, name);
        return name;
    }

    fs::path m_dir;
    fs::path m_open;
    fs::path m_elsewhere;
    fs::path m_victim;
};

// The log's file looked at is the service's own; what the open gets is a
// second name of another program's file, renamed onto the name in between.
TEST_F(LookAndUseTest, ALogFileSwappedBetweenItsOpenAndItsCheckIsNotWritten)
{
    const auto log = m_open / "service.log";
    write_file(log, "earlier line\n", 0644);
    const auto swapped_in = victims_second_name();
    bool swapped = false;
    interposed::set_openat_hook([&](int, const char* name, int flags) {
        if (!swapped && is_plain_open_of(name, "service.log", flags) && (flags & O_CREAT) == 0) {
            swapped = true;
            fs::rename(swapped_in, log);
        }
        return 0;
    });
    auto opening = lg::log_file::open(log, true);
    interposed::reset_hooks();
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(opening) << opening.error();
    EXPECT_TRUE(opening->file.write("a line\n"));
    EXPECT_EQ(read_file(m_victim), k_victim);
    EXPECT_EQ(read_file(log), "a line\n");
    ASSERT_TRUE(opening->replaced);
    EXPECT_EQ(opening->replaced->st_nlink, 2u);
}

// The settings file looked at is the service's own sole file; what the open
// gets is another program's file.
TEST_F(LookAndUseTest, ASettingsFileSwappedBetweenItsLookAndItsOpenIsNotRead)
{
    const auto path = m_open / "settings.json";
    write_file(path, R"({"a": 1})", 0600);
    const auto swapped_in = victims_second_name();
    bool swapped = false;
    interposed::set_openat_hook([&](int, const char* name, int flags) {
        if (!swapped && is_plain_open_of(name, "settings.json", flags)) {
            swapped = true;
            fs::rename(swapped_in, path);
        }
        return 0;
    });
    log_capture capture;
    const auto store = gds_helper::property_store_json_rw::open_or_create(path);
    interposed::reset_hooks();
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(store && store->has_key("victim")) << "the file swapped in was read";
    EXPECT_TRUE(logged(capture.lines(), "was replaced while it was opened"));
}

// Root's link at the settings path is judged; B swaps its own link there
// before the link's text is read. The text read is root's link's.
TEST_F(LookAndUseTest, ASettingsLinkSwappedAfterItsLookIsReadAsTheLinkLookedAt)
{
    // Root's link is followed only where others may not rename it; the
    // swap is this process's own, at the worst moment.
    ASSERT_EQ(::chmod(m_open.c_str(), 01777), 0);
    const auto path = m_open / "settings.json";
    write_file(m_open / "good.json", R"({"a": 1})", 0600);
    fs::create_symlink("good.json", path);
    const auto b_link = m_open / "b-link";
    fs::create_symlink(m_victim, b_link);
    if (!give_away(b_link))
        GTEST_SKIP() << "this process may not give links to another user";
    interposed::set_readlinkat_hook([&](int, const char*) {
        std::error_code ec;
        fs::rename(b_link, path, ec);
    });
    const auto store = gds_helper::property_store_json_rw::open_or_create(path);
    interposed::reset_hooks();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->has_key("a"));
    EXPECT_FALSE(store->has_key("victim"));
}

// The prop-init file is reached by the same walk and judged by the same
// rule as the settings file: another user's link leads only to that user's
// entries, and another user's file in a folder others can write is not read.
TEST_F(LookAndUseTest, APropInitFileIsReadOnlyWhereTheRuleAllows)
{
    const auto theirs = m_dir / "theirs";
    fs::create_directory(theirs);
    fs::create_symlink(m_victim, theirs / "init.json");
    fs::create_symlink("../elsewhere/victim.json", theirs / "relative.json");
    write_file(m_open / "planted.json", k_victim, 0644);
    fs::create_symlink(m_victim, m_dir / "roots.json");
    if (!give_away(theirs) || !give_away(theirs / "init.json") || !give_away(theirs / "relative.json") ||
        !give_away(m_open / "planted.json"))
        GTEST_SKIP() << "this process may not give entries to another user";
    for (const auto& refused : {theirs / "init.json", theirs / "relative.json", m_open / "planted.json"}) {
        SCOPED_TRACE(refused);
        gds_helper::property_store_map store;
        log_capture capture;
        EXPECT_FALSE(gds_helper::load_property_store_from_json_file(store, refused, k_remedy));
        EXPECT_FALSE(store.has_key("victim"));
        EXPECT_TRUE(logged(capture.lines(), "Failed to open file '" + refused.string() + "'"));
    }
    // Root's own link is followed anywhere.
    gds_helper::property_store_map store;
    EXPECT_TRUE(gds_helper::load_property_store_from_json_file(store, m_dir / "roots.json", k_remedy));
    EXPECT_TRUE(store.has_key("victim"));
}

// Whether a prop-init file may name paths is judged by the file read. Its
// owner, another user, swaps its name for a link to a file this process
// trusts (root's 0644 file) right after the open is checked: the JSON read
// is still theirs, and its paths are still left out.
TEST_F(LookAndUseTest, APropInitFileSwappedForALinkToATrustedFileAfterItsOpenIsJudgedAsTheFileRead)
{
    const auto theirs = m_dir / "theirs";
    fs::create_directory(theirs);
    const auto init = write_file(theirs / "init.json", R"({"service_log_file": "/x.log", "log_level": 2})", 0644);
    const auto trusted = write_file(m_dir / "trusted.json", R"({"log_level": 3})", 0644);
    const auto link = theirs / "swap";
    fs::create_symlink(trusted, link);
    if (!give_away(theirs) || !give_away(init) || !give_away(link))
        GTEST_SKIP() << "this process may not give entries to another user";
    int opened = -1;
    bool swapped = false;
    interposed::set_opened_hook([&](int fd, const char* name, int flags) {
        if (opened < 0 && is_plain_open_of(name, "init.json", flags))
            opened = fd;
    });
    interposed::set_fstat_hook([&](int fd) {
        if (!swapped && fd == opened) {
            swapped = true;
            fs::rename(link, init);
        }
    });
    gds_helper::property_store_map store;
    log_capture capture;
    const bool copied = gds_helper::load_property_store_from_json_file(store, init, k_remedy);
    interposed::reset_hooks();
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(fs::is_symlink(init));
    EXPECT_TRUE(copied);
    EXPECT_EQ(store.read_int64("log_level").value_or(-1), 2) << "not the file opened was read";
    EXPECT_FALSE(store.has_key("service_log_file")) << "the path of another user's file was taken";
    EXPECT_TRUE(logged(capture.lines(), fmt::format("'{}' is a file of user {} with mode 0644: its paths are not "
                                                    "used (service_log_file)",
                                                    init.string(), lg::user_text(k_other_user))))
        << "no warning naming the file read";
}

} // namespace look_and_use_test
