// A gateway that stops reading for a while. A request whose write ran out of time before any of
// its frame went out must not cost the link: once the gateway reads again, the next frame
// carries the number it waits for. A frame cut part-way ends the link, and that is told once.
#include "gateway_fixture.h"

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/testing/gateway_testing.h"
#include "platform/gwcrypto/gwcrypto.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

using namespace gwtest;

namespace
{
// The send time-out is a fixed wait of the daemon's.
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.01", 1) == 0;

// Armed on a descriptor: its next send puts out only kCutBytes, the one after runs out of time.
constexpr size_t kCutBytes = 3;
std::atomic<int> cutFd{-1};
std::atomic<int> cutSends{0};

std::atomic<int> losses{0};
std::atomic<int> lossError{-1};
void recordLoss(int err)
{
    lossError.store(err);
    ++losses;
}
} // namespace

extern "C" ssize_t __real_send(int fd, const void *buf, size_t n, int flags);
extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags)
{
    if (fd >= 0 && fd == cutFd.load())
    {
        if (cutSends.fetch_add(1) == 0)
        {
            return __real_send(fd, buf, n < kCutBytes ? n : kCutBytes, flags);
        }
        cutFd.store(-1);
        errno = EAGAIN;
        return -1;
    }
    return __real_send(fd, buf, n, flags);
}

namespace
{
struct Frame
{
    Bytes sequence;
    Bytes body; // class byte onward, without the integrity code
    Bytes code;
};

std::vector<Frame> framesOf(const Bytes &bytes)
{
    std::vector<Frame> frames;
    size_t from = 0;
    while (from + 2 <= bytes.size())
    {
        const size_t length = bytes[from] | (bytes[from + 1] << 8);
        if (length < 7 || from + 2 + length > bytes.size())
        {
            break;
        }
        const auto at = bytes.begin() + static_cast<long>(from);
        const long end = 2 + static_cast<long>(length);
        frames.push_back({Bytes(at + 2, at + 5), Bytes(at + 5, at + end - 4), Bytes(at + end - 4, at + end)});
        from += 2 + length;
    }
    return frames;
}

// The gateway's end of a link opened the daemon's way (so with its send time-out), read only
// when the test says.
class SlowGateway : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MeshGwResetForTests();
        losses.store(0);
        lossError.store(-1);
        TestGatewayLink link;
        openTestGatewayLink(&link, SOCK_NONBLOCK);
        path_ = link.path;
        listener_ = link.listener;
        peer_ = link.peer;
    }
    void TearDown() override
    {
        cutFd.store(-1);
        MeshGwSockClose();
        close(peer_);
        close(listener_);
        unlink(path_.c_str());
        MeshGwResetForTests();
    }
    // Everything on the gateway's side of the stream so far; eof set once the daemon's end shut.
    Bytes readAvailable(bool *eof = nullptr)
    {
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(peer_, buf, sizeof buf)) > 0)
        {
            out.insert(out.end(), buf, buf + n);
        }
        if (eof != nullptr)
        {
            *eof = n == 0;
        }
        return out;
    }
    // Fills the daemon's send buffer, so that its next write waits for the gateway to read.
    void fillSendBuffer()
    {
        const int fd = MeshGwSockFd();
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const uint8_t chunk[256] = {};
        while (send(fd, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
        {
        }
    }
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
};

struct ResumeCase
{
    const char *name;
    bool encrypted;
};
void PrintTo(const ResumeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ResumingGateway : public SlowGateway, public ::testing::WithParamInterface<ResumeCase>
{
protected:
    // What the gateway reads from a frame of the daemon's: the body as sent, or decrypted under
    // the frame's own number (the gateway only ever decrypts under the number it waits for).
    Bytes plainBody(const Frame &f)
    {
        if (!GetParam().encrypted)
        {
            EXPECT_EQ(f.code, Bytes(4, 0));
            return f.body;
        }
        Bytes sealed = f.body;
        sealed.insert(sealed.end(), f.code.begin(), f.code.end());
        Bytes plain(f.body.size() + 1);
        EXPECT_NE(gwDecryptData(sealed.data(), f.body.size(), sessionContext.local_session_key,
                                sessionContext.local_initvector, f.sequence.data(), plain.data()),
                  0)
            << "frame " << testing::PrintToString(f.sequence) << " does not decrypt under its number";
        plain.resize(f.body.size());
        return plain;
    }
};
} // namespace

TEST_P(ResumingGateway, RequestAfterATimedOutSendCarriesTheNumberTheGatewayWaitsFor)
{
    if (GetParam().encrypted)
    {
        const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
        const Bytes iv = hex("a0a1a2a3a4a5a6a7a8a9");
        memcpy(sessionContext.local_session_key, key.data(), sizeof sessionContext.local_session_key);
        memcpy(sessionContext.local_initvector, iv.data(), sizeof sessionContext.local_initvector);
        sessionContext.state.store(kSessionEncrypted);
    }
    StdoutCapture out;
    ASSERT_EQ(MeshGwStart(), 0);
    const std::vector<Frame> before = framesOf(readAvailable());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].sequence, hex("000000"));

    fillSendBuffer();
    EXPECT_EQ(MeshGwGetNetworkIdList(), kGwFailure);
    EXPECT_NE(out.text().find("ERROR writing to socket\n"), std::string::npos);

    // The gateway reads again: the filler, and nothing of the request that timed out.
    const Bytes filler = readAvailable();
    EXPECT_EQ(filler, Bytes(filler.size(), 0));
    ASSERT_EQ(MeshGwStart(), 0);
    const std::vector<Frame> after = framesOf(readAvailable());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].sequence, hex("010000"));
    EXPECT_EQ(plainBody(after[0]), plainBody(before[0]));
    EXPECT_EQ(losses.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ResumingGateway,
                         ::testing::Values(ResumeCase{"Plain", false}, ResumeCase{"Encrypted", true}),
                         [](const ::testing::TestParamInfo<ResumeCase> &p) { return p.param.name; });

TEST_F(SlowGateway, FrameCutPartWayEndsTheLinkAndIsToldOnce)
{
    MeshGwRegisterLinkLossCallback(recordLoss);
    StdoutCapture out;
    cutSends.store(0);
    cutFd.store(MeshGwSockFd());
    EXPECT_EQ(MeshGwStart(), kGwFailure);
    EXPECT_EQ(losses.load(), 1);
    EXPECT_EQ(lossError.load(), ETIMEDOUT);

    // Later requests fail at once and add nothing to the cut stream; the loss is not told again.
    EXPECT_EQ(MeshGwGetNetworkIdList(), kGwFailure);
    EXPECT_EQ(MeshGwPowerSetState(0, 0x8002, 5, 1, 1, 1), kModelSendFailed);
    EXPECT_EQ(losses.load(), 1);

    // The gateway got the start of one frame and then end of stream; so does the reader.
    bool eof = false;
    EXPECT_EQ(readAvailable(&eof), hex("0a00 00"));
    EXPECT_TRUE(eof);
    uint8_t buffer[kGwReadBufferSize];
    EXPECT_EQ(MeshGwReaderStep(buffer), kReaderClosed);
}
