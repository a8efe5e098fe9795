#include "platform/command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

TEST(Command, ReadsAtMostMaxBytes)
{
    char out[41] = {};
    long n = ble_readCommand("yes abcdefghij | head -c 100000", out, 40);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(std::string(out, 11), "abcdefghij\n");
}

TEST(Command, EmptyOutputIsNotAnError)
{
    char out[8] = {};
    EXPECT_EQ(ble_readCommand("true", out, sizeof(out)), 0);
}

TEST(Command, ExitStatusComesBack)
{
    EXPECT_EQ(ble_runCommand("exit 3"), 3);
    EXPECT_EQ(ble_runCommand("true"), 0);
}

TEST(Command, DaemonDescriptorsDoNotLeakIntoCommands)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean";
    char out[16] = {};
    ble_readCommand(probe, out, sizeof(out) - 1);
    EXPECT_EQ(std::string(out), "clean\n");
    close(fd);
}
