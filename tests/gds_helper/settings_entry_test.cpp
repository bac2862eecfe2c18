// Entries another user puts at the settings path, in a folder others can
// write (mode 1777, as /tmp) and, for contrast, in one only this process's
// user can write: what the settings store reads, what the write-back leaves
// at the path and what reaches the log.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gds_helper/property_store_json_rw.h"
#include "interposed_calls.h"
#include "support/child_process.h"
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

// The folders of the settings path: only this process's user may write it
// (mode 0700), every user may add entries but remove only their own (1777,
// as /tmp), only its group may write it (2775) and every user may write it
// (0777, no sticky bit).
// And one of another user's that every user may write (1777).
enum class folder_kind { own_only, sticky_shared, group_only, open_to_all, other_users_shared };

const char* folder_name(folder_kind kind)
{
    static constexpr const char* names[] = {"OwnOnlyFolder", "StickySharedFolder", "GroupOnlyFolder",
                                            "FolderOpenToAll", "OtherUsersSharedFolder"};
    return names[static_cast<int>(kind)];
}

class SettingsEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "brumo-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_shared = m_dir / "shared";
        m_group = m_dir / "group";
        m_open = m_dir / "open";
        fs::create_directory(m_shared);
        ASSERT_EQ(::chmod(m_shared.c_str(), 01777), 0);
        // Only its group may write it, as a folder root:video of camera users.
        fs::create_directory(m_group);
        ASSERT_EQ(::chmod(m_group.c_str(), 02775), 0);
        // Every user may write it, and rename or remove what is in it.
        fs::create_directory(m_open);
        ASSERT_EQ(::chmod(m_open.c_str(), 0777), 0);
        m_others_shared = m_dir / "others-shared";
        fs::create_directory(m_others_shared);
        ASSERT_EQ(::chmod(m_others_shared.c_str(), 01777), 0);
        m_others_shared_given = give_away(m_others_shared) && ::chmod(m_others_shared.c_str(), 01777) == 0;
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

    fs::path folder(folder_kind kind) const
    {
        switch (kind) {
        case folder_kind::own_only:
            return m_dir;
        case folder_kind::sticky_shared:
            return m_shared;
        case folder_kind::group_only:
            return m_group;
        case folder_kind::open_to_all:
            return m_open;
        case folder_kind::other_users_shared:
            return m_others_shared;
        }
        return m_dir;
    }

    fs::path m_dir;
    fs::path m_shared;
    fs::path m_group;
    fs::path m_open;
    fs::path m_others_shared;
    bool m_others_shared_given = false;
    fs::path m_secret;
    scoped_umask m_umask{022};
};

enum class planted { foreign_setuid_file, own_setuid_file, own_file, second_name_of_secret, second_name_of_own_file,
                     own_link_to_own_file, folder_owners_file, foreign_link, foreign_fifo, foreign_directory };

struct write_back_row {
    const char* name;
    planted kind;
    std::vector<folder_kind> folders;
    bool read;                  // the file's settings are read and written back
    mode_t expected_mode;       // of the file at the path after the write-back, umask 022
    const char* warning;        // part of the warning the write-back logs; empty: none
};

struct write_back_case {
    std::string name;
    const write_back_row* row;
    folder_kind folder;
};

// Failing rows print their name, not their bytes.
void PrintTo(const write_back_case& c, std::ostream* os)
{
    *os << c.name;
}

class SettingsWriteBackTest : public SettingsEntryTest, public ::testing::WithParamInterface<write_back_case> {
protected:
    // Plants the row's entry at the path; false when it cannot be given away.
    bool plant(planted kind, const fs::path& path)
    {
        switch (kind) {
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
        case planted::second_name_of_secret:
            // Another user's hard link to a file of this user, made where
            // protected_hardlinks is off.
            fs::create_hard_link(m_secret, path);
            return true;
        case planted::second_name_of_own_file:
            // The operator's own file with a second name of the operator's.
            fs::create_hard_link(own_file(), path);
            return true;
        case planted::own_link_to_own_file:
            fs::create_symlink(own_file(), path);
            return true;
        case planted::folder_owners_file:
            write(path, R"({"kept": 1})", 0644);
            // chown clears the set-ID bits; the mode comes after it.
            return give_away(path) && ::chmod(path.c_str(), 06777) == 0;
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

    // The operator's settings file elsewhere, readable by this user only.
    fs::path own_file()
    {
        if (!fs::exists(m_dir / "own.json"))
            write(m_dir / "own.json", R"({"kept": 1})", 0600);
        return m_dir / "own.json";
    }
};

TEST_P(SettingsWriteBackTest, LeavesTheServicesOwnFileWithNoOtherUsersMode)
{
    const auto& c = *GetParam().row;
    const auto path = folder(GetParam().folder) / "settings.json";
    if ((GetParam().folder == folder_kind::other_users_shared && !m_others_shared_given) || !plant(c.kind, path))
        GTEST_SKIP() << "this process may not give files to another user";
    const auto secret_before = read_file(m_secret);
    const auto own_before = read_file(own_file());

    log_capture capture;
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->has_key("planted")) << "another user's file was read";
    EXPECT_EQ(store->has_key("kept"), c.read);
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());
    EXPECT_TRUE(store->flush()) << all_text(capture.lines());

    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << std::oct << (st.st_mode & 07777);
    EXPECT_NE(read_file(path).find("\"written\": 1"), std::string::npos) << read_file(path);
    EXPECT_EQ(read_file(m_secret), secret_before) << "the write-back went through the planted entry";
    EXPECT_EQ(read_file(own_file()), own_before) << "the write-back went through the link or the other name";
    const auto lines = capture.lines();
    if (*c.warning != '\0') {
        EXPECT_TRUE(logged(lines, c.warning)) << all_text(lines);
    }
    EXPECT_FALSE(logged(lines, k_secret)) << all_text(lines);
    if (c.kind == planted::foreign_directory) {
        // Moved aside whole: its content stays the other user's.
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(path.parent_path()))
            kept = kept || read_file(entry.path() / "content") == "kept";
        EXPECT_TRUE(kept);
    }
}

const std::vector<folder_kind> k_open_folders{folder_kind::sticky_shared, folder_kind::group_only,
                                              folder_kind::open_to_all};

const write_back_row k_write_back_rows[] = {
    {"ForeignSetuidFile", planted::foreign_setuid_file, k_open_folders, false, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
    {"OwnSetuidFileKeepsOnlyItsPermissionBits", planted::own_setuid_file, {folder_kind::own_only}, true, 0755, ""},
    {"OwnFileKeepsItsBits", planted::own_file, k_open_folders, true, 0640, ""},
    {"OwnFileWithASecondNameOfAnotherUser", planted::second_name_of_secret, k_open_folders, false, 0644,
     "has 2 names, so it may be another file than this service's own: replaced by this service's own file."},
    // Where only this user can write, a second name is the operator's own.
    {"OwnFileWithASecondNameKeepsItsBits", planted::second_name_of_own_file, {folder_kind::own_only}, true, 0600,
     ""},
    // Read, as the folder's owner may put any file there; but its mode is that owner's choice.
    {"FolderOwnersSoleFileGetsTheModeOfANewFile", planted::folder_owners_file, {folder_kind::other_users_shared},
     true, 0644, ""},
    {"ForeignLink", planted::foreign_link, k_open_folders, false, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
    {"ForeignFifo", planted::foreign_fifo, k_open_folders, false, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
    {"ForeignDirectory", planted::foreign_directory, k_open_folders, false, 0644,
     "belonged to user 4242, not to this service: removed and replaced."},
};

std::vector<write_back_case> write_back_cases()
{
    std::vector<write_back_case> cases;
    for (const auto& row : k_write_back_rows)
        for (const auto kind : row.folders)
            cases.push_back({std::string(row.name) + "In" + folder_name(kind), &row, kind});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Planted, SettingsWriteBackTest, ::testing::ValuesIn(write_back_cases()),
                         [](const auto& info) { return info.param.name; });

// The operator's 0600 settings elsewhere, reached through this user's link
// at the path (root's link to /etc, say): the write-back lands in that file
// and the link stays, so later edits of the file are what the next start reads.
// A folder its group may write without the sticky bit follows no link at all.
class LinkedSettingsTest : public SettingsWriteBackTest {};

TEST_P(LinkedSettingsTest, AreWrittenBackIntoTheLinkedFileAndTheLinkStays)
{
    const auto path = folder(GetParam().folder) / "settings.json";
    ASSERT_TRUE(plant(planted::own_link_to_own_file, path));
    struct stat before{};
    ASSERT_EQ(::stat(own_file().c_str(), &before), 0);

    log_capture capture;
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->has_key("kept"));
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());
    EXPECT_TRUE(store->flush()) << all_text(capture.lines());

    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(path), own_file());
    ASSERT_EQ(::lstat(own_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    EXPECT_NE(st.st_ino, before.st_ino) << "not renamed over the linked file";
    const auto written = read_file(own_file());
    EXPECT_NE(written.find("\"written\": 1"), std::string::npos) << written;
    EXPECT_NE(written.find("\"kept\": 1"), std::string::npos) << written;
    for (const auto& place : {path.parent_path(), own_file().parent_path()})
        for (const auto& entry : fs::directory_iterator(place))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(OwnLink, LinkedSettingsTest,
                         ::testing::Values(write_back_case{"InOwnFolder", nullptr, folder_kind::own_only},
                                           write_back_case{"InStickyShared", nullptr, folder_kind::sticky_shared}),
                         [](const auto& info) { return info.param.name; });

enum class read_setup { foreign_link_to_secret, foreign_link_to_json, own_link, folder_owners_link,
                        folder_owners_link_to_root_file, own_link_to_foreign_link, own_link_to_foreign_file,
                        foreign_file, own_file, folder_owners_file };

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
        case read_setup::folder_owners_link:
        case read_setup::folder_owners_link_to_root_file: {
            // A folder of the other user's that only it can write: its links
            // are its owner's choice, but lead only to that owner's entries.
            const auto folder = m_dir / "theirs";
            fs::create_directory(folder);
            const bool to_root = setup == read_setup::folder_owners_link_to_root_file;
            const auto target = write(folder / "target.json", R"({"a": 1})", 0600);
            fs::create_symlink("target.json", folder / "settings.json");
            if (!give_away(folder / "settings.json") || !give_away(folder) || (!to_root && !give_away(target)))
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
        case read_setup::folder_owners_file: {
            // The other user's sole file in a folder of theirs that everybody may write.
            const auto folder = m_dir / "theirs";
            fs::create_directory(folder);
            if (::chmod(folder.c_str(), 01777) != 0)
                return {};
            write(folder / "settings.json", R"({"a": 1})", 0644);
            if (!give_away(folder / "settings.json") || !give_away(folder))
                return {};
            return folder / "settings.json";
        }
        }
        return {};
    }
};

TEST_P(SettingsReadTest, FollowsAndReadsOnlyWhatTheServiceTrusts)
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
    {"FolderOwnersLinkToItsOwnFile", read_setup::folder_owners_link, true, ""},
    {"FolderOwnersLinkToARootFile", read_setup::folder_owners_link_to_root_file, false,
     "target.json' is a file of user root (0), reached through '"},
    {"OwnLinkToAForeignLink", read_setup::own_link_to_foreign_link, false,
     "is a link of user 4242, who owns neither this service nor its folder"},
    {"OwnLinkToAForeignFile", read_setup::own_link_to_foreign_file, false,
     "belongs to user 4242, not to this service"},
    {"ForeignFile", read_setup::foreign_file, false, "belongs to user 4242, not to this service"},
    {"OwnFile", read_setup::own_file, true, ""},
    {"FolderOwnersSoleFile", read_setup::folder_owners_file, true, ""},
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

// Entries of the users the service trusts (its own, root's, the folder's
// owner's) are theirs to change: never taken away, even where others may
// write the folder. One that the write-back cannot replace fails it, also
// when it stood there at the read: the settings made since are never lost
// without a word.
enum class trusted_kind { own_fifo, own_folder, folder_owners_fifo, folder_owners_folder };

struct trusted_entry_case {
    const char* name;
    trusted_kind kind;
    folder_kind folder;         // of the rows of this service's own entries
    const char* reason;
    bool there_at_the_read = false;     // planted before the store is opened, not after
};

void PrintTo(const trusted_entry_case& row, std::ostream* os)
{
    *os << row.name;
}

class TrustedEntryTest : public SettingsEntryTest, public ::testing::WithParamInterface<trusted_entry_case> {
protected:
    // The settings path of the row; empty when the folder cannot be given away.
    fs::path settings_path(const trusted_entry_case& c)
    {
        if (c.kind == trusted_kind::own_fifo || c.kind == trusted_kind::own_folder)
            return folder(c.folder) / "settings.json";
        // A folder of the other user's that everybody may write.
        const auto theirs = m_dir / "theirs";
        fs::create_directory(theirs);
        if (!give_away(theirs) || ::chmod(theirs.c_str(), 01777) != 0)
            return {};
        return theirs / "settings.json";
    }

    static bool plant(trusted_kind kind, const fs::path& path)
    {
        const bool fifo = kind == trusted_kind::own_fifo || kind == trusted_kind::folder_owners_fifo;
        if (fifo) {
            EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
        } else {
            fs::create_directory(path);
            std::ofstream(path / "content") << "kept";
        }
        const bool owners = kind == trusted_kind::folder_owners_fifo || kind == trusted_kind::folder_owners_folder;
        return !owners || give_away(path);
    }

    // The flush fails with the reason and leaves the entry as it is.
    static void check_write_back_fails(const trusted_entry_case& c, const fs::path& path,
                                       property_store_json_rw& store)
    {
        struct stat before{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        EXPECT_EQ(store.set_int64("written", 1), std::error_code());
        log_capture capture;
        EXPECT_FALSE(store.flush());
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was taken away";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (S_ISDIR(after.st_mode)) {
            EXPECT_EQ(read_file(path / "content"), "kept");
        }
        EXPECT_TRUE(logged(capture.lines(), "Failed to flush to backing file at '" + path.string() + "' ('" +
                                                path.string() + "' is " + c.reason + ", not a regular file)"))
            << all_text(capture.lines());
        // No temporary left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    }
};

TEST_P(TrustedEntryTest, IsKeptAndTheWriteBackFailsWithTheReason)
{
    const auto& c = GetParam();
    const auto path = settings_path(c);
    if (path.empty())
        GTEST_SKIP() << "this process may not give folders to another user";
    if (c.there_at_the_read) {
        if (!plant(c.kind, path))
            GTEST_SKIP() << "this process may not give entries to another user";
        log_capture at_the_read;
        auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store) << "the store fell back to memory, whose stop writes nothing";
        EXPECT_TRUE(logged(at_the_read.lines(), "'" + path.string() + "' is " + c.reason +
                                                    ", not a regular file: not read; the settings start empty."))
            << all_text(at_the_read.lines());
        check_write_back_fails(c, path, *store);
        return;
    }
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    // Put there after the read, as its owner may at any time.
    if (!plant(c.kind, path))
        GTEST_SKIP() << "this process may not give entries to another user";
    check_write_back_fails(c, path, *store);
}

const trusted_entry_case k_trusted_entry_cases[] = {
    {"OwnFifoInAStickySharedFolder", trusted_kind::own_fifo, folder_kind::sticky_shared, "a FIFO"},
    {"OwnFifoInAGroupOnlyFolder", trusted_kind::own_fifo, folder_kind::group_only, "a FIFO"},
    {"OwnFolderInAStickySharedFolder", trusted_kind::own_folder, folder_kind::sticky_shared, "a directory"},
    {"OwnFolderInAFolderOpenToAll", trusted_kind::own_folder, folder_kind::open_to_all, "a directory"},
    {"FolderOwnersFifo", trusted_kind::folder_owners_fifo, folder_kind::own_only, "a FIFO"},
    {"FolderOwnersFolder", trusted_kind::folder_owners_folder, folder_kind::own_only, "a directory"},
    {"OwnFifoThereAtTheRead", trusted_kind::own_fifo, folder_kind::sticky_shared, "a FIFO", true},
    {"OwnFolderThereAtTheRead", trusted_kind::own_folder, folder_kind::group_only, "a directory", true},
    {"FolderOwnersFifoThereAtTheRead", trusted_kind::folder_owners_fifo, folder_kind::own_only, "a FIFO", true},
    {"FolderOwnersFolderThereAtTheRead", trusted_kind::folder_owners_folder, folder_kind::own_only, "a directory",
     true},
};

INSTANTIATE_TEST_SUITE_P(Trusted, TrustedEntryTest, ::testing::ValuesIn(k_trusted_entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder's owner may put any link in it, but the read follows it only to
// that owner's own entries: a file only root may read, in a folder only root
// may enter, must not come back into that folder readable by its owner.
//
// The other user's folder stands in a folder of root's: where it may pass
// (0755), or where every user may write (1777), and it moved the operator's
// folder away and made its own in its place.
TEST_F(SettingsEntryTest, AFolderOwnersLinkToARootOnlyFileIsNotFollowed)
{
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    const auto root_folder = m_dir / "root-only";
    fs::create_directory(root_folder);
    ASSERT_EQ(::chmod(root_folder.c_str(), 0700), 0);
    const auto root_only = write(root_folder / "settings.json", R"({"kept": "TOPSECRET"})", 0644);
    const auto theirs = m_dir / "theirs";
    fs::create_directory(theirs);
    const auto in_shared_folder = m_shared / "s";
    fs::create_directory(in_shared_folder);
    for (const auto& [path, text] :
         {std::pair(theirs / "settings.json", root_only),
          std::pair(theirs / "settings.json", fs::path("../root-only/settings.json")),
          std::pair(in_shared_folder / "settings.json", root_only)}) {
        const auto folder = path.parent_path();
        SCOPED_TRACE(path);
        SCOPED_TRACE(text);
        std::error_code ec;
        fs::remove(path, ec);
        fs::create_symlink(text, path);
        if (!give_away(path) || !give_away(folder))
            GTEST_SKIP() << "this process may not give files to another user";

        log_capture capture;
        auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->has_key("kept")) << "the folder owner's link was followed to root's file";
        const auto lines = capture.lines();
        EXPECT_TRUE(logged(lines, "a folder of user root (0), reached through '" + path.string() +
                                      "', a link of user 4242: not followed: not read; the settings start empty."))
            << all_text(lines);
        EXPECT_EQ(store->set_int64("written", 1), std::error_code());
        EXPECT_TRUE(store->flush());

        EXPECT_EQ(read_file(root_only), R"({"kept": "TOPSECRET"})");
        // What the folder's owner finds at the path now holds nothing of root's file.
        test_support::child_process owner([&path] {
            if (::setresgid(k_other_user, k_other_user, k_other_user) != 0 ||
                ::setresuid(k_other_user, k_other_user, k_other_user) != 0)
                return 100;
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find(k_secret) == std::string::npos ? 0 : 1;
        });
        EXPECT_EQ(owner.wait(), 0);
    }
}

// To a process of another user, root's link is trusted as the kernel's link
// protections trust it: followed to that user's own settings.
TEST_F(SettingsEntryTest, RootsLinkIsFollowedByAProcessOfAnotherUser)
{
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    const auto theirs = m_dir / "theirs";
    const auto files = m_dir / "their-files";
    fs::create_directory(theirs);
    fs::create_directory(files);
    write(files / "settings.json", R"({"kept": 1})", 0600);
    // Root's link in the other user's folder.
    fs::create_symlink(files / "settings.json", theirs / "settings.json");
    if (!give_away(theirs) || !give_away(files) || !give_away(files / "settings.json"))
        GTEST_SKIP() << "this process may not give files to another user";

    test_support::child_process user([&theirs] {
        if (::setresgid(k_other_user, k_other_user, k_other_user) != 0 ||
            ::setresuid(k_other_user, k_other_user, k_other_user) != 0)
            return 100;
        const auto store = property_store_json_rw::open_or_create(theirs / "settings.json");
        if (!store)
            return 101;
        return store->has_key("kept") ? 0 : 1;
    });
    EXPECT_EQ(user.wait(), 0);
}

// Another user who may change a folder on the way swaps it for a link to a
// folder of somebody else's while the service runs, or makes such a link
// where a folder of the path was still missing: the service's write-back
// goes into the folder it holds, or nowhere.
class HeldSettingsFolderTest : public SettingsEntryTest, public ::testing::WithParamInterface<folder_kind> {
protected:
    void SetUp() override
    {
        SettingsEntryTest::SetUp();
        // Another program's folder, which only root may enter.
        m_other = m_dir / "other";
        fs::create_directory(m_other);
        ASSERT_EQ(::chmod(m_other.c_str(), 0700), 0);
        write(m_other / "settings.json", k_others, 0600);
    }

    static constexpr const char* k_others = R"({"others": 1})";
    fs::path m_other;
};

TEST_P(HeldSettingsFolderTest, AFolderSwappedForALinkLeadsTheWriteBackNowhereElse)
{
    const auto folder_path = folder(GetParam()) / "s";
    fs::create_directory(folder_path);
    write(folder_path / "settings.json", R"({"a": 1})", 0600);
    auto store = property_store_json_rw::open_or_create(folder_path / "settings.json");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());

    const auto moved = folder(GetParam()) / "s-moved";
    fs::rename(folder_path, moved);
    fs::create_directory_symlink(m_other, folder_path);
    if (!give_away(folder_path))
        GTEST_SKIP() << "this process may not give links to another user";

    log_capture capture;
    EXPECT_TRUE(store->flush()) << all_text(capture.lines());
    EXPECT_TRUE(store->flush());
    EXPECT_EQ(read_file(m_other / "settings.json"), k_others);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_other), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(moved / "settings.json"), "{\n    \"a\": 1,\n    \"written\": 1\n}");
    const auto lines = capture.lines();
    const auto warning = "The settings folder '" + folder_path.string() + "' was moved away or replaced";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const log_capture::line& l) { return l.text.find(warning) != std::string::npos; }),
              1)
        << all_text(lines);
}

// The service's own link with a relative target: after the folder was
// moved and another put at its name, the write-back takes the bits of the
// file the link leads to in the held folder, not of one in the impostor.
TEST_P(HeldSettingsFolderTest, ARelativeLinkIsFollowedInTheHeldFolder)
{
    const auto folder_path = folder(GetParam()) / "s";
    fs::create_directory(folder_path);
    write(folder_path / "real.json", R"({"a": 1})", 0600);
    fs::create_symlink("real.json", folder_path / "settings.json");
    auto store = property_store_json_rw::open_or_create(folder_path / "settings.json");
    ASSERT_TRUE(store);
    std::int64_t read = 0;
    EXPECT_EQ(store->get_int64("a", read), std::error_code());
    EXPECT_EQ(read, 1);

    const auto moved = folder(GetParam()) / "s-moved";
    fs::rename(folder_path, moved);
    fs::create_directory(folder_path);
    write(folder_path / "real.json", k_others, 0644);
    fs::create_symlink("real.json", folder_path / "settings.json");

    EXPECT_TRUE(store->flush());
    // Written into the file the held folder's link leads to; the link stays.
    struct stat st{};
    ASSERT_EQ(::lstat((moved / "settings.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat((moved / "real.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_file(moved / "real.json").find("\"a\": 1"), std::string::npos) << read_file(moved / "real.json");
    EXPECT_EQ(read_file(folder_path / "real.json"), k_others);
}

// Q/brumo: the link itself where a folder was missing; Q/app/conf: below
// the other user's own folder made there.
TEST_P(HeldSettingsFolderTest, ALinkMadeWhereAFolderWasMissingIsFollowedNeitherAtTheReadNorAtTheWriteBack)
{
    const auto theirs = folder(GetParam()) / "app";
    fs::create_directory(theirs);
    for (const auto& link : {folder(GetParam()) / "brumo", theirs / "conf"}) {
        const auto path = link / "settings.json";
        const auto refused = "'/' is a folder of user root (0), reached through '" + link.string() +
                             "', a link of user 4242: not followed";
        for (const bool before_the_read : {true, false}) {
            SCOPED_TRACE(link);
            SCOPED_TRACE(before_the_read ? "made before the read" : "made after the read");
            std::error_code ec;
            fs::remove(link, ec);
            const auto make_link = [&] {
                fs::create_directory_symlink(m_other, link);
                return give_away(link) && give_away(theirs);
            };
            if (before_the_read && !make_link())
                GTEST_SKIP() << "this process may not give links to another user";
            log_capture capture;
            auto store = property_store_json_rw::open_or_create(path);
            ASSERT_TRUE(store);
            EXPECT_FALSE(store->has_key("others"));
            EXPECT_EQ(store->set_int64("written", 1), std::error_code());
            if (!before_the_read && !make_link())
                GTEST_SKIP() << "this process may not give links to another user";

            EXPECT_FALSE(store->flush());
            EXPECT_EQ(read_file(m_other / "settings.json"), k_others);
            EXPECT_EQ(std::distance(fs::directory_iterator(m_other), fs::directory_iterator()), 1);
            const auto lines = capture.lines();
            // A folder not made yet is no fault: only a refused walk is said at the read.
            EXPECT_EQ(logged(lines, "'" + path.string() + "' cannot be read: " + refused +
                                        "; the settings start empty."),
                      before_the_read)
                << all_text(lines);
            EXPECT_EQ(logged(lines, "cannot be read"), before_the_read) << all_text(lines);
            EXPECT_TRUE(logged(lines, "Failed to reach the folder of backing file at '" + path.string() + "': " +
                                          refused))
                << all_text(lines);
        }
    }
}

// Root's link, in root's own folder, to a file only root may read; another
// user gave the link a second name in a folder every user may write (where
// hard links to others' entries are not protected). The name proves nothing
// about who put it there: the read does not follow it, and the write-back
// puts the service's own file in its place.
TEST_F(SettingsEntryTest, ASecondNameOfRootsLinkIsNotFollowed)
{
    const auto roots = m_dir / "roots";
    fs::create_directory(roots);
    fs::create_symlink(m_secret, roots / "link");
    const auto path = m_shared / "settings.json";
    // Without AT_SYMLINK_FOLLOW: a second name of the link itself.
    ASSERT_EQ(::linkat(AT_FDCWD, (roots / "link").c_str(), AT_FDCWD, path.c_str(), 0), 0) << std::strerror(errno);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(st.st_nlink, 2u);

    log_capture capture;
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());
    EXPECT_TRUE(store->flush());
    const auto lines = capture.lines();
    EXPECT_FALSE(logged(lines, k_secret)) << all_text(lines);
    EXPECT_TRUE(logged(lines, "'" + path.string() + "' is a link with 2 names")) << all_text(lines);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(path).find(k_secret), std::string::npos) << read_file(path);
    EXPECT_EQ(read_file(m_secret), "\"" + std::string(k_secret) + " 4711 root only\n");
    EXPECT_TRUE(fs::is_symlink(roots / "link"));
}

// A root service whose settings lie in a folder of an ordinary user (the
// operator's own) keeps working there: the first stop makes its folder and
// file there, and the next start reads them and writes them back.
TEST_F(SettingsEntryTest, ARootServiceKeepsItsSettingsInAnOperatorsFolder)
{
    const auto operators = m_dir / "operator";
    fs::create_directory(operators);
    if (!give_away(operators))
        GTEST_SKIP() << "this process may not give folders to another user";
    const auto path = operators / "brumo" / "settings.json";
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        log_capture capture;
        auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store) << all_text(capture.lines());
        std::int64_t starts = 0;
        EXPECT_EQ(store->get_int64("starts", starts) == std::error_code(), start > 1);
        EXPECT_EQ(starts, start - 1);
        EXPECT_EQ(store->set_int64("starts", start), std::error_code());
        EXPECT_TRUE(store->flush()) << all_text(capture.lines());
        EXPECT_TRUE(capture.lines().empty()) << all_text(capture.lines());
    }
}

// A folder of root's that others may write without the sticky bit is no
// folder to hold settings in: the walk takes no step out of it.
INSTANTIATE_TEST_SUITE_P(Folders, HeldSettingsFolderTest,
                         ::testing::Values(folder_kind::sticky_shared, folder_kind::other_users_shared),
                         [](const auto& info) { return std::string(folder_name(info.param)); });

// Resets this program's interposed calls at the end of a test.
struct interposed_hooks_reset {
    interposed_hooks_reset() = default;
    interposed_hooks_reset(const interposed_hooks_reset&) = delete;
    interposed_hooks_reset& operator=(const interposed_hooks_reset&) = delete;
    ~interposed_hooks_reset() { interposed::reset_hooks(); }
};

enum class swap_moment { temporary_before_the_rename, file_right_after_the_rename };

void PrintTo(swap_moment moment, std::ostream* os)
{
    *os << (moment == swap_moment::temporary_before_the_rename ? "TemporaryBeforeTheRename"
                                                               : "FileRightAfterTheRename");
}

class SwappedWriteBackTest : public SettingsEntryTest, public ::testing::WithParamInterface<swap_moment> {};

// As a watcher of a folder every user may write can: the temporary file
// replaced by another user's link just before the rename, or the file at the
// path replaced right after it. The write-back did not land: it must say so.
TEST_P(SwappedWriteBackTest, FailsTheWriteBackAndSaysSo)
{
    const auto path = m_open / "settings.json";
    write(path, R"({"a": 1})", 0600);
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->set_int64("written", 1), std::error_code());
    const auto decoy = m_open / "decoy";
    fs::create_symlink(m_secret, decoy);
    if (!give_away(decoy))
        GTEST_SKIP() << "this process may not give links to another user";
    const auto secret_before = read_file(m_secret);

    const interposed_hooks_reset reset;
    int swaps = 0;
    // The real call, not the interposed one: the hook must not run for its own rename.
    const auto swap_in_decoy = [&](int folder, const char* name) {
        ++swaps;
        return ::syscall(SYS_renameat2, AT_FDCWD, decoy.c_str(), folder, name, 0) == 0;
    };
    if (GetParam() == swap_moment::temporary_before_the_rename) {
        interposed::set_renameat_hook([&](int from_folder, const char* from, int, const char*) {
            if (std::string_view(from).find(".tmp-") != std::string_view::npos) {
                EXPECT_TRUE(swap_in_decoy(from_folder, from));
            }
            return 0;
        });
    } else {
        interposed::set_renamed_hook([&](int, const char* from, int to_folder, const char* to) {
            if (std::string_view(from).find(".tmp-") != std::string_view::npos) {
                EXPECT_TRUE(swap_in_decoy(to_folder, to));
            }
        });
    }

    log_capture capture;
    EXPECT_FALSE(store->flush());
    interposed::reset_hooks();
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(read_file(m_secret), secret_before);
    EXPECT_TRUE(logged(capture.lines(), "Failed to flush to backing file at '" + path.string() +
                                            "': the path does not hold the file just written"))
        << all_text(capture.lines());
    // Only the other user's link at the path: no temporary left.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_open), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(OtherUser, SwappedWriteBackTest,
                         ::testing::Values(swap_moment::temporary_before_the_rename,
                                           swap_moment::file_right_after_the_rename),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

} // namespace
