// The development tools as a newcomer calls them: the sandbox maker with paths relative to
// where it is called, and the simulators' --help.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
struct RunResult
{
    int status = -1;
    std::string out; // stdout only
};

RunResult run(const std::string &command)
{
    RunResult result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        result.out.append(buffer, n);
    }
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string mkroot()
{
    const char *source = getenv("BLEMESHD_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/sim/sandbox/blemesh-mkroot";
}

TEST(SandboxMakerTest, RelativePathsAreTakenFromWhereItIsCalled)
{
    std::string dir = testsupport::makeTempDir("mkroot-rel");
    testsupport::writeFile(dir + "/in/iot_ble", "config device 'ble_1'\n");
    testsupport::writeFile(dir + "/in/ble_network", "config ble\n\toption key 'relative'\n");
    testsupport::writeFile(dir + "/in/devices", "[]\n");
    testsupport::writeFile(dir + "/in/lookup_op", "{}\n");
    // A stand-in simulator that only says how it was started.
    testsupport::writeFile(dir + "/bld/sim/meshgw/meshgw-sim", "#!/bin/sh\necho \"simulator $*\"\n");
    ASSERT_EQ(chmod((dir + "/bld/sim/meshgw/meshgw-sim").c_str(), 0755), 0);

    RunResult made = run("cd '" + dir + "' && /bin/sh '" + mkroot() +
                         "' --build bld --iot-ble in/iot_ble --ble-network in/ble_network --devices in/devices"
                         " --lookup-op in/lookup_op r 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string root = dir + "/r";
    EXPECT_EQ(testsupport::readFile(root + "/etc/config/iot_ble"), "config device 'ble_1'\n");
    EXPECT_EQ(testsupport::readFile(root + "/etc/config/ble_network"), "config ble\n\toption key 'relative'\n");
    EXPECT_EQ(testsupport::readFile(root + "/etc/meshgw-sim/devices"), "[]\n");
    EXPECT_EQ(testsupport::readFile(root + "/var/run/lookup_op"), "{}\n");
    // The root's meshgwd runs the simulator of the build named, not a path inside the root.
    RunResult sim = run("cd / && '" + root + "/bin/meshgwd' -d 2>&1");
    EXPECT_EQ(sim.status, 0) << sim.out;
    EXPECT_EQ(sim.out, "simulator --root " + root + "\n");
    testsupport::removeTree(dir);
}

TEST(SimulatorProgramTest, HelpPrintsTheUsageAndSucceeds)
{
    struct Program
    {
        std::string command;
        const char *usageStart; // what the usage on standard output begins with
    } programs[] = {
        {"'" + std::string(MESHGW_SIM_PROGRAM) + "'", "usage: "},
        {"'" + std::string(SYNC_SIM_PROGRAM) + "'", "usage: "},
        {"/bin/sh '" + mkroot() + "'", "Makes a sandbox root"},
    };
    for (const Program &program : programs)
    {
        if (program.command == "''")
        {
            continue; // a build without a bus has no sync-sim
        }
        for (const char *flag : {"--help", "-h"})
        {
            RunResult help = run(program.command + " " + flag + " 2>/dev/null");
            EXPECT_EQ(help.status, 0) << program.command << " " << flag;
            EXPECT_EQ(help.out.rfind(program.usageStart, 0), 0u) << program.command << " " << flag << ": " << help.out;
        }
        EXPECT_EQ(run(program.command + " --no-such-option 2>/dev/null").status, 2) << program.command;
    }
}
} // namespace
