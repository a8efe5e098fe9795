// The control-line client the simulators' command line and the integration tests share.
#include "control_client.h"

#include "platform/fd.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace
{
class ControlClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = testsupport::makeTempDir("control-client");
        path = dir + "/control.sock";
        sockaddr_un addr;
        ASSERT_TRUE(ble_unixAddress(path, &addr)) << "socket path too long: " << path;
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener.valid());
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener.get(), 4), 0);
    }
    void TearDown() override { testsupport::removeTree(dir); }

    std::string dir;
    std::string path;
    Fd listener;
};

// Only the first line is the answer, and the request arrives as one line.
TEST_F(ControlClientTest, SendsOneLineAndReturnsTheFirstAnswerLine)
{
    std::string seen;
    std::thread peer(
        [&]
        {
            Fd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char ch;
            while (c.valid() && ble_readOnce(c.get(), &ch, 1) == 1 && ch != '\n')
            {
                seen.push_back(ch);
            }
            const std::string answer = "{\"ok\":true}\n{\"late\":1}\n";
            ble_writeAll(c.get(), answer.data(), answer.size());
        });
    std::string error;
    EXPECT_EQ(simctl::controlRequest(path, R"({"cmd":"ping"})", ble_deadlineIn(20000), &error), R"({"ok":true})");
    EXPECT_EQ(error, "");
    peer.join();
    EXPECT_EQ(seen, R"({"cmd":"ping"})");
}

// A simulator that takes the connection and never answers ends the wait at the deadline.
TEST_F(ControlClientTest, APeerThatNeverAnswersEndsAtTheDeadline)
{
    std::string error;
    EXPECT_EQ(simctl::controlRequest(path, R"({"cmd":"ping"})", ble_deadlineIn(50), &error), "");
    EXPECT_NE(error.find("in time"), std::string::npos) << error;
}

TEST_F(ControlClientTest, AnUnreachableOrTooLongPathIsRefused)
{
    struct Case
    {
        std::string path;
        const char *error;
    } cases[] = {
        {dir + "/none.sock", "cannot connect to "},
        {dir + "/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "control path too long"},
    };
    for (const Case &c : cases)
    {
        std::string error;
        EXPECT_EQ(simctl::controlRequest(c.path, "{}", ble_deadlineIn(20000), &error), "") << c.path;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}
} // namespace
