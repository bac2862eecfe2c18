// Entries another user puts at the settings path, in a folder others can
// write (mode 1777, as /tmp) and, for contrast, in one only this process's
// user can write: what the settings store reads, what the write-back leaves
// at the path and what reaches the log.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gds_helper/property_store_json_rw.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using gds_helper::property_store_json_rw;
using test_support::log_capture;

// A user id that owns nothing else here; entries are only given to it.
constexpr uid_t k_other_user = 4242;
constexpr const char* k_secret = "TOPSECRET";

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool logged(const std::vector<log_capture::line>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const log_capture::line& l) { return l.text.find(text) != std::string::npos; });
}

std::string all_text(const std::vector<log_capture::line>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l.text + "\n";
    return text;
}

// The umask is the process's; the tests of this program run one at a time.
class scoped_umask {
public:
    explicit scoped_umask(mode_t mask) : m_old(::umask(mask)) {}
    scoped_umask(const scoped_umask&) = delete;
    scoped_umask& operator=(const scoped_umask&) = delete;
    ~scoped_umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

class SettingsEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "brumo-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_shared = m_dir / "shared";
        fs::create_directory(m_shared);
        ASSERT_EQ(::chmod(m_shared.c_str(), 01777), 0);
        // Outside the shared folder, readable by this process's user only; an
        // unterminated string, which the parser's own message would quote whole.
        m_secret = write(m_dir / "secret", "\"" + std::string(k_secret) + " 4711 root only\n", 0600);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static fs::path write(const fs::path& path, const std::string& text, mode_t mode)
    {
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // False when this process may not give entries to another user.
    static bool give_away(const fs::path& path, uid_t owner = k_other_user)
    {
        return ::lchown(path.c_str(), owner, owner) == 0;
    }

    fs::path m_dir;
    fs::path m_shared;
    fs::path m_secret;
    scoped_umask m_umask{022};
};

enum class planted { foreign_setuid_file, own_setuid_file, own_file, own_file_with_second_name, foreign_link,
                     foreign_fifo, foreign_directory };

struct write_back_case {
    const char* name;
    planted kind;
    bool shared_folder;
    mode_t expected_mode;       // of the file at the path after the write-back, umask 022
    const char* warning;        // part of the warning the write-back logs; empty: none
};

// Failing rows print their name, not their bytes.
void PrintTo(const write_back_case& row, std::ostream* os)
{
    *os << row.name;
}

class SettingsWriteBackTest : public SettingsEntryTest, public ::testing::WithParamInterface<write_back_case> {
protected:
    // Plants the row's entry at the path; false when it cannot be given away.
    bool plant(const write_back_case& c, const fs::path& path)
    {
        switch (c.kind) {
        case planted::foreign_setuid_file:
            write(path, R"({"planted": 1})", 0644);
            // chown clears the set-ID bits; the mode comes after it.
            return give_away(path) && ::chmod(path.c_str(), 06777) == 0;
        case planted::own_setuid_file:
            write(path, R"({"kept": 1})", 06755);
            return true;
        case planted::own_file:
            write(path, R"({"kept": 1})", 0640);
            return true;
        case planted::own_file_with_second_name:
            // Another user's hard link to a file of this user, made where
            // protected_hardlinks is off.
            fs::create_hard_link(m_secret, path);
            return true;
        case planted::foreign_link:
            fs::create_symlink(m_secret, path);
            return give_away(path);
        case planted::foreign_fifo:
            EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
            return give_away(path);
        case planted::foreign_directory:
            fs::create_directory(path);
            std::ofstream(path / "content") << "kept";
            return give_away(path);
        }
        return false;
    }
};

TEST_P(SettingsWriteBackTest, LeavesTheServicesOwnFileWithNoOtherUsersMode)
{
    const auto& c = GetParam();
    const auto path = (c.shared_folder ? m_shared : m_dir) / "settings.json";
    if (!plant(c, path))
        GTEST_SKIP() << "this process may not give files to another user";
    const auto secret_before = read_file(m_secret);

    log_capture capture;
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->has_key("planted")) << "another user's file was read";
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());
    EXPECT_TRUE(store->flush());

    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << std::oct << (st.st_mode & 07777);
    EXPECT_NE(read_file(path).find("\"written\": 1"), std::string::npos) << read_file(path);
    EXPECT_EQ(read_file(m_secret), secret_before) << "the write-back went through the planted entry";
    const auto lines = capture.lines();
    if (*c.warning != '\0') {
        EXPECT_TRUE(logged(lines, c.warning)) << all_text(lines);
    }
    EXPECT_FALSE(logged(lines, k_secret)) << all_text(lines);
    if (c.kind == planted::foreign_directory) {
        // Moved aside whole: its content stays the other user's.
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(m_shared))
            kept = kept || read_file(entry.path() / "content") == "kept";
        EXPECT_TRUE(kept);
    }
}

const write_back_case k_write_back_cases[] = {
    {"ForeignSetuidFileInASharedFolder", planted::foreign_setuid_file, true, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
    {"OwnSetuidFileKeepsOnlyItsPermissionBits", planted::own_setuid_file, false, 0755, ""},
    {"OwnFileInASharedFolderKeepsItsBits", planted::own_file, true, 0640, ""},
    {"OwnFileWithASecondNameInASharedFolder", planted::own_file_with_second_name, true, 0644,
     "has 2 names, so it may be another file than this service's own: replaced by this service's own file."},
    {"ForeignLinkInASharedFolder", planted::foreign_link, true, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
    {"ForeignFifoInASharedFolder", planted::foreign_fifo, true, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
    {"ForeignDirectoryInASharedFolder", planted::foreign_directory, true, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
};

INSTANTIATE_TEST_SUITE_P(Planted, SettingsWriteBackTest, ::testing::ValuesIn(k_write_back_cases),
                         [](const auto& info) { return std::string(info.param.name); });

enum class read_setup { foreign_link_to_secret, foreign_link_to_json, own_link, folder_owners_link,
                        own_link_to_foreign_link, own_link_to_foreign_file, foreign_file, own_file };

struct read_case {
    const char* name;
    read_setup setup;
    bool read;                  // the settings of the file reached are loaded
    const char* warning;        // part of the warning the read logs; empty: none
};

void PrintTo(const read_case& row, std::ostream* os)
{
    *os << row.name;
}

class SettingsReadTest : public SettingsEntryTest, public ::testing::WithParamInterface<read_case> {
protected:
    // The settings path of the row, planted; empty when the entries cannot be given away.
    fs::path plant(read_setup setup)
    {
        const auto path = m_shared / "settings.json";
        const auto own_json = write(m_dir / "own.json", R"({"secret": "TOPSECRET", "a": 1})", 0600);
        switch (setup) {
        case read_setup::foreign_link_to_secret:
            fs::create_symlink(m_secret, path);
            return give_away(path) ? path : fs::path();
        case read_setup::foreign_link_to_json:
            fs::create_symlink(own_json, path);
            return give_away(path) ? path : fs::path();
        case read_setup::own_link:
            fs::create_symlink(own_json, path);
            return path;
        case read_setup::folder_owners_link: {
            // A folder of the other user's that only it can write: its links are its owner's choice.
            const auto folder = m_dir / "theirs";
            fs::create_directory(folder);
            fs::create_symlink(own_json, folder / "settings.json");
            if (!give_away(folder / "settings.json") || !give_away(folder))
                return {};
            return folder / "settings.json";
        }
        case read_setup::own_link_to_foreign_link:
            fs::create_symlink(m_shared / "next", path);
            fs::create_symlink(own_json, m_shared / "next");
            return give_away(m_shared / "next") ? path : fs::path();
        case read_setup::own_link_to_foreign_file:
            write(m_shared / "theirs.json", R"({"a": 1})", 0644);
            fs::create_symlink(m_shared / "theirs.json", path);
            return give_away(m_shared / "theirs.json") ? path : fs::path();
        case read_setup::foreign_file:
            write(path, R"({"a": 1})", 0666);
            return give_away(path) ? path : fs::path();
        case read_setup::own_file:
            write(path, R"({"a": 1})", 0600);
            return path;
        }
        return {};
    }
};

TEST_P(SettingsReadTest, FollowsOnlyTheServicesOrTheFoldersOwnersLinksToTheServicesFiles)
{
    const auto& c = GetParam();
    const auto path = plant(c.setup);
    if (path.empty())
        GTEST_SKIP() << "this process may not give files to another user";

    log_capture capture;
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store) << all_text(capture.lines());
    EXPECT_EQ(store->has_key("a"), c.read);
    const auto lines = capture.lines();
    EXPECT_FALSE(logged(lines, k_secret)) << all_text(lines);
    if (*c.warning != '\0') {
        EXPECT_TRUE(logged(lines, c.warning)) << all_text(lines);
        EXPECT_TRUE(logged(lines, ": not read; the settings start empty.")) << all_text(lines);
    } else {
        EXPECT_TRUE(lines.empty()) << all_text(lines);
    }
}

const read_case k_read_cases[] = {
    {"ForeignLinkToARootOnlyFile", read_setup::foreign_link_to_secret, false,
     "is a link of user 4242, who owns neither this service nor its folder"},
    {"ForeignLinkToARootOnlySettingsFile", read_setup::foreign_link_to_json, false,
     "is a link of user 4242, who owns neither this service nor its folder"},
    {"OwnLink", read_setup::own_link, true, ""},
    {"FolderOwnersLink", read_setup::folder_owners_link, true, ""},
    {"OwnLinkToAForeignLink", read_setup::own_link_to_foreign_link, false,
     "is a link of user 4242, who owns neither this service nor its folder"},
    {"OwnLinkToAForeignFile", read_setup::own_link_to_foreign_file, false,
     "belongs to user 4242, not to this service"},
    {"ForeignFile", read_setup::foreign_file, false, "belongs to user 4242, not to this service"},
    {"OwnFile", read_setup::own_file, true, ""},
};

INSTANTIATE_TEST_SUITE_P(SharedFolder, SettingsReadTest, ::testing::ValuesIn(k_read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

enum class temp_kind { foreign_file, foreign_link, foreign_fifo };

void PrintTo(temp_kind kind, std::ostream* os)
{
    static constexpr const char* names[] = {"ForeignFile", "ForeignLink", "ForeignFifo"};
    *os << names[static_cast<int>(kind)];
}

class PlantedTemporaryNamesTest : public SettingsEntryTest, public ::testing::WithParamInterface<temp_kind> {};

// Names "<file>.tmp-<pid>-<n>" are what a writer counting from 0 would try;
// another user who knows the pid can take them all first.
TEST_P(PlantedTemporaryNamesTest, DoNotStopTheWriteBack)
{
    const auto path = m_shared / "settings.json";
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());
    const auto secret_before = read_file(m_secret);
    std::vector<fs::path> names;
    for (int n = 0; n < 200; ++n) {
        names.push_back(m_shared / ("settings.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
        switch (GetParam()) {
        case temp_kind::foreign_file:
            write(names.back(), "theirs", 0666);
            break;
        case temp_kind::foreign_link:
            fs::create_symlink(m_secret, names.back());
            break;
        case temp_kind::foreign_fifo:
            ASSERT_EQ(::mkfifo(names.back().c_str(), 0666), 0);
            break;
        }
        if (!give_away(names.back()))
            GTEST_SKIP() << "this process may not give files to another user";
    }

    EXPECT_TRUE(store->flush());
    EXPECT_EQ(read_file(path), "{\n    \"written\": 1\n}");
    EXPECT_EQ(read_file(m_secret), secret_before);
    for (const auto& name : names) {
        struct stat st{};
        EXPECT_EQ(::lstat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, k_other_user) << name;
    }
    // Only the 200 planted names and the file itself: the temporary was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_shared), fs::directory_iterator()), 201);
}

INSTANTIATE_TEST_SUITE_P(OtherUser, PlantedTemporaryNamesTest,
                         ::testing::Values(temp_kind::foreign_file, temp_kind::foreign_link, temp_kind::foreign_fifo),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

} // namespace
