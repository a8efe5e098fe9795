// Received model messages and model status events, as the model callbacks get them.
#include "gateway_fixture.h"

#include "gateway/gateway.h"

#include <gtest/gtest.h>

using namespace gwtest;

namespace
{
class Decoder : public LinkTest
{
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        received(); // the registrations
    }
    void registerAll()
    {
        MeshGwRegisterModels(recordModel);
        received();
    }
    int decode(const Bytes &msg) { return MeshGwDecodeModelMessage(msg.data(), msg.size()); }
};

// A class-11 message from 0x8002 to 0x8001, network 0, mesh sequence 0x01020304.
Bytes message(uint16_t id, const Bytes &fields, const Bytes &meta = {})
{
    Bytes m{11,
            static_cast<uint8_t>(id),
            static_cast<uint8_t>(id >> 8),
            0x00,
            0x02,
            0x80,
            0x01,
            0x80,
            0x04,
            0x03,
            0x02,
            0x01,
            static_cast<uint8_t>(meta.empty() ? 0 : 1)};
    m.insert(m.end(), meta.begin(), meta.end());
    m.insert(m.end(), fields.begin(), fields.end());
    return m;
}
} // namespace

TEST_F(Decoder, PowerStateWithAndWithoutMeta)
{
    registerAll();
    EXPECT_EQ(decode(hex("0B 0589 00 0280 0180 04030201 00 01 07")), 0);
    EXPECT_EQ(decode(hex("0B 0589 00 0280 0180 04030201 01 05C4 01 07")), 0);
    ASSERT_EQ(modelEvents.size(), 2u);
    for (const ModelEvent &e : modelEvents)
    {
        EXPECT_EQ(e.code, 0x8905);
        EXPECT_EQ(e.info.sourceId, 0x8002);
        EXPECT_EQ(e.info.destinationId, 0x8001);
        EXPECT_EQ(e.info.sequenceNumber, 0x01020304u);
        EXPECT_EQ(e.power.powerState, 1u);
        EXPECT_EQ(e.power.tid, 7);
        EXPECT_EQ(e.size, 2u);
    }
    EXPECT_FALSE(modelEvents[0].hasMeta);
    ASSERT_TRUE(modelEvents[1].hasMeta);
    EXPECT_EQ(modelEvents[1].meta.ttl, 5);
    EXPECT_EQ(modelEvents[1].meta.rssi, -60);
}

TEST_F(Decoder, LightStateAndConfigInfo)
{
    registerAll();
    EXPECT_EQ(decode(message(0x8A09, hex("01 C8 FF 80 00 3412 03 2A"))), 0);
    EXPECT_EQ(decode(message(0x000C, hex("02 00 09"))), 0);
    EXPECT_EQ(decode(message(0x000C, hex("02 03 00 05 00 0A"))), 0);
    ASSERT_EQ(modelEvents.size(), 3u);

    const LightStateFields &l = modelEvents[0].light;
    EXPECT_EQ(modelEvents[0].code, 0x8A09);
    EXPECT_EQ(modelEvents[0].size, 9u);
    EXPECT_EQ(l.powerState, 1u);
    EXPECT_EQ(l.level, 0xC8);
    EXPECT_EQ(l.red, 0xFF);
    EXPECT_EQ(l.green, 0x80);
    EXPECT_EQ(l.blue, 0x00);
    EXPECT_EQ(l.colorTemp, 0x1234);
    EXPECT_EQ(l.supports, 3);
    EXPECT_EQ(l.tid, 0x2A);

    EXPECT_EQ(modelEvents[1].config.infoType, 2u);
    EXPECT_EQ(modelEvents[1].config.length, 0);
    EXPECT_EQ(modelEvents[1].config.tid, 9);
    EXPECT_EQ(modelEvents[1].size, 3u);
    // Zero bytes inside the information are information.
    EXPECT_EQ(modelEvents[2].config.length, 3);
    EXPECT_EQ(modelEvents[2].configInfo, hex("00 05 00"));
    EXPECT_EQ(modelEvents[2].config.tid, 0x0A);
}

TEST_F(Decoder, UnknownIdAndEmptySlot)
{
    StdoutCapture out;
    EXPECT_EQ(decode(message(0x0061, hex("00 00"))), 0xFFFF);
    EXPECT_EQ(out.text(), "Unknown Msg for opcode: 0061\n");
    EXPECT_EQ(decode(message(0x8905, hex("01 07"))), 3);
    EXPECT_TRUE(modelEvents.empty());
}

TEST_F(Decoder, ShortMessagesAreNotDelivered)
{
    registerAll();
    const struct
    {
        const char *name;
        Bytes msg;
    } cases[] = {
        {"header without its flag", Bytes(hex("0B 0589 00 0280 0180 04030201"))},
        {"meta flag without meta bytes", hex("0B 0589 00 0280 0180 04030201 01 05")},
        {"power state without its tid", message(0x8905, hex("01"))},
        {"light state one byte short", message(0x8A08, hex("01 C8 FF 80 00 3412 03"))},
        {"config info shorter than its length", message(0x000C, hex("02 05 01 02 09"))},
        {"sensor types shorter than their count", message(0x0021, hex("03 0100 0200"))},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(decode(c.msg), 0xFFFF) << c.name;
    }
    EXPECT_TRUE(modelEvents.empty());
}

TEST_F(Decoder, OtherMessagesCarryTheirFieldsInWireOrder)
{
    registerAll();
    // Two 2-byte sensor types after their count; then a message whose first field is an
    // enumeration, widened.
    EXPECT_EQ(decode(message(0x0021, hex("02 0100 0280"))), 0);
    EXPECT_EQ(decode(message(0x8A05, hex("02 40 0A00 1400 1E00 05 01"))), 0);
    ASSERT_EQ(modelEvents.size(), 2u);

    const ModelEvent &types = modelEvents[0];
    EXPECT_EQ(types.size, 5u);
    ASSERT_EQ(types.fields.size(), 2u);
    EXPECT_STREQ(types.fields[0].label, "NumTypes");
    EXPECT_EQ(types.fields[0].value, 2u);
    EXPECT_EQ(types.fields[1].kind, kFieldBytes);
    EXPECT_EQ(types.fields[1].elementWidth, 2);
    EXPECT_EQ(types.fieldBytes[1], hex("0100 0280"));

    const ModelEvent &power = modelEvents[1];
    ASSERT_EQ(power.fields.size(), 7u);
    EXPECT_EQ(power.fields[0].kind, kFieldEnum);
    EXPECT_EQ(power.fields[0].value, 2u);
    EXPECT_EQ(power.fields[2].value, 0x000Au);
    EXPECT_EQ(power.fields[6].value, 1u);
    EXPECT_EQ(power.size, 10u);
}

TEST_F(Decoder, EveryMessageOfTheVocabularyReachesItsModel)
{
    registerAll();
    const struct
    {
        uint16_t model;
        std::vector<uint16_t> ids;
    } models[] = {
        {kModelWatchdog, {0x0000, 0x0001, 0x0002}},
        {kModelConfig,
         {0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x0012, 0x0013, 0x0014}},
        {kModelGroup, {0x000D, 0x000E, 0x000F, 0x0010, 0x0011}},
        {kModelLargeObjectTransfer, {0x001A, 0xEF30}},
        {kModelSensor, {0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029}},
        {kModelActuator, {0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035}},
        {kModelAsset, {0x0040, 0x0041, 0x0042, 0x0043}},
        {kModelTracker, {0x0044, 0x0045, 0x0046, 0x0047, 0x0048}},
        {kModelAction, {0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056}},
        {kModelBeacon, {0x0060, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068}},
        {kModelBeaconProxy, {0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F}},
        {kModelData, {0x0070, 0x0071, 0x0072, 0x0073}},
        {kModelTime, {0x0075, 0x0076, 0x0077, 0x007F}},
        {kModelFirmware, {0x0078, 0x0079, 0x007A, 0x007B}},
        {kModelBearer, {0x8100, 0x8101, 0x8102}},
        {kModelPing, {0x8200, 0x8201}},
        {kModelBattery, {0x8300, 0x8301}},
        {kModelAttention, {0x8400, 0x8401}},
        {kModelPower, {0x8900, 0x8901, 0x8902, 0x8903, 0x8904, 0x8905, 0x8906}},
        {kModelLight,
         {0x8A00, 0x8A01, 0x8A02, 0x8A03, 0x8A04, 0x8A05, 0x8A06, 0x8A07, 0x8A08, 0x8A09, 0x8A0A, 0x8A0B, 0x8A0C,
          0x8A0D, 0x8A0E}},
        {kModelTuning, {0xEF01, 0xEF02, 0xEF03, 0xEF04, 0xEF05}},
        {kModelExtension, {0xEF10, 0xEF11}},
        {kModelDiagnostic, {0xEF40, 0xEF41, 0xEF42}},
    };
    for (const auto &m : models)
    {
        for (uint16_t id : m.ids)
        {
            SCOPED_TRACE(id);
            EXPECT_EQ(MeshGwModelForMessage(id), m.model);
            EXPECT_EQ(MeshGwModelMessageName(id) != nullptr, id != 0x0068);
            // Zero-filled fields: every count is 0, so 32 bytes cover any layout.
            modelEvents.clear();
            EXPECT_EQ(decode(message(id, Bytes(32, 0))), 0);
            ASSERT_EQ(modelEvents.size(), 1u);
            EXPECT_EQ(modelEvents[0].code, id);
            EXPECT_LE(modelEvents[0].size, 32u);
            // Everything but the daemon's five comes as a labelled generic record.
            if (id != 0x8905 && id != 0x8906 && id != 0x8A08 && id != 0x8A09 && id != 0x000C)
            {
                for (const ModelField &f : modelEvents[0].fields)
                {
                    EXPECT_NE(f.label, nullptr);
                }
            }
        }
    }
    EXPECT_STREQ(MeshGwModelMessageName(0x0050), "SET ACTION");
    EXPECT_STREQ(MeshGwModelMessageName(0x0007), "CONFIG_GET_PARAMETERSl");
    EXPECT_EQ(MeshGwModelForMessage(0x0061), -1);
}

TEST_F(Decoder, ModelStatusEventsGoToTheSlotOfTheirRequest)
{
    MeshGwRegisterModel(kModelPower, recordModel);
    MeshGwRegisterModel(kModelLight, recordModel);
    received();
    // Frame: class 12, a byte, request id (4), status, destination, network, tid.
    Bytes ack = frame(0, hex("0C 00 01890000 0000 0280 00 07"));
    Bytes dropped = frame(1, hex("0C 00 02890000 0000 0280 00 08"));
    Bytes otherSlot = frame(2, hex("0C 00 0B000000 0000 0280 00 09"));
    Bytes shortRecord = frame(3, hex("0C 00 01890000 0000 0280 00"));
    EXPECT_EQ(MeshGwProcessFrame(ack.data(), ack.size()), 1);
    MeshGwProcessFrame(dropped.data(), dropped.size());
    MeshGwProcessFrame(otherSlot.data(), otherSlot.size());
    EXPECT_EQ(MeshGwProcessFrame(shortRecord.data(), shortRecord.size()), 0);
    ASSERT_EQ(modelEvents.size(), 1u);
    const ModelEvent &e = modelEvents[0];
    EXPECT_EQ(e.code, 0xFFFF);
    EXPECT_EQ(e.status.requestId, 0x8901u);
    EXPECT_EQ(e.status.status, 0);
    EXPECT_EQ(e.status.destination, 0x8002);
    EXPECT_EQ(e.status.tid, 7);
    EXPECT_EQ(e.size, ack.size() - 7);
    EXPECT_EQ(e.info.sourceId, 0);
    EXPECT_FALSE(e.hasMeta);
}

TEST_F(Decoder, ReceivedFramesReachTheDecoderWithoutTheirIntegrityCode)
{
    registerAll();
    // The integrity code is not a field: a POWER_STATE missing its tid stays short.
    Bytes shortOne = frame(0, message(0x8905, hex("01")));
    Bytes whole = frame(1, message(0x8905, hex("01 07")));
    EXPECT_EQ(MeshGwProcessFrame(shortOne.data(), shortOne.size()), 1);
    EXPECT_TRUE(modelEvents.empty());
    EXPECT_EQ(MeshGwProcessFrame(whole.data(), whole.size()), 1);
    ASSERT_EQ(modelEvents.size(), 1u);
    EXPECT_EQ(modelEvents[0].size, 2u);
}
