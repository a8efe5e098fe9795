// Received model messages through the gateway's decoder: the traces and the reply tables.
#include "mesh_fixture.h"

#include "support/test_support.h"

#include <functional>

using meshtest::Bytes;
using meshtest::MeshEventTest;

namespace
{
// Power and light answers are counted apart: a power reply never stands in for a light's
// answer in a wait, and each kind's first reply is entry 0 of its own table.
TEST_F(MeshEventTest, PowerAndLightRepliesAreFiledApart)
{
    std::string out = powerState(0x0002, 1);
    EXPECT_NE(out.find("\n>>    Message SeqNo=0x10, \n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>    POWER_STATE  Received \n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>    NW_ID : 0x0,  SRC_ID : 0x2, DST_ID : 0x8001,  P : 1,  Tid : 0x21\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\nreplyNum = 0, device info of 0x2 saved successfully.\n"), std::string::npos) << out;

    out = lightState(0x0003, 200);
    EXPECT_NE(out.find(">>    LIGHT_STATE  Received \n"), std::string::npos) << out;
    EXPECT_NE(out.find(", P : 1,  L : c8,  R : 1,  G : 2,  B : 3,  CD : fa0,  S : 0,  Tid : 22\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\nreplyNum = 0, device info of 0x3 saved successfully.\n"), std::string::npos) << out;

    EXPECT_EQ(ble_powerReplyCount(), 1u);
    EXPECT_EQ(ble_lightReplyCount(), 1u);
    PowerReply power;
    ASSERT_TRUE(ble_firstPowerReply(&power));
    EXPECT_EQ(power.sourceId, 0x0002);
    EXPECT_EQ(power.powerState, 1u);
    LightReply light;
    ASSERT_TRUE(ble_lightReplyOf(0x0003, &light));
    EXPECT_EQ(light.level, 200);
    EXPECT_EQ(light.colorTemp, 0x0FA0);
    // A cleared entry is nobody's answer, not even that of the light at address 0.
    EXPECT_FALSE(ble_lightReplyOf(0x0000, &light));
    ble_clearLightReplies();
    EXPECT_FALSE(ble_lightReplyOf(0x0003, &light));
    EXPECT_FALSE(ble_firstLightReply(&light));
    ble_clearPowerReplies();
    EXPECT_FALSE(ble_firstPowerReply(&power));
}

TEST_F(MeshEventTest, ReplyFromAnUnsetSourceIsNotStored)
{
    std::string out = powerState(kNoDeviceId, 1);
    EXPECT_NE(out.find("Remote Device ID is not Set"), std::string::npos) << out;
    EXPECT_EQ(out.find("saved successfully"), std::string::npos) << out;
    EXPECT_EQ(ble_powerReplyCount(), 0u);
}

// A light that reports again keeps its one entry, with its latest state; the operations that go
// by the first answer still see the first one.
TEST_F(MeshEventTest, ALightThatAnswersAgainKeepsOneEntry)
{
    lightState(0x0005, 10);
    lightState(0x0006, 20);
    std::string out = lightState(0x0005, 30);
    EXPECT_NE(out.find("\nreplyNum = 0, device info of 0x5 saved successfully.\n"), std::string::npos) << out;
    EXPECT_EQ(ble_lightReplyCount(), 2u);
    LightReply reply;
    ASSERT_TRUE(ble_lightReplyOf(0x0005, &reply));
    EXPECT_EQ(reply.level, 30);
    ASSERT_TRUE(ble_firstLightReply(&reply));
    EXPECT_EQ(reply.sourceId, 0x0005);
    EXPECT_EQ(reply.level, 10);
}

TEST_F(MeshEventTest, PowerCounterPastTheTableKeepsCountingAndWritesNothingBeyond)
{
    for (uint16_t i = 1; i <= kPowerReplyCapacity + 8; ++i)
    {
        powerState(i, 1);
    }
    EXPECT_EQ(ble_powerReplyCount(), kPowerReplyCapacity + 8);
    EXPECT_EQ(ble_powerReplyEntry(kPowerReplyCapacity - 1).sourceId, kPowerReplyCapacity);
}

TEST_F(MeshEventTest, ConfigInfoKeepsZeroBytes)
{
    std::string out = model(kMsgConfigInfo, 0x0004, {0x01, 4, 0x00, 0x13, 0x00, 0x08, 0x31});
    EXPECT_NE(out.find(">>    CONFIG_INFO Received \n"), std::string::npos) << out;
    EXPECT_NE(out.find(" , Info : 1, InfoLen : 4, Information : [0 13 0 8 ], Tid : 31\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nreplyNum = 0, config info of 0x4 saved successfully.\n"), std::string::npos) << out;
    EXPECT_EQ(ble_infoReplyCount(), 1);
    EXPECT_EQ(ble_powerReplyCount(), 0u);
    const InfoReply entry = ble_infoReplyEntry(0);
    EXPECT_EQ(entry.sourceId, 0x0004);
    EXPECT_EQ(entry.infoType, 1u);
    ASSERT_EQ(entry.infoLength, 4);
    EXPECT_EQ(Bytes(entry.info, entry.info + 4), (Bytes{0x00, 0x13, 0x00, 0x08}));
}

TEST_F(MeshEventTest, ChatterWithoutMetaIsSilentAndWithMetaPrinted)
{
    const Bytes watchdog = {0x04, 2, 0xAB, 0xCD}; // response size, random length, random data
    EXPECT_EQ(model(0x0000, 0x0005, watchdog), "");
    std::string out = model(0x0000, 0x0005, watchdog, true, 0x99);
    EXPECT_NE(out.find("\n>>    Message SeqNo=0x99, TTL=0x7, RSSI=-60\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>    WATCHDOG_MESSAGE Received \n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>    NW_ID : 0x0,  SRC_ID : 0x5, DST_ID : 0x8001,  RspSize : 0x4,  RandomLen : 0x2,  "
                       "RandomData : [ab cd ]\n"),
              std::string::npos)
        << out;
}

TEST_F(MeshEventTest, OnlyPrintedEventsGetNameAndFieldsLines)
{
    // A power state sent without acknowledgement is printed like the state but not filed.
    std::string out = model(kMsgPowerStateNoAck, 0x0006, {1, 0x40});
    EXPECT_NE(out.find(">>    POWER_STATE_NO_ACK Received \n"), std::string::npos) << out;
    EXPECT_NE(out.find(",  P : 1,  Tid : 0x40\n"), std::string::npos) << out;
    EXPECT_EQ(ble_powerReplyCount(), 0u);
}

TEST_F(MeshEventTest, ModelStatusEvent)
{
    Bytes body = {0}; // frame offset 6; the status record starts at offset 7
    meshtest::putU32(body, 0x8901);
    meshtest::putU16(body, 0x0000);
    meshtest::putU16(body, 0x0002);
    body.push_back(0);    // network id
    body.push_back(0x2A); // tid
    ::testing::internal::CaptureStdout();
    deliver(kClassModelStatus, body);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">>    MESH_MODEL_CFM_INFO_T  EVENT Received "), std::string::npos) << out;
    EXPECT_NE(out.find("      Model Request : 0x8901, Status : 0x0, NW_ID : 0x0,  Dst_Dev_ID : 0x2, Tid : 0x2a\n"),
              std::string::npos)
        << out;
}

TEST(ModelEventDirect, UnknownCodeAnswersFailure)
{
    ModelMessageInfo info{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ModelEventHandler(0x0068, &info, 0, 0), 0xFFFF);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">>    Model Event 0x68 NOT recognised!!\n"), std::string::npos) << out;
}

// A reply beyond its table's room is dropped; its line says so instead of "saved".
TEST_F(MeshEventTest, ReplyThatFindsItsTableFullIsNotReportedSaved)
{
    const struct
    {
        const char *name;
        size_t capacity;
        std::function<std::string(uint16_t)> send;
        const char *what;
    } cases[] = {
        {"power", kPowerReplyCapacity, [this](uint16_t source) { return powerState(source, 1); }, "device info"},
        {"config", kInfoReplyCapacity,
         [this](uint16_t source) {
             return model(kMsgConfigInfo, source, {0x01, 1, 0x07, 0x31});
         },
         "config info"},
        // Last: the light table is still full after the loop.
        {"light", kLightReplyCapacity, [this](uint16_t source) { return lightState(source, 9); }, "device info"},
    };
    for (const auto &c : cases)
    {
        ble_clearPowerReplies();
        ble_clearLightReplies();
        ble_clearInfoReplies();
        // Distinct sources: the light table has one entry per light.
        for (uint16_t source = 1; source < c.capacity; ++source)
        {
            c.send(source);
        }
        std::string last = c.send(0x7000);
        EXPECT_NE(last.find("\nreplyNum = " + std::to_string(c.capacity - 1) + ", " + c.what +
                            " of 0x7000 saved successfully.\n"),
                  std::string::npos)
            << c.name << ": " << last;
        std::string dropped = c.send(0x7777);
        EXPECT_EQ(dropped.find("saved successfully"), std::string::npos) << c.name << ": " << dropped;
        EXPECT_NE(dropped.find("\nreplyNum = " + std::to_string(c.capacity) + ", reply table full, " + c.what +
                               " of 0x7777 not saved.\n"),
                  std::string::npos)
            << c.name << ": " << dropped;
    }
    // A light already in the full table is still heard: its entry takes the new answer.
    std::string again = lightState(0x0005, 77);
    EXPECT_NE(again.find("\nreplyNum = 4, device info of 0x5 saved successfully.\n"), std::string::npos) << again;
    LightReply reply;
    ASSERT_TRUE(ble_lightReplyOf(0x0005, &reply));
    EXPECT_EQ(reply.level, 77);
}
} // namespace
