/*
 * Runs the current GoogleTest test again, alone, in a new process of the same executable. An
 * environment variable marks the child, so a test that asks in_fresh_process() first does not
 * spawn again. The calling test fails unless the child exits with 0 in time.
 */
#include "fresh_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

extern char** environ;

namespace kernel_test {
namespace {

constexpr const char* k_fresh_process_env = "BRUMO_KERNEL_TEST_FRESH_PROCESS";

} // namespace

bool in_fresh_process()
{
    return std::getenv(k_fresh_process_env) != nullptr;
}

void run_in_fresh_process()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e)
        env_storage.emplace_back(*e);
    env_storage.emplace_back(std::string(k_fresh_process_env) + "=1");
    // Pointers are taken only once env_storage is complete, since growing the vector can move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(pid, &status, 0);
        FAIL() << "the fresh process did not finish within 60 s";
    }
    // A child ended by a signal fails here; WEXITSTATUS has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace kernel_test
