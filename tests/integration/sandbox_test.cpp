// What a daemon in a sandbox may touch: only its root's own stand-ins, and never an endpoint
// that another daemon serves.
#include "harness.h"

#include "platform/bus/bus.h"
#include "platform/fd.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using itest::Daemon;
using itest::Harness;
using itest::Manager;
using itest::Sandbox;

// Bring-up with a stand-in missing and the machine's own program of that name first on PATH
// (the sandbox's bin not on PATH at all): the command fails, logged, and nothing of the
// machine's runs; the other stand-ins still run by their full paths.
TEST(SandboxCommands, AMissingStandInFailsAndTheMachinesOwnIsNeverRun)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    sandbox.removeFile("/bin/killall");
    const std::string hostBin = sandbox.path("/host-bin");
    const std::string ranLog = sandbox.path("/host-killall.log");
    sandbox.writeFile("/host-bin/killall", "#!/bin/sh\necho \"$*\" >>'" + ranLog + "'\n");
    ASSERT_EQ(chmod((hostBin + "/killall").c_str(), 0755), 0);
    itest::DaemonOptions options;
    options.extraEnv = {{"PATH", hostBin + ":/usr/bin:/bin"}};
    Manager manager(sandbox);
    Daemon daemon(sandbox, {"-m", "1"}, options);
    ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console() << daemon.stderrText();

    EXPECT_NE(access(ranLog.c_str(), F_OK), 0) << testsupport::readFile(ranLog);
    EXPECT_TRUE(sandbox.waitForConsole("Command failed, " + sandbox.path("/bin/killall") + " is missing: "))
        << sandbox.console();
    std::vector<std::string> commands = sandbox.commandsBesidesRoleRefresh();
    for (const char *ran : {"getfirm DEV_ID", "meshgwd -d 1 -l 0"})
    {
        EXPECT_NE(std::find(commands.begin(), commands.end(), ran), commands.end())
            << ran << " in " << ::testing::PrintToString(commands);
    }
}

// Started twice in one root, the second daemon finds endpoint 10 served and ends before its
// start-up runs a single command; the first is still the one that answers.
TEST(SandboxEndpoints, ASecondDaemonLeavesTheFirstOneServing)
{
    Harness h;
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    const size_t commandsBefore = h.sandbox.commandsBesidesRoleRefresh().size();

    Daemon second(h.sandbox);
    EXPECT_EQ(second.waitExit(), 1) << h.sandbox.console();
    EXPECT_TRUE(h.sandbox.waitForConsole("Endpoint 10 is served by another process (another blemeshd?), exiting."))
        << h.sandbox.console();
    EXPECT_EQ(h.sandbox.commandsBesidesRoleRefresh().size(), commandsBefore);

    auto reply = h.manager.call(*itest::makeOperation("getlist", h.manager.nextSeq()));
    EXPECT_NE(reply, nullptr) << h.sandbox.console();
    EXPECT_TRUE(h.daemon.running());
}
// On the host bus the status object's socket is the daemon's own: one that another process
// serves is left to it, and the daemon ends rather than serve where nobody reaches it.
TEST(SandboxEndpoints, AStatusSocketServedByAnotherProcessEndsTheDaemon)
{
    if (std::string(ble_busBackendName()) != "host")
    {
        GTEST_SKIP() << "with libubus the object lives on ubusd, which refuses a second one itself";
    }
    itest::SandboxOptions options;
    options.bleNetwork = "config ble\n\toption key 'sandbox'\n\toption ubus_status '1'\n";
    Sandbox sandbox(options);
    ASSERT_TRUE(sandbox.ok());
    const std::string socketPath = sandbox.path(ble_busObjectSocketPath("blemeshd"));
    testsupport::writeFile(socketPath + ".keep", "");
    sockaddr_un addr;
    ASSERT_TRUE(ble_unixAddress(socketPath, &addr));
    Fd other(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(other.get(), 4), 0);

    Manager manager(sandbox);
    Daemon daemon(sandbox);
    EXPECT_EQ(daemon.waitExit(), 1) << sandbox.console();
    EXPECT_TRUE(
        sandbox.waitForConsole("Status object blemeshd is served by another process at " + socketPath + ", exiting."))
        << sandbox.console();
    Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << "its socket was taken";
}
} // namespace
