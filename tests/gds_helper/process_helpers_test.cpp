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

    EXPECT_FALSE(get_env("BRUMO_TEST_UNSET").has_value());
    ASSERT_TRUE(get_env(std::string("BRUMO_TEST_EMPTY")).has_value());
    EXPECT_EQ(*get_env(std::string("BRUMO_TEST_EMPTY")), "");
    // The view overload must not read past the view.
    const std::string_view padded = std::string_view("BRUMO_TEST_VALUEXYZ").substr(0, 16);
    ASSERT_TRUE(get_env(padded).has_value());
    EXPECT_EQ(*get_env(padded), "abc");
}

// Runs only inside the set-group-id copy started below: there the loader
// marks the process secure and the variable must stay hidden.
TEST(GetEnvSecureChild, HidesTheEnvironmentFromAPrivilegedProcess)
{
    if (::getauxval(AT_SECURE) == 0)
        GTEST_SKIP() << "runs only as the privileged copy";
    ASSERT_NE(std::getenv("BRUMO_SECURE_PROBE"), nullptr);
    EXPECT_FALSE(get_env("BRUMO_SECURE_PROBE").has_value());
}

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
    const auto command = fmt::format(
        "BRUMO_SECURE_PROBE=1 {} --gtest_filter=GetEnvSecureChild.* 2>&1", copy.string());
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[512];
        while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr)
            output += chunk;
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    } else {
        ADD_FAILURE() << "cannot start the copy";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (output.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "the file system ignores the set-group-id bit";
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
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
