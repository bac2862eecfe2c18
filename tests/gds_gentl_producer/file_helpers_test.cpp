#include "gds_gentl_producer/producer_device_base.h"
#include "gds_helper/read_file_to_vector.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gds_helper/property_store_map.h"

#include "fake_service.h"
#include "support/child_process.h"

namespace {

using gds_producer::producer_device_base;

struct path_case {
    const char* name;
    std::optional<const char*> directory;  // nothing: the setting is absent
    const char* document;
    const char* expected;                  // "{cwd}" stands for the working directory
};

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
    const std::string_view name = std::string_view(c.name) == "nul_in_name" ? std::string_view("a\0b", 3)
                                                                          : std::string_view(c.document);
    const auto path = producer_device_base::write_debug_document(settings, name);
    ASSERT_TRUE(path.has_value());
    std::string expected = c.expected;
    if (const auto at = expected.find("{cwd}"); at != std::string::npos)
        expected.replace(at, 5, std::filesystem::current_path().string());
    EXPECT_EQ(path->string(), expected);
}

INSTANTIATE_TEST_SUITE_P(All, DebugDocumentPath, ::testing::ValuesIn(k_path_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DebugDocumentPathNoCwd, UnknownWorkingDirectoryAnswersNothing)
{
    // A removed working directory cannot be named; run it in a child, so
    // this process keeps its own.
    scratch_dir dir;
    test_support::child_process child([&] {
        const auto gone = dir.path() / "gone";
        std::filesystem::create_directory(gone);
        if (::chdir(gone.c_str()) != 0)
            return 2;
        std::filesystem::remove(gone);
        gds_helper::property_store_map settings;
        return producer_device_base::write_debug_document(settings, "x").has_value() ? 1 : 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

struct read_case {
    const char* name;
    std::optional<std::size_t> size;  // nothing: no file
    int expected_errno;
};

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
    EXPECT_EQ(read.error(), EISDIR);
}

} // namespace
