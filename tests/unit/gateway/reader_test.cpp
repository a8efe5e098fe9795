// The receive side: the reader loop over a socket pair, sequence checks and class dispatch.
#include "gateway_fixture.h"

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/testing/gateway_testing.h"
#include "platform/gwcrypto/gwcrypto.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace gwtest;

namespace
{
class Reader : public LinkTest
{
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        MeshGwRegisterCoreCallback(recordCore);
    }
    ReaderStepResult step() { return MeshGwReaderStep(buffer_); }
    uint8_t buffer_[kGwReadBufferSize];
};
} // namespace

TEST_F(Reader, OversizedLengthIsNotSkippedOver)
{
    // 510 is refused; its two bytes are gone and the next two are read as a length.
    Bytes stream = hex("FE01");
    Bytes good = frame(0, core(0x8001, 0));
    stream.insert(stream.end(), good.begin(), good.end());
    sendToClient(stream);
    EXPECT_EQ(step(), kReaderSkipped);
    EXPECT_EQ(step(), kReaderDispatched);
    ASSERT_EQ(coreEvents.size(), 1u);
    EXPECT_EQ(coreEvents[0].id, 0x8001);

    // 509 is the largest frame taken.
    Bytes big = frame(1, core(0x8050, 0, Bytes(509 - 3 - 5 - 4, 0xAB)));
    ASSERT_EQ(big.size(), 511u);
    sendToClient(big);
    EXPECT_EQ(step(), kReaderDispatched);
    ASSERT_EQ(coreEvents.size(), 2u);
    EXPECT_EQ(coreEvents[1].data.size(), 509u + 2 - 8 - 4);
}

TEST_F(Reader, ShortBodyIsDroppedAndTheNextFrameRead)
{
    Bytes f = frame(0, core(0x8001, 0));
    sendToClient(Bytes(f.begin(), f.begin() + 7));
    EXPECT_EQ(step(), kReaderSkipped);
    EXPECT_TRUE(coreEvents.empty());
    sendToClient(f);
    EXPECT_EQ(step(), kReaderDispatched);
    EXPECT_EQ(coreEvents.size(), 1u);
}

TEST_F(Reader, SequenceMismatchIsDroppedThenTheExpectedValueAccepted)
{
    StdoutCapture out;
    sendToClient(frame(0x000001, core(0x8001, 0)));
    EXPECT_EQ(step(), kReaderRejected);
    EXPECT_EQ(out.text(), "\nSequence mismatch, Expect-000000, Got-000001\n");
    sendToClient(frame(0x000000, core(0x8001, 0)));
    EXPECT_EQ(step(), kReaderDispatched);
    sendToClient(frame(0x000002, core(0x8002, 0)));
    EXPECT_EQ(step(), kReaderRejected);
    EXPECT_NE(out.text().find("Expect-000001, Got-000002"), std::string::npos);
    sendToClient(frame(0x000001, core(0x8002, 0)));
    EXPECT_EQ(step(), kReaderDispatched);
    ASSERT_EQ(coreEvents.size(), 2u);
    EXPECT_EQ(coreEvents[1].id, 0x8002);

    // Bytes printed from the most significant down.
    memcpy(sessionContext.peer_sequence, hex("563412").data(), 3);
    sendToClient(frame(0xABCDEF, core(0x8001, 0)));
    EXPECT_EQ(step(), kReaderRejected);
    EXPECT_NE(out.text().find("Expect-123456, Got-abcdef"), std::string::npos);
}

TEST_F(Reader, UnknownClassAndShortFramesAreDroppedSilently)
{
    StdoutCapture out;
    sendToClient(frame(0, {7, 1, 0, 0, 0}));
    EXPECT_EQ(step(), kReaderRejected);
    // Class 0 without room for its status, and a frame without room for class and code.
    sendToClient(frame(1, {0, 1, 0x80}));
    EXPECT_EQ(step(), kReaderRejected);
    sendToClient(hex("0500 020000 00 00"));
    EXPECT_EQ(step(), kReaderRejected);
    // Each used up its sequence number: the next frame in line is taken.
    sendToClient(frame(3, core(0x8001, 0)));
    EXPECT_EQ(step(), kReaderDispatched);
    EXPECT_EQ(coreEvents.size(), 1u);
    EXPECT_EQ(out.text(), "");
}

TEST_F(Reader, SecurityTestTexts)
{
    const struct
    {
        uint16_t test;
        const char *text;
    } cases[] = {{0, "\nUTSBSecTestHMAC1 status:1\n"},   {1, "\nUTSBSecTestSHA status:1\n"},
                 {2, "\nUTSBSecTestCTR status:1\n"},     {3, "\nUTSBSecTestEDCH status:1\n"},
                 {4, "\nUTSBSecTestSession status:1\n"}, {7, "\nUnknown SB Security UT Response. Event: 07\n"}};
    uint32_t seq = 0;
    for (const auto &c : cases)
    {
        StdoutCapture out;
        sendToClient(frame(seq++, {5, 0, static_cast<uint8_t>(c.test), static_cast<uint8_t>(c.test >> 8), 1}));
        EXPECT_EQ(step(), kReaderDispatched);
        EXPECT_EQ(out.text(), c.text) << c.test;
    }
}

TEST_F(Reader, EndOfStreamIsReported)
{
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(step(), kReaderClosed);
    EXPECT_EQ(step(), kReaderClosed);
}

namespace
{
void setKeys()
{
    for (int i = 0; i < 16; ++i)
    {
        sessionContext.local_session_key[i] = static_cast<uint8_t>(i);
        sessionContext.peer_session_key[i] = static_cast<uint8_t>(0x40 + i);
    }
    for (int i = 0; i < 10; ++i)
    {
        sessionContext.local_initvector[i] = static_cast<uint8_t>(0x80 + i);
        sessionContext.peer_initvector[i] = static_cast<uint8_t>(0xC0 + i);
    }
    sessionContext.state.store(kSessionEncrypted);
}
} // namespace

TEST_F(Reader, EncryptedSessionBothWays)
{
    setKeys();
    memcpy(sessionContext.local_sequence, hex("050000").data(), 3);
    ASSERT_EQ(MeshGwStart(), 0);
    Bytes f = received();
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), hex("0A00 050000"));
    uint8_t plain[3];
    ASSERT_TRUE(gwDecryptData(f.data() + 5, 3, sessionContext.local_session_key, sessionContext.local_initvector,
                              hex("050000").data(), plain));
    EXPECT_EQ(Bytes(plain, plain + 3), hex("00 0100"));

    // A frame the gateway encrypted under the peer key and the expected counter.
    const Bytes body = core(0x8005, 0, hex("02"));
    Bytes in = frame(0, body);
    uint8_t sealed[64];
    ASSERT_TRUE(gwEncryptData(body.data(), body.size(), sessionContext.peer_session_key, sessionContext.peer_initvector,
                              sessionContext.peer_sequence, sealed));
    memcpy(in.data() + 5, sealed, body.size() + 4);
    Bytes tampered = frame(1, body);
    ASSERT_TRUE(gwEncryptData(body.data(), body.size(), sessionContext.peer_session_key, sessionContext.peer_initvector,
                              hex("010000").data(), sealed));
    memcpy(tampered.data() + 5, sealed, body.size() + 4);
    tampered[6] ^= 1;

    EXPECT_EQ(MeshGwProcessFrame(in.data(), in.size()), 1);
    ASSERT_EQ(coreEvents.size(), 1u);
    EXPECT_EQ(coreEvents[0].data, hex("02"));
    // A bad integrity code drops the frame without a word, but its number is used up.
    StdoutCapture out;
    EXPECT_EQ(MeshGwProcessFrame(tampered.data(), tampered.size()), 0);
    EXPECT_EQ(coreEvents.size(), 1u);
    EXPECT_EQ(Bytes(sessionContext.peer_sequence, sessionContext.peer_sequence + 3), hex("020000"));
    EXPECT_EQ(out.text(), "");
}

namespace
{
Bytes expectedSequence()
{
    return Bytes(sessionContext.peer_sequence, sessionContext.peer_sequence + 3);
}
} // namespace

// A gateway that skipped numbers never sends the awaited one again; the reader follows it when
// the frame authenticates, and still refuses replays, forgeries and frames far ahead.
TEST_F(Reader, EncryptedSessionFollowsAGatewayThatSkipped)
{
    setKeys();
    // A frame the gateway encrypted under the peer key and the given sequence number.
    auto sealedFrame = [](uint32_t sequence, const Bytes &body)
    {
        Bytes f = frame(sequence, body);
        uint8_t sealed[64];
        EXPECT_TRUE(gwEncryptData(body.data(), body.size(), sessionContext.peer_session_key,
                                  sessionContext.peer_initvector, f.data() + 2, sealed));
        memcpy(f.data() + 5, sealed, body.size() + 4);
        return f;
    };
    StdoutCapture out;
    Bytes skipped = sealedFrame(2, core(0x8001, 0));
    EXPECT_EQ(MeshGwProcessFrame(skipped.data(), skipped.size()), 1);
    EXPECT_NE(out.text().find("Sequence mismatch, Expect-000000, Got-000002"), std::string::npos);
    ASSERT_EQ(coreEvents.size(), 1u);
    EXPECT_EQ(coreEvents[0].id, 0x8001);
    EXPECT_EQ(expectedSequence(), hex("030000"));

    Bytes replay = sealedFrame(2, core(0x8001, 0));
    EXPECT_EQ(MeshGwProcessFrame(replay.data(), replay.size()), 0);
    Bytes forged = sealedFrame(5, core(0x8002, 0));
    forged[6] ^= 1;
    EXPECT_EQ(MeshGwProcessFrame(forged.data(), forged.size()), 0);
    Bytes farAhead = sealedFrame(3 + 257, core(0x8002, 0));
    EXPECT_EQ(MeshGwProcessFrame(farAhead.data(), farAhead.size()), 0);
    EXPECT_EQ(coreEvents.size(), 1u);
    EXPECT_EQ(expectedSequence(), hex("030000"));

    // The counter wraps: from FF FF FF, 00 00 01 is two ahead.
    memcpy(sessionContext.peer_sequence, hex("FFFFFF").data(), 3);
    Bytes wrapped = sealedFrame(1, core(0x8002, 0));
    EXPECT_EQ(MeshGwProcessFrame(wrapped.data(), wrapped.size()), 1);
    EXPECT_EQ(coreEvents.size(), 2u);
    EXPECT_EQ(expectedSequence(), hex("020000"));
}

TEST(GatewaySocket, OpenWithoutAGatewayAndTheReceiveTimeout)
{
    MeshGwResetForTests();
    const char *error = nullptr;
    {
        StdoutCapture out;
        EXPECT_EQ(MeshGwSockOpen(&error), -1);
        EXPECT_EQ(out.text(), "MeshGwSockOpen: Creating UNIX Socket \n"
                              "MeshGwSockOpen Error connecting to Mesh Gateway service, errno=2, "
                              "No such file or directory!!!!\n");
    }
    EXPECT_STREQ(error, "ERROR connecting");
    // The descriptor stays the gateway socket until closed, with its time-out set.
    ASSERT_GE(MeshGwSockFd(), 0);
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(MeshGwSockFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(MeshGwSockSetTimeout(2), 0);
    ASSERT_EQ(getsockopt(MeshGwSockFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    MeshGwSockClose();
    EXPECT_EQ(MeshGwSockFd(), -1);

    StdoutCapture out;
    EXPECT_EQ(MeshGwSockSetTimeout(5), -1);
    EXPECT_EQ(out.text(), "\n\tsetsockopt failed");
}

// A frame one behind is a repeat of one already taken: it is refused like one ahead, also across
// the wrap, and the counter keeps waiting for the frame in line.
TEST_F(Reader, FrameOneBehindIsDropped)
{
    const struct
    {
        uint32_t inLine;
        uint32_t behind;
        const char *message;
    } cases[] = {{0x000002, 0x000001, "Expect-000002, Got-000001"}, {0x000000, 0xFFFFFF, "Expect-000000, Got-ffffff"}};
    for (const auto &c : cases)
    {
        const Bytes counter = {static_cast<uint8_t>(c.inLine), static_cast<uint8_t>(c.inLine >> 8),
                               static_cast<uint8_t>(c.inLine >> 16)};
        memcpy(sessionContext.peer_sequence, counter.data(), 3);
        coreEvents.clear();
        StdoutCapture out;
        sendToClient(frame(c.behind, core(0x8001, 0)));
        EXPECT_EQ(step(), kReaderRejected) << c.message;
        EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
        EXPECT_EQ(Bytes(sessionContext.peer_sequence, sessionContext.peer_sequence + 3), counter) << c.message;
        sendToClient(frame(c.inLine, core(0x8002, 0)));
        EXPECT_EQ(step(), kReaderDispatched) << c.message;
        ASSERT_EQ(coreEvents.size(), 1u) << c.message;
        EXPECT_EQ(coreEvents[0].id, 0x8002);
    }
}
