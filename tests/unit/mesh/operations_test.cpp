// The light and power operations against the gateway simulator in this process: a secured
// session, the 23 model callbacks registered, and virtual lights that answer over the mesh.
#include "gateway/testing/gateway_testing.h"
#include "mesh/mesh.h"

#include "meshgw_sim.h"
#include "platform/json.h"
#include "mesh/testing/mesh_testing.h"
#include "support/sim_session.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

namespace
{
// The pauses of the operations shrink with the time scale; read once, before any wait. The
// operations give a light a fixed window to answer in (2 s to 3 s unscaled), so the scale keeps
// that window at hundreds of milliseconds: a loaded machine must not push an answer past it.
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.2", 1) == 0;

constexpr uint16_t kLamp = 0x0002;
constexpr uint16_t kOtherLamp = 0x0003;
constexpr uint16_t kFarLamp = 0x0004; // associated but out of range: never answers

meshgwsim::Device lamp(uint16_t address, const char *uuid)
{
    meshgwsim::Device d;
    d.uuid = uuid;
    d.associated = true;
    d.address = address;
    d.latencyMs = 100;
    return d;
}

class MeshOperations : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kScaled);
        session.start([](meshgwsim::MeshGwSim &s) {
            s.putDevice(lamp(kLamp, "00112233445566778899aabbccddee02"));
            s.putDevice(lamp(kOtherLamp, "00112233445566778899aabbccddee03"));
            meshgwsim::Device far = lamp(kFarLamp, "00112233445566778899aabbccddee04");
            far.inRange = false;
            s.putDevice(far);
        });
        sim = session.sim;
    }

    static void TearDownTestSuite()
    {
        session.stop();
        sim = nullptr;
    }

    void SetUp() override
    {
        sim->clearFaults();
        ble_setMeshSupportForTests(1);
        testsupport::clearConsoleLog();
        ::testing::internal::CaptureStdout(); // the traces of every event
    }
    void TearDown() override
    {
        std::string traces = ::testing::internal::GetCapturedStdout();
        if (HasFailure())
        {
            // gtest wrote the failures into the capture too.
            std::cout << traces;
        }
    }

    static meshgwsim::DeviceState stateOf(uint16_t address)
    {
        meshgwsim::Device d;
        EXPECT_TRUE(sim->device(address, &d));
        return d.state;
    }
    static uint64_t sentCount(uint16_t messageId)
    {
        auto counters = sim->counters();
        auto it = counters.modelMessages.find(messageId);
        return it == counters.modelMessages.end() ? 0 : it->second;
    }
    static void setLevel(uint16_t address, uint8_t level)
    {
        meshgwsim::DeviceState s = stateOf(address);
        s.level = level;
        ASSERT_TRUE(sim->setState(address, s));
    }

    static meshgwsim::MeshGwSim *sim;
    static testsupport::SimSession session;
};
meshgwsim::MeshGwSim *MeshOperations::sim = nullptr;
testsupport::SimSession MeshOperations::session;

constexpr uint16_t kLightGetState = 0x8A07;
constexpr uint16_t kLightSetRgb = 0x8A03;

TEST_F(MeshOperations, BrightnessReachesTheLightAsItsLevel)
{
    const int cases[][2] = {{0, 18}, {50, 136}, {100, 255}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(ble_setLightLevel(kLamp, c[0]), 0) << c[0] << "%";
        EXPECT_EQ(stateOf(kLamp).level, c[1]) << c[0] << "%";
    }
}

TEST_F(MeshOperations, PowerConfirmedOrNot)
{
    EXPECT_EQ(ble_setPowerState(kLamp, 1), 0);
    EXPECT_TRUE(stateOf(kLamp).on);
    EXPECT_EQ(ble_setPowerState(kLamp, 0), 0);
    EXPECT_FALSE(stateOf(kLamp).on);

    meshgwsim::Fault wrong;
    wrong.kind = meshgwsim::FaultKind::WrongState;
    wrong.address = kLamp;
    sim->injectFault(wrong);
    EXPECT_EQ(ble_setPowerState(kLamp, 1), 1);
    EXPECT_NE(testsupport::consoleLog().find("BLE[ERROR][ble_setPowerState:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("Fail to set ble_2 on"), std::string::npos);

    // A device that never answers: the polling ends and the operation fails.
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_setPowerState(kFarLamp, 0), 1);
    EXPECT_NE(testsupport::consoleLog().find("Fail to set ble_4 off"), std::string::npos);
}

TEST_F(MeshOperations, AnotherDeviceAnsweringFirstFails)
{
    meshgwsim::Fault other;
    other.kind = meshgwsim::FaultKind::OtherFirst;
    other.address = kLamp;
    other.from = kOtherLamp;
    sim->injectFault(other);
    EXPECT_EQ(ble_setPowerState(kLamp, 1), 1);
    EXPECT_NE(testsupport::consoleLog().find("Fail to set ble_2 on"), std::string::npos);
    // The addressed lamp did answer, second.
    EXPECT_TRUE(testsupport::waitFor([] { return ble_powerReplyCount() == 2; }));
}

TEST_F(MeshOperations, ColourKeepsTheLevelTheLightReports)
{
    setLevel(kLamp, 200);
    EXPECT_EQ(ble_setLightColor(kLamp, 0xFF8000, -1), 0);
    meshgwsim::DeviceState s = stateOf(kLamp);
    EXPECT_EQ(s.level, 200);
    EXPECT_EQ(s.red, 255);
    EXPECT_EQ(s.green, 128);
    EXPECT_EQ(s.blue, 0);
}

TEST_F(MeshOperations, ColourOnASilentLightUsesLevel127)
{
    setLevel(kLamp, 200);
    meshgwsim::Fault lose; // the state query goes unanswered, the colour change does not
    lose.kind = meshgwsim::FaultKind::LoseAnswer;
    lose.address = kLamp;
    sim->injectFault(lose);
    uint64_t queries = sentCount(kLightGetState);
    EXPECT_EQ(ble_setLightColor(kLamp, 0x00FF00, -1), 0);
    EXPECT_EQ(sentCount(kLightGetState), queries + 1);
    EXPECT_EQ(stateOf(kLamp).level, 127);
    EXPECT_EQ(stateOf(kLamp).green, 255);
}

TEST_F(MeshOperations, ColourMatchesButLevelDoesNot)
{
    // While the lamp takes its time, it reports on its own with the new colour and another
    // level; that report is the first reply the operation sees. The answer itself comes only
    // after the operation's 3-s window, so the report has all of that window to arrive in.
    meshgwsim::Fault late;
    late.kind = meshgwsim::FaultKind::LateAnswer;
    late.address = kLamp;
    late.delayMs = 4000;
    sim->injectFault(late);
    uint64_t before = sentCount(kLightSetRgb);
    std::thread reporter([before] {
        ASSERT_TRUE(testsupport::waitFor([before] { return sentCount(kLightSetRgb) > before; }));
        meshgwsim::DeviceState s = stateOf(kLamp);
        s.level = 10;
        ASSERT_TRUE(sim->setState(kLamp, s));
        ASSERT_TRUE(sim->report(kLamp, meshgwsim::ReportKind::Light));
    });
    EXPECT_EQ(ble_setLightColor(kLamp, 0x102030, 50), 1);
    reporter.join();
    EXPECT_NE(testsupport::consoleLog().find("Set light level failed!"), std::string::npos);
    // The late answer (the level sent for 50 %) must not land in the next test's table.
    EXPECT_TRUE(testsupport::waitFor([] {
        LightReply reply;
        return ble_lightReplyOf(kLamp, &reply) && reply.level == 136;
    }));
}

TEST_F(MeshOperations, ColourTemperature)
{
    EXPECT_EQ(ble_setLightColorTemp(kLamp, 2700), 0);
    EXPECT_EQ(stateOf(kLamp).ct, 2700);
    // Only 16 bits go out; the light's 16-bit answer cannot confirm a larger value.
    EXPECT_EQ(ble_setLightColorTemp(kLamp, 0x10000 + 2700), 1);
}

TEST_F(MeshOperations, AllLightsAnswerOneQuery)
{
    uint64_t queries = sentCount(kLightGetState);
    EXPECT_EQ(ble_getAllLightState(2), 0);
    EXPECT_EQ(sentCount(kLightGetState), queries + 1);
    EXPECT_EQ(ble_lightReplyCount(), 2u);
}

TEST_F(MeshOperations, NothingIsSentWithoutMeshOrDevice)
{
    uint64_t queries = sentCount(kLightGetState);
    ble_setMeshSupportForTests(0);
    EXPECT_EQ(ble_getAllLightState(2), 0);
    ble_setMeshSupportForTests(1);
    EXPECT_EQ(ble_getLightState(kNoDeviceId), 1);
    EXPECT_NE(testsupport::consoleLog().find("Remote Device ID is not Set"), std::string::npos);
    // Anything sent would have reached the simulator before this query's answer came back.
    ble_clearLightReplies();
    EXPECT_EQ(ble_getLightState(kLamp), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return ble_lightReplyCount() == 1; }));
    EXPECT_EQ(sentCount(kLightGetState), queries + 1);
}
} // namespace

namespace
{
uint64_t primitiveCount(meshgwsim::MeshGwSim *sim, uint16_t id)
{
    auto counters = sim->counters();
    auto it = counters.primitives.find(id);
    return it == counters.primitives.end() ? 0 : it->second;
}

TEST_F(MeshOperations, StackPrimitivesOfBringUp)
{
    sim->resetCounters();
    // The simulator counts a primitive when it has read it, which the pause after sending does
    // not promise. Primitives are read in the order sent, so once the start is counted, so is
    // everything sent before it.
    // The reset path: reset and init with role 1 before the start, then the 23 models again.
    EXPECT_EQ(MeshGwInitialize(1), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return primitiveCount(sim, 0x0001) >= 1; }));
    EXPECT_EQ(primitiveCount(sim, 0x0003), 1u);
    EXPECT_EQ(primitiveCount(sim, 0x0000), 1u);
    EXPECT_EQ(primitiveCount(sim, 0x0001), 1u);
    EXPECT_TRUE(testsupport::waitFor([] { return sim->counters().registrations.size() == 23; }));

    EXPECT_EQ(MeshGwInitialize(0), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return primitiveCount(sim, 0x0001) >= 2; }));
    EXPECT_EQ(primitiveCount(sim, 0x0003), 1u);
    EXPECT_EQ(primitiveCount(sim, 0x0000), 1u);
    EXPECT_EQ(primitiveCount(sim, 0x0001), 2u);

    const uint8_t nineNetworks[] = {9};
    ble_deliverCoreEventForTests(kEvNetworkIdList, 0, nineNetworks, sizeof nineNetworks);
    ASSERT_EQ(ble_meshNetIdCount(), 9);
    EXPECT_EQ(MeshGwIsNwIdPresent(), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return ble_meshNetIdCount() != 9; }));
    EXPECT_EQ(MeshGwDeInit(), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return primitiveCount(sim, 0x0002) >= 1; }));
    EXPECT_EQ(primitiveCount(sim, 0x0002), 1u);
}
} // namespace

namespace
{
constexpr uint16_t kPowerGetState = 0x8904;

TEST_F(MeshOperations, PowerQueryReachesTheLightAndItsAnswerIsFiled)
{
    meshgwsim::DeviceState s = stateOf(kOtherLamp);
    s.on = true;
    ASSERT_TRUE(sim->setState(kOtherLamp, s));
    ble_clearPowerReplies();
    uint64_t queries = sentCount(kPowerGetState);
    EXPECT_EQ(ble_getPowerState(kOtherLamp), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return ble_powerReplyCount() == 1; }));
    EXPECT_EQ(sentCount(kPowerGetState), queries + 1);
    PowerReply reply;
    ASSERT_TRUE(ble_firstPowerReply(&reply));
    EXPECT_EQ(reply.sourceId, kOtherLamp);
    EXPECT_EQ(reply.powerState, 1u);
    EXPECT_TRUE(stateOf(kOtherLamp).on);
}

TEST_F(MeshOperations, LevelAnsweredWithAnotherLevelFails)
{
    meshgwsim::Fault wrong;
    wrong.kind = meshgwsim::FaultKind::WrongState;
    wrong.address = kLamp;
    sim->injectFault(wrong);
    EXPECT_EQ(ble_setLightLevel(kLamp, 50), 1);
    // The light took the level; only its answer says otherwise.
    EXPECT_EQ(stateOf(kLamp).level, 136);
    EXPECT_EQ(ble_lightReplyCount(), 1u);
}

// The longest pass phrase a key can give goes out whole, each character in its place.
TEST_F(MeshOperations, PassPhraseOfSixtyFourCharactersReachesTheGatewayWhole)
{
    const std::string phrase = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    ASSERT_EQ(phrase.size(), kPassPhraseMax);
    EXPECT_EQ(ble_setPassPhrase(phrase.c_str(), kGatewayDeviceId), 0);
    ASSERT_TRUE(testsupport::waitFor(
        [&]
        {
            std::string got;
            uint8_t id = 0;
            return sim->network(&id, &got) && got == phrase;
        }));
    JsonPtr status = ble_jsonParse(sim->control(R"({"cmd":"status"})"));
    json_object *network = ble_jsonMember(status.get(), "network");
    EXPECT_EQ(json_object_get_int(ble_jsonMember(network, "local_device_id")), kGatewayDeviceId);
}
} // namespace

namespace
{
// The deadlines are the pauses the looks used to add up to, so an answer that comes late but
// inside them counts as it always did: each answer here is due 100 ms (scaled) before its
// operation's deadline.
TEST_F(MeshOperations, AnAnswerJustInsideTheDeadlineStillCounts)
{
    setLevel(kLamp, 198);
    const struct
    {
        const char *name;
        long deadlineMs; // unscaled
        std::function<bool()> run;
    } cases[] = {
        // The level kept is the late answer's, not the 127 of a silent light.
        {"level before a colour (2 x 1 s)", 2000,
         [] { return ble_setLightColor(kLamp, 0x00FF00, -1) == 0 && stateOf(kLamp).level == 198; }},
        {"power (60 x 50 ms)", 3000, [] { return ble_setPowerState(kLamp, 1) == 0; }},
        {"level (3 x 1 s)", 3000, [] { return ble_setLightLevel(kLamp, 78) == 0; }},
        {"all lights (3 x 1 s)", 3000, [] { return ble_getAllLightState(2) == 0 && ble_lightReplyCount() == 2; }},
        {"one light's state (4 x 1 s)", 4000,
         [] {
             LightReply reply;
             return ble_queryLightState(kLamp) == 0 && ble_lightReplyOf(kLamp, &reply);
         }},
    };
    for (const auto &c : cases)
    {
        meshgwsim::Fault late;
        late.kind = meshgwsim::FaultKind::LateAnswer;
        late.address = kLamp;
        late.delayMs = c.deadlineMs - 500 - 100; // behind the lamp's own 100 ms
        sim->injectFault(late);
        EXPECT_TRUE(c.run()) << c.name;
    }
}

// A light that stays silent fails the operation at the deadline, not earlier: an answer of
// the other kind, due 100 ms (scaled) before it, is in when the failure comes.
TEST_F(MeshOperations, ASilentLightFailsOnlyAtTheDeadline)
{
    const struct
    {
        const char *name;
        std::function<void()> askReference;
        std::function<int()> run;
        std::function<bool()> referenceIn;
    } cases[] = {
        {"power", [] { ble_clearLightReplies(); ble_getLightState(kOtherLamp); },
         [] { return ble_setPowerState(kFarLamp, 1); },
         [] {
             LightReply reply;
             return ble_lightReplyOf(kOtherLamp, &reply);
         }},
        {"level", [] { ble_clearPowerReplies(); ble_getPowerState(kOtherLamp); },
         [] { return ble_setLightLevel(kFarLamp, 40); },
         [] {
             PowerReply reply;
             return ble_firstPowerReply(&reply) && reply.sourceId == kOtherLamp;
         }},
    };
    for (const auto &c : cases)
    {
        meshgwsim::Fault late;
        late.kind = meshgwsim::FaultKind::LateAnswer;
        late.address = kOtherLamp;
        late.delayMs = 3000 - 500 - 100;
        sim->injectFault(late);
        c.askReference();
        EXPECT_EQ(c.run(), 1) << c.name;
        EXPECT_TRUE(c.referenceIn()) << c.name << ": the failure came before the deadline";
    }
}
} // namespace
