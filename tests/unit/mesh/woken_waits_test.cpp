// The operations' waits end when the light's answer is filed, not at the next of the pauses
// they once looked between. Unscaled, so the simulator's device delays and the pauses the
// operations used to take keep their real proportions: each case asks a reference light first,
// whose answer is due after the quick light's answer and before the pause that a look-then-pause
// wait would have ended with. The operation must be over before that reference is filed.
#include "gateway/testing/gateway_testing.h"
#include "mesh/mesh.h"
#include "mesh/testing/mesh_testing.h"

#include "meshgw_sim.h"
#include "support/sim_session.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>

namespace
{
const bool kUnscaled = setenv("BLEMESHD_TIME_SCALE", "1", 1) == 0;

constexpr uint16_t kQuick = 0x0010;      // answers in 20 ms
constexpr uint16_t kBeforePower = 0x0011; // answers in 40 ms: before the 50-ms pause of a power set
constexpr uint16_t kBeforeLight = 0x0012; // answers in 500 ms: before the 1-s pause of the others

meshgwsim::Device lamp(uint16_t address, const char *uuid, long latencyMs)
{
    meshgwsim::Device d;
    d.uuid = uuid;
    d.associated = true;
    d.address = address;
    d.latencyMs = latencyMs;
    return d;
}

class WokenWaits : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kUnscaled);
        session.start([](meshgwsim::MeshGwSim &s) {
            s.putDevice(lamp(kQuick, "00112233445566778899aabbccddee10", 20));
            s.putDevice(lamp(kBeforePower, "00112233445566778899aabbccddee11", 40));
            s.putDevice(lamp(kBeforeLight, "00112233445566778899aabbccddee12", 500));
        });
    }
    static void TearDownTestSuite() { session.stop(); }

    void SetUp() override
    {
        session.sim->clearFaults();
        ble_setMeshSupportForTests(1);
        ::testing::internal::CaptureStdout(); // the traces of every event
    }
    void TearDown() override
    {
        std::string traces = ::testing::internal::GetCapturedStdout();
        if (HasFailure())
        {
            std::cout << traces;
        }
    }

    static testsupport::SimSession session;
};
testsupport::SimSession WokenWaits::session;

TEST_F(WokenWaits, AnOperationEndsAtTheLightsAnswer)
{
    const struct
    {
        const char *name;
        uint16_t reference;
        std::function<int()> run;
    } cases[] = {
        {"power", kBeforePower, [] { return ble_setPowerState(kQuick, 1); }},
        {"level", kBeforeLight, [] { return ble_setLightLevel(kQuick, 50); }},
        {"colour temperature", kBeforeLight, [] { return ble_setLightColorTemp(kQuick, 3000); }},
        {"colour keeping the level", kBeforeLight, [] { return ble_setLightColor(kQuick, 0x2040FF, -1); }},
        {"state of one light (get)", kBeforeLight, [] { return ble_queryLightState(kQuick); }},
        {"network id list (bring-up)", kBeforeLight, [] { return MeshGwIsNwIdPresent(); }},
    };
    for (const auto &c : cases)
    {
        ble_clearLightReplies();
        // The light operations clear the table as they start; the reference's answer is still
        // on its way then and lands after the clear.
        ASSERT_EQ(ble_getLightState(c.reference), 0) << c.name;
        EXPECT_EQ(c.run(), 0) << c.name;
        LightReply reply;
        EXPECT_FALSE(ble_lightReplyOf(c.reference, &reply))
            << c.name << ": the operation ended only after a later answer was filed";
        // Its answer must not fall into the next case.
        ASSERT_TRUE(testsupport::waitFor([&] { return ble_lightReplyOf(c.reference, &reply); })) << c.name;
    }
}

// All lights: the wait ends once as many distinct lights as expected answered (at 40 ms), not
// at the end of a 1-s pause, by which the third light's answer (500 ms) would be in too.
TEST_F(WokenWaits, AllLightsQueryEndsAtTheLastExpectedAnswer)
{
    EXPECT_EQ(ble_getAllLightState(2), 0);
    EXPECT_EQ(ble_lightReplyCount(), 2u);
    LightReply reply;
    EXPECT_TRUE(ble_lightReplyOf(kQuick, &reply));
    EXPECT_FALSE(ble_lightReplyOf(kBeforeLight, &reply)) << "the wait went on past the expected answers";
    ASSERT_TRUE(testsupport::waitFor([] { return ble_lightReplyCount() == 3u; }));
}
} // namespace
