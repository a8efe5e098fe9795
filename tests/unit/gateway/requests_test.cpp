// Every request as it leaves on the socket: frames, counters, core and model requests.
#include "gateway_fixture.h"

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/testing/gateway_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace gwtest;

namespace
{
// The messages inside a stream of plain frames, each checked for its framing on the way.
std::vector<Bytes> messagesIn(const Bytes &stream)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 2 <= stream.size())
    {
        const size_t l = stream[at] | (stream[at + 1] << 8);
        EXPECT_LE(at + 2 + l, stream.size());
        EXPECT_GE(l, 8u);
        if (at + 2 + l > stream.size() || l < 8)
        {
            break;
        }
        const size_t m = l - 5;
        Bytes msg{static_cast<uint8_t>(m - 2), static_cast<uint8_t>((m - 2) >> 8)};
        msg.insert(msg.end(), stream.begin() + at + 5, stream.begin() + at + 5 + (m - 2));
        EXPECT_EQ(Bytes(stream.begin() + at + 2 + l - 4, stream.begin() + at + 2 + l), Bytes(4, 0));
        out.push_back(msg);
        at += 2 + l;
    }
    EXPECT_EQ(at, stream.size());
    return out;
}

struct RequestCase
{
    const char *name;
    std::function<int()> send;
    int result;
    const char *message; // hex; empty: nothing may be written
};

const uint8_t kSignature[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kHash[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

const RequestCase kRequests[] = {
    {"init role 1", [] { return MeshGwInit(1); }, 0, "07 00 00 0000 01000000"},
    {"start", [] { return MeshGwStart(); }, 0, "03 00 00 0100"},
    {"stop", [] { return MeshGwStop(); }, 0, "03 00 00 0200"},
    {"reset", [] { return MeshGwReset(); }, 0, "03 00 00 0300"},
    {"network id list", [] { return MeshGwGetNetworkIdList(); }, 0, "03 00 00 0700"},
    {"start inquiry", [] { return MeshGwStartDeviceInquiry(); }, 0, "03 00 00 0F00"},
    {"stop inquiry", [] { return MeshGwStopDeviceInquiry(); }, 0, "03 00 00 2E00"},
    {"pass phrase of 8 for device 0x8001", [] { return MeshGwSetPassPhrase("abcdefgh", 8, 0x8001); }, 0,
     "0E 00 00 0500 08 6162636465666768 0180"},
    {"association without auth code", [] { return MeshGwSendAssociationRequest(0, 0x8002, 0x12345678, nullptr, 120); },
     0, "18 00 00 1100 00 0280 78563412 00000000000000000000000000 78"},
    {"association with auth code", [] { return MeshGwSendAssociationRequest(3, 0x0102, 1, kSignature, 120); }, 0,
     "18 00 00 1100 03 0201 01000000 0102030405060708 0000000000 78"},
    {"blacklist add with signature", [] { return MeshGwBlacklistDevice(1, 0, 0x8002, kSignature, 0); }, 0,
     "13 00 00 1500 0100 00 0280 01 0102030405060708 0000"},
    {"blacklist without signature", [] { return MeshGwBlacklistDevice(0, 2, 0x8003, nullptr, 0x0102); }, 0,
     "0B 00 00 1500 0000 02 0380 00 0201"},
    {"reset signature", [] { return MeshGwGetDeviceConfigResetSignature(0, 0x8002, kHash, 8); }, 0,
     "0E 00 00 2F00 00 0280 A1A2A3A4A5A6A7A8"},
    {"reset signature with a 7-byte hash", [] { return MeshGwGetDeviceConfigResetSignature(0, 0x8002, kHash, 7); }, 11,
     ""},
    {"light set level acknowledged", [] { return MeshGwLightSetLevel(0, 0x8002, 5, 0xFF, 7, 1); }, 0,
     "0A 00 0B 018A 00 0280 05 FF 07 01"},
    {"light set level unacknowledged", [] { return MeshGwLightSetLevel(0, 0x8002, 5, 0xFF, 7, 0); }, 0,
     "0A 00 0B 008A 00 0280 05 FF 07 00"},
    {"light set rgb acknowledged", [] { return MeshGwLightSetRgb(0, 0x8002, 5, 200, 255, 128, 0, 0x0102, 9, 1); }, 0,
     "0F 00 0B 038A 00 0280 05 C8 FF 80 00 0201 09 01"},
    {"light set rgb unacknowledged", [] { return MeshGwLightSetRgb(0, 0x8002, 5, 1, 2, 3, 4, 0, 9, 0); }, 0,
     "0F 00 0B 028A 00 0280 05 01 02 03 04 0000 09 00"},
    {"light set colour temperature", [] { return MeshGwLightSetColorTemp(0, 0x8002, 5, 0x1234, 1, 3); }, 0,
     "0C 00 0B 068A 00 0280 05 3412 0100 03"},
    {"light get state to all", [] { return MeshGwLightGetState(0, 0, 5, 4); }, 0, "08 00 0B 078A 00 0000 05 04"},
    {"power set state acknowledged", [] { return MeshGwPowerSetState(0, 0x8002, 5, 1, 6, 1); }, 0,
     "0A 00 0B 0189 00 0280 05 01 06 01"},
    {"power set state unacknowledged", [] { return MeshGwPowerSetState(0, 0x8002, 5, 3, 6, 0); }, 0,
     "0A 00 0B 0089 00 0280 05 03 06 00"},
    {"power set state 4 is out of range", [] { return MeshGwPowerSetState(0, 0x8002, 5, 4, 6, 1); }, 0x1103, ""},
    {"power get state", [] { return MeshGwPowerGetState(0, 0x8002, 5, 2); }, 0, "08 00 0B 0489 00 0280 05 02"},
    {"config get info type 2", [] { return MeshGwConfigGetInfo(4, 0x8002, 5, 2, 7); }, 0,
     "09 00 0B 0B00 04 0280 05 02 07"},
    {"config get info type 7 is out of range", [] { return MeshGwConfigGetInfo(4, 0x8002, 5, 7, 7); }, 0x1103, ""},
    // 90 characters make a 98-byte message: more than one frame holds.
    {"pass phrase too long for a frame", [] { return MeshGwSetPassPhrase(std::string(90, 'p').c_str(), 90, 0x8001); },
     0xFFFF, ""},
};

class RequestBytes : public LinkTest
{
};
} // namespace

TEST_F(RequestBytes, EveryRequestAsWritten)
{
    for (const RequestCase &c : kRequests)
    {
        SCOPED_TRACE(c.name);
        const uint8_t before[3] = {sessionContext.local_sequence[0], sessionContext.local_sequence[1],
                                   sessionContext.local_sequence[2]};
        EXPECT_EQ(c.send(), c.result);
        std::vector<Bytes> sent = messagesIn(received());
        if (c.message[0] == '\0')
        {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(memcmp(before, sessionContext.local_sequence, 3), 0) << "counter moved without a frame";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], hex(c.message));
    }
}

TEST_F(RequestBytes, FrameOfAFiveByteRequestAndCounterWrap)
{
    ASSERT_EQ(MeshGwStart(), 0);
    EXPECT_EQ(received(), hex("0A00 000000 00 0100 00000000"));
    ASSERT_EQ(MeshGwStart(), 0);
    EXPECT_EQ(received(), hex("0A00 010000 00 0100 00000000"));

    const uint8_t top[3] = {0xFF, 0xFF, 0xFF};
    memcpy(sessionContext.local_sequence, top, 3);
    ASSERT_EQ(MeshGwStop(), 0);
    ASSERT_EQ(MeshGwStop(), 0);
    EXPECT_EQ(received(), hex("0A00 FFFFFF 00 0200 00000000  0A00 000000 00 0200 00000000"));

    uint8_t carry[3] = {0xFF, 0x00, 0x7F};
    MeshGwIncrementSequence(carry);
    EXPECT_EQ(Bytes(carry, carry + 3), hex("00 01 7F"));
}

TEST_F(RequestBytes, FailedWritesReportTheirFamilyCode)
{
    MeshGwSockAdopt(-1);
    StdoutCapture out;
    EXPECT_EQ(MeshGwStart(), 0xFFFF);
    EXPECT_EQ(MeshGwLightSetLevel(0, 0x8002, 5, 1, 1, 1), 0x1101);
    EXPECT_EQ(MeshGwConfigGetInfo(0, 0x8002, 5, 2, 1), 0x1101);
    EXPECT_EQ(MeshGwRegisterModel(kModelPower, recordModel), 0x1101);
    EXPECT_NE(out.text().find("ERROR writing to socket"), std::string::npos);
}

TEST_F(RequestBytes, HeaderlessFormAndBuilderSizes)
{
    size_t size = 0;
    int error = -1;
    GwBytes msg = MeshGwLightSetLevelBuild(0, 0x8002, 5, 0xFF, 7, 1, 1, &size, &error);
    ASSERT_TRUE(msg);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Bytes(msg.get(), msg.get() + size), hex("07 00 018A 0280 FF 07 01"));

    msg = MeshGwPowerSetStateBuild(0, 1, 5, 9, 1, 1, 0, &size, &error);
    EXPECT_FALSE(msg);
    EXPECT_EQ(error, 0x1103);
}

TEST_F(RequestBytes, ModelRegistrationInTableOrderWhateverEachResult)
{
    EXPECT_EQ(MeshGwRegisterModels(recordModel), 0);
    std::vector<Bytes> sent = messagesIn(received());
    const uint16_t order[] = {0, 1, 2, 4, 5, 8, 11, 12, 13, 14, 19, 20, 30, 28, 16, 32, 33, 29, 10, 34, 6, 7, 9};
    ASSERT_EQ(sent.size(), 23u);
    for (size_t i = 0; i < 23; ++i)
    {
        EXPECT_EQ(sent[i], (Bytes{3, 0, 10, static_cast<uint8_t>(order[i]), 0})) << "registration " << i;
    }

    // A dead link fails every registration, and all 23 are still tried.
    MeshGwSockAdopt(-1);
    StdoutCapture out;
    EXPECT_EQ(MeshGwRegisterModels(recordModel), 0x1101);
    size_t writes = 0;
    for (size_t at = out.text().find("ERROR writing"); at != std::string::npos;
         at = out.text().find("ERROR writing", at + 1))
    {
        ++writes;
    }
    EXPECT_EQ(writes, 23u);
}

TEST(GatewayHelpers, ResultNames)
{
    const struct
    {
        uint16_t code;
        const char *text;
    } cases[] = {{0, "SUCCESS"},
                 {4, "MODEL ALREADY REGISTERD"},
                 {13, "KEY ALREADY EXISTS"},
                 {14, "UNKNOWN RESULT"},
                 {0x200, "TIMEOUT"},
                 {0xFFFF, "FAILURE"},
                 {0x1101, "UNKNOWN RESULT"}};
    for (const auto &c : cases)
    {
        EXPECT_STREQ(MeshGwResultName(c.code), c.text) << c.code;
    }
}

TEST(GatewayHelpers, HexToBytesReversesThePairs)
{
    GwBytes b = MeshGwHexToBytes("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(b);
    EXPECT_EQ(Bytes(b.get(), b.get() + 17), hex("FFEEDDCCBBAA99887766554433221100 00"));
    b = MeshGwHexToBytes("0A0b");
    EXPECT_EQ(Bytes(b.get(), b.get() + 3), hex("0B 0A 00"));
    // A digit that is not hexadecimal gives no bytes rather than a zero nibble.
    EXPECT_FALSE(MeshGwHexToBytes("0g"));
    EXPECT_FALSE(MeshGwHexToBytes("00112233445566778899aabbccddeefz"));
}

TEST(GatewayHelpers, DeviceHashIsTheLastDigestBytesReversed)
{
    GwBytes uuid = MeshGwHexToBytes("00112233445566778899aabbccddeeff");
    uint8_t out[8] = {};
    StdoutCapture capture;
    GetDeviceHash(uuid.get(), out);
    EXPECT_EQ(Bytes(out, out + 8), hex("36B189915CFC056C"));
    EXPECT_EQ(capture.text(), "GetDeviceHash  gwComputeSHA256 status 1\n");
}

TEST_F(RequestBytes, BlacklistPrintsItsSizes)
{
    StdoutCapture out;
    MeshGwBlacklistDevice(1, 0, 0x8002, kSignature, 0);
    MeshGwBlacklistDevice(1, 0, 0x8002, nullptr, 0);
    EXPECT_EQ(out.text(), "sendTo SB len = 0x15  size 0x15\nsendTo SB len = 0xd  size 0x15\n");
}
