// The messaging stand-in at its edges: whole records only, one deadline per record, several
// connections read at once, and a socket path that is not a socket left alone.
#include "platform/fd.h"
#include "platform/iot/iot_record.h"
#include "platform/iotmsg/iotmsg.h"
#include "platform/iotmsg/testing/iotmsg_testing.h"
#include "platform/paths.h"
#include "platform/timescale.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// A transfer deadline of 100 ms instead of 2 s: short enough for a quick run, long enough that
// taking a few dozen connections on a loaded machine stays well inside one. Read once, so set
// before anything runs.
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.05", 1) == 0;
// The stand-in's transfer deadline before scaling.
constexpr long kTransferTimeoutMs = 2000;

constexpr int kEndpoint = 10;

std::string endpointPath()
{
    return ble_platformPath(kIotMsgDir) + "/10.sock";
}

// A raw client connection to the endpoint, as a misbehaving peer would make it.
int rawConnect()
{
    sockaddr_un addr;
    if (!ble_unixAddress(endpointPath(), &addr))
    {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

class IotMsgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kScaled);
        msg_init(&server);
        ASSERT_EQ(msg_srvInit(kEndpoint, &server), 0);
        ASSERT_GE(server.fd, 0);
    }
    void TearDown() override
    {
        if (server.fd >= 0)
        {
            close(server.fd);
        }
        // Closing the handle's descriptor leaves the listening socket; the path goes with it.
        unlink(endpointPath().c_str());
    }
    // msg_recv once a connection waits.
    int receive(void *record)
    {
        struct pollfd p = {server.fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
        {
            return -2;
        }
        return msg_recv(&server, record);
    }

    MsgHandle server;
};

std::unique_ptr<IotMsg> patterned(int32_t seq)
{
    auto msg = std::make_unique<IotMsg>();
    auto *bytes = reinterpret_cast<unsigned char *>(msg.get());
    for (size_t i = 0; i < sizeof(*msg); ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    msg->body.seqNum = seq;
    return msg;
}

TEST_F(IotMsgTest, WholeRecordArrivesByteForByte)
{
    auto sent = patterned(7);
    MsgHandle scratch; // left uninitialised on purpose: the call must not need it
    ASSERT_EQ(msg_connCliAndSend(kEndpoint, &scratch, sent.get()), 0);
    auto got = std::make_unique<IotMsg>();
    ASSERT_EQ(receive(got.get()), 0);
    EXPECT_EQ(memcmp(got.get(), sent.get(), sizeof(IotMsg)), 0);
}

TEST_F(IotMsgTest, ShortRecordIsRefusedAndTheNextWholeOneStillArrives)
{
    auto sent = patterned(8);
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, sent.get(), kIotMsgSize - 1, MSG_NOSIGNAL), static_cast<ssize_t>(kIotMsgSize - 1));
    close(fd);
    auto got = std::make_unique<IotMsg>();
    EXPECT_EQ(receive(got.get()), -1);

    sent->body.seqNum = 9;
    MsgHandle scratch;
    ASSERT_EQ(msg_connCliAndSend(kEndpoint, &scratch, sent.get()), 0);
    ASSERT_EQ(receive(got.get()), 0);
    EXPECT_EQ(got->body.seqNum, 9);
}

TEST_F(IotMsgTest, TricklingPeerIsCutOffAtOneDeadlineForTheWholeRecord)
{
    // One byte every 2 ms never lets a single read wait long, so only a deadline for the whole
    // record ends this. The peer gives up by itself only after 5000 bytes, at least 10 s, far
    // past the receiver's deadline; its sends failing because the receiver closed its end is
    // the expected way for it to stop.
    constexpr int kMaxBytes = 5000;
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    std::atomic<bool> receiverDone{false};
    std::atomic<bool> peerGaveUp{false};
    std::thread peer(
        [&]
        {
            char byte = 'x';
            for (int sent = 0; !receiverDone; ++sent)
            {
                if (sent == kMaxBytes)
                {
                    peerGaveUp = true;
                    break;
                }
                if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            close(fd);
        });
    auto got = std::make_unique<IotMsg>();
    int rc = receive(got.get());
    receiverDone = true;
    peer.join();
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(peerGaveUp.load()) << "the receiver waited for the peer to give up";
}

// True once the server has closed its side of the client connection.
bool closedByServer(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
    {
        return false;
    }
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

int countClosedByServer(const std::vector<int> &fds)
{
    int closed = 0;
    for (int fd : fds)
    {
        closed += closedByServer(fd) ? 1 : 0;
    }
    return closed;
}

TEST_F(IotMsgTest, SilentAndTricklingPeersDoNotHoldUpAWholeRecord)
{
    int silent = rawConnect();
    int trickler = rawConnect();
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickler, 0);
    ASSERT_EQ(send(trickler, "abc", 3, MSG_NOSIGNAL), 3);
    auto sent = patterned(21);
    MsgHandle scratch;
    ASSERT_EQ(msg_connCliAndSend(kEndpoint, &scratch, sent.get()), 0);

    auto got = std::make_unique<IotMsg>();
    ASSERT_EQ(receive(got.get()), 0);
    EXPECT_EQ(memcmp(got.get(), sent.get(), sizeof(IotMsg)), 0);
    // Served while the two were still connected, not after they had been given up on.
    EXPECT_FALSE(closedByServer(silent));
    EXPECT_FALSE(closedByServer(trickler));
    close(silent);
    close(trickler);
    // Both ends are seen and dropped; nothing is left in progress.
    EXPECT_EQ(receive(got.get()), -1);
}

TEST_F(IotMsgTest, RecordsSentOneAfterAnotherArriveInThatOrder)
{
    // All ten are waiting before the first receive, more than are read at once.
    for (int32_t seq = 1; seq <= 10; ++seq)
    {
        auto sent = patterned(seq);
        MsgHandle scratch;
        ASSERT_EQ(msg_connCliAndSend(kEndpoint, &scratch, sent.get()), 0);
    }
    auto got = std::make_unique<IotMsg>();
    for (int32_t seq = 1; seq <= 10; ++seq)
    {
        ASSERT_EQ(receive(got.get()), 0) << seq;
        EXPECT_EQ(got->body.seqNum, seq);
    }
}

// Silent peers up to what the listen backlog holds are all read at once: none of them delays
// a whole record. Beyond that the newcomers wait in the backlog until the first ones are given
// up at their deadline, and still arrive.
TEST_F(IotMsgTest, SilentPeersDoNotDelayAWholeRecordAndAFullTableStillLosesNone)
{
    struct Case
    {
        int silent;
        bool servedWhileConnected;
    };
    for (Case c : {Case{40, true}, Case{64, false}})
    {
        std::vector<int> silent;
        for (int i = 0; i < c.silent; ++i)
        {
            silent.push_back(rawConnect());
            ASSERT_GE(silent.back(), 0);
        }
        auto got = std::make_unique<IotMsg>();
        auto sent = patterned(22);
        // Sent from a thread: with a full table its connect waits in the backlog.
        std::thread sender(
            [&]
            {
                int fd = rawConnect();
                if (fd >= 0)
                {
                    send(fd, sent.get(), sizeof(*sent), MSG_NOSIGNAL);
                    close(fd);
                }
            });
        if (c.servedWhileConnected)
        {
            sender.join();
        }
        int rc = receive(got.get());
        if (!c.servedWhileConnected)
        {
            sender.join();
        }
        ASSERT_EQ(rc, 0) << c.silent;
        EXPECT_EQ(got->body.seqNum, 22);
        const int closed = countClosedByServer(silent);
        if (c.servedWhileConnected)
        {
            EXPECT_EQ(closed, 0) << c.silent;
        }
        else
        {
            // The sender got in only once a silent peer had been given up. The others each
            // end at their own deadline, counted from their own accept, so some may still be
            // open when the record comes out; none of them is kept beyond that.
            EXPECT_GE(closed, 1);
            EXPECT_EQ(msg_recv(&server, got.get()), -1);
            EXPECT_EQ(countClosedByServer(silent), c.silent);
        }
        for (int fd : silent)
        {
            close(fd);
        }
        if (c.servedWhileConnected)
        {
            EXPECT_EQ(receive(got.get()), -1);
        }
    }
}


// The same endpoint with the deadlines' clock held still: no connection expires unless a test
// moves the clock, so what these tests look at depends on no machine's speed.
// 32 bits: a 64-bit atomic needs libatomic on 32-bit MIPS, and a held clock never gets far.
std::atomic<int32_t> heldNowMs{1000000};
int64_t heldClock()
{
    return heldNowMs.load();
}

// The rest of a record whose first 3 bytes a peer has sent.
void sendRest(int fd, const IotMsg &record)
{
    const auto *bytes = reinterpret_cast<const char *>(&record);
    EXPECT_EQ(send(fd, bytes + 3, sizeof(record) - 3, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(record) - 3));
}

class IotMsgHeldClockTest : public IotMsgTest
{
protected:
    void SetUp() override
    {
        heldNowMs = 1000000;
        MsgSetClockForTests(heldClock);
        IotMsgTest::SetUp();
    }
    void TearDown() override
    {
        MsgSetBeforeAcceptForTests(nullptr);
        MsgSetClockForTests(nullptr);
        for (int fd : peers)
        {
            close(fd);
        }
        IotMsgTest::TearDown();
    }
    // A peer that has sent the first bytes of its record and keeps the rest.
    int startedPeer(const IotMsg &record)
    {
        int fd = rawConnect();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(send(fd, &record, 3, MSG_NOSIGNAL), 3);
        peers.push_back(fd);
        return fd;
    }
    static void sendWhole(const IotMsg &record)
    {
        MsgHandle scratch;
        EXPECT_EQ(msg_connCliAndSend(kEndpoint, &scratch, &record), 0);
    }
    int32_t receivedSeq()
    {
        auto got = std::make_unique<IotMsg>();
        return receive(got.get()) == 0 ? got->body.seqNum : -1;
    }

    std::vector<int> peers;
};

// A connection's deadline measures its own peer: a record that was sent whole in time, while
// the receiver was busy elsewhere past that deadline, is still delivered.
TEST_F(IotMsgHeldClockTest, TimeSpentOnOtherRecordsDoesNotCountAgainstAPeer)
{
    auto late = patterned(31);
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, late.get(), 3, MSG_NOSIGNAL), 3);
    auto other = patterned(30);
    MsgHandle scratch;
    ASSERT_EQ(msg_connCliAndSend(kEndpoint, &scratch, other.get()), 0);
    auto got = std::make_unique<IotMsg>();
    ASSERT_EQ(receive(got.get()), 0);
    ASSERT_EQ(got->body.seqNum, 30);

    // The rest arrives at once; the receiver then spends three deadlines on the first record.
    auto *bytes = reinterpret_cast<const char *>(late.get());
    ASSERT_EQ(send(fd, bytes + 3, sizeof(*late) - 3, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(*late) - 3));
    close(fd);
    heldNowMs += static_cast<int32_t>(3 * ble_scaledMs(kTransferTimeoutMs));
    ASSERT_EQ(msg_recv(&server, got.get()), 0);
    EXPECT_EQ(memcmp(got.get(), late.get(), sizeof(IotMsg)), 0);
}

// Connections X, B and C are in progress behind a whole record D. X then ends early, and B and
// C complete before the receiver looks again: the table closes up behind X, so B still comes
// out before C.
TEST_F(IotMsgHeldClockTest, ADroppedConnectionLeavesTheOthersInAcceptOrder)
{
    auto x = patterned(1);
    auto b = patterned(2);
    auto c = patterned(3);
    int xFd = startedPeer(*x);
    int bFd = startedPeer(*b);
    int cFd = startedPeer(*c);
    sendWhole(*patterned(4));
    ASSERT_EQ(receivedSeq(), 4);

    close(xFd);
    peers.erase(peers.begin());
    sendRest(bFd, *b);
    sendRest(cFd, *c);
    EXPECT_EQ(receivedSeq(), 2);
    EXPECT_EQ(receivedSeq(), 3);
}

// An older connection completes its record after the receiver looked at the table and before
// it accepts a newer connection whose record is already whole: the older record comes first.
int olderFd = -1;
const IotMsg *olderRecord = nullptr;
const IotMsg *newerRecord = nullptr;
void completeOlderThenConnectNewer()
{
    MsgSetBeforeAcceptForTests(nullptr); // once
    sendRest(olderFd, *olderRecord);
    MsgHandle scratch;
    msg_connCliAndSend(kEndpoint, &scratch, newerRecord);
}

TEST_F(IotMsgHeldClockTest, ARecordCompletedBeforeANewerConnectionComesFirst)
{
    auto older = patterned(41);
    auto newer = patterned(42);
    olderFd = startedPeer(*older);
    sendWhole(*patterned(40));
    ASSERT_EQ(receivedSeq(), 40); // the older connection is now in progress
    olderRecord = older.get();
    newerRecord = newer.get();
    MsgSetBeforeAcceptForTests(completeOlderThenConnectNewer);
    auto got = std::make_unique<IotMsg>();
    ASSERT_EQ(msg_recv(&server, got.get()), 0);
    EXPECT_EQ(got->body.seqNum, 41);
    EXPECT_EQ(receivedSeq(), 42);
}

// A silent peer is given up at its transfer deadline as the time scale makes it, counted from
// its accept: not a millisecond before, and not at the unscaled one.
TEST_F(IotMsgHeldClockTest, ASilentPeerIsDroppedAtTheScaledDeadline)
{
    const int64_t acceptedAt = heldNowMs;
    int silent = rawConnect();
    ASSERT_GE(silent, 0);
    peers.push_back(silent);
    sendWhole(*patterned(50));
    ASSERT_EQ(receivedSeq(), 50); // the silent peer is now in progress

    const long scaled = ble_scaledMs(kTransferTimeoutMs);
    ASSERT_LT(scaled, kTransferTimeoutMs) << "the test needs a time scale below 1";
    heldNowMs = static_cast<int32_t>(acceptedAt + scaled - 1);
    sendWhole(*patterned(51));
    ASSERT_EQ(receivedSeq(), 51);
    EXPECT_FALSE(closedByServer(silent)) << "given up before its deadline";

    heldNowMs = static_cast<int32_t>(acceptedAt + scaled);
    sendWhole(*patterned(52));
    ASSERT_EQ(receivedSeq(), 52);
    EXPECT_TRUE(closedByServer(silent)) << "still in progress past its deadline";
}

TEST(IotMsgSend, NobodyListeningFails)
{
    unlink((ble_platformPath(kIotMsgDir) + "/11.sock").c_str());
    auto msg = patterned(1);
    MsgHandle scratch;
    EXPECT_EQ(msg_connCliAndSend(11, &scratch, msg.get()), -1);
    EXPECT_EQ(msg_connCliAndSend(11, &scratch, nullptr), -1);
}

// Another server's live socket is never taken over; once nobody listens there, its file is
// stale and replaced.
TEST(IotMsgServer, LiveSocketIsLeftAloneAndAStaleOneReplaced)
{
    ble_makeDirs(ble_platformPath(kIotMsgDir), 0700);
    std::string path = ble_platformPath(kIotMsgDir) + "/13.sock";
    unlink(path.c_str());
    sockaddr_un addr;
    ASSERT_TRUE(ble_unixAddress(path, &addr));
    Fd other(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(other.get(), 4), 0);
    MsgHandle h;
    msg_init(&h);
    errno = 0;
    EXPECT_EQ(msg_srvInit(13, &h), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << "other server cut off";

    other.reset();
    msg_init(&h);
    ASSERT_EQ(msg_srvInit(13, &h), 0);
    auto msg = patterned(13);
    MsgHandle scratch;
    EXPECT_EQ(msg_connCliAndSend(13, &scratch, msg.get()), 0);
    close(h.fd);
    unlink(path.c_str());
}

TEST(IotMsgServer, PathThatIsNotASocketIsLeftAlone)
{
    std::string path = ble_platformPath(kIotMsgDir) + "/12.sock";
    testsupport::writeFile(path, "keep me");
    MsgHandle h;
    msg_init(&h);
    EXPECT_EQ(msg_srvInit(12, &h), -1);
    EXPECT_EQ(testsupport::readFile(path), "keep me");
    auto record = std::make_unique<IotMsg>();
    EXPECT_EQ(msg_recv(&h, record.get()), -1);
}
} // namespace
