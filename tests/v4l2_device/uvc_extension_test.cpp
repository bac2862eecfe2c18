/*
 * Follows a UVC extension file through its whole way: the product ID picks a file name, the search
 * takes the first folder with an acceptable file, the parser turns the JSON into mappings, and
 * these are registered with a simulated camera. Messages are gathered through sinks and compared
 * word for word, so a changed text breaks tests here. The program also defines open, open64,
 * openat and openat64 itself and leads them through one hook, which can rename a FIFO over a file
 * just before it is opened. That hook is steered by global atomics, so a test arms it right before
 * the call under test and disarms it right after.
 */
#include "v4l2_device/uvc_extension.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device_fixture.h"
#include "fifo_rescue.h"
#include "support/log_capture.h"
#include "support/v4l2_sim/sim_camera.h"

namespace {

using test_support::log_capture;

namespace fs = std::filesystem;

constexpr const char* k_guid = "a1b2c3d4-0102-0304-0506-0708090a0b0c";
// The digits of k_guid in written order: "a1b2c3d4" gives a1 b2 c3 d4. The parser does not swap
// the bytes of the first three groups, and the comparisons with the entity field rely on that.
constexpr std::uint8_t k_guid_bytes[16] = {0xa1, 0xb2, 0xc3, 0xd4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A folder of its own for one test, removed with everything in it when the object goes out of
// scope. Paths taken from it are valid only as long as the object lives.
class temp_dir {
public:
    temp_dir()
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
        // the string holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "brumo-uvc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    // remove_all deletes links without following them, so a planted link to /dev/null or into
    // another test folder leaves its target alone.
    ~temp_dir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    fs::path write(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete when its path is returned.
        std::ofstream(m_path / name, std::ios::binary) << text;
        return m_path / name;
    }

private:
    fs::path m_path;
};

// The name field is a fixed array of 32 bytes. strnlen stops at its end, so a name without a
// terminating zero would not be read past the field.
std::string name_of(const uvc_xu_control_mapping& m)
{
    return std::string(reinterpret_cast<const char*>(m.name), ::strnlen(reinterpret_cast<const char*>(m.name), 32));
}

// Gathers what the code under test reports, in order, so that a test can compare both the texts
// and their number.
struct collected {
    std::vector<std::string> messages;
    v4l2drv::message_sink sink()
    {
        // The sink keeps a pointer to this object, so the object has to outlive the sink and must
        // not be moved while the sink is in use.
        return [this](const std::string& m) { messages.push_back(m); };
    }
};

// Wraps mappings in an otherwise valid file with the GUID above. The text goes in as it stands:
// callers write the commas between mappings themselves and can also pass items that are no proper
// mapping.
std::string file_with(const std::string& mappings)
{
    return std::string(R"({"guid": ")") + k_guid + R"(", "mappings": [)" + mappings + "]}";
}

// The sound mapping that most tests share. The field tests put it behind a faulty one, where its
// survival shows that only the faulty one was dropped.
const std::string k_good_mapping =
    R"({"id": "0x07F2D211", "name": "Strobe Enable", "selector": "0x0b", "size_bits": 1, "offset_bits": 0,)"
    R"( "uvc_type": "boolean", "v4l2_type": "boolean"})";

TEST(UvcExtensionFile, ChoiceFollowsTheProductId)
{
    temp_dir dir;
    // All four files exist, so an empty answer below comes from the product ID and not from a file
    // that is absent.
    for (const char* name : {"usb-ext-a.json", "usb-ext-b.json", "usb-ext-c.json", "usb-ext-d.json"})
        dir.write(name, "{}");
    const std::vector<std::string> dirs{dir.str()};
    // The prefix 0x is optional and either letter case is accepted. Reading stops at the first
    // character that is no hex digit, so "8301zz" counts as 8301. A number too large to hold is no
    // match and is not cut to its last digits, so the long one ending in 8301 finds nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"9C87", nullptr},          {"0x9821", "usb-ext-c.json"}, {"9000", "usb-ext-c.json"},
        {"9bff", "usb-ext-c.json"}, {"9400", "usb-ext-d.json"},   {"97FF", "usb-ext-d.json"},
        {"8301", "usb-ext-a.json"}, {"8200", "usb-ext-a.json"},   {"8700", "usb-ext-b.json"},
        {"8800", nullptr},          {"", nullptr},                {"xyz", nullptr},
        {"8301zz", "usb-ext-a.json"}, {"0x1000000000000008301", nullptr},
    };
    for (const auto& [pid, file] : cases) {
        // No match is answered with an empty path, which is what a null file in the table stands
        // for.
        const std::string expected = file ? dir.str() + "/" + file : "";
        EXPECT_EQ(v4l2drv::find_uvc_extension_file(pid, dirs), expected) << pid;
    }
}

TEST(UvcExtensionFile, FirstFolderHoldingTheFileWins)
{
    temp_dir cwd, env, installed;
    const std::vector<std::string> dirs{cwd.str(), env.str(), installed.str()};
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("8207", dirs), "");
    // The folders are filled from the last to the first, so each new file has to displace the
    // answer before it.
    installed.write("usb-ext-a.json", "{}");
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("8207", dirs), installed.str() + "/usb-ext-a.json");
    env.write("usb-ext-a.json", "{}");
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("8207", dirs), env.str() + "/usb-ext-a.json");
    fs::create_directory(cwd.path() / "usb-ext-a.json");   // no file: the search goes on
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("8207", dirs), env.str() + "/usb-ext-a.json");
    fs::remove(cwd.path() / "usb-ext-a.json");
    cwd.write("usb-ext-a.json", "{}");
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("8207", dirs), cwd.str() + "/usb-ext-a.json");
}

// A user who is not trusted and may write a searched folder (the working
// folder of a service started by hand in /tmp): their own file there, or
// their link there to a file only root may read, is not taken. Each is said
// with an info line, and the search goes on as if the folder did not hold it.
TEST(UvcExtensionFile, AnotherUsersFileOrLinkInAFolderOthersMayWriteIsNotTaken)
{
    // Owner of the planted entries. Giving a file to another user needs privileges, so the test is
    // skipped where the process lacks them.
    constexpr uid_t k_other_user = 4242;
    temp_dir base, maker;
    // mkdtemp makes a folder that only its owner may enter. Opening it up makes the shared folder
    // below reachable for other users, as the scene requires.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const auto shared = base.path() / "tmp";
    fs::create_directory(shared);
    // World-writable with the sticky bit, as /tmp is. It is set with chmod because the mode of a
    // newly made folder is narrowed by the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto root_only = base.path() / "root-only";
    fs::create_directory(root_only);
    ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
    const auto secret = root_only / "secret.json";
    // A well-formed extension file with a striking name. If its content were read through the
    // link, it would show up in the result or in a message.
    std::ofstream(secret) << file_with(R"({"id": "0x07F2D299", "name": "ROOTSECRET", "selector": "0x0c", )"
                                       R"("size_bits": 1, "offset_bits": 0, "uvc_type": "boolean", )"
                                       R"("v4l2_type": "boolean"})");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto good = maker.write("usb-ext-a.json", file_with(k_good_mapping));
    const auto path = shared / "usb-ext-a.json";
    // The shared folder comes first, so the maker's file can only be reached by passing over the
    // planted entry.
    const std::vector<std::string> dirs{shared.string(), maker.str()};
    const std::pair<const char*, std::function<void()>> plants[] = {
        {"their file", [&] { std::ofstream(path) << file_with(R"({"id": "0x07F2D298", "name": "THEIRS", )"
                                                              R"("selector": "0x0d", "size_bits": 1, )"
                                                              R"("offset_bits": 0, "uvc_type": "boolean", )"
                                                              R"("v4l2_type": "boolean"})"); }},
        {"their link to a root-only file", [&] { fs::create_symlink(secret, path); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        std::error_code ec;
        // Clears the entry of the round before, since create_symlink fails when the name is
        // already taken.
        fs::remove(path, ec);
        plant();
        // lchown changes the owner of the link itself. chown would follow it and give away the
        // root-only file, and the scene would be a different one.
        if (::lchown(path.c_str(), k_other_user, k_other_user) != 0)
            GTEST_SKIP() << "this process may not give entries to another user";

        collected report;
        const auto found = v4l2drv::read_uvc_extension_file("8201", dirs, report.sink());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, good.string());
        EXPECT_EQ(found->text, file_with(k_good_mapping));
        ASSERT_EQ(report.messages.size(), 1U);
        const auto& said = report.messages.front();
        EXPECT_TRUE(said.starts_with(fmt::format("UVC extension file '{}' is not taken (", path.string()))) << said;
        EXPECT_TRUE(said.ends_with("); the search goes on.")) << said;
        // The message may name the path and a reason, but must not repeat anything from the
        // content of the refused file.
        EXPECT_EQ(said.find("ROOTSECRET"), std::string::npos) << said;
        // The lookup that answers only a path has to come to the same choice as the one that also
        // reads the file.
        EXPECT_EQ(v4l2drv::find_uvc_extension_file("8201", dirs), good.string());
    }
}

// Changes the working directory and the environment for one test.
class SearchFolderTest : public ::testing::Test {
protected:
    void SetUp() override { m_old_cwd = fs::current_path(); }
    void TearDown() override
    {
        // The test's own folders are locals of the test body and are gone by now, so the process
        // stands in a deleted folder. The saved path is absolute, so going back still works.
        fs::current_path(m_old_cwd);
        ::unsetenv("BRUMO_GENTL_V4L2_EXTENSION_DIR");
    }
    fs::path m_old_cwd;
};

TEST_F(SearchFolderTest, WorkingDirectoryThenEnvironmentThenInstalledFolder)
{
    temp_dir cwd, env;
    fs::current_path(cwd.path());
    const std::string installed = "/usr/share/quarnet/brumo-gentl-driver-v4l2/uvc-extensions";
    // Asked from the system and not taken from cwd, because the folder for temporary files may be
    // reached through a link, and then the two spellings differ.
    const std::string here = fs::current_path().string();

    ::unsetenv("BRUMO_GENTL_V4L2_EXTENSION_DIR");
    // An unset variable adds no entry, so the list goes straight from the working folder to the
    // installed one.
    EXPECT_EQ(v4l2drv::uvc_extension_search_dirs(), (std::vector<std::string>{here, installed}));
    ::setenv("BRUMO_GENTL_V4L2_EXTENSION_DIR", "", 1);
    EXPECT_EQ(v4l2drv::uvc_extension_search_dirs(), (std::vector<std::string>{here, "", installed}));

    ::setenv("BRUMO_GENTL_V4L2_EXTENSION_DIR", env.str().c_str(), 1);
    env.write("usb-ext-b.json", "{}");
    // Without a list of folders the function uses the search folders checked above. The working
    // folder is still empty here, so the one from the environment answers.
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("0x8400"), env.str() + "/usb-ext-b.json");
    cwd.write("usb-ext-b.json", "{}");
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("0x8400"), here + "/usb-ext-b.json");
}

TEST(UvcExtensionParse, ReadsEveryFieldInFileOrder)
{
    temp_dir dir;
    // Spells the same kinds of value in different ways: comments around the JSON, an ID and a
    // selector without 0x, and offsets written as 2.0 and false. They have to be read as
    // 0x07F2D234, 0x0C, 2 and 0.
    const auto path = dir.write("usb-ext-a.json", std::string(R"(// Strobe and trigger controls
/* block comment */ {"guid": ")") + k_guid + R"(", "mappings": [)" + k_good_mapping + R"(,
 {"id": "7F2D234", "name": "Trigger Activation", "selector": "0C", "size_bits": 8, "offset_bits": 2.0,
  "uvc_type": "enum", "v4l2_type": "menu",
  "entries": [{"value": 0, "entry": "Rising"}, {"value": 4294967295, "entry": "Falling"}]},
 {"id": "0x07F2D216", "name": "GPOut", "selector": "ff", "size_bits": 32, "offset_bits": false,
  "uvc_type": "unsigned", "v4l2_type": "integer"}
]})");
    collected report;
    const auto mappings = v4l2drv::parse_uvc_extension_file(path, report.sink());
    // None of the lenient spellings draws a message.
    EXPECT_TRUE(report.messages.empty());
    ASSERT_EQ(mappings.size(), 3U);

    const auto& strobe = mappings[0].mapping;
    EXPECT_EQ(strobe.id, 0x07F2D211U);
    EXPECT_EQ(name_of(strobe), "Strobe Enable");
    EXPECT_EQ(std::memcmp(strobe.entity, k_guid_bytes, 16), 0);
    EXPECT_EQ(strobe.selector, 0x0B);
    EXPECT_EQ(strobe.size, 1);
    EXPECT_EQ(strobe.offset, 0);
    EXPECT_EQ(strobe.data_type, UVC_CTRL_DATA_TYPE_BOOLEAN);
    EXPECT_EQ(strobe.v4l2_type, V4L2_CTRL_TYPE_BOOLEAN);
    // A mapping without a menu has neither a pointer nor a count, and its list of entries is
    // empty.
    EXPECT_EQ(strobe.menu_info, nullptr);
    EXPECT_EQ(strobe.menu_count, 0U);
    EXPECT_TRUE(mappings[0].menu.empty());

    const auto& trigger = mappings[1];
    EXPECT_EQ(trigger.mapping.id, 0x07F2D234U);
    EXPECT_EQ(trigger.mapping.offset, 2);
    EXPECT_EQ(trigger.mapping.data_type, UVC_CTRL_DATA_TYPE_ENUM);
    EXPECT_EQ(trigger.mapping.v4l2_type, V4L2_CTRL_TYPE_MENU);
    // Zero although two entries were read: the parser keeps them in the menu list beside the
    // record, and the count is filled in only when the mapping is registered.
    EXPECT_EQ(trigger.mapping.menu_count, 0U);
    ASSERT_EQ(trigger.menu.size(), 2U);
    // The largest 32-bit value has to arrive whole, which it would not do if it passed through a
    // signed 32-bit integer.
    EXPECT_EQ(trigger.menu[1].value, 0xFFFFFFFFU);
    EXPECT_STREQ(reinterpret_cast<const char*>(trigger.menu[1].name), "Falling");

    EXPECT_EQ(mappings[2].mapping.selector, 0xFF);
    EXPECT_EQ(mappings[2].mapping.size, 32);
    EXPECT_EQ(mappings[2].mapping.data_type, UVC_CTRL_DATA_TYPE_UNSIGNED);
    EXPECT_EQ(mappings[2].mapping.v4l2_type, V4L2_CTRL_TYPE_INTEGER);
}

// One faulty or borderline mapping with everything expected of it. A mapping can be reported and
// still be kept, as with a name that is cut, so report and kept are set independently.
struct field_case {
    const char* name;
    const char* mapping;        // one mapping, followed in the file by k_good_mapping
    const char* report;         // nullptr: none
    bool kept;
    // Looks at the parsed form of this mapping and is called only when the mapping is kept. Null
    // means there is nothing more to check. The lambdas in the table capture nothing, which is
    // what lets them convert to a plain function pointer.
    void (*check)(const v4l2drv::uvc_extension_mapping&);
};

// The longest name that fits: 31 characters and the terminating zero fill the 32 bytes of the
// field. The 32-character cases add one "!" and have to be cut back to exactly this.
const std::string k_31 = "Exactly31CharactersLongName_xyz";

// Fractions are cut off before the range is checked, so 255.9 becomes 255 and fits in 8 bits,
// while 4294967295 and -8 are refused with the number in the message. '(text)' stands in the place
// of a file name because these cases are parsed from a string.
const field_case k_field_cases[] = {
    {"id_zero", R"({"id": "0x0", "name": "Zero", "selector": "1", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Could not convert id field to valid u8 for Zero", false, nullptr},
    {"id_not_hex", R"({"id": "zz", "name": "Junk", "selector": "1", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Could not convert id field to valid u8 for Junk", false, nullptr},
    {"id_wider_than_32_bits", R"({"id": "0x100000001", "name": "Wide", "selector": "1", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Could not convert id field to valid u8 for Wide", false, nullptr},
    {"selector_above_255", R"({"id": "0x07F2D216", "name": "Sel", "selector": "1ff", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     nullptr, true, [](const auto& m) { EXPECT_EQ(m.mapping.selector, 0); }},
    {"size_bits_float_truncates", R"({"id": "0x07F2D216", "name": "Size", "selector": "2", "size_bits": 8.9, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     nullptr, true, [](const auto& m) { EXPECT_EQ(m.mapping.size, 8); }},
    {"offset_bits_boolean", R"({"id": "0x07F2D216", "name": "Off", "selector": "2", "size_bits": 8, "offset_bits": true, "uvc_type": "raw", "v4l2_type": "integer"})",
     nullptr, true, [](const auto& m) { EXPECT_EQ(m.mapping.offset, 1); }},
    {"uvc_type_unknown_is_raw", R"({"id": "0x07F2D216", "name": "Raw", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "float", "v4l2_type": "integer"})",
     nullptr, true, [](const auto& m) { EXPECT_EQ(m.mapping.data_type, UVC_CTRL_DATA_TYPE_RAW); }},
    {"v4l2_type_unknown", R"({"id": "0x07F2D216", "name": "Flt", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "float"})",
     "v4l2_type for 'Flt' does not make sense.", false, nullptr},
    {"name_of_31_characters", R"({"id": "0x07F2D216", "name": "Exactly31CharactersLongName_xyz", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "string"})",
     nullptr, true, [](const auto& m) {
         EXPECT_EQ(name_of(m.mapping), k_31);
         EXPECT_EQ(m.mapping.v4l2_type, V4L2_CTRL_TYPE_STRING);
     }},
    {"name_of_32_characters", R"({"id": "0x07F2D216", "name": "Exactly31CharactersLongName_xyz!", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "button"})",
     "V4L2 name is to long! Exactly31CharactersLongName_xyz! will be cut off. Reduce to 31 Characters or less.", true,
     [](const auto& m) { EXPECT_EQ(name_of(m.mapping), k_31); }},
    {"menu_entry_too_long", R"({"id": "0x07F2D216", "name": "Menu", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "enum", "v4l2_type": "menu", "entries": {"b": {"value": 2, "entry": "Exactly31CharactersLongName_xyz!"}, "a": {"value": 1, "entry": "One"}}})",
     "Menu Entry 'Exactly31CharactersLongName_xyz!' is too long. Reduce to 31 Characters or less.", true,
     [](const auto& m) {
         ASSERT_EQ(m.menu.size(), 2U);   // object values in key order
         // "b" stands first in the file, yet the entry of "a" comes first in the menu.
         EXPECT_EQ(m.menu[0].value, 1U);
         // The overlong entry is shortened to 31 characters. The entry and its mapping both stay,
         // unlike with an entry that has no value.
         EXPECT_EQ(reinterpret_cast<const char*>(m.menu[1].name), k_31);
     }},
    {"menu_without_entries", R"({"id": "0x07F2D216", "name": "NoEntries", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "enum", "v4l2_type": "menu"})",
     "Mapping 'NoEntries' has no valid field 'entries' and is ignored.", false, nullptr},
    {"menu_entry_without_value", R"({"id": "0x07F2D216", "name": "BadEntry", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "enum", "v4l2_type": "menu", "entries": [{"entry": "x"}]})",
     "Mapping 'BadEntry' has no valid field 'entries' and is ignored.", false, nullptr},
    {"missing_selector", R"({"id": "0x07F2D216", "name": "NoSel", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping 'NoSel' has no valid field 'selector' and is ignored.", false, nullptr},
    {"size_bits_as_text", R"({"id": "0x07F2D216", "name": "Txt", "selector": "2", "size_bits": "8", "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping 'Txt' has no valid field 'size_bits' and is ignored.", false, nullptr},
    {"size_bits_beyond_int64", R"({"id": "0x07F2D216", "name": "Huge", "selector": "2", "size_bits": 1e300, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping 'Huge' has no valid field 'size_bits' and is ignored.", false, nullptr},
    {"id_as_number", R"({"id": 12, "name": "Num", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping 'Num' has no valid field 'id' and is ignored.", false, nullptr},
    {"name_missing", R"({"id": "0x07F2D216", "selector": "2", "size_bits": 8, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping '' has no valid field 'name' and is ignored.", false, nullptr},
    {"mapping_not_an_object", R"("text")", "A mapping is not a JSON object and is ignored.", false, nullptr},
    {"size_bits_beyond_8_bits", R"({"id": "0x07F2D216", "name": "Wide", "selector": "2", "size_bits": 4294967295, "offset_bits": 0, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping 'Wide' in '(text)' has size_bits 4294967295, which does not fit in 8 bits, and is ignored.", false, nullptr},
    {"offset_bits_negative", R"({"id": "0x07F2D216", "name": "Back", "selector": "2", "size_bits": 8, "offset_bits": -8, "uvc_type": "raw", "v4l2_type": "integer"})",
     "Mapping 'Back' in '(text)' has offset_bits -8, which does not fit in 8 bits, and is ignored.", false, nullptr},
    {"bit_fields_of_255_fit", R"({"id": "0x07F2D216", "name": "Edge", "selector": "2", "size_bits": 255, "offset_bits": 255.9, "uvc_type": "raw", "v4l2_type": "integer"})",
     nullptr, true, [](const auto& m) {
         EXPECT_EQ(m.mapping.size, 255);
         EXPECT_EQ(m.mapping.offset, 255);
     }},
};

class UvcExtensionFieldTest : public ::testing::TestWithParam<field_case> {};

// Parses each case together with the sound mapping behind it. The message list is compared as a
// whole, so a second message for the same fault would fail the test.
TEST_P(UvcExtensionFieldTest, ReportsOnceAndDropsOnlyThatMapping)
{
    const auto& param = GetParam();
    collected report;
    // The case comes first and k_good_mapping last, so back() is the sound one whether or not the
    // case was kept.
    const auto mappings =
        v4l2drv::parse_uvc_extension_text(file_with(std::string(param.mapping) + "," + k_good_mapping), report.sink());
    if (param.report == nullptr)
        EXPECT_TRUE(report.messages.empty());
    else
        EXPECT_EQ(report.messages, std::vector<std::string>{param.report});
    ASSERT_EQ(mappings.size(), param.kept ? 2U : 1U);
    EXPECT_EQ(name_of(mappings.back().mapping), "Strobe Enable");
    // front() is the mapping of the case only if it was kept. Otherwise it would be the sound one.
    if (param.kept && param.check != nullptr)
        param.check(mappings.front());
}

// The names become part of the test names, for which GoogleTest accepts only letters, digits and
// underscores, and each has to be unique.
INSTANTIATE_TEST_SUITE_P(Fields, UvcExtensionFieldTest, ::testing::ValuesIn(k_field_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a GUID or a list of mappings nothing in the file can be used, so even a sound mapping
// beside a bad GUID is given up, with one message for the file.
TEST(UvcExtensionParse, FaultsOfTheWholeFileGiveAnEmptyList)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"mappings": []})", "The UVC extension file has no valid field 'guid'."},
        {R"({"guid": "not-a-uuid", "mappings": [)" + k_good_mapping + "]}",
         "The UVC extension file has no valid field 'guid'."},
        {std::string(R"({"guid": ")") + k_guid + R"("})", "The UVC extension file has no valid field 'mappings'."},
        {std::string(R"({"guid": ")") + k_guid + R"(", "mappings": 5})",
         "The UVC extension file has no valid field 'mappings'."},
        {"[1, 2]", "The UVC extension file holds no JSON object."},
    };
    for (const auto& [text, message] : cases) {
        collected report;
        EXPECT_TRUE(v4l2drv::parse_uvc_extension_text(text, report.sink()).empty()) << text;
        EXPECT_EQ(report.messages, std::vector<std::string>{message}) << text;
    }
    // "mappings": null counts as an empty list and is not reported, unlike a missing field or a
    // number in its place.
    collected quiet;
    EXPECT_TRUE(v4l2drv::parse_uvc_extension_text(std::string(R"({"guid": ")") + k_guid + R"(", "mappings": null})",
                                                  quiet.sink())
                    .empty());
    EXPECT_TRUE(quiet.messages.empty());
}

TEST(UvcExtensionParse, SyntaxErrorReportsTheParserMessageAndByte)
{
    collected report;
    EXPECT_TRUE(v4l2drv::parse_uvc_extension_text(R"({"guid": })", report.sink()).empty());
    ASSERT_EQ(report.messages.size(), 1U);
    EXPECT_TRUE(report.messages[0].starts_with("[json.exception.parse_error.101] parse error")) << report.messages[0];
    // Bytes are counted from 1: the brace takes byte 1, "guid" with its quotes 2 to 7, the colon 8
    // and the space 9, so the unexpected closing brace is byte 10.
    EXPECT_TRUE(report.messages[0].ends_with(" - This occurred around byte 10")) << report.messages[0];

    // A number beyond the range of a double makes the JSON library throw another type of exception
    // than a syntax error does. It has to end in a message and an empty list as well, not leave
    // the parser.
    collected overflow;
    EXPECT_TRUE(v4l2drv::parse_uvc_extension_text("[[8E8318", overflow.sink()).empty());
    ASSERT_EQ(overflow.messages.size(), 1U);
    EXPECT_NE(overflow.messages[0].find("number overflow"), std::string::npos) << overflow.messages[0];
}

TEST(UvcExtensionParse, UnreadableOrOversizedFilesGiveAnEmptyList)
{
    temp_dir dir;
    collected report;
    // A file that does not exist is no fault, so the list is empty and nothing is reported.
    EXPECT_TRUE(v4l2drv::parse_uvc_extension_file(dir.path() / "missing.json", report.sink()).empty());
    EXPECT_TRUE(report.messages.empty());

    // The padding is white space, so the content is still valid JSON and only its size can be the
    // reason for the refusal. The spaces alone reach the limit, and the mapping text takes the
    // file over it.
    const auto big = dir.write("big.json", file_with(k_good_mapping) + std::string(v4l2drv::k_max_uvc_extension_file_size, ' '));
    EXPECT_TRUE(v4l2drv::parse_uvc_extension_file(big, report.sink()).empty());
    ASSERT_EQ(report.messages.size(), 1U);
    EXPECT_NE(report.messages[0].find("is larger than 1048576 bytes"), std::string::npos);
}

// What else may lie at the file's name in a searched folder. It is not
// taken and the search goes on; reading it must neither block nor reach a driver.
struct planted_entry_case {
    const char* name;
    // Creates the entry at the path that the search will look up.
    void (*plant)(const fs::path& at);
    const char* kind;   // as the refusal names it
    // What the refusal names: the entry, or the end of its link.
    std::string (*named)(const fs::path& at);
    // GoogleTest finds this by its name and uses it to print the parameter. Without it a failure
    // would show the bytes of the struct.
    friend void PrintTo(const planted_entry_case& c, std::ostream* os) { *os << c.name; }
};

// For the cases in which the refusal names the searched path itself because no link is involved.
std::string the_entry(const fs::path& at)
{
    return at.string();
}

const planted_entry_case k_planted_entry_cases[] = {
    {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, "a FIFO", the_entry},
    {"link_to_a_fifo",
     [](const fs::path& at) {
         // The FIFO lies beside the searched path under a name of its own, so that the path itself
         // is a link and the refusal has to name where the link ends.
         ASSERT_EQ(::mkfifo((at.string() + ".target").c_str(), 0666), 0);
         fs::create_symlink(at.string() + ".target", at);
     },
     "a FIFO", [](const fs::path& at) { return at.string() + ".target"; }},
    {"link_to_a_device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, "a character device",
     [](const fs::path&) { return std::string("/dev/null"); }},
    {"directory", [](const fs::path& at) { fs::create_directory(at); }, "a directory", the_entry},
};

class UvcExtensionPlantedEntryTest : public ::testing::TestWithParam<planted_entry_case> {};

// Meets the entry in both ways: in the search, which passes over it to the next folder, and in a
// direct read, which has no next folder and gives an empty list.
TEST_P(UvcExtensionPlantedEntryTest, IsRefusedWithoutBlockingAndNamed)
{
    temp_dir first, second;
    const auto path = first.path() / "usb-ext-a.json";
    // A failed ASSERT inside the lambda only leaves the lambda. This macro carries the failure
    // over, so the test does not go on without its entry.
    ASSERT_NO_FATAL_FAILURE(GetParam().plant(path));
    second.write("usb-ext-a.json", file_with(k_good_mapping));
    const std::vector<std::string> dirs{first.str(), second.str()};
    // Not taken: the search goes on to the next folder, and says so.
    collected searched;
    // Has to exist before the call, because an open of a FIFO for reading waits for a writer and
    // could not return to set up help afterwards. A true answer from finish() is taken as a
    // blocked open.
    fifo_rescue search_rescue(path);
    const auto found = v4l2drv::read_uvc_extension_file("8201", dirs, searched.sink());
    EXPECT_FALSE(search_rescue.finish()) << "the search blocked in the open";
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, (second.path() / "usb-ext-a.json").string());
    // One message for the entry passed over, and none for the file that was taken.
    EXPECT_EQ(searched.messages.size(), 1U);

    collected report;
    fifo_rescue rescue(path);
    const auto mappings = v4l2drv::parse_uvc_extension_file(path, report.sink());
    EXPECT_FALSE(rescue.finish()) << "the read blocked in the open";
    EXPECT_TRUE(mappings.empty());
    // Names the entry or the end of its link along with its kind, so that the reader of the
    // message knows what really lies there.
    EXPECT_EQ(report.messages, std::vector<std::string>{fmt::format(
                                   "'{}' is {}, not a regular file; the file is not read.", GetParam().named(path),
                                   GetParam().kind)});
}

INSTANTIATE_TEST_SUITE_P(UvcExtensionFile, UvcExtensionPlantedEntryTest, ::testing::ValuesIn(k_planted_entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user who can write a searched folder swaps a FIFO in for the file
// once the look has found a regular file there: the open itself then meets
// the FIFO. Armed by one test at a time; the next open of the path that is
// more than a look (O_PATH) takes the FIFO from beside the path first.
struct fifo_swap {
    std::string path;
    std::string fifo;   // beside the path, renamed over it
};

// Points to an object the arming test owns, and null means not armed. The test has to clear it
// before that object goes out of scope, as an open may come at any time.
std::atomic<const fifo_swap*> g_fifo_swap{nullptr};
// Counts only swaps whose rename succeeded, so a test can tell that its scene really took place.
std::atomic<int> g_fifo_swaps{0};

// Runs before an open and carries out the armed swap if the path is the right one. Opens with
// O_PATH pass without using it up, so the look still sees the regular file and only the later real
// open meets the FIFO.
void swap_in_fifo_before(const char* path, int flags)
{
    const fifo_swap* armed = g_fifo_swap.load();
    // The exchange comes last in the condition, so an open of another path does not disarm the
    // swap. If several threads open the path at once, only the one whose exchange succeeds does
    // the rename.
    if (armed == nullptr || (flags & O_PATH) != 0 || armed->path != path ||
        !g_fifo_swap.compare_exchange_strong(armed, nullptr))
        return;
    // A failing rename would change errno, and the caller of open should see only what its own
    // open does to it.
    const int saved_errno = errno;
    // rename replaces the target in one step, so there is no moment at which the path is missing
    // and the open could fail for that reason.
    if (::rename(armed->fifo.c_str(), armed->path.c_str()) == 0)
        ++g_fifo_swaps;
    errno = saved_errno;
}

// The common body of the four open functions: read the optional mode, do the armed swap if this
// open is the one, then let the kernel open the file.
int open_after_swap(int folder, const char* path, int flags, std::va_list args)
{
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so
    // all of them have to be compared.
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    // Read as unsigned because small integer types are promoted when passed through an ellipsis.
    const mode_t mode = has_mode ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
    // The file is opened by its name in its held folder.
    const fifo_swap* armed = g_fifo_swap.load();
    // An open relative to a folder carries only the last part of the path, such as
    // "usb-ext-a.json". It is matched by file name, and the full armed path is handed on so that
    // the comparison there holds.
    if (folder != AT_FDCWD && armed != nullptr && fs::path(armed->path).filename() == path)
        swap_in_fifo_before(armed->path.c_str(), flags);
    else
        swap_in_fifo_before(path, flags);
    // Goes straight to the kernel. A call to openat would end in the definition below and come
    // back here without end.
    return static_cast<int>(::syscall(SYS_openat, folder, path, flags, mode));
}

} // namespace

// Every open of this program, through openat, which the code under test
// does not call by that name.
extern "C" int open(const char* path, int flags, ...)
{
    std::va_list args;
    va_start(args, flags);
    // The result is held in a variable because va_end has to run in the same function as va_start,
    // before it returns.
    const int fd = open_after_swap(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

// The name that code built for 64-bit file offsets may call. It needs the same path through the
// hook, or such an open would miss the swap.
extern "C" int open64(const char* path, int flags, ...)
{
    std::va_list args;
    va_start(args, flags);
    const int fd = open_after_swap(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

// Hands the folder on, which lets the hook recognise a file opened by its bare name in a folder
// held open.
extern "C" int openat(int folder, const char* path, int flags, ...)
{
    std::va_list args;
    va_start(args, flags);
    const int fd = open_after_swap(folder, path, flags, args);
    va_end(args);
    return fd;
}

// The counterpart of open64 for opens relative to a folder.
extern "C" int openat64(int folder, const char* path, int flags, ...)
{
    std::va_list args;
    va_start(args, flags);
    const int fd = open_after_swap(folder, path, flags, args);
    va_end(args);
    return fd;
}

namespace {

// The look finds the maker's file; the open finds a FIFO and must not wait
// for a writer that never comes: the read is refused naming the FIFO.
TEST(UvcExtensionParse, AFifoSwappedInAfterTheLookIsRefusedWithoutBlocking)
{
    temp_dir dir;
    const auto path = dir.write("usb-ext-a.json", file_with(k_good_mapping));
    const fifo_swap swap{path.string(), (dir.path() / "swapped-in").string()};
    // Made beforehand under another name in the same folder, so that the hook only has to rename
    // it.
    ASSERT_EQ(::mkfifo(swap.fifo.c_str(), 0666), 0);
    const int swaps_before = g_fifo_swaps.load();

    collected report;
    fifo_rescue rescue(path);
    // Armed last, right before the call, so that no open made while setting up the scene can use
    // up the swap.
    g_fifo_swap = &swap;
    const auto mappings = v4l2drv::parse_uvc_extension_file(path, report.sink());
    // swap is a local, so the global pointer must not outlive it, even if the path was never
    // opened and the hook never cleared it.
    g_fifo_swap = nullptr;
    EXPECT_FALSE(rescue.finish()) << "the read blocked in the open";
    // Makes sure the scene took place: if the file had not been opened for reading, the checks
    // below would say nothing about a swap.
    ASSERT_EQ(g_fifo_swaps.load(), swaps_before + 1) << "the file was never opened for reading";
    EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
    EXPECT_TRUE(mappings.empty());
    // The text differs from that of a FIFO lying there from the start, because here the look had
    // found a regular file and only the opened one was another.
    EXPECT_EQ(report.messages,
              std::vector<std::string>{fmt::format("'{}' was replaced while it was opened; the file is not read.",
                                                   path.string())});
}

// An operator may link the maker's file into a searched folder.
TEST(UvcExtensionParse, LinkToAFileIsFollowed)
{
    temp_dir folder, maker;
    const auto target = maker.write("usb-ext-a.json", file_with(k_good_mapping));
    // The same user owns the link and its target, and the target is a regular file, so the link is
    // followed without a message.
    fs::create_symlink(target, folder.path() / "usb-ext-a.json");
    collected report;
    const auto mappings = v4l2drv::parse_uvc_extension_file(folder.path() / "usb-ext-a.json", report.sink());
    ASSERT_EQ(mappings.size(), 1U);
    EXPECT_EQ(name_of(mappings[0].mapping), "Strobe Enable");
    EXPECT_TRUE(report.messages.empty());
}

TEST(UvcExtensionMap, RegistersEveryMappingAndARefusalDoesNotStopTheNext)
{
    v4l2_sim::sim_camera camera("/sim/uvc-test/video0", {});
    v4l2drv::device_node node(camera.path(), v4l2_sim::sim_camera::io());
    ASSERT_TRUE(node.claim().has_value());
    collected report;
    const auto mappings = v4l2drv::parse_uvc_extension_text(
        file_with(R"({"id": "0x07F2D208", "name": "Trigger Mode", "selector": "1", "size_bits": 1, "offset_bits": 0, "uvc_type": "boolean", "v4l2_type": "boolean"},)"
                  R"({"id": "0x07F2D234", "name": "Trigger Activation", "selector": "0C", "size_bits": 8, "offset_bits": 0, "uvc_type": "enum", "v4l2_type": "menu", "entries": [{"value": 0, "entry": "Rising"}, {"value": 1, "entry": "Falling"}, {"value": 2, "entry": "Both"}]},)"
                  + k_good_mapping),
        report.sink());
    ASSERT_EQ(mappings.size(), 3U);
    // One scripted step for one call: the first registration fails with EINVAL, and the two after
    // it get the simulated camera's normal answer.
    camera.script(UVCIOC_CTRL_MAP, {v4l2_sim::script_step::fail(EINVAL)});

    v4l2drv::map_uvc_extension_controls(node, mappings, report.sink());

    EXPECT_EQ(report.messages,
              std::vector<std::string>{"Error while mapping 'Trigger Mode': errno: 22 - Invalid argument"});
    // Three calls for three mappings: the refused one is tried once and not repeated, and the
    // others still get their turn.
    EXPECT_EQ(camera.call_count(UVCIOC_CTRL_MAP), 3U);
    const auto registered = camera.mappings();
    ASSERT_EQ(registered.size(), 2U);
    EXPECT_EQ(registered[0].record.id, 0x07F2D234U);
    // Filled in for the registration from the three parsed entries. The parsed record itself still
    // has no menu pointer, as checked below.
    EXPECT_EQ(registered[0].record.menu_count, 3U);
    ASSERT_EQ(registered[0].menu.size(), 3U);
    EXPECT_STREQ(reinterpret_cast<const char*>(registered[0].menu[2].name), "Both");
    EXPECT_EQ(std::memcmp(registered[0].record.entity, k_guid_bytes, 16), 0);
    EXPECT_EQ(registered[1].record.id, 0x07F2D211U);
    EXPECT_EQ(registered[1].record.menu_count, 0U);
    // The parsed records are left as they were.
    EXPECT_EQ(mappings[1].mapping.menu_info, nullptr);

    // Mapped controls are now offered by the device.
    v4l2_queryctrl query{};
    query.id = 0x07F2D234;
    EXPECT_TRUE(node.ioctl(VIDIOC_QUERYCTRL, &query).has_value());
}

// As uvcvideo answers: a mapping of a unit or selector the camera lacks is
// refused with ENOENT, a mapped control shows the unit's own range and
// default, and a value out of that range is clamped rather than refused.
TEST(UvcExtensionMap, MappedControlsFollowTheUnitAndUnknownUnitsAreRefused)
{
    v4l2_sim::sim_config config;
    v4l2_sim::sim_unit_control gain;
    // Gives the simulated unit the same bytes that the parser makes from k_guid, so that a mapping
    // from file_with() finds it.
    std::memcpy(gain.entity.data(), k_guid_bytes, 16);
    gain.selector = 0x0b;
    gain.maximum = 1000;
    gain.default_value = 100;
    config.unit_controls = {gain};
    v4l2_sim::sim_camera camera("/sim/uvc-test/video1", config);
    v4l2drv::device_node node(camera.path(), v4l2_sim::sim_camera::io());
    ASSERT_TRUE(node.claim().has_value());
    collected report;
    // "Gain" uses selector 0x0b, which the unit has. "Missing" asks the same unit for 0x0c and is
    // the one refused.
    const auto mappings = v4l2drv::parse_uvc_extension_text(
        file_with(R"({"id": "0x07F2D214", "name": "Gain", "selector": "0b", "size_bits": 16, "offset_bits": 0, "uvc_type": "unsigned", "v4l2_type": "integer"},)"
                  R"({"id": "0x07F2D215", "name": "Missing", "selector": "0c", "size_bits": 8, "offset_bits": 0, "uvc_type": "unsigned", "v4l2_type": "integer"})"),
        report.sink());
    ASSERT_EQ(mappings.size(), 2U);

    v4l2drv::map_uvc_extension_controls(node, mappings, report.sink());

    EXPECT_EQ(report.messages,
              std::vector<std::string>{"Error while mapping 'Missing': errno: 2 - No such file or directory"});
    v4l2_queryctrl query{};
    query.id = 0x07F2D214;
    ASSERT_TRUE(node.ioctl(VIDIOC_QUERYCTRL, &query).has_value());
    EXPECT_EQ(query.maximum, 1000);
    EXPECT_EQ(query.default_value, 100);
    // -1 is no value this control can have, so a failed read cannot pass for a good one.
    EXPECT_EQ(node.get_ctrl(0x07F2D214).value_or(-1), 100);
    EXPECT_TRUE(node.set_ctrl(0x07F2D214, 5000).has_value());
    EXPECT_EQ(node.get_ctrl(0x07F2D214).value_or(-1), 1000);
}

// A unit the camera lacks is named in the file's byte order and in the
// descriptor's, since a GUID written in the other order fails just so.
TEST(UvcExtensionMap, MissingUnitIsReportedAsAnErrorWithItsGuidInBothByteOrders)
{
    v4l2_sim::sim_config config;
    // Its selector is 1 and its entity is left at the default. Once the simulated camera has unit
    // controls of its own, it refuses a mapping of any other, whereas one configured without them
    // accepted the mappings in the first test of this group.
    v4l2_sim::sim_unit_control present;
    present.selector = 0x01;
    config.unit_controls = {present};
    v4l2_sim::sim_camera camera("/sim/uvc-test/video2", config);
    v4l2drv::device_node node(camera.path(), v4l2_sim::sim_camera::io());
    ASSERT_TRUE(node.claim().has_value());
    collected report;
    collected errors;
    const auto mappings = v4l2drv::parse_uvc_extension_text(file_with(k_good_mapping), report.sink());
    ASSERT_EQ(mappings.size(), 1U);

    // With a second sink the missing unit gets an explanation of its own there. The plain refusal
    // still goes to the first sink, which is why both end up with one message.
    v4l2drv::map_uvc_extension_controls(node, mappings, report.sink(), errors.sink());

    ASSERT_EQ(errors.messages.size(), 1U);
    EXPECT_EQ(errors.messages[0],
              fmt::format("The camera has no extension-unit control {} for '{}' in unit "
                          "a1b2c3d4-0102-0304-0506-0708090a0b0c (the GUID in the other byte order: "
                          "d4c3b2a1-0201-0403-0506-0708090a0b0c).",
                          mappings[0].mapping.selector, name_of(mappings[0].mapping)));
    EXPECT_EQ(report.messages.size(), 1U);

    // Other refusals are not about the unit.
    camera.script(UVCIOC_CTRL_MAP, {v4l2_sim::script_step::fail(EINVAL)});
    v4l2drv::map_uvc_extension_controls(node, mappings, report.sink(), errors.sink());
    EXPECT_EQ(errors.messages.size(), 1U);
    EXPECT_EQ(report.messages.size(), 2U);
}

// The device's own search: another user's file in a searched folder that
// others can write is passed over with an info line, and the maker's file
// in the next folder is the one mapped.
TEST(UvcExtensionMap, DeviceSearchesOnPastAnotherUsersFile)
{
    temp_dir shared, dir;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const auto theirs = shared.write("usb-ext-a.json", file_with(R"({"id": "0x07F2D298", "name": "Theirs", )"
                                                                 R"("selector": "0x0d", "size_bits": 1, )"
                                                                 R"("offset_bits": 0, "uvc_type": "boolean", )"
                                                                 R"("v4l2_type": "boolean"})"));
    if (::lchown(theirs.c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "this process may not give entries to another user";
    dir.write("usb-ext-a.json", file_with(k_good_mapping));
    auto config = mono16_camera();
    v4l2_sim::sim_unit_control present;
    present.selector = 0x01;
    config.unit_controls = {present};
    device_fixture fx(config, "/sim/uvc-test/video4");
    auto info = sim_info(fx.camera.path());
    // This product ID leads to "usb-ext-a.json", the name of both planted files.
    info.product_id = "8207";
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &fx.udev;
    // Replaces the usual search folders, so the outcome does not depend on the working folder or
    // on what is installed on the machine.
    platform.extension_dirs = std::vector<std::string>{shared.str(), dir.str()};

    // Has to be there before the device is made, since the search and the mapping run while it is
    // constructed.
    log_capture logs(256);
    const v4l2drv::impl::v4l2_device device(info, platform);

    bool said = false;
    std::vector<std::string> errors;
    for (const auto& line : logs.lines()) {
        said = said || (line.level == spdlog::level::info &&
                        line.text.find(fmt::format("UVC extension file '{}' is not taken (", theirs.string())) !=
                            std::string::npos);
        if (line.level == spdlog::level::err)
            errors.push_back(line.text);
    }
    EXPECT_TRUE(said);
    // The camera lacks the unit, so the attempt to map ends in an error. That error serves as the
    // proof: it names the maker's "Strobe Enable", and there is no second one for "Theirs".
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors.front().find("'Strobe Enable'"), std::string::npos) << errors.front();
}

TEST(UvcExtensionMap, DeviceLogsAMissingUnitAsAnError)
{
    temp_dir dir;
    dir.write("usb-ext-a.json", file_with(k_good_mapping));
    auto config = mono16_camera();
    v4l2_sim::sim_unit_control present;
    present.selector = 0x01;
    config.unit_controls = {present};
    device_fixture fx(config, "/sim/uvc-test/video3");
    auto info = sim_info(fx.camera.path());
    info.product_id = "8207";
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &fx.udev;
    platform.extension_dirs = std::vector<std::string>{dir.str()};

    log_capture logs(256);
    const v4l2drv::impl::v4l2_device device(info, platform);

    std::vector<std::string> errors;
    for (const auto& line : logs.lines())
        if (line.level == spdlog::level::err)
            errors.push_back(line.text);
    // The device puts its own label in front of the message. The selector 0x0b is printed in
    // decimal as 11, and comparing the whole list shows that nothing else was logged as an error.
    EXPECT_EQ(errors, std::vector<std::string>{
                          "|Cam (123)| The camera has no extension-unit control 11 for 'Strobe Enable' in unit "
                          "a1b2c3d4-0102-0304-0506-0708090a0b0c (the GUID in the other byte order: "
                          "d4c3b2a1-0201-0403-0506-0708090a0b0c)."});
}

} // namespace
