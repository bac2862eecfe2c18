/*
 * Checks where a debug document ends up on disk and what a whole-file read gives back or reports.
 * The path tests fill a settings store, ask the producer for the document's path, and compare it
 * with a table or with a single expected answer. Tests that need another working directory change
 * it in a child process, whose exit value tells the failed step. The ownership test loads its
 * settings from a file given to another user, stores a document and then looks at the disk. The
 * read tests write a scratch file and compare its bytes, or the errno, with the table.
 */
#include "gds_gentl_producer/producer_device_base.h"
#include "gds_helper/read_file_to_vector.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/env_settings.h"
#include "gds_helper/json_property_loader.h"
#include "gds_helper/property_store_map.h"

#include "fake_service.h"
#include "support/child_process.h"
#include "support/string_key_recorder.h"

namespace {

using gds_producer::producer_device_base;

struct path_case {
    const char* name;
    // An empty string and an absent setting are separate cases: the first gives a relative path,
    // the second an absolute one below the working directory, so a plain pointer or string would
    // not do.
    std::optional<const char*> directory;  // nothing: the setting is absent
    const char* document;
    const char* expected;                  // "{cwd}" stands for the working directory
};

// The expected names show the rules: each slash or NUL in a document name turns into an
// underscore, and a name that is just "." or ".." gets an underscore in front. So ".." becomes
// "_..", and with ".xml" added "_...xml". The directory itself is used as given.
const path_case k_path_cases[] = {
    {"directory_set", "/tmp/dumps", "x_TLDevice", "/tmp/dumps/x_TLDevice.xml"},
    {"directory_empty_is_relative", "", "x_TLDevice", "x_TLDevice.xml"},
    {"directory_absent_uses_cwd", std::nullopt, "x_TLDevice", "{cwd}/x_TLDevice.xml"},
    {"slashes_stay_in_the_directory", "/tmp/dumps", "../../etc/cam/x", "/tmp/dumps/.._.._etc_cam_x.xml"},
    {"dot_dot_name", "/tmp/dumps", "..", "/tmp/dumps/_...xml"},
    {"dot_name", "/tmp/dumps", ".", "/tmp/dumps/_..xml"},
    {"nul_in_name", "/tmp/dumps", std::string_view("a\0b", 3).data(), "/tmp/dumps/a_b.xml"},
};

class DebugDocumentPath : public ::testing::TestWithParam<path_case> {};

TEST_P(DebugDocumentPath, PlacesTheFile)
{
    const auto& c = GetParam();
    gds_helper::property_store_map settings;
    if (c.directory)
        settings.set_string("debug_directory", *c.directory);
    // A const char* loses its length, so reading the table's "a\0b" back would stop at the NUL and
    // give "a". This case is therefore picked by its name, and the three-byte view is built here;
    // renaming the case in the table breaks that link.
    const std::string_view name = std::string_view(c.name) == "nul_in_name" ? std::string_view("a\0b", 3)
                                                                          : std::string_view(c.document);
    const auto path = producer_device_base::write_debug_document(settings, name);
    ASSERT_TRUE(path.has_value());
    std::string expected = c.expected;
    // Filled in at run time, since the working directory depends on how the test is started; 5 is
    // the length of "{cwd}".
    if (const auto at = expected.find("{cwd}"); at != std::string::npos)
        expected.replace(at, 5, std::filesystem::current_path().string());
    EXPECT_EQ(path->string(), expected);
}

// GoogleTest appends these names to the test's name, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DebugDocumentPath, ::testing::ValuesIn(k_path_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DebugDocumentPathNoCwd, UnknownWorkingDirectoryAnswersNothing)
{
    // A removed working directory cannot be named; run it in a child, so
    // this process keeps its own.
    scratch_dir dir;
    // Result 0 means no path was given, 1 that one was, and 2 that the directory could not be
    // entered, which keeps a broken setup apart from a wrong answer.
    test_support::child_process child([&] {
        const auto gone = dir.path() / "gone";
        std::filesystem::create_directory(gone);
        if (::chdir(gone.c_str()) != 0)
            return 2;
        // Removed only after chdir: Linux lets a process stay in a deleted directory, and asking
        // for its path then fails.
        std::filesystem::remove(gone);
        gds_helper::property_store_map settings;
        return producer_device_base::write_debug_document(settings, "x").has_value() ? 1 : 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty expected
// text also proves that the file exists.
std::string whole_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "debug_directory" read from another user's prop-init file (in that
// user's folder in a folder like /tmp) is left out, as every path of a file
// others control: the document goes to the working folder, as with no such
// setting, never into the folder the file names (the consumer's own private
// one, by an absolute path or by one climbing out, or that user's own).
TEST(DebugDocumentFromAnotherUsersFile, IsStoredInTheWorkingFolder)
{
    constexpr uid_t k_other_user = 4242;
    scratch_dir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto private_folder = dir.path() / "private";
    std::filesystem::create_directory(private_folder);
    ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
    // Has the name the document "x" would get, so a write into this folder would replace this text
    // and show up at the end of the test.
    std::ofstream(private_folder / "x.xml") << "the consumer's own x.xml";
    const auto work = dir.path() / "work";
    std::filesystem::create_directory(work);
    const auto shared = dir.path() / "tmp";
    std::filesystem::create_directory(shared);
    // World-writable with the sticky bit, the mode /tmp usually has.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto theirs = shared / "brumo";
    std::filesystem::create_directory(theirs);
    std::filesystem::create_directory(theirs / "docs");
    const auto init = theirs / "init.json";
    // Giving files away needs privileges on Linux, so an ordinary user's run skips here instead of
    // failing.
    if (::lchown(theirs.c_str(), k_other_user, k_other_user) != 0 ||
        ::lchown((theirs / "docs").c_str(), k_other_user, k_other_user) != 0)
        GTEST_SKIP() << "this process may not give entries to another user";

    // Plays one round: writes the init file naming `directory`, hands it to the other user, then
    // loads it and stores a document in a child. 0 is success, 1 a failed store, 2 a failed chdir,
    // and 3 a failed load or a "debug_directory" that got through.
    const auto store_with = [&](const std::string& directory) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the owner changes and the child reads it.
        std::ofstream(init) << R"({"debug_directory": ")" << directory << R"(", "log_level": 2})";
        EXPECT_EQ(::lchown(init.c_str(), k_other_user, k_other_user), 0);
        test_support::child_process child([&] {
            if (::chdir(work.c_str()) != 0)
                return 2;
            gds_helper::property_store_map settings;
            // Loading must succeed even though the path is dropped: one refused key may not cost
            // the rest of the file.
            if (!gds_helper::load_property_store_from_json_file(settings, init,
                                                                gds_helper::producer_paths_remedy("V4L2")) ||
                settings.has_key("debug_directory"))
                return 3;
            // Names the directory so that each round's text differs; otherwise a file left by the
            // round before would pass the check.
            const std::string text = "the document " + directory;
            return producer_device_base::store_debug_document(settings, "x", text.data(), text.size()).ok() ? 0 : 1;
        });
        return child.wait(std::chrono::seconds(30));
    };
    // "../private" leads from the child's working folder `work` to the private folder next to it.
    for (const auto& directory : {private_folder.string(), std::string("../private"), (theirs / "docs").string()}) {
        EXPECT_EQ(store_with(directory), 0) << directory;
        EXPECT_EQ(whole_text(work / "x.xml"), "the document " + directory);
    }
    EXPECT_EQ(whole_text(private_folder / "x.xml"), "the consumer's own x.xml");
    EXPECT_FALSE(std::filesystem::exists(theirs / "docs" / "x.xml"));
}

// The document's folder is a path the producer writes to: the key it reads
// it under must be one the loader judges, or a file of anybody's could name it.
TEST(DebugDocumentSettings, EveryTextReadIsAPathKeyTheLoaderJudges)
{
    auto answers = std::make_shared<gds_helper::property_store_map>();
    answers->set_string("debug_directory", "/docs");
    const test_support::string_key_recorder settings(answers);
    // Shows that the recorded read is the one that decides the folder; without it the loop below
    // might judge keys that have no bearing on the path.
    EXPECT_EQ(producer_device_base::write_debug_document(settings, "x"), std::filesystem::path("/docs/x.xml"));
    ASSERT_FALSE(settings.string_keys().empty()) << "no text was read: nothing was checked";
    for (const auto& key : settings.string_keys())
        EXPECT_NE(std::ranges::find(gds_helper::k_path_keys, key), gds_helper::k_path_keys.end())
            << "'" << key << "' is read as text but is no path key";
}

struct read_case {
    const char* name;
    std::optional<std::size_t> size;  // nothing: no file
    int expected_errno;
};

// An errno of 0 marks a read that must succeed. An empty file belongs there: it gives an empty
// vector, not an error.
const read_case k_read_cases[] = {
    {"missing_file", std::nullopt, ENOENT},
    {"empty_file", 0, 0},
    {"small_file", 17, 0},
    {"larger_file", 10000, 0},
};

class ReadFileToVector : public ::testing::TestWithParam<read_case> {};

TEST_P(ReadFileToVector, ReadsWholeFilesOrGivesTheErrno)
{
    const auto& c = GetParam();
    scratch_dir dir;
    const auto path = dir.path() / "file.bin";
    const auto content = numbered_bytes(c.size.value_or(0), 11);
    if (c.size) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const auto read = gds_helper::read_file_to_vector(path.string());
    if (c.expected_errno != 0) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.expected_errno);
        // There is no vector to compare after a refusal.
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, content);
}

INSTANTIATE_TEST_SUITE_P(All, ReadFileToVector, ::testing::ValuesIn(k_read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFileToVectorDirectory, DirectoryIsRefused)
{
    scratch_dir dir;
    const auto read = gds_helper::read_file_to_vector(dir.path().string());
    ASSERT_FALSE(read.has_value());
    // Linux opens a directory for reading without complaint and fails only at the read, so a
    // reader that checked just the open would miss this.
    EXPECT_EQ(read.error(), EISDIR);
}

} // namespace
