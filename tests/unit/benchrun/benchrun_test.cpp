// make bench's runner: a benchmark program fails the run when it ends with a status other than
// 0 or when one of its benchmarks reports an error (which Google Benchmark ends with 0), and the
// programs after a failed one still run.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
std::string sourceDir()
{
    const char *source = getenv("BLEMESHD_SOURCE_DIR");
    return source != nullptr ? source : ".";
}

struct RunResult
{
    int status = -1;
    std::string output;
};

class BenchRun : public ::testing::Test
{
protected:
    void SetUp() override { dir = testsupport::makeTempDir("benchrun"); }
    void TearDown() override { testsupport::removeTree(dir); }

    // A program of the shell's: writes its name to ran, then runs body.
    std::string program(const std::string &name, const std::string &body)
    {
        const std::string path = dir + "/" + name;
        testsupport::writeFile(path, "#!/bin/sh\necho " + name + " >>'" + dir + "/ran'\n" + body + "\n");
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
    RunResult run(const std::vector<std::string> &programs, const std::string &environment = "")
    {
        std::string command = environment + " '" + sourceDir() + "/tools/run-benchmarks.sh' '" + dir + "/results'";
        for (const auto &p : programs)
        {
            command += " '" + p + "'";
        }
        const std::string out = dir + "/out";
        const int status = system((command + " >'" + out + "' 2>&1").c_str());
        RunResult result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = testsupport::readFile(out);
        return result;
    }
    std::vector<std::string> ran() const { return testsupport::lines(testsupport::readFile(dir + "/ran")); }

    std::string dir;
};

TEST_F(BenchRun, AFailedProgramFailsTheRunAndTheOthersStillRun)
{
    struct Case
    {
        const char *name;
        const char *body;
        bool fails;
    };
    const Case cases[] = {
        {"clean", "exit 0", false},
        {"ends_with_3", "exit 3", true},
        // What the library writes for a benchmark that called SkipWithError.
        {"reports_an_error",
         "printf '{\"benchmarks\": [{\"name\": \"x\", \"error_occurred\": true, \"error_message\": \"no answer\"}]}' "
         ">\"$BENCHMARK_OUT\"",
         true},
        {"reports_results", "printf '{\"benchmarks\": [{\"name\": \"x\", \"iterations\": 10}]}' >\"$BENCHMARK_OUT\"",
         false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/ran").c_str());
        RunResult r = run({program(c.name, c.body), program("after", "exit 0")});
        EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.output;
        EXPECT_EQ(ran(), (std::vector<std::string>{c.name, "after"}));
        EXPECT_EQ(r.output.find(std::string("FAILED ") + dir + "/" + c.name) != std::string::npos, c.fails) << r.output;
    }
}

#ifdef BLEMESHD_ERRING_BENCH
// The library's own way of reporting: an error of one benchmark, with the program ending in 0.
TEST_F(BenchRun, ABenchmarkErrorFailsTheRun)
{
    RunResult clean = run({BLEMESHD_ERRING_BENCH});
    EXPECT_EQ(clean.status, 0) << clean.output;

    RunResult erred = run({BLEMESHD_ERRING_BENCH}, "BENCHRUN_FAIL=1");
    EXPECT_EQ(erred.status, 1) << erred.output;
    EXPECT_NE(erred.output.find("no answer to request 17"), std::string::npos) << erred.output;
    // The program itself says nothing by its status.
    EXPECT_EQ(system(("BENCHRUN_FAIL=1 '" + std::string(BLEMESHD_ERRING_BENCH) + "' >/dev/null 2>&1").c_str()), 0);
}
#endif
} // namespace
