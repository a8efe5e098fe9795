// The polling thread itself, in a process of its own: it never returns.
#include "polling/polling.h"

#include "history/history.h"
#include "multiunit/multiunit.h"

#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace
{
using testsupport::root;

const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.01", 1) == 0;

size_t roleChecks()
{
    size_t n = 0;
    for (const std::string &line : testsupport::lines(testsupport::readFile(ble_platformPath(kCommandsLogFile))))
    {
        n += line.find("repacd.repacd.DeviceType") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(PollingThread, WithoutDevicesItOnlyRefreshesTheRole)
{
    ASSERT_TRUE(kScaled);
    const char *env = getenv("BLEMESHD_SOURCE_DIR");
    std::string src = env != nullptr ? env : BLEMESHD_TEST_DATA_DIR "/../..";
    testsupport::writeFile(root() + "/.blemesh-root", "");
    ASSERT_EQ(system(("sh '" + src + "/sim/sandbox/blemesh-mkroot' --device-type RE '" + root() + "' >/dev/null").c_str()), 0);
    setenv("PATH", (root() + "/bin:" + getenv("PATH")).c_str(), 1);
    testsupport::clearConsoleLog();

    std::thread(ble_thread_Polling, nullptr).detach();
    EXPECT_TRUE(testsupport::waitFor([] { return ble_roleIsAP() == 0; }));
    testsupport::writeFile(root() + "/var/state/repacd.repacd.DeviceType", "AP\n");
    EXPECT_TRUE(testsupport::waitFor([] { return ble_roleIsAP() == 1; }));
    // A check every cycle, and never a poll: no device is configured.
    size_t seen = roleChecks();
    EXPECT_TRUE(testsupport::waitFor([&] { return roleChecks() >= seen + 3; }));
    EXPECT_EQ(testsupport::consoleLog().find("dev-info"), std::string::npos) << testsupport::consoleLog();
    EXPECT_TRUE(HistoryHold().view().empty());
}
} // namespace
