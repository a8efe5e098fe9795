#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

TEST(Paths, AbsolutePlatformPathsGetTheRoot)
{
    const std::string &root = testsupport::root();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(ble_platformPath("/dev/console"), root + "/dev/console");
    EXPECT_EQ(ble_platformPath(kMeshGwSocketPath), root + "/meshgw/GwSbSock");
    EXPECT_EQ(ble_platformPath("/dev/null"), "/dev/null");
    EXPECT_EQ(ble_platformPath("/dev/urandom"), "/dev/urandom");
    EXPECT_EQ(ble_platformPath("/bin/sh"), "/bin/sh");
    EXPECT_EQ(ble_platformPath("SESSION_KEY_FILE"), "SESSION_KEY_FILE");
}

TEST(Paths, ShellQuoteSurvivesQuotes)
{
    EXPECT_EQ(ble_shellQuote("/tmp/a b"), "'/tmp/a b'");
    EXPECT_EQ(ble_shellQuote("it's"), "'it'\\''s'");
}

TEST(Paths, CommandsGetTheQuotedRootInFrontOfEveryPathWord)
{
    const std::string q = ble_shellQuote(testsupport::root());
    struct Case
    {
        const char *command;
        std::string expected;
    } cases[] = {
        {"rm /tmp/getfirm-* > /dev/null 2>&1", "rm " + q + "/tmp/getfirm-* > /dev/null 2>&1"},
        {"cd /;ramfs_dir /meshgw", "cd " + q + "/;ramfs_dir " + q + "/meshgw"},
        {"/etc/init.d/bthost stop", q + "/etc/init.d/bthost stop"},
        {"uci get -p /var/state repacd.repacd.DeviceType", "uci get -p " + q + "/var/state repacd.repacd.DeviceType"},
        {"btpmd 2 /dev/ttyQHS0 115200 &", "btpmd 2 " + q + "/dev/ttyQHS0 115200 &"},
        {"killall -9 btpmd", "killall -9 btpmd"},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(ble_platformCommand(c.command), c.expected) << c.command;
    }
}
