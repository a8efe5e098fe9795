// The main of the benchmarks whose code under test prints traces: the traces go to
// /dev/null and the table to standard error. With a root, the run gets a sandbox of its own
// (the gateway socket is found under it), removed afterwards.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

inline int ble_benchRunQuiet(int argc, char **argv, std::string *root)
{
    if (root != nullptr)
    {
        char dir[] = "/tmp/blemeshd-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
        {
            return 1;
        }
        *root = dir;
        mkdir((*root + "/meshgw").c_str(), 0700);
        setenv("BLEMESHD_ROOT", root->c_str(), 1);
    }
    if (freopen("/dev/null", "w", stdout) == nullptr)
    {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (root == nullptr)
    {
        return 0;
    }
    std::string cleanup = "rm -rf '" + *root + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
