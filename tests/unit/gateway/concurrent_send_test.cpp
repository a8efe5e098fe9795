// Senders on other threads while the handshake finishes late, and a gateway that stops reading:
// the first encrypted frame must be the verify request, the key file must take the transmit
// counter under its lock, and no sender may wait on a stalled gateway for good.
#include "gateway_fixture.h"

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/testing/gateway_testing.h"
#include "platform/gwcrypto/gwcrypto.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace gwtest;

namespace
{
// The send time-out is a fixed wait of the daemon's.
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.01", 1) == 0;

pid_t threadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// True while the thread sleeps in that system call (/proc shows its number, or "running").
bool blockedIn(const std::atomic<pid_t> &tid, long call)
{
    if (tid.load() == 0)
    {
        return false;
    }
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == call;
}

// True when /proc reports system calls by this build's numbers. Under a user-mode emulator
// (the cross builds' test runs) the kernel shows the host's numbers of the emulator's own calls,
// so a thread's position cannot be told from them. The probe is our own read of the file: its
// number must be SYS_read.
bool syscallNumbersAreOurs()
{
    const int fd = open("/proc/thread-self/syscall", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && strtol(text, nullptr, 10) == SYS_read;
}

struct Frame
{
    Bytes sequence;
    Bytes body; // class byte onward, without the integrity code
    Bytes code;
};

std::vector<Frame> framesOf(const Bytes &bytes, size_t from)
{
    std::vector<Frame> frames;
    while (from + 2 <= bytes.size())
    {
        const size_t length = bytes[from] | (bytes[from + 1] << 8);
        if (length < 7 || from + 2 + length > bytes.size())
        {
            break;
        }
        const auto at = bytes.begin() + static_cast<long>(from);
        frames.push_back({Bytes(at + 2, at + 5), Bytes(at + 5, at + 2 + static_cast<long>(length) - 4),
                          Bytes(at + 2 + static_cast<long>(length) - 4, at + 2 + static_cast<long>(length))});
        from += 2 + length;
    }
    return frames;
}

class LateHandshake : public LinkTest
{
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        if (!syscallNumbersAreOurs())
        {
            GTEST_SKIP() << "the kernel does not report this build's system call numbers (a user-mode "
                            "emulator shows the host's), and these tests see where a thread waits by them";
        }
    }
    // Fills the client's send buffer, so that the next frame waits for the peer to read.
    // Returns how many filler bytes the peer will read first.
    size_t fillSendBuffer()
    {
        int small = 4096;
        setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const uint8_t chunk[256] = {};
        size_t total = 0;
        ssize_t n;
        while ((n = send(client_, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
        {
            total += static_cast<size_t>(n);
        }
        return total;
    }
    // Reads what the client writes until done holds, then what is left.
    Bytes drainUntil(const std::function<bool()> &done)
    {
        Bytes all;
        for (bool last = false; !last;)
        {
            last = done();
            struct pollfd p = {peer_, POLLIN, 0};
            poll(&p, 1, 10);
            Bytes more = received();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
};

// The encryption-start indication as the reader hands it on: its record view.
Bytes encryptionStartRecord()
{
    return hex("2680 0000  1112131415161718  31323334353637383940");
}
} // namespace

// Mesh start and the model registrations go out on the main thread once its pauses ran out;
// the gateway's encryption-start indication may come just then.
TEST_F(LateHandshake, NoOtherFrameGoesOutEncryptedBeforeTheVerifyRequest)
{
    const size_t filler = fillSendBuffer();
    std::atomic<pid_t> senderTid{0}, readerTid{0};
    std::atomic<int> finished{0};
    std::thread sender(
        [&]
        {
            senderTid.store(threadId());
            MeshGwStart(); // waits in the write, holding the link
            MeshGwStart();
            ++finished;
        });
    EXPECT_TRUE(testsupport::waitFor([&] { return blockedIn(senderTid, SYS_sendto); }));
    std::thread reader(
        [&]
        {
            readerTid.store(threadId());
            const Bytes record = encryptionStartRecord();
            handleAuthEncrInd(record.data(), record.size());
            ++finished;
        });
    EXPECT_TRUE(testsupport::waitFor([&] { return blockedIn(readerTid, SYS_futex); }));
    // The verify request cannot go out yet, so every other frame must still be plain.
    EXPECT_NE(sessionContext.state.load(), kSessionEncrypted);

    const Bytes wire = drainUntil([&] { return finished.load() == 2; });
    sender.join();
    reader.join();
    EXPECT_EQ(sessionContext.state.load(), kSessionEncrypted);
    const std::vector<Frame> frames = framesOf(wire, filler);
    ASSERT_EQ(frames.size(), 3u);
    size_t first = 0;
    while (first < frames.size() && frames[first].code == Bytes(4, 0))
    {
        ++first;
    }
    ASSERT_LT(first, frames.size()) << "nothing went out encrypted";
    const Frame &f = frames[first];
    Bytes sealed = f.body;
    sealed.insert(sealed.end(), f.code.begin(), f.code.end());
    uint8_t plain[8];
    ASSERT_NE(gwDecryptData(sealed.data(), f.body.size(), sessionContext.local_session_key,
                            sessionContext.local_initvector, f.sequence.data(), plain),
              0);
    EXPECT_EQ(Bytes(plain, plain + f.body.size()), hex("00 2100")) << "frame " << first;
}

// The key file is written on the reader thread, and a frame may be on its way out just then:
// the transmit counter the file takes is the one the senders leave once that frame is out.
TEST_F(LateHandshake, KeyFileWaitsForTheFrameOnItsWayOut)
{
    const std::string dir = testsupport::makeTempDir("key-file");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    gatewaySettings.writeSessionKeyFile = true;
    fillSendBuffer();
    std::atomic<pid_t> senderTid{0}, writerTid{0};
    std::atomic<bool> sent{false}, written{false};
    std::thread sender(
        [&]
        {
            senderTid.store(threadId());
            MeshGwStart(); // waits in the write, holding the link
            sent.store(true);
        });
    EXPECT_TRUE(testsupport::waitFor([&] { return blockedIn(senderTid, SYS_sendto); }));
    std::thread writer(
        [&]
        {
            writerTid.store(threadId());
            MeshGwAuthFinish();
            written.store(true);
        });
    EXPECT_TRUE(testsupport::waitFor([&] { return written.load() || blockedIn(writerTid, SYS_futex); }));
    EXPECT_FALSE(written.load()) << "the key file was written while a frame was half-way out";

    drainUntil([&] { return sent.load() && written.load(); });
    sender.join();
    writer.join();
    gatewaySettings.writeSessionKeyFile = false;
    MeshGwSetSessionReadyForTests(0);
    const std::vector<std::string> lines = testsupport::lines(testsupport::readFile(dir + "/SESSION_KEY_FILE"));
    ASSERT_EQ(chdir("/"), 0);
    testsupport::removeTree(dir);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "local_sequence\t010000");
}

namespace
{
// A gateway that accepts the connection and then never reads.
class StalledGateway : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MeshGwResetForTests();
        TestGatewayLink link;
        openTestGatewayLink(&link, 0);
        path_ = link.path;
        listener_ = link.listener;
        peer_ = link.peer;
    }
    void TearDown() override
    {
        MeshGwSockClose();
        if (peer_ >= 0)
        {
            close(peer_);
        }
        close(listener_);
        unlink(path_.c_str());
        MeshGwResetForTests();
    }
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
};
} // namespace

TEST_F(StalledGateway, SendsRunOutOfTimeAndFailAsSendFailures)
{
    StdoutCapture out;
    int result = 0;
    std::atomic<bool> finished{false};
    std::thread sender(
        [&]
        {
            for (int i = 0; i < 100000 && result == 0; ++i)
            {
                result = MeshGwStart();
            }
            finished.store(true);
        });
    const bool returned = testsupport::waitFor([&] { return finished.load(); });
    if (!returned)
    {
        // Let the test fail instead of hanging on the write.
        close(peer_);
        peer_ = -1;
    }
    sender.join();
    ASSERT_TRUE(returned) << "a send to a gateway that stopped reading never returned";
    EXPECT_EQ(result, kGwFailure);
    // The link is free again for the next sender, and each reports the failure as its own.
    EXPECT_EQ(MeshGwPowerSetState(0, 0x8002, 5, 1, 1, 1), kModelSendFailed);
    EXPECT_EQ(MeshGwGetNetworkIdList(), kGwFailure);
    EXPECT_NE(out.text().find("ERROR writing to socket\n"), std::string::npos);
}
