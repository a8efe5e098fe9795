#include "platform/fd.h"
#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

TEST(Paths, CommandsGetTheQuotedRootInFrontOfEveryPathWordAndStandIn)
{
    const std::string q = ble_shellQuote(testsupport::root());
    const std::string bin = q + "/bin/";
    struct Case
    {
        const char *command;
        std::string expected;
    } cases[] = {
        {"rm /tmp/getfirm-* > /dev/null 2>&1", "rm " + q + "/tmp/getfirm-* > /dev/null 2>&1"},
        {"cd /;ramfs_dir /meshgw", "cd " + q + "/;" + bin + "ramfs_dir " + q + "/meshgw"},
        {"/etc/init.d/bthost stop", q + "/etc/init.d/bthost stop"},
        {"uci get -p /var/state repacd.repacd.DeviceType",
         bin + "uci get -p " + q + "/var/state repacd.repacd.DeviceType"},
        {"btpmd 2 /dev/ttyQHS0 115200 &", bin + "btpmd 2 " + q + "/dev/ttyQHS0 115200 &"},
        {"killall -9 btpmd", bin + "killall -9 btpmd"},
        {"getfirm DEV_ID | tr -d '\\n'", bin + "getfirm DEV_ID | tr -d '\\n'"},
        {"a 2>&1 && b; c|d & e", bin + "a 2>&1 && " + bin + "b; " + bin + "c|" + bin + "d & " + bin + "e"},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(ble_platformCommand(c.command), c.expected) << c.command;
    }
}

TEST(Paths, MissingStandInIsNamedAndPresentOnesPass)
{
    const std::string &root = testsupport::root();
    ble_makeDirs(root + "/bin", 0755);
    const std::string present = root + "/bin/paths-test-present";
    {
        Fd made(ble_openCloexec(present.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755));
        ASSERT_TRUE(made.valid());
    }
    unlink((root + "/bin/paths-test-absent").c_str());
    EXPECT_EQ(ble_platformCommandMissing(ble_platformCommand("paths-test-present -9 x")), "");
    EXPECT_EQ(ble_platformCommandMissing(ble_platformCommand("rm /tmp/x; paths-test-present | paths-test-absent")),
              root + "/bin/paths-test-absent");
    // A path argument that happens to lie under /bin is no command.
    EXPECT_EQ(ble_platformCommandMissing(ble_platformCommand("paths-test-present /bin/paths-test-absent")), "");
    unlink(present.c_str());
}
