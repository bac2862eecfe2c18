#pragma once
// What the benchmarks that stream from the service's test build share: the
// service process over a cameras file of their own, its CPU time, and the
// re-run of the benchmark program inside brumo_test_isolated, since the
// service's socket and shared-memory paths are fixed. Needs the
// BRUMO_SIM_SERVICE_PROGRAM and BRUMO_TEST_ISOLATED_LAUNCHER paths.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench_support {

// The process's CPU time so far over all its threads, in seconds.
inline double process_cpu_seconds(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t on_cpu_ns = 0;
        if (in >> on_cpu_ns)
            total += static_cast<double>(on_cpu_ns) * 1e-9;
    }
    return total;
}

// A new directory below the temporary directory, or an empty path.
inline std::filesystem::path make_temp_dir(std::string_view stem)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// The service's test build over the given cameras file text, in a temporary
// directory; stopped with SIGTERM and killed when it does not end in time.
class sim_service_process {
public:
    explicit sim_service_process(std::string_view cameras_json)
    {
        m_dir = make_temp_dir("brumo-bench");
        if (m_dir.empty())
            return;
        const auto cameras = m_dir / "cameras.json";
        std::ofstream(cameras) << cameras_json;
        std::vector<std::string> args{BRUMO_SIM_SERVICE_PROGRAM,
                                      "--sim-cameras",
                                      cameras.string(),
                                      "--serialization-file",
                                      (m_dir / "settings.json").string(),
                                      "--cache-dir",
                                      (m_dir / "cache").string(),
                                      "--log-file",
                                      (m_dir / "service.log").string(),
                                      "--log-level",
                                      "4"};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~sim_service_process()
    {
        stop();
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
    }
    sim_service_process(const sim_service_process&) = delete;
    sim_service_process& operator=(const sim_service_process&) = delete;

    pid_t pid() const noexcept { return m_pid; }

private:
    void stop()
    {
        using namespace std::chrono_literals;
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        m_pid = -1;
    }

    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

// The benchmark program's main: re-runs the program inside
// brumo_test_isolated unless it already runs there, then runs the benchmarks.
inline int run_isolated_benchmarks(int argc, char** argv)
{
    if (std::getenv("BRUMO_TEST_ISOLATION") == nullptr) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> args{const_cast<char*>(BRUMO_TEST_ISOLATED_LAUNCHER), self.data()};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(BRUMO_TEST_ISOLATED_LAUNCHER, args.data());
        std::perror("starting brumo_test_isolated");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_support
