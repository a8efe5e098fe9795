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

// Outside text (a payload, a name) logged as it came must not start a console line of the
// sender's choosing: control characters are written escaped and the message stays one line.
TEST(BleLog, ControlCharactersInTheMessageAreEscaped)
{
    struct Case
    {
        const char *name;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"ForgedLine", "x\r\nBLE[ERROR][main:1]: forged", "x\\r\\nBLE[ERROR][main:1]: forged"},
        {"LoneLineFeed", "a\nb", "a\\nb"},
        {"TabAndEscape", "a\tb\x1b[2J", "a\\tb\\x1b[2J"},
        {"OtherControls", std::string("\x01\x7f\x1f", 3), "\\x01\\x7f\\x1f"},
        {"HighBytesStay", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases)
    {
        testsupport::clearConsoleLog();
        ble_log("%s", c.text.c_str());
        EXPECT_EQ(testsupport::consoleLog(), c.written + " \r\n") << c.name;
    }
}

TEST(BleLog, EscapedMessageIsStillBoundedAndEndsItsLine)
{
    testsupport::clearConsoleLog();
    std::string big(3000, '\n');
    ble_log("ab%s", big.c_str());
    std::string log = testsupport::consoleLog();
    // "ab" and as many whole "\n" escapes as fit in 2047 characters.
    ASSERT_EQ(log.size(), 2u + 2044u + 3u);
    EXPECT_EQ(log.substr(log.size() - 3), " \r\n");
    EXPECT_EQ(log.find('\n'), log.size() - 1);
    EXPECT_EQ(log.substr(log.size() - 5, 2), "\\n");
}

TEST(BleLog, FormatsOwnTrailingLineFeedStaysButOneFromTheArgumentIsEscaped)
{
    testsupport::clearConsoleLog();
    ble_log("Remote Device ID is not Set\n");
    ble_log("open failed : %s\n", "gone\n");
    ble_log("%s", "trailing\n");
    EXPECT_EQ(testsupport::consoleLog(),
              "Remote Device ID is not Set\n \r\nopen failed : gone\\n\n \r\ntrailing\\n \r\n");
}
