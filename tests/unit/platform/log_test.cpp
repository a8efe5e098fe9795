#include "platform/log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
void logFromHere() { BLE_LOG("value %d and \"quoted\" $HOME `id`", 42); }
} // namespace

TEST(BleLog, PrefixFunctionLineAndLiteralText)
{
    testsupport::clearConsoleLog();
    logFromHere();
    std::string log = testsupport::consoleLog();
    EXPECT_EQ(log.rfind("BLE[ERROR][logFromHere:", 0), 0u) << log;
    EXPECT_NE(log.find("]: value 42 and \"quoted\" $HOME `id` \r\n"), std::string::npos) << log;
}

TEST(BleLog, LongMessageIsCutTo2047CharactersAndStillEndsItsLine)
{
    testsupport::clearConsoleLog();
    std::string big(5000, 'x');
    ble_log("%s", big.c_str());
    std::string log = testsupport::consoleLog();
    ASSERT_EQ(log.size(), 2047u + 3u);
    EXPECT_EQ(log.substr(2047), " \r\n");
    EXPECT_EQ(log.find_first_not_of('x'), 2047u);
}

TEST(BleLog, EachMessageIsOneLine)
{
    testsupport::clearConsoleLog();
    BLE_LOG("one");
    BLE_LOG("two");
    auto lines = testsupport::lines(testsupport::consoleLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("one \r"), std::string::npos);
    EXPECT_NE(lines[1].find("two \r"), std::string::npos);
}
