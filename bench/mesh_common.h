// What the mesh benchmarks share: a scratch sandbox root, child processes, CPU clocks, and a
// console reporter on standard error so that the daemon's traces can go to /dev/null.
#pragma once

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace meshbench
{
inline std::string makeRoot(const char *prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char *dir = mkdtemp(buf.data());
    return dir != nullptr ? dir : "";
}

inline bool sh(const std::string &command) { return system(command.c_str()) == 0; }

// Started with the current environment; standard output and error to the files given.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> cargv;
    for (const auto &a : argv)
    {
        cargv.push_back(const_cast<char *>(a.c_str()));
    }
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline void stop(pid_t pid)
{
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// User plus system CPU of this process, in milliseconds.
inline double selfCpuMs()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// CPU time of another process in milliseconds: the sum of its threads' run times from
// /proc/PID/task/*/schedstat (nanoseconds; the clock-tick counters of /proc/PID/stat are too
// coarse for an idle daemon). -1 when the process is gone.
inline double processCpuMs(pid_t pid)
{
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(taskDir.c_str());
    if (dir == nullptr)
    {
        return -1;
    }
    unsigned long long ns = 0;
    while (dirent *entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        std::ifstream in(taskDir + "/" + entry->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        if (in >> onCpu)
        {
            ns += onCpu;
        }
    }
    closedir(dir);
    return ns / 1e6;
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
    {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

// Runs the registered benchmarks with the report on standard error; standard output (the
// daemon's gateway traces) goes to /dev/null.
inline int runWithTracesDiscarded(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
} // namespace meshbench
