#pragma once
// How often the threads of a process have gone to sleep, and how much CPU
// they have used, from /proc: per thread the voluntary context switches
// (each one a sleep: a wait on a futex, a semaphore or a socket), the
// involuntary ones (preempted while it could have run on) and the on-CPU
// time of its schedstat. Summed over threads whose names start with
// a prefix, so a figure shows which side of a connection it belongs to.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

namespace bench_support {

struct thread_totals {
    long sleeps = 0;             // voluntary context switches
    long preempted = 0;          // involuntary context switches
    std::uint64_t cpu_ns = 0;    // time on a CPU

    // Every time the thread left the CPU; each one costs a wake-up later.
    long switches() const noexcept { return sleeps + preempted; }
};

// Adds the switches and the CPU time of one thread's /proc directory.
inline void add_task_totals(const std::filesystem::path& task, thread_totals& totals)
{
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:"))
            totals.sleeps += std::stol(line.substr(line.find(':') + 1));
        else if (line.starts_with("nonvoluntary_ctxt_switches:"))
            totals.preempted += std::stol(line.substr(line.find(':') + 1));
    }
    std::ifstream schedstat(task / "schedstat");
    std::uint64_t on_cpu = 0;
    if (schedstat >> on_cpu)
        totals.cpu_ns += on_cpu;
}

// Totals so far of the threads of process `pid` whose names start with
// `prefix` (every thread for an empty prefix).
inline thread_totals threads_of(pid_t pid, std::string_view prefix = {})
{
    thread_totals totals;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix))
            add_task_totals(task.path(), totals);
    }
    return totals;
}

// Totals so far per thread name of process `pid` (threads of one name summed).
inline std::map<std::string, thread_totals> threads_by_name(pid_t pid)
{
    std::map<std::string, thread_totals> named;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        add_task_totals(task.path(), named[name]);
    }
    return named;
}

// Totals of the calling thread alone.
inline thread_totals this_thread_totals()
{
    thread_totals totals;
    add_task_totals("/proc/self/task/" + std::to_string(::gettid()), totals);
    return totals;
}

} // namespace bench_support
