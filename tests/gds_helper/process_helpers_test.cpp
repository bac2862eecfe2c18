#include "gds_helper/process_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(GetEnv, DistinguishesUnsetFromEmpty)
{
    ::unsetenv("BRUMO_TEST_UNSET");
    ::setenv("BRUMO_TEST_EMPTY", "", 1);
    ::setenv("BRUMO_TEST_VALUE", "abc", 1);

    EXPECT_FALSE(gds_helper::get_env("BRUMO_TEST_UNSET").has_value());
    ASSERT_TRUE(gds_helper::get_env(std::string("BRUMO_TEST_EMPTY")).has_value());
    EXPECT_EQ(*gds_helper::get_env(std::string("BRUMO_TEST_EMPTY")), "");
    // The view overload must not read past the view.
    const std::string_view padded = std::string_view("BRUMO_TEST_VALUEXYZ").substr(0, 16);
    ASSERT_TRUE(gds_helper::get_env(padded).has_value());
    EXPECT_EQ(*gds_helper::get_env(padded), "abc");
}

// The set-group-id copy started below: there the loader marks the process
// secure, and before any test runs it reports through its exit status
// whether the variable stayed hidden.
constexpr int k_probe_hidden = 42;
constexpr int k_probe_visible = 43;
[[maybe_unused]] const bool g_secure_probe = [] {
    if (::getauxval(AT_SECURE) == 0 || std::getenv("BRUMO_SECURE_PROBE") == nullptr)
        return false;
    ::_exit(gds_helper::get_env("BRUMO_SECURE_PROBE").has_value() ? k_probe_visible : k_probe_hidden);
}();

TEST(GetEnv, PrivilegedProcessDoesNotReadTheEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a set-group-id program needs root";
    char dir_template[] = "/tmp/brumo_secure_env_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    const auto copy = dir / "probe";
    std::filesystem::copy_file("/proc/self/exe", copy);
    // Another group with the set-group-id bit: the effective group differs
    // from the real one, which makes the run secure.
    ASSERT_EQ(::chown(copy.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 02755), 0);
    // A copy the loader does not mark secure runs no test and exits 0.
    const auto command =
        fmt::format("BRUMO_SECURE_PROBE=1 {} --gtest_filter=NoTest.RunsHere >/dev/null 2>&1", copy.string());
    const int status = std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 0)
        GTEST_SKIP() << "the file system ignores the set-group-id bit";
    EXPECT_EQ(WEXITSTATUS(status), k_probe_hidden);
}

TEST(ProcessHelpers, ProcessIdAndModulePath)
{
    // /proc/self names the calling process by its id: a source of its own.
    EXPECT_EQ(std::to_string(gds_helper::get_process_id()), std::filesystem::read_symlink("/proc/self").string());
    const auto path = gds_helper::get_module_path();
    // Linked statically into the test program, so the module is the program itself.
    EXPECT_EQ(std::filesystem::weakly_canonical(path), std::filesystem::canonical("/proc/self/exe"));
}

} // namespace
