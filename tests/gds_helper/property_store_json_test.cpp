/*
 * Runs JSON-backed settings stores and the loader that copies a JSON file into a store against
 * real files on disk, and compares the returned codes, the bytes left behind and the log lines. A
 * fixture gives each test a temporary folder of its own, and the table-driven suites build on that
 * fixture. Most tests follow one path: write a file, open it, change or read settings, flush, then
 * read the file and list the folder. A log capture collects lines while it is in scope, so where
 * it is created decides which steps a line count covers. The test that swaps a file during its
 * open shares process-wide hooks, which must be reset before other files are opened.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "gds_helper/json_property_loader.h"
#include "gds_helper/property_store_json_rw.h"
#include "gds_helper/property_store_map.h"
#include "interposed_calls.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using gds_helper::load_property_store_from_json_file;
using gds_helper::property_store_json_rw;
using gds_helper::property_store_map;

// These files name no path: the warning that would end in it is never said.
constexpr std::string_view k_remedy = "Give the path elsewhere.";

// The zero value needs its own branch because error codes compare by category as well as by
// number. make_error_code(std::errc{}) gives 0 in the generic category, while a default
// std::error_code is 0 in the system category, so the two are unequal.
std::error_code code_of(std::errc e)
{
    return e == std::errc{} ? std::error_code{} : std::make_error_code(e);
}

using test_support::log_capture;

// The folder is made in SetUp and removed with its contents in TearDown, so tests may reuse plain
// names such as "s.json" without meeting files of another test. Derived fixtures that override
// TearDown have to call this one, or the folder stays behind.
class JsonFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and after the call it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "brumo-json-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // An existing file of that name is truncated and rewritten, which the loops below use to start
    // a round afresh. The stream is a temporary that closes at the end of its statement, so the
    // bytes are in the file before the path is returned.
    fs::path write_file(const std::string& name, const std::string& text) const
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A file that cannot be opened gives an empty string, the same as an empty file. Tests that
    // care about the difference check existence or the folder listing as well.
    static std::string read_file(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists one level, with folders as well as files, and throws if the folder is missing.
    // Comparing the whole list is how the tests notice both a leftover temporary and a file that
    // vanished.
    std::vector<std::string> dir_names(const fs::path& dir) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // directory_iterator promises no order, so without the sort a comparison with a fixed list
        // could fail by chance.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
};

// Selects the getter a table row calls, independent of the JSON type stored under the key; the
// rows pair the two on purpose.
enum class kind { text, integer, real };
using value = std::variant<std::monostate, std::string, std::int64_t, double>;

// One read of one key. An empty err stands for success, and for a failed read expected stays at
// monostate, which equals no string or number.
struct typed_read_case {
    const char* name;
    const char* key;
    kind read;
    std::errc err;
    value expected;     // monostate: output untouched
};

// The numbers sit at the edges of the conversions. 18446744073709551615 is 2^64-1, whose bits read
// as a signed 64-bit integer give -1, while as a double it rounds to 2^64. 2.9 and -2.9 become 2
// and -2, since the fraction is dropped rather than rounded. 1e300 is far beyond the int64 limit
// of about 9.2e18, so it is a range error and not a type error.
const typed_read_case k_typed_reads[] = {
    {"bool_true_as_int", "t", kind::integer, {}, std::int64_t{1}},
    {"bool_false_as_int", "f", kind::integer, {}, std::int64_t{0}},
    {"float_truncates_up", "pos", kind::integer, {}, std::int64_t{2}},
    {"float_truncates_toward_zero", "neg", kind::integer, {}, std::int64_t{-2}},
    {"unsigned_max_reinterpreted", "u", kind::integer, {}, std::int64_t{-1}},
    {"signed_int", "n", kind::integer, {}, std::int64_t{-5}},
    {"float_out_of_int64_range", "big", kind::integer, std::errc::result_out_of_range, {}},
    {"string_as_int", "s", kind::integer, std::errc::wrong_protocol_type, {}},
    {"null_as_int", "z", kind::integer, std::errc::wrong_protocol_type, {}},
    {"object_as_int", "o", kind::integer, std::errc::wrong_protocol_type, {}},
    {"array_as_int", "a", kind::integer, std::errc::wrong_protocol_type, {}},
    {"absent_as_int", "missing", kind::integer, std::errc::invalid_argument, {}},
    {"float_as_double", "pos", kind::real, {}, 2.9},
    {"int_as_double", "i", kind::real, {}, 5.0},
    {"unsigned_as_double", "u", kind::real, {}, 18446744073709551615.0},
    {"bool_as_double", "t", kind::real, std::errc::wrong_protocol_type, {}},
    {"string_as_double", "s", kind::real, std::errc::wrong_protocol_type, {}},
    {"string", "s", kind::text, {}, std::string("txt")},
    {"int_as_string", "i", kind::text, std::errc::wrong_protocol_type, {}},
    {"absent_as_string", "missing", kind::text, std::errc::invalid_argument, {}},
};

// Failing rows print their name, not their bytes.
void PrintTo(const typed_read_case& row, std::ostream* os)
{
    *os << row.name;
}

class JsonTypedReadTest : public JsonFileTest, public ::testing::WithParamInterface<typed_read_case> {};

// The same document serves every row, so a row differs just in its key and getter. The outcome is
// checked in three parts: the code, the output variable and the log.
TEST_P(JsonTypedReadTest, ConvertsOrRefusesByJsonType)
{
    const auto& row = GetParam();
    const auto path = write_file("s.json", R"({"t": true, "f": false, "pos": 2.9, "neg": -2.9, "s": "txt", "i": 5,
        "n": -5, "u": 18446744073709551615, "z": null, "o": {}, "a": [], "big": 1e300})");
    const auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);

    // Created after the store is opened, so the count below covers the read alone.
    log_capture capture;
    std::error_code ec;
    value got;
    // Each output starts at a recognisable value so that a failed read which still wrote to it is
    // noticed. For numbers a failure must leave 77 or 77.5 in place; for text any change from
    // "sentinel" lands in got and then differs from the expected monostate.
    switch (row.read) {
    case kind::text: { std::string v = "sentinel"; ec = store->get_string(row.key, v); if (v != "sentinel") got = v; break; }
    case kind::integer: { std::int64_t v = 77; ec = store->get_int64(row.key, v); if (!ec) got = v; else EXPECT_EQ(v, 77); break; }
    case kind::real: { double v = 77.5; ec = store->get_double(row.key, v); if (!ec) got = v; else EXPECT_EQ(v, 77.5); break; }
    }
    EXPECT_EQ(ec, code_of(row.err));
    EXPECT_EQ(got, row.expected);

    const auto lines = capture.lines();
    // A type mismatch is the one failure that is logged. An absent key and a number out of range
    // are reported through the code alone, so probing for optional settings does not fill the log.
    if (row.err == std::errc::wrong_protocol_type) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].text, std::string("Invalid type specified for json-entry '") + row.key + "'.");
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, JsonTypedReadTest, ::testing::ValuesIn(k_typed_reads),
                         [](const auto& info) { return std::string(info.param.name); });

// Tells the two ways of opening apart: open gives no store for a missing file, while
// open_or_create gives an empty one and leaves the disk alone until the flush. Reading or erasing
// a key that is absent gives invalid_argument in both cases.
TEST_F(JsonFileTest, MissingFileGivesAnEmptyStoreThatFlushesAnEmptyObject)
{
    const auto path = m_dir / "settings.json";
    EXPECT_FALSE(property_store_json_rw::open(path));
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(fs::exists(path));     // nothing is created before a flush
    EXPECT_FALSE(store->has_key("a"));
    EXPECT_EQ(store->read_int64("a").error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(store->erase("a"), std::make_error_code(std::errc::invalid_argument));
    store->flush_back();
    EXPECT_EQ(read_file(path), "{}");
}

// "{}" is what a store that never took a setting writes; "null" is what
// earlier versions wrote. A later start reads either as empty settings, takes
// settings into them and writes them back.
TEST_F(JsonFileTest, EmptyObjectAndNullFilesOpenAsEmptySettings)
{
    for (const char* text : {"{}", "null"}) {
        SCOPED_TRACE(text);
        const auto path = write_file("settings.json", text);
        auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->has_key("a"));
        store->flush_back();
        EXPECT_EQ(read_file(path), "{}");
        // Opens what the flush above has just written, so in the "null" round this second load
        // reads "{}". That covers the step from the old form to the new one.
        store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store);
        // The setters return an error code, which is false when it holds no error, so EXPECT_FALSE
        // here demands success.
        EXPECT_FALSE(store->set_int64("a", 1));
        store->flush_back();
        EXPECT_EQ(read_file(path), "{\n    \"a\": 1\n}");
    }
}

// The settings start empty; the file is the operator's to fix (see
// UnreadableFileTest for what its flush does).
TEST_F(JsonFileTest, MalformedFileStartsEmptyWithAWarning)
{
    // Three ways to be malformed: cut off in the middle, without any content, and a complete
    // object followed by something else. The last shows that a valid beginning is not enough for
    // its "a" to be taken.
    for (const char* text : {"{\"a\": ", "", "{\"a\": 1} trailing"}) {
        SCOPED_TRACE(text);
        const auto path = write_file("bad.json", text);
        log_capture capture;
        const auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->has_key("a"));
        EXPECT_FALSE(property_store_json_rw::open(path));
        const auto lines = capture.lines();
        // Two openings, two lines: open_or_create logs the cause and still gives a store, and open
        // logs it and gives none.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_TRUE(lines[0].text.starts_with("Failed to open file '" + path.string() + "' due to "))
            << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with("."));
    }
}

TEST_F(JsonFileTest, FlushWritesSortedFourBlankIndentWithoutFinalNewline)
{
    auto fresh = property_store_json_rw::open_or_create(m_dir / "fresh.json");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->set_int64("a", 1));
    fresh->flush_back();
    EXPECT_EQ(read_file(m_dir / "fresh.json"), "{\n    \"a\": 1\n}");

    // The input has its keys out of order, comments and a number above the signed range. The flush
    // is expected to sort the keys, drop the comments, and keep the unsigned number and the UTF-8
    // bytes as they are rather than as a negative number or an escape.
    const auto path = write_file("s.json", "// settings\n{\"b\": {\"c\": 1.5}, /* x */ \"a\": \"x\",\n"
                                           "\"u\": 18446744073709551615}");
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    store->set_int64("n", -3);
    store->set_double("d", 0.1);
    store->set_string("t", "\xc3\xa9");
    store->flush_back();
    EXPECT_EQ(read_file(path), "{\n"
                               "    \"a\": \"x\",\n"
                               "    \"b\": {\n"
                               "        \"c\": 1.5\n"
                               "    },\n"
                               "    \"d\": 0.1,\n"
                               "    \"n\": -3,\n"
                               "    \"t\": \"\xc3\xa9\",\n"
                               "    \"u\": 18446744073709551615\n"
                               "}");
    EXPECT_EQ(dir_names(m_dir), (std::vector<std::string>{"fresh.json", "s.json"}));   // no temporary left
}

TEST_F(JsonFileTest, FlushCreatesMissingDirectories)
{
    const auto path = m_dir / "x" / "y" / "settings.json";
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    store->set_string("k", "v");
    store->flush_back();
    EXPECT_EQ(read_file(path), "{\n    \"k\": \"v\"\n}");
    EXPECT_EQ(dir_names(path.parent_path()), std::vector<std::string>{"settings.json"});
}

// A plain file stands where a folder is needed, so the folders cannot be created. Opening still
// succeeds, because to the load the settings file is merely missing; the problem shows at the
// flush, whose message names the component in the way and not just the full path.
TEST_F(JsonFileTest, FlushUnderAFileLogsAndWritesNothing)
{
    write_file("plain", "x");
    const auto path = m_dir / "plain" / "sub" / "settings.json";
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    store->set_int64("k", 1);
    log_capture capture;
    store->flush_back();
    EXPECT_FALSE(fs::exists(m_dir / "plain" / "sub"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, "Failed to reach the folder of backing file at '" + path.string() + "': '" +
                                 (m_dir / "plain").string() + "' is not a folder");
    EXPECT_EQ(dir_names(m_dir), std::vector<std::string>{"plain"});
}

// The write itself fails part-way (a file-size limit): a writer that
// truncated the file or renamed a partial temporary would lose "keep".
TEST_F(JsonFileTest, FailedFlushKeepsTheOldFileWhole)
{
    const std::string old_text = "{\"keep\": 1}";
    const auto path = write_file("s.json", old_text);
    // Runs in a child because the file-size limit and the ignored signal apply to a whole process,
    // and a lowered hard limit cannot be raised again without privilege. The exit status tells
    // which step failed: 1 for opening, 2 for setting the limit, 3 for the wrong log output.
    test_support::child_process child([&path] {
        auto store = property_store_json_rw::open_or_create(path);
        if (!store)
            return 1;
        // 64 KiB against a limit of 4096 bytes makes sure the write gets started and then breaks
        // off. The value is set before the limit applies, which does not matter to the store,
        // since nothing reaches the disk until the flush.
        store->set_string("big", std::string(64 * 1024, 'x'));
        // Beyond the limit write() fails with EFBIG instead of raising SIGXFSZ.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        log_capture capture;
        store->flush_back();
        const auto lines = capture.lines();
        if (lines.size() != 1 || lines[0].level != spdlog::level::err
            || lines[0].text != "Failed to flush to backing file at '" + path.string() + "': File too large")
            return 3;
        return 0;
    });
    // The file and the folder are examined in the parent after the child has ended, so they show
    // what the failed flush really left on disk. The timeout keeps a hanging child from blocking
    // the test run.
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_EQ(dir_names(m_dir), std::vector<std::string>{"s.json"}) << "the partial temporary must be removed";
}

TEST_F(JsonFileTest, UnserialisableDocumentKeepsTheOldFile)
{
    const auto path = write_file("s.json", "{\"keep\": 1}");
    // 0640 differs both from the 0644 a new file gets under the common umask 022 and from the 0600
    // of a private temporary. The check at the end can therefore tell kept permissions from
    // default ones.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    // The setter takes the bytes without looking at them here; the fault comes to light when the
    // flush turns the document into text. It is logged as a warning in the wording of a failed
    // open, unlike the write errors above.
    store->set_string("bad", "\xff");    // invalid UTF-8 cannot be written
    log_capture capture;
    store->flush_back();
    EXPECT_EQ(read_file(path), "{\"keep\": 1}");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_TRUE(lines[0].text.starts_with("Failed to open file '" + path.string() + "' due to ")) << lines[0].text;

    // A good flush replaces the file and keeps its permissions.
    store->erase("bad");
    // The same store flushes again once the bad value is gone, so a failed serialisation must not
    // block later flushes.
    store->flush_back();
    EXPECT_EQ(read_file(path), "{\n    \"keep\": 1\n}");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir_names(m_dir), std::vector<std::string>{"s.json"});
}

// The root is level 1. A file nested past the limit would be written back
// with four blanks per level on every line: refused at load, left as it is
// by the flush.
TEST_F(JsonFileTest, FileNestedPastTheDepthLimitIsRefusedAndLeftUntouched)
{
    struct nesting_case {
        std::size_t levels;
        bool accepted;
    };
    // The first two rows sit on either side of the limit, so a limit that is off by one fails one
    // of them. The third is far past it.
    const nesting_case cases[] = {{32, true}, {33, false}, {100000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        // The root object is one level and the brackets supply the rest: for 32 levels it holds 31
        // nested arrays, for 33 it holds 32. The text is valid JSON at any depth, so a refusal can
        // come from the depth alone.
        const std::string text = "{\"a\": " + std::string(c.levels - 1, '[') + std::string(c.levels - 1, ']') + "}";
        const auto path = write_file("nested.json", text);
        log_capture capture;
        auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->has_key("a"), c.accepted);
        if (!c.accepted) {
            const auto lines = capture.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, "Failed to open file '" + path.string() + "' due to nested deeper than 32 levels.");
            EXPECT_FALSE(store->flush());
        }
        EXPECT_EQ(read_file(path), text);
    }
}

// A file at the path that the load cannot read is the operator's to fix:
// the settings start empty, and every flush of what was set since fails,
// saying which file and why, and leaves the folder as it was (the file, its
// inode, no temporary), so that the service's stop can say the settings are
// lost.
struct unreadable_file_case {
    // Making the file and naming the expected cause belong together, because some causes contain
    // the path, which is known only when the test runs. A make function may also install a hook
    // that acts during the load, so it has to run before the store is opened.
    const char* name;
    // Makes the file at the path; the cause the load reports.
    std::function<std::string(const fs::path& path)> make;
    friend void PrintTo(const unreadable_file_case& c, std::ostream* os) { *os << c.name; }
};

void write_bytes(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

const unreadable_file_case k_unreadable_files[] = {
    {"DoesNotParse",
     [](const fs::path& path) {
         // The text has eight characters and ends after the comma, so the error is placed at
         // column 9, one past the end.
         write_bytes(path, R"({"a": 1,)");
         return std::string("a JSON syntax error at line 1, column 9");
     }},
    {"IsLargerThan16MiB",
     [](const fs::path& path) {
         // Eight bytes of valid JSON plus 16 MiB of blanks: the file parses, so nothing but its
         // size can refuse it.
         write_bytes(path, "{\"a\": 1}" + std::string(16 * 1024 * 1024, ' '));
         return std::string("file is larger than 16 MiB");
     }},
    {"NestsDeeperThan32Levels",
     [](const fs::path& path) {
         write_bytes(path, "{\"a\": " + std::string(32, '[') + std::string(32, ']') + "}");
         return std::string("nested deeper than 32 levels");
     }},
    // The file looked at is swapped for another at its open.
    {"IsReplacedWhileItIsOpened",
     [](const fs::path& path) {
         write_bytes(path, R"({"a": 1})");
         const auto other = path.parent_path() / "other.json";
         write_bytes(other, R"({"b": 2})");
         // Acts on the first openat of this name without O_PATH, so an earlier O_PATH look at the
         // file still sees the original. The rename then puts another inode under the name before
         // the real open. The swapped flag limits this to once, as other.json is gone after the
         // rename.
         interposed::set_openat_hook([path, other, swapped = false](int, const char* name, int flags) mutable {
             if (!swapped && path.filename() == name && (flags & O_PATH) == 0) {
                 swapped = true;
                 fs::rename(other, path);
             }
             return 0;
         });
         return fmt::format("'{}' was replaced while it was opened", path.string());
     }},
    {"LiesBehindTooManyLinks",
     [](const fs::path& path) {
         // Builds a chain in which link-0.json is the real file, link-1.json to link-9.json each
         // point to the one before, and the settings path points to link-9.json. That makes ten
         // links, above the limit of eight. The targets are bare file names, which resolve in the
         // folder that holds the links.
         auto target = path.parent_path() / "link-0.json";
         write_bytes(target, R"({"a": 1})");
         for (int link = 1; link <= 9; ++link) {
             const auto name = path.parent_path() / fmt::format("link-{}.json", link);
             fs::create_symlink(target.filename(), name);
             target = name;
         }
         fs::create_symlink(target.filename(), path);
         return fmt::format("'{}' is reached through more than 8 links", path.string());
     }},
};

class UnreadableFileTest : public JsonFileTest, public ::testing::WithParamInterface<unreadable_file_case> {
protected:
    // Resets the hooks here too, because a failed assertion can leave the test body before it does
    // so itself, and a hook left installed would act on the files of later tests.
    void TearDown() override
    {
        interposed::reset_hooks();
        JsonFileTest::TearDown();
    }

    // The entry at the path and every name in the folder.
    struct folder_state {
        // The inode reveals a file that was replaced by one with the same bytes, which a
        // comparison of contents would miss. The names reveal a temporary left behind.
        ino_t inode = 0;
        std::string bytes;
        std::vector<std::string> names;
        bool operator==(const folder_state&) const = default;
    };
    folder_state state(const fs::path& path) const
    {
        struct stat st{};
        // lstat looks at the entry itself, so for the row with links it is the inode of the link
        // that must stay the same. The check is an EXPECT because ASSERT macros can be used only
        // in functions that return void.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return {st.st_ino, read_file(path), dir_names(m_dir)};
    }
};

TEST_P(UnreadableFileTest, StartsEmptyAndEveryFlushKeepsItAndSaysWhy)
{
    const auto path = m_dir / "settings.json";
    const auto cause = GetParam().make(path);
    log_capture capture;
    const auto store = property_store_json_rw::open_or_create(path);
    // The hook is meant for the load alone. It must be gone before state() and the flushes below,
    // which open files themselves.
    interposed::reset_hooks();
    ASSERT_TRUE(store) << "the store fell back to memory, whose stop writes nothing";
    // Neither key may appear: "a" is in the files first written and "b" is in the replacement that
    // is swapped in, so this rules out taking settings from either.
    EXPECT_FALSE(store->has_key("a"));
    EXPECT_FALSE(store->has_key("b"));
    EXPECT_TRUE(std::ranges::any_of(capture.lines(), [&](const log_capture::line& l) {
        return l.text == fmt::format("Failed to open file '{}' due to {}.", path.string(), cause);
    }));
    // Taken after the load and before the first set, so it includes whatever the swap did to the
    // folder and serves as the reference for both flushes.
    const auto before = state(path);

    EXPECT_EQ(store->set_int64("made", 1), std::error_code());
    const auto why = fmt::format("'{}' could not be read at the start ({}), so it is kept as it is", path.string(),
                                 cause);
    // The second round shows that a refused flush does not clear the refusal: the reason, the log
    // line and the folder must be the same again. Each round has a capture of its own, so its
    // count starts at zero.
    for (int flush = 0; flush < 2; ++flush) {
        SCOPED_TRACE(flush);
        log_capture at_the_flush;
        const auto flushed = store->flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error(), why);
        const auto lines = at_the_flush.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].text, fmt::format("Failed to flush to backing file at '{}': {}", path.string(), why));
        EXPECT_EQ(state(path), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFileTest, ::testing::ValuesIn(k_unreadable_files),
                         [](const auto& info) { return std::string(info.param.name); });

// A settings file of the largest size the reader takes, millions of empty
// objects in one array: each object the parse closed once made it look
// through everything read before it in the array, which kept a service from
// its start for half an hour. The store opens it like any other file; a parse
// that succeeds has taken in every byte.
TEST_F(JsonFileTest, LargestFileOfEmptyObjectsOpens)
{
    constexpr std::size_t bytes = 16 * 1024 * 1024;
    std::string objects = "{},";
    // Doubling reaches the size in 23 steps instead of millions of appends: 3 * 2^23 is 25165824,
    // the first such value that is not below 16777216.
    while (objects.size() < bytes)
        objects += objects;
    // Two bytes are set aside for the brackets. (16777216 - 2) / 3 gives 5592404 whole objects, or
    // 16777212 bytes, and dropping the last comma leaves 16777211. With the brackets the text has
    // 16777213 bytes, and three newlines bring it to exactly the limit without changing its
    // meaning.
    objects.resize((bytes - 2) / 3 * 3 - 1);   // whole objects, without the last comma
    std::string text = "[" + objects + "]";
    objects = {};
    text.append(bytes - text.size(), '\n');
    ASSERT_EQ(text.size(), bytes);
    const auto path = write_file("settings.json", text);
    text = {};

    log_capture capture;
    EXPECT_TRUE(property_store_json_rw::open_or_create(path));
    // A load that fails still gives a store, so the check above proves little on its own. The
    // silent log is what shows that the file was accepted.
    EXPECT_TRUE(capture.lines().empty());
}

// What a flush writes must open again: too large or too deep, the old file
// stays and an error is logged.
TEST_F(JsonFileTest, FlushNeverWritesWhatItsReaderWouldRefuse)
{
    // The fill function brings a good store past one limit through its ordinary setters, and
    // logged is the part of the error line that names that limit.
    struct refused_case {
        const char* name;
        std::function<void(gds_helper::property_store_rw&)> fill;
        const char* logged;
    };
    const refused_case cases[] = {
        {"larger than the read limit",
         [](gds_helper::property_store_rw& store) { store.set_string("big", std::string(16 * 1024 * 1024, 'x')); },
         "bytes are more than the 16777216 its reader accepts"},
        {"nested past the depth limit",
         [](gds_helper::property_store_rw& store) {
             // The root is level 1 and this child is level 2. The loop runs from 2 to 32 and adds
             // one object each time, so the last one is at level 33, one more than the reader
             // accepts. The loop stops at a null child, which the assertion then reports.
             std::shared_ptr<gds_helper::property_store_rw> child = store.get_or_create_child("c");
             for (int level = 2; level < 33 && child; ++level)
                 child = child->get_or_create_child("c");
             ASSERT_TRUE(child);
             child->set_int64("leaf", 1);
         },
         "the settings nest 33 levels deep, more than the 32 its reader accepts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_text = "{\"keep\": 1}";
        const auto path = write_file("s.json", old_text);
        auto store = property_store_json_rw::open_or_create(path);
        ASSERT_TRUE(store);
        c.fill(*store);
        log_capture capture;
        // Here the file was readable at the start, so unlike in UnreadableFileTest the refusal
        // comes from the new content. The old file must survive in its original formatting, which
        // shows that it was not rewritten.
        EXPECT_FALSE(store->flush());
        EXPECT_EQ(read_file(path), old_text);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_NE(lines[0].text.find(c.logged), std::string::npos) << lines[0].text;
        EXPECT_EQ(dir_names(m_dir), std::vector<std::string>{"s.json"});
    }
}

// A flush killed between creating its temporary and the rename leaves
// "<file>.tmp-<pid>-<n>" behind; opening the file clears those of writers
// that are gone, and nothing else.
TEST_F(JsonFileTest, OpeningRemovesStaleTemporariesOfItsOwnFile)
{
    pid_t gone_pid = 0;
    {
        // Gives a process id that belonged to a real process and is no longer in use: the child
        // exits at once and is waited for, so it does not linger as a zombie that would still
        // count as existing.
        test_support::child_process gone([] { return 0; });
        gone_pid = gone.pid();
        ASSERT_EQ(gone.wait(), 0);
    }
    const auto tmp = [](const std::string& file, auto pid, int n) {
        return file + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
    };
    const auto path = write_file("s.json", "{\"keep\": 1}");
    write_file(tmp("s.json", gone_pid, 3), "{\"partial");
    write_file(tmp("n.json", gone_pid, 0), "{");
    // Uses the id of this running process, so the name has the same form as the stale ones and
    // differs just in its writer being alive.
    const auto live = tmp("s.json", ::getpid(), 4);     // a flush in progress
    write_file(live, "{");
    const auto foreign = tmp("other.json", gone_pid, 1);
    write_file(foreign, "{");
    // This name and the next resemble temporaries but do not fit the pattern: one has a letter
    // where the process id belongs, the other lacks the final number. Both must stay.
    write_file("s.json.tmp-x-1", "{");
    write_file("s.json.tmp-1", "{");

    auto store = property_store_json_rw::open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->read_int64("keep"), 1);
    // n.json itself does not exist, yet opening it must clear its stale temporary, as happens when
    // the very first flush of a file was killed.
    auto missing = property_store_json_rw::open_or_create(m_dir / "n.json");
    ASSERT_TRUE(missing);

    std::vector<std::string> expected{foreign, live, "s.json", "s.json.tmp-1", "s.json.tmp-x-1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_names(m_dir), expected);
}

// In a shared folder the names of stale temporaries may be another user's
// entries: only this process's own regular files are removed, and a link is
// neither followed nor removed.
TEST_F(JsonFileTest, OpeningLeavesEntriesUnderStaleTemporaryNamesThatAreNotItsOwnFiles)
{
    pid_t gone_pid = 0;
    {
        test_support::child_process gone([] { return 0; });
        gone_pid = gone.pid();
        ASSERT_EQ(gone.wait(), 0);
    }
    const auto tmp = [gone_pid](const std::string& rest) {
        return "s.json.tmp-" + std::to_string(gone_pid) + "-" + rest;
    };
    const auto path = write_file("s.json", "{\"keep\": 1}");
    const auto target = write_file("target", "kept");
    // The last part of the name may be an identifier of this form as well as a plain number. This
    // file shows that such a name counts as stale, so the next one, of the same form, must be
    // spared for its owner and not for its name.
    write_file(tmp("0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b"), "{\"partial");     // its own: removed
    const auto foreign = write_file(tmp("1b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b"), "theirs");
    const auto link = m_dir / tmp("7");
    // The link belongs to this process and has a stale name, so being a link is what must save it.
    // Its target is checked too, since following the link would damage that file instead.
    fs::create_symlink(target, link);
    if (::lchown(foreign.c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "this process may not give files to another user";

    // Reaching this point takes the right to give files away, normally root, so the file system
    // would not stop the removal of the foreign file. It stays because the code compares owners.
    ASSERT_TRUE(property_store_json_rw::open(path));
    std::vector<std::string> expected{foreign.filename().string(), link.filename().string(), "s.json", "target"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_names(m_dir), expected);
    EXPECT_EQ(read_file(target), "kept");
}

// A store on an array opens, but it has no members: an index such as "0" is not a key, and the
// setters refuse with wrong_protocol_type instead of turning the array into an object. The flush
// still writes the array, in the usual layout.
TEST_F(JsonFileTest, NonObjectRootRefusesMembers)
{
    const auto path = write_file("array.json", "[1, 2]");
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->has_key("0"));
    EXPECT_EQ(store->read_int64("0").error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(store->set_int64("k", 1), std::make_error_code(std::errc::wrong_protocol_type));
    EXPECT_EQ(store->set_string("k", "v"), std::make_error_code(std::errc::wrong_protocol_type));
    EXPECT_FALSE(store->get_or_create_child("c"));
    store->flush_back();
    EXPECT_EQ(read_file(path), "[\n    1,\n    2\n]");
}

TEST_F(JsonFileTest, ChildStoresShareTheDocument)
{
    const auto path = write_file("s.json", "{\"obj\": {\"x\": 1}, \"num\": 2}");
    auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);

    auto obj = store->get_child("obj");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->read_int64("x").value(), 1);
    // get_child asks just whether the member exists, while get_or_create_child also demands an
    // object. The same "num" therefore gives a child here and none below, and its value is not
    // replaced.
    EXPECT_TRUE(store->get_child("num"));       // any member type gives a child
    EXPECT_FALSE(store->get_child("absent"));

    EXPECT_FALSE(store->get_or_create_child("num"));    // exists, not an object
    auto made = store->get_or_create_child("made");
    ASSERT_TRUE(made);
    made->set_int64("y", 3);
    auto obj_rw = store->get_or_create_child("obj");
    ASSERT_TRUE(obj_rw);
    obj_rw->set_int64("x", 4);
    // obj was obtained before obj_rw wrote the 4, so a child that held a copy of its part of the
    // document would still answer 1.
    EXPECT_EQ(obj->read_int64("x").value(), 4);

    store->flush_back();
    EXPECT_EQ(read_file(path), "{\n    \"made\": {\n        \"y\": 3\n    },\n    \"num\": 2,\n"
                               "    \"obj\": {\n        \"x\": 4\n    }\n}");

    // Replacing the member under a child leaves the child usable on the new value.
    store->set_int64("obj", 7);
    // The member is now the number 7. The older child has to look at the current value, where "x"
    // does not exist, and must not answer from the object that was replaced.
    EXPECT_FALSE(obj->has_key("x"));
    EXPECT_EQ(obj->read_int64("x").error(), std::make_error_code(std::errc::invalid_argument));
}

class JsonLoaderTest : public JsonFileTest {};

// Scalars are converted as in the typed reads, so true arrives as 1 and 2^64-1 as -1. The list of
// skipped keys also holds "a", which exists just inside "nested", to show that inner members are
// not lifted to the top.
TEST_F(JsonLoaderTest, CopiesTopLevelScalarsOnly)
{
    const auto path = write_file("p.json", R"({"_note": 1, "$schema": "x", "nested": {"a": 1}, "s": "v", "": 3,
        "b": true, "f": false, "u": 18446744073709551615, "d": 1.5, "n": null, "arr": [1]})");
    property_store_map map;
    EXPECT_TRUE(load_property_store_from_json_file(map, path, k_remedy));
    EXPECT_EQ(map.read_string("s").value(), "v");
    EXPECT_EQ(map.read_int64("b").value(), 1);
    EXPECT_EQ(map.read_int64("f").value(), 0);
    EXPECT_EQ(map.read_int64("u").value(), -1);
    EXPECT_EQ(map.read_double("d").value(), 1.5);
    for (const char* skipped : {"_note", "$schema", "nested", "", "n", "arr", "a"})
        EXPECT_FALSE(map.has_key(skipped)) << skipped;
}

TEST_F(JsonLoaderTest, ReportsWhetherAnythingWasCopied)
{
    struct row { const char* name; const char* text; bool copied; std::vector<std::pair<const char*, std::int64_t>> ints; };
    // The result says whether anything was copied, not whether the file parsed: a valid file with
    // nothing but skipped items gives false as well. In the malformed row "a" is complete before
    // the error, and the load still reports that nothing was copied.
    const row rows[] = {
        {"only_skipped_items", R"({"_note": 1, "$schema": "x", "nested": {"a": 1}})", false, {}},
        {"array_root_uses_indices", "[10, 20]", true, {{"0", 10}, {"1", 20}}},
        {"scalar_root_has_empty_key", "5", false, {}},
        {"comments_allowed", "// line\n{ /* block */ \"a\": 1 }", true, {{"a", 1}}},
        {"malformed", "{\"a\": 1,", false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        property_store_map map;
        EXPECT_EQ(load_property_store_from_json_file(map, write_file("p.json", r.text), k_remedy), r.copied);
        // -999 occurs in none of the rows, so a missing key shows up as a failed comparison that
        // names the key.
        for (const auto& [key, v] : r.ints)
            EXPECT_EQ(map.read_int64(key).value_or(-999), v) << key;
    }
}

// A missing file is an ordinary case for the loader and stays silent; a file that exists but does
// not parse gives one warning. Both return false, so the log is where they differ.
TEST_F(JsonLoaderTest, LogsMalformedFilesButNotMissingOnes)
{
    property_store_map map;
    log_capture capture;
    EXPECT_FALSE(load_property_store_from_json_file(map, m_dir / "missing.json", k_remedy));
    EXPECT_TRUE(capture.lines().empty());

    const auto path = write_file("bad.json", "{\"a\": ");
    EXPECT_FALSE(load_property_store_from_json_file(map, path, k_remedy));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_TRUE(lines[0].text.starts_with("Failed to open file '" + path.string() + "' due to ")) << lines[0].text;
}

// The library's own messages quote what it last read; a file of somebody
// else's may have been read, and the log is for more eyes than the file.
struct parse_error_case {
    const char* name;
    const char* text;
    const char* cause;
};

void PrintTo(const parse_error_case& row, std::ostream* os)
{
    *os << row.name;
}

// Columns count bytes from 1. In the second row the word follows six characters and starts at
// column 7. The lone surrogate fills columns 8 to 13 and is noticed at the next character, 14. The
// unterminated string fails at the raw newline in column 26. The last row is correct syntax with a
// value too large for a double, so its cause has no place.
const parse_error_case k_parse_errors[] = {
    {"BareWord", "TOPSECRET 4711\n", "a JSON syntax error at line 1, column 1"},
    {"WordAsValue", "{\"a\": TOPSECRET}", "a JSON syntax error at line 1, column 7"},
    {"WordOnTheSecondLine", "{\"a\": 1,\n  TOPSECRET: 4711}", "a JSON syntax error at line 2, column 3"},
    {"InvalidUtf8InAString", "{\"a\": \"TOPSECRET\xff\"}", "a JSON syntax error at line 1, column 17"},
    {"LoneSurrogate", "{\"a\": \"\\uD800TOPSECRET\"}", "a JSON syntax error at line 1, column 14"},
    {"UnterminatedString", "\"TOPSECRET 4711 root only\n", "a JSON syntax error at line 1, column 26"},
    {"NumberOutOfRange", "{\"a\": 4711e99999}", "a JSON number out of range"},
};

class JsonParseErrorTest : public JsonFileTest, public ::testing::WithParamInterface<parse_error_case> {};

TEST_P(JsonParseErrorTest, IsLoggedWithItsPlaceButNoneOfTheText)
{
    const auto& row = GetParam();
    const auto path = write_file("bad.json", row.text);
    log_capture capture;
    const auto store = property_store_json_rw::open_or_create(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->has_key("a"));
    property_store_map map;
    EXPECT_FALSE(load_property_store_from_json_file(map, path, k_remedy));
    const auto expected = "Failed to open file '" + path.string() + "' due to " + row.cause + ".";
    const auto lines = capture.lines();
    // The store and the loader each read the file once, and both must give the same line. The two
    // markers are searched for separately so that a leak of part of the text is noticed as well.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.text, expected);
        EXPECT_EQ(line.text.find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(line.text.find("4711"), std::string::npos);
    }
    // The stop's message names the cause the same way.
    const auto flushed = store->flush();
    // The store was opened on a file it could not read, so its flush fails and repeats the cause
    // in its own message. That text reaches logs too and must be just as free of the file's
    // content.
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().find(row.cause), std::string::npos) << flushed.error();
    EXPECT_EQ(flushed.error().find("TOPSECRET"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Secrets, JsonParseErrorTest, ::testing::ValuesIn(k_parse_errors),
                         [](const auto& info) { return std::string(info.param.name); });

// The second file replaces "b", even with another type, and does not mention "a", which keeps the
// value of the first file. The string set beforehand is overwritten by a number in the same way,
// so the last writer of a key decides both its value and its type.
TEST_F(JsonLoaderTest, LaterFileOverridesKeyByKey)
{
    property_store_map map;
    map.set_string("a", "before");
    EXPECT_TRUE(load_property_store_from_json_file(map, write_file("1.json", R"({"a": 1, "b": 1})"), k_remedy));
    EXPECT_TRUE(load_property_store_from_json_file(map, write_file("2.json", R"({"b": 2.5})"), k_remedy));
    EXPECT_EQ(map.read_int64("a").value(), 1);
    EXPECT_EQ(map.read_double("b").value(), 2.5);

    // Any writable store can be the target.
    auto json_store = property_store_json_rw::open_or_create(m_dir / "target.json");
    ASSERT_TRUE(json_store);
    EXPECT_TRUE(load_property_store_from_json_file(*json_store, m_dir / "1.json", k_remedy));
    EXPECT_EQ(json_store->read_int64("b").value(), 1);
}

} // namespace
