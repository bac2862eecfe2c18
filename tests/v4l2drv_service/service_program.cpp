/*
 * Starts a program with chosen arguments, environment and descriptors, then follows it by polling.
 * The constructor spawns the child and keeps its process id; wait() repeats running(), which reaps
 * the child and stores its raw status, and the destructor kills a child that is still alive.
 * Output sent to files can be read at any time, also after the child has ended.
 */
#include "service_program.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"

extern char** environ;

namespace v4l2drv_service_test {
namespace {

std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    // Drops inherited variables starting with the 12 characters "BRUMO_GENTL_", so the developer's
    // own settings cannot change a test's result.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string_view(*entry).substr(0, 12) != "BRUMO_GENTL_")
            env.emplace_back(*entry);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers borrow from the strings, which must stay alive and unchanged until the spawn is
// done. The closing null marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    for (auto& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

service_program::service_program(const std::filesystem::path& dir, const launch& how)
{
    // Numbers the output files across all objects, so two programs in one directory never share
    // them.
    static std::atomic<int> counter{0};
    const auto n = std::to_string(counter++);
    m_out = dir / ("stdout-" + n);
    m_err = dir / ("stderr-" + n);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (how.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, how.stdin_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (how.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, how.stdout_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> argv_texts{how.program};
    argv_texts.insert(argv_texts.end(), how.args.begin(), how.args.end());
    auto env_texts = child_environment(how.env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    if (::posix_spawn(&m_pid, how.program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

service_program::~service_program()
{
    if (running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

bool service_program::running()
{
    if (m_pid <= 0 || m_status)
        return false;
    int status = 0;
    // A child can be reaped once only, so its status is stored here for wait().
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = status;
        return false;
    }
    return true;
}

void service_program::signal(int number) const
{
    // After a failed spawn the id is -1, which kill() would take as every process it may signal.
    if (m_pid > 0)
        ::kill(m_pid, number);
}

std::optional<int> service_program::wait(std::chrono::milliseconds timeout)
{
    if (!test_support::eventually([this] { return !running(); }, timeout))
        return std::nullopt;
    if (!m_status || !WIFEXITED(*m_status))
        return std::nullopt;
    return WEXITSTATUS(*m_status);
}

} // namespace v4l2drv_service_test
