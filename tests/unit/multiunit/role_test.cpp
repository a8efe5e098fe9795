#include "multiunit/multiunit.h"

#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace
{
using testsupport::root;

// The test root becomes a sandbox with the stand-in commands, first on PATH.
class RoleTest : public ::testing::Test
{
protected:
    // Runs once for all tests of the fixture. The changed PATH stays in force for the rest of the
    // process, and the commands started by the code under test inherit it.
    static void SetUpTestSuite()
    {
        const char *env = getenv("BLEMESHD_SOURCE_DIR");
        std::string src = env != nullptr ? env : BLEMESHD_TEST_DATA_DIR "/../..";
        testsupport::writeFile(root() + "/.blemesh-root", "");
        std::string cmd = "sh '" + src + "/sim/sandbox/blemesh-mkroot' '" + root() + "' >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string path = root() + "/bin:" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
    }

    // nullopt leaves the file out.
    void setInputs(std::optional<std::string> profile, std::optional<std::string> lookupOp, const std::string &devId,
                   std::optional<std::string> deviceType)
    {
        // Every input is written or removed each time, so nothing carries over from the case
        // before. The device id is a plain string: its file can be empty but is always there.
        put("/etc/profile.d/profile", profile);
        put("/var/run/lookup_op", lookupOp);
        put("/etc/getfirm/DEV_ID", devId);
        put("/var/state/repacd.repacd.DeviceType", deviceType);
        testsupport::writeFile(ble_platformPath(kCommandsLogFile), "");
        testsupport::clearConsoleLog();
    }

    static void put(const std::string &file, const std::optional<std::string> &text)
    {
        // Removed first, so that nullopt really leaves no file; if there was none, the failed
        // unlink does not matter.
        unlink((root() + file).c_str());
        if (text)
        {
            testsupport::writeFile(root() + file, *text);
        }
    }

    static std::vector<std::string> commandNames()
    {
        std::vector<std::string> names;
        for (const std::string &line : testsupport::lines(testsupport::readFile(ble_platformPath(kCommandsLogFile))))
        {
            // Keeps the command's name without its arguments. A line with no space is kept whole,
            // since substr accepts npos as a length.
            names.push_back(line.substr(0, line.find(' ')));
        }
        return names;
    }
};

const char *const kProfileYes = "config iot 'iot'\n\toption support 'yes'\n";
const char *const kProfileNo = "config iot 'iot'\n\toption support 'no'\n";

// With support set to yes, the id from getfirm is looked for in the first 0x4042 member of
// lookup_op, and that alone decides. If lookup_op gives no such member, or support is not yes, the
// device type read through uci decides instead: AP and APX count as the main unit, ap does not.
TEST_F(RoleTest, DecisionTable)
{
    const std::string holdsId = R"({"0x4042a1":{"re_list":["UNIT42-RE"],"ap":"UNIT42"}})";
    const std::string lacksId = R"({"0x4042a1":{"ap":"OTHER"}})";
    using Cmds = std::vector<std::string>;
    // Where lookup_op decides, nearly all rows with a non-empty id set the device type to the
    // opposite answer. Holding the id goes with RE and expects 1, so falling through to uci by
    // mistake would show in the result too.
    struct Case
    {
        const char *name;
        std::optional<std::string> profile;
        std::optional<std::string> lookupOp;
        std::string devId;
        std::optional<std::string> deviceType;
        int expected;
        Cmds commands;
    } cases[] = {
        {"lookup_op holds the id", kProfileYes, holdsId, "UNIT42\n", "RE\n", 1, Cmds{"getfirm"}},
        {"lookup_op lacks the id", kProfileYes, lacksId, "UNIT42\n", "AP\n", 0, Cmds{"getfirm"}},
        {"id with a trailing tab", kProfileYes, holdsId, "UNIT42\t\n", "RE\n", 1, Cmds{"getfirm"}},
        {"only the first line is the id", kProfileYes, holdsId, "UNIT42\nOTHER\n", "RE\n", 1, Cmds{"getfirm"}},
        {"empty id is in any text", kProfileYes, lacksId, "", "RE\n", 1, Cmds{"getfirm"}},
        {"first 0x4042 member decides", kProfileYes, R"({"0x4042b":{"ap":"OTHER"},"0x4042a1":{"ap":"UNIT42"}})",
         "UNIT42\n", "AP\n", 0, Cmds{"getfirm"}},
        {"support yes... counts", "config iot 'iot'\n\toption support 'yesplease'\n", holdsId, "UNIT42\n", "RE\n", 1,
         Cmds{"getfirm"}},
        {"lookup_op not JSON", kProfileYes, std::string("not json"), "UNIT42\n", "AP\n", 1, Cmds{"getfirm", "uci"}},
        {"lookup_op an array", kProfileYes, std::string(R"(["0x4042a1 UNIT42"])"), "UNIT42\n", "RE\n", 0,
         Cmds{"getfirm", "uci"}},
        {"lookup_op missing", kProfileYes, std::nullopt, "UNIT42\n", "AP\n", 1, Cmds{"getfirm", "uci"}},
        {"no 0x4042 member", kProfileYes, std::string(R"({"0x4043":{"ap":"UNIT42"}})"), "UNIT42\n", "RE\n", 0,
         Cmds{"getfirm", "uci"}},
        {"profile no, AP", kProfileNo, holdsId, "UNIT42\n", "AP\n", 1, Cmds{"uci"}},
        {"profile no, RE", kProfileNo, holdsId, "UNIT42\n", "RE\n", 0, Cmds{"uci"}},
        {"profile no, nothing", kProfileNo, holdsId, "UNIT42\n", std::nullopt, 0, Cmds{"uci"}},
        {"profile missing, AP", std::nullopt, holdsId, "UNIT42\n", "AP\n", 1, Cmds{"uci"}},
        {"support a list", "config iot 'iot'\n\tlist support 'yes'\n", holdsId, "UNIT42\n", "RE\n", 0, Cmds{"uci"}},
        {"no iot section", "config other 'iot2'\n\toption support 'yes'\n", holdsId, "UNIT42\n", "RE\n", 0,
         Cmds{"uci"}},
        {"device type APX", kProfileNo, std::nullopt, "", "APX\n", 1, Cmds{"uci"}},
        {"device type lower case", kProfileNo, std::nullopt, "", "ap\n", 0, Cmds{"uci"}},
    };
    for (const Case &c : cases)
    {
        setInputs(c.profile, c.lookupOp, c.devId, c.deviceType);
        EXPECT_EQ(ble_devTypeIsAP(), c.expected) << c.name;
        EXPECT_EQ(commandNames(), c.commands) << c.name;
    }
}

TEST_F(RoleTest, NoPipeMeansNotTheMainUnit)
{
    // The type is AP, so the answer would be 1 if the command could run; a 0 can then only come
    // from the failure. The files must be written now, while descriptors are still free.
    setInputs(std::nullopt, std::nullopt, "", "AP\n");
    // Every descriptor but one in use: a pipe needs two, the console line one.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A low soft limit keeps the loop below short. The hard limit is left as it was, which is what
    // allows the old soft limit to be restored afterwards.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Opens until the limit is reached, then one descriptor is given back.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    {
        held.push_back(fd);
    }
    ASSERT_FALSE(held.empty());
    close(held.back());
    held.pop_back();

    int role = ble_devTypeIsAP();

    // Released before the checks, because reading the command log back needs a descriptor as well.
    for (int fd : held)
    {
        close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(role, 0);
    EXPECT_NE(testsupport::consoleLog().find("BLE[ERROR][ble_devTypeIsAP:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("Failed to get current mode"), std::string::npos);
    EXPECT_TRUE(commandNames().empty());
}

// The count is the number of members minus one for this unit, so three members give 2 and an empty
// object gives -1. A file that is missing, broken or not an object gives 0 and an error line,
// which is what tells it apart from a unit on its own.
TEST(SatellitesOnline, CountIsMembersBesidesThisUnit)
{
    const std::string list = ble_platformPath(kMeshDevListFile);
    struct Case
    {
        const char *name;
        std::optional<std::string> file;
        int count;
        bool logged;
    } cases[] = {
        {"three units", std::string(R"({"AP1":{},"RE1":{},"RE2":{}})"), 2, false},
        {"this unit alone", std::string(R"({"AP1":{}})"), 0, false},
        {"empty list", std::string("{}"), -1, false},
        {"missing", std::nullopt, 0, true},
        {"broken", std::string(R"({"AP1":{},"RE1")"), 0, true},
        {"not an object", std::string(R"(["AP1","RE1","RE2"])"), 0, true},
    };
    for (const Case &c : cases)
    {
        unlink(list.c_str());
        if (c.file)
        {
            testsupport::writeFile(list, *c.file);
        }
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_util_getOnlineRENum(), c.count) << c.name;
        // The -1 of an empty list must also read as no satellites, so a test for non-zero would be
        // wrong here.
        EXPECT_EQ(ble_util_hasOnlineRE(), c.count > 0 ? 1 : 0) << c.name;
        // Both parts are required: the tag names the function that logged, and the text names the
        // file it could not read.
        bool logged = testsupport::consoleLog().find("BLE[ERROR][ble_util_getOnlineRENum:") != std::string::npos &&
                      testsupport::consoleLog().find("fail to read " + list) != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.name;
    }
}
} // namespace
