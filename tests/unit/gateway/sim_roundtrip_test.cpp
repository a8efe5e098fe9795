// The client against the gateway simulator over a real socket: each core request and each
// model request the daemon sends, and what comes back for it on the reader thread.
#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "meshgw_sim.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

struct Seen
{
    uint16_t id; // core id, or model code
    uint16_t status;
    Bytes data;
    uint16_t source;
    PowerStateFields power;
    LightStateFields light;
    uint32_t infoType;
    Bytes info;
    ModelStatus ack;
};

std::mutex seenLock;
std::vector<Seen> coreSeen;  // guarded by seenLock
std::vector<Seen> modelSeen; // guarded by seenLock

int onCore(uint16_t id, uint16_t status, const EventData *data)
{
    Seen s{};
    s.id = id;
    s.status = status;
    if (data != nullptr && data->data != nullptr)
    {
        s.data.assign(data->data, data->data + data->length);
    }
    std::lock_guard<std::mutex> lock(seenLock);
    coreSeen.push_back(s);
    return 0;
}

int onModel(uint16_t code, const ModelMessageInfo *info, uint32_t, int)
{
    Seen s{};
    s.id = code;
    s.source = info->sourceId;
    switch (code)
    {
    case kMsgPowerState:
        s.power = *static_cast<const PowerStateFields *>(info->fields);
        break;
    case kMsgLightState:
        s.light = *static_cast<const LightStateFields *>(info->fields);
        break;
    case kMsgConfigInfo:
    {
        const auto *c = static_cast<const ConfigInfoFields *>(info->fields);
        s.infoType = c->infoType;
        s.info.assign(c->info, c->info + c->length);
        break;
    }
    case kModelStatusEvent:
        s.ack = MeshGwReadModelStatus(info->fields);
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> lock(seenLock);
    modelSeen.push_back(s);
    return 0;
}

// The first event with this id and what it carried, once it came.
bool waitCore(uint16_t id, Seen *out = nullptr)
{
    return testsupport::waitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(seenLock);
            for (const Seen &s : coreSeen)
            {
                if (s.id == id)
                {
                    if (out != nullptr)
                    {
                        *out = s;
                    }
                    return true;
                }
            }
            return false;
        });
}

bool waitModel(uint16_t code, Seen *out = nullptr)
{
    return testsupport::waitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(seenLock);
            for (const Seen &s : modelSeen)
            {
                if (s.id == code)
                {
                    if (out != nullptr)
                    {
                        *out = s;
                    }
                    return true;
                }
            }
            return false;
        });
}

constexpr const char *kJoinedUuid = "0102030405060708090a0b0c0d0e0f10";
constexpr const char *kNewUuid = "00112233445566778899aabbccddeeff";
constexpr uint16_t kJoined = 0x8002;

class GatewayAgainstSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(seenLock);
            coreSeen.clear();
            modelSeen.clear();
        }
        MeshGwResetForTests();
        MeshGwRegisterCoreCallback(onCore);
        dir_ = testsupport::makeTempDir("gateway-sim");
        testsupport::writeFile(dir_ + "/devices",
                               std::string("[{\"uuid\": \"") + kJoinedUuid +
                                   "\", \"name\": \"Desk\", \"address\": 32770, \"on\": 1, \"level\": 136,"
                                   " \"models\": [1, 19, 20]},"
                                   " {\"uuid\": \"" +
                                   kNewUuid + "\", \"name\": \"NewLamp\"}]");
        meshgwsim::Config config;
        config.root = testsupport::root();
        config.devicesFile = dir_ + "/devices";
        config.stateFile = dir_ + "/state";
        config.controlSocket = false;
        sim_ = std::make_unique<meshgwsim::MeshGwSim>(config);
        std::string error;
        ASSERT_EQ(sim_->start(&error), 0) << error;
        const char *openError = nullptr;
        ASSERT_GE(MeshGwSockOpen(&openError), 0) << (openError != nullptr ? openError : "");
        ASSERT_EQ(MeshGwSockSetTimeout(1), 0);
        reader_ = std::thread(
            [this]
            {
                uint8_t buffer[kGwReadBufferSize];
                while (!stop_.load())
                {
                    MeshGwReaderStep(buffer);
                }
            });
    }
    void TearDown() override
    {
        stop_.store(true);
        sim_->stop(); // the reader sees the end of the stream and looks at the flag
        reader_.join();
        MeshGwSockClose();
        sim_.reset();
        testsupport::removeTree(dir_);
        MeshGwResetForTests();
    }
    uint64_t primitives(uint16_t id) { return sim_->counters().primitives[id]; }

    std::string dir_;
    std::unique_ptr<meshgwsim::MeshGwSim> sim_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};
} // namespace

TEST_F(GatewayAgainstSim, StackControl)
{
    const struct
    {
        const char *name;
        int (*send)();
        uint16_t answer;
    } cases[] = {{"init", [] { return MeshGwInit(1); }, 0x8000},
                 {"start", MeshGwStart, 0x8001},
                 {"stop", MeshGwStop, 0x8002},
                 {"reset", MeshGwReset, 0x8003}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.send(), 0);
        Seen s;
        ASSERT_TRUE(waitCore(c.answer, &s));
        EXPECT_EQ(s.status, 0);
        EXPECT_TRUE(s.data.empty());
    }
    EXPECT_EQ(sim_->counters().sequenceErrors, 0u);
}

TEST_F(GatewayAgainstSim, NetworkPassPhraseAndList)
{
    Seen s;
    ASSERT_EQ(MeshGwGetNetworkIdList(), 0);
    ASSERT_TRUE(waitCore(0x8007, &s));
    EXPECT_EQ(s.data, Bytes{0});

    ASSERT_EQ(MeshGwSetPassPhrase("demo1234", 8, 0x8001), 0);
    ASSERT_TRUE(waitCore(0x8005, &s));
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(s.data.size(), 1u);
    std::string phrase;
    uint8_t id = 0xFF;
    ASSERT_TRUE(sim_->network(&id, &phrase));
    EXPECT_EQ(phrase, "demo1234");
    EXPECT_EQ(s.data[0], id);

    {
        std::lock_guard<std::mutex> lock(seenLock);
        coreSeen.clear();
    }
    ASSERT_EQ(MeshGwGetNetworkIdList(), 0);
    ASSERT_TRUE(waitCore(0x8007, &s));
    EXPECT_EQ(s.data, (Bytes{1, id}));
}

TEST_F(GatewayAgainstSim, InquiryAssociationAndRemoval)
{
    ASSERT_EQ(MeshGwSetPassPhrase("demo1234", 8, 0x8001), 0);
    ASSERT_TRUE(waitCore(0x8005));

    // Only the device outside the network answers the inquiry.
    ASSERT_EQ(MeshGwStartDeviceInquiry(), 0);
    Seen found, appearance;
    ASSERT_TRUE(waitCore(0x800F));
    ASSERT_TRUE(waitCore(0x8040, &found));
    ASSERT_TRUE(waitCore(0x8041, &appearance));
    ASSERT_EQ(MeshGwStopDeviceInquiry(), 0);
    ASSERT_TRUE(waitCore(0x8039));

    // The device hash computed here is the one the device announced (the status-onward view
    // starts with the status), and it takes the device into the network.
    GwBytes uuid = MeshGwHexToBytes(kNewUuid);
    uint8_t hash[8];
    GetDeviceHash(uuid.get(), hash);
    const uint32_t hash32 = hash[0] | (hash[1] << 8) | (hash[2] << 16) | (static_cast<uint32_t>(hash[3]) << 24);
    ASSERT_GE(found.data.size(), 2u + 20);
    EXPECT_EQ(Bytes(found.data.begin() + 2, found.data.begin() + 6), Bytes(hash, hash + 4));
    EXPECT_EQ(std::string(appearance.data.begin() + 2, appearance.data.begin() + 9), "NewLamp");

    ASSERT_EQ(MeshGwSendAssociationRequest(0, 0x8005, hash32, nullptr, 120), 0);
    Seen response, done;
    ASSERT_TRUE(waitCore(0x8011, &response));
    EXPECT_EQ(response.status, 0);
    ASSERT_TRUE(waitCore(0x8013));
    ASSERT_TRUE(waitCore(0x8014));
    ASSERT_TRUE(waitCore(0x8030, &done));
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.data, Bytes{0});
    meshgwsim::Device joined;
    ASSERT_TRUE(sim_->device(0x8005, &joined));
    EXPECT_TRUE(joined.associated);

    // Removal: the reset signature, then the blacklist request that carries it.
    ASSERT_EQ(MeshGwGetDeviceConfigResetSignature(0, 0x8005, hash, 8), 0);
    Seen signature;
    ASSERT_TRUE(waitCore(0x803A, &signature));
    EXPECT_EQ(signature.status, 0);
    ASSERT_EQ(signature.data.size(), 2u + 11);
    ASSERT_EQ(MeshGwBlacklistDevice(1, 0, 0x8005, signature.data.data() + 5, 0), 0);
    Seen blacklisted;
    ASSERT_TRUE(waitCore(0x8019, &blacklisted));
    EXPECT_EQ(blacklisted.status, 0);
    EXPECT_FALSE(sim_->device(0x8005, &joined));
}

TEST_F(GatewayAgainstSim, ModelRegistrationsArrive)
{
    ASSERT_EQ(MeshGwRegisterModels(onModel), 0);
    ASSERT_TRUE(testsupport::waitFor([this] { return sim_->counters().registrations.size() == 23; }));
    const std::vector<uint16_t> order = {0,  1,  2,  4,  5,  8,  11, 12, 13, 14, 19, 20,
                                         30, 28, 16, 32, 33, 29, 10, 34, 6,  7,  9};
    EXPECT_EQ(sim_->counters().registrations, order);
}

TEST_F(GatewayAgainstSim, EveryModelRequestIsAnswered)
{
    ASSERT_EQ(MeshGwRegisterModels(onModel), 0);
    const struct
    {
        const char *name;
        int (*send)();
        uint16_t answer;
        bool acknowledged;
    } cases[] = {
        {"light set level", [] { return MeshGwLightSetLevel(0, kJoined, 5, 200, 1, 1); }, kMsgLightState, true},
        {"light set rgb", [] { return MeshGwLightSetRgb(0, kJoined, 5, 200, 255, 128, 0, 0, 2, 1); }, kMsgLightState,
         true},
        {"light set colour temperature", [] { return MeshGwLightSetColorTemp(0, kJoined, 5, 3000, 1, 3); },
         kMsgLightState, false},
        {"light get state", [] { return MeshGwLightGetState(0, kJoined, 5, 4); }, kMsgLightState, true},
        {"power set state", [] { return MeshGwPowerSetState(0, kJoined, 5, 0, 5, 1); }, kMsgPowerState, true},
        {"power get state", [] { return MeshGwPowerGetState(0, kJoined, 5, 6); }, kMsgPowerState, true},
        {"config get info", [] { return MeshGwConfigGetInfo(0, kJoined, 5, 2, 7); }, kMsgConfigInfo, true},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(seenLock);
            modelSeen.clear();
        }
        ASSERT_EQ(c.send(), 0);
        Seen answer;
        ASSERT_TRUE(waitModel(c.answer, &answer));
        EXPECT_EQ(answer.source, kJoined);
        if (c.acknowledged)
        {
            Seen ack;
            ASSERT_TRUE(waitModel(kModelStatusEvent, &ack));
            EXPECT_EQ(ack.ack.destination, kJoined);
            EXPECT_EQ(ack.ack.status, 0);
        }
    }

    // What the answers said follows from what was asked, in request order.
    Seen last;
    ASSERT_TRUE(waitModel(kMsgConfigInfo, &last));
    EXPECT_EQ(last.infoType, 2u);
    ASSERT_FALSE(last.info.empty());
    meshgwsim::Device device;
    ASSERT_TRUE(sim_->device(kJoined, &device));
    EXPECT_FALSE(device.state.on);
    EXPECT_EQ(device.state.red, 255);
    EXPECT_EQ(device.state.green, 128);
    EXPECT_EQ(device.state.ct, 3000);
    meshgwsim::Counters counters = sim_->counters();
    EXPECT_EQ(counters.sequenceErrors, 0u);
    EXPECT_EQ(counters.badFrames, 0u);
    EXPECT_EQ(counters.modelMessages[0x8A01], 1u);
    EXPECT_EQ(counters.modelMessages[0x000B], 1u);
}
