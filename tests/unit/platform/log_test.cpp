#include "platform/log.h"

#include "platform/fd.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

namespace
{
// The log service's socket at the sandbox's /dev/log. It reads only when asked, so a test can
// hold it busy while the daemon logs: its queue then holds the system's few datagrams (10 by
// default) and no more.
class SlowLogService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string path = testsupport::root() + "/dev/log";
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        ASSERT_TRUE(ble_unixAddress(path, &addr)) << "socket path too long: " << path;
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        ble_logSetSyslog(true);
    }
    void TearDown() override
    {
        ble_logSetSyslog(false);
        // Whatever is still queued goes to this service, not to the next test's.
        std::thread reader([this] { readUntil(0, std::chrono::milliseconds(0)); });
        ble_logFlush();
        done_ = true;
        reader.join();
        close(fd_);
    }
    // The texts of the datagrams read, without the syslog header, until count have come (or
    // the deadline has passed).
    std::vector<std::string> readUntil(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        std::vector<std::string> texts;
        auto end = std::chrono::steady_clock::now() + deadline;
        char buffer[8192];
        while (texts.size() < count || (count == 0 && !done_))
        {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1)
            {
                ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0)
                {
                    std::string datagram(buffer, static_cast<size_t>(n));
                    size_t body = datagram.find("]: ");
                    texts.push_back(body == std::string::npos ? datagram : datagram.substr(body + 3));
                }
            }
            else if (count != 0 && std::chrono::steady_clock::now() > end)
            {
                break;
            }
        }
        return texts;
    }

    int fd_ = -1;
    std::atomic<bool> done_{false};
};
} // namespace

TEST_F(SlowLogService, EveryLineOfABurstArrivesOnceTheServiceReads)
{
    constexpr int kLines = 300;
    for (int i = 0; i < kLines; ++i)
    {
        ble_log("burst line %d", i);
    }
    std::vector<std::string> texts = readUntil(kLines);
    ASSERT_EQ(texts.size(), size_t{kLines});
    for (int i = 0; i < kLines; ++i)
    {
        ASSERT_EQ(texts[static_cast<size_t>(i)], "burst line " + std::to_string(i));
    }
}

TEST_F(SlowLogService, AFullQueueLeavesLinesOutAndSaysHowManyOnceDrained)
{
    // Far more than the queue holds while the service reads nothing.
    constexpr int kLines = 400;
    const std::string filler(1000, 'f');
    testsupport::clearConsoleLog();
    for (int i = 0; i < kLines; ++i)
    {
        ble_log("%d %s", i, filler.c_str());
    }
    // The console has every line all the same.
    EXPECT_EQ(testsupport::lines(testsupport::consoleLog()).size(), size_t{kLines});

    std::vector<std::string> texts;
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::vector<std::string> more = readUntil(1, std::chrono::milliseconds(100));
        texts.insert(texts.end(), more.begin(), more.end());
        return !texts.empty() && texts.back().find("did not reach the system log") != std::string::npos;
    })) << texts.size() << " read";
    // The lines that found room, in order and whole, then one line for all that did not.
    size_t arrived = texts.size() - 1;
    ASSERT_GT(arrived, 10u);
    ASSERT_LT(arrived, size_t{kLines});
    int last = -1;
    for (size_t i = 0; i < arrived; ++i)
    {
        int index = atoi(texts[i].c_str());
        ASSERT_GT(index, last) << texts[i];
        ASSERT_EQ(texts[i], std::to_string(index) + " " + filler);
        last = index;
    }
    EXPECT_NE(texts.back().find(": " + std::to_string(kLines - arrived) + " lines did not reach the system log"),
              std::string::npos)
        << texts.back();
    EXPECT_NE(testsupport::consoleLog().find(texts.back()), std::string::npos);
}

namespace
{
std::string consolePath() { return testsupport::root() + "/dev/console"; }

// Logs numbered lines with the marker until one of them is in the console file, as a daemon
// that goes on logging would. True when one arrived within the deadline.
bool logUntilSeen(const std::string &marker)
{
    int n = 0;
    return testsupport::waitFor(
        [&] {
            BLE_LOG("%s %d", marker.c_str(), n++);
            return testsupport::consoleLog().find(marker) != std::string::npos;
        },
        std::chrono::seconds(10));
}

// Every line of the text is one whole message: the prefix at its start, " \r" at its end.
bool wholeLines(const std::string &text)
{
    for (const std::string &line : testsupport::lines(text))
    {
        if (line.rfind("BLE[ERROR][", 0) != 0 || line.size() < 2 || line.substr(line.size() - 2) != " \r")
        {
            return false;
        }
    }
    return !text.empty() && text.back() == '\n';
}
} // namespace

// The console stays open between lines; one that is removed (the sandbox's file deleted), or
// replaced by another file under its name, is found again and the lines go on there.
TEST(BleLog, AConsoleThatGoesAwayAndComesBackIsFoundAgain)
{
    const struct
    {
        const char *name;
        bool replaced; // a new file put in its place, rather than none
    } cases[] = {{"removed", false}, {"replaced", true}};
    for (const auto &c : cases)
    {
        testsupport::clearConsoleLog();
        ASSERT_TRUE(logUntilSeen(std::string("before ") + c.name)) << c.name;
        ASSERT_EQ(unlink(consolePath().c_str()), 0) << c.name;
        if (c.replaced)
        {
            testsupport::writeFile(consolePath(), "");
        }
        EXPECT_TRUE(logUntilSeen(std::string("after ") + c.name)) << c.name;
        std::string log = testsupport::consoleLog();
        EXPECT_EQ(log.find("before"), std::string::npos) << c.name << ": the old file's lines";
        EXPECT_TRUE(wholeLines(log)) << c.name << ": " << log;
    }
}

// A console whose writes fail (here a pipe whose reader left, and another pipe in its place)
// is closed and opened again at once: the very next line reaches the new reader.
TEST(BleLog, AConsoleWhoseWritesFailIsOpenedAgain)
{
    signal(SIGPIPE, SIG_IGN); // as the daemon does: a failed write is an error, not a signal
    auto newPipe = [] {
        unlink(consolePath().c_str());
        EXPECT_EQ(mkfifo(consolePath().c_str(), 0600), 0) << strerror(errno);
        int fd = open(consolePath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << strerror(errno);
        return fd;
    };
    // What arrives on the pipe until the marker is in it (or the deadline passes).
    auto readUntil = [](int fd, const std::string &marker, const std::function<void()> &meanwhile) {
        std::string got;
        testsupport::waitFor(
            [&] {
                meanwhile();
                char buffer[4096];
                ssize_t n;
                while ((n = read(fd, buffer, sizeof buffer)) > 0)
                {
                    got.append(buffer, static_cast<size_t>(n));
                }
                return got.find(marker) != std::string::npos;
            },
            std::chrono::seconds(10));
        return got;
    };
    int first = newPipe();
    // The kept descriptor names the removed file until the path is looked at again.
    int n = 0;
    std::string seen = readUntil(first, "to the first reader", [&] { BLE_LOG("to the first reader %d", n++); });
    ASSERT_NE(seen.find("to the first reader"), std::string::npos);
    close(first);

    int second = newPipe();
    BLE_LOG("the first line after the reader left");
    seen = readUntil(second, "the first line after", [] {});
    EXPECT_NE(seen.find("the first line after the reader left \r\n"), std::string::npos) << seen;
    EXPECT_TRUE(wholeLines(seen)) << seen;
    close(second);

    // A plain file again for the tests after this one: the failed write finds it at once.
    ASSERT_EQ(unlink(consolePath().c_str()), 0);
    testsupport::writeFile(consolePath(), "");
    EXPECT_TRUE(logUntilSeen("a file again"));
}

// Replayed lines reach the console as the same bytes in the same order as when they were
// logged, however many of them and however long: short ones, and ones near the 2047-character
// cut that no longer fit what the replay gathers for one write.
TEST(BleLog, ReplayedLinesGiveTheConsoleTheBytesTheirLoggingGave)
{
    const std::vector<std::string> messages = {"short", std::string(2040, 'a'), "between", std::string(5000, 'b'),
                                               std::string(2047, 'c'), "last"};
    std::vector<std::string> captured;
    testsupport::clearConsoleLog();
    ble_logCaptureInto(&captured);
    for (const std::string &m : messages)
    {
        ble_log("%s", m.c_str());
    }
    ble_logCaptureInto(nullptr);
    const std::string logged = testsupport::consoleLog();
    ASSERT_EQ(captured.size(), messages.size());

    testsupport::clearConsoleLog();
    ble_logReplay(captured);
    EXPECT_EQ(testsupport::consoleLog(), logged);
}
