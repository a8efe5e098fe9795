// The real daemon with the ble_network file the OpenWrt package installs.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
std::string packageBleNetwork()
{
    std::ifstream in(itest::sourceDir() + "/packaging/openwrt/blemeshd/files/ble_network.config");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// No key is shipped; until the first-boot script has set one, every start ends as a start
// without a key always has, and procd tries again.
TEST(PackageDefaults, WithoutAKeyBringUpFailsBeforeAnyServiceRestart)
{
    itest::SandboxOptions options;
    options.bleNetwork = packageBleNetwork();
    ASSERT_NE(options.bleNetwork->find("config ble"), std::string::npos);
    itest::Sandbox sandbox(options);
    itest::Daemon daemon(sandbox, {"-m", "1"});
    EXPECT_EQ(daemon.waitExit(), 1) << sandbox.console();
    EXPECT_NE(daemon.stderrText().find("lookup ptr: "), std::string::npos) << daemon.stderrText();
    EXPECT_TRUE(sandbox.waitForConsole("BLE mesh init failed!")) << sandbox.console();
    EXPECT_EQ(sandbox.commands(), std::vector<std::string>{"getfirm DEV_ID"});
}
} // namespace
