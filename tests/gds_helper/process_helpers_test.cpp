#include "gds_helper/process_helpers.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(GetEnv, DistinguishesUnsetFromEmpty)
{
    ::unsetenv("BRUMO_TEST_UNSET");
    ::setenv("BRUMO_TEST_EMPTY", "", 1);
    ::setenv("BRUMO_TEST_VALUE", "abc", 1);

    EXPECT_FALSE(get_env("BRUMO_TEST_UNSET").has_value());
    ASSERT_TRUE(get_env(std::string("BRUMO_TEST_EMPTY")).has_value());
    EXPECT_EQ(*get_env(std::string("BRUMO_TEST_EMPTY")), "");
    // The view overload must not read past the view.
    const std::string_view padded = std::string_view("BRUMO_TEST_VALUEXYZ").substr(0, 16);
    ASSERT_TRUE(get_env(padded).has_value());
    EXPECT_EQ(*get_env(padded), "abc");
}

TEST(ProcessHelpers, ProcessIdAndModulePath)
{
    // /proc/self names the calling process by its id: a source of its own.
    EXPECT_EQ(std::to_string(get_process_id()), std::filesystem::read_symlink("/proc/self").string());
    const auto path = get_module_path();
    // Linked statically into the test program, so the module is the program itself.
    EXPECT_EQ(std::filesystem::weakly_canonical(path), std::filesystem::canonical("/proc/self/exe"));
}

} // namespace
