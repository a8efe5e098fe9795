// The status poll against the simulated mesh: what it asks, how it smooths the first list it
// stores, and how its trigger re-check and the trigger registration read the device states.
// Notices land at the IoT manager's endpoint 6 of the test's sandbox.
#include "polling/polling.h"

#include "handlers/handlers.h"
#include "history/history.h"
#include "history/testing/history_testing.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "support/request_body.h"
#include "triggers/testing/triggers_testing.h"
#include "triggers/triggers.h"

#include "handler_fixture.h"
#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace handlertest;

constexpr int32_t kSentinelSeq = 424243;

using testsupport::body;

std::string trigger(uint16_t address, int onoff, const std::string &extra = "")
{
    return R"({"fixed":{"id":")" + idOf(address) + R"(","category":"light"},"detail":{"onoff":)" +
           std::to_string(onoff) + extra + "}}";
}

meshgwsim::DeviceState power(bool on)
{
    meshgwsim::DeviceState s;
    s.on = on;
    return s;
}

// "detail"."isOnline" of a device in the cache, or "" when it is not there.
std::string cachedOnline(const std::string &cache, uint16_t address)
{
    JsonPtr list = ble_jsonParse(cache);
    json_object *element = ble_util_findElementInArray(list.get(), idOf(address).c_str());
    return std::string(ble_jsonText(ble_jsonMember(ble_jsonMember(element, "detail"), "isOnline")));
}

class PollMesh : public HandlerMeshTest
{
protected:
    void SetUp() override
    {
        HandlerMeshTest::SetUp();
        ASSERT_TRUE(manager.listening());
        ble_resetTriggersForTests();
        ble_resetOfflineTableForTests();
        // Not the main unit: the poll asks no satellite.
        ble_setRoleIsAP(0);
    }
    void TearDown() override { ble_setRoleIsAP(1); }

    void reg(int32_t seq, const std::string &payload)
    {
        auto request = body("trig_reg", seq, payload);
        auto reply = body("trig_reg", seq, "");
        ASSERT_EQ(ble_handleTrigReg(request.get(), reply.get()), 0);
    }

    // The "detail" texts of the notices sent since the last call, in the order they were sent
    // (a sentinel reply goes out last).
    std::vector<std::string> notices()
    {
        std::vector<std::string> out;
        for (const auto &record : manager.takeUntilSentinel(kSentinelSeq))
        {
            if (fieldText(record->body.operation) == "trig_notice")
            {
                out.emplace_back(fieldText(record->body.payload));
            }
        }
        return out;
    }

    // One poll cycle's device work on records of its own.
    static void poll(void (*afterStore)() = nullptr)
    {
        auto request = std::make_unique<IotMsgBody>();
        auto reply = std::make_unique<IotMsgBody>();
        ble_pollDevInfo(request.get(), reply.get(), afterStore);
    }

    ManagerEndpoint manager;
};

// What the handler of the set in the poll's gap returned; -1 until it ran.
int gapSetResult = -1;

TEST_F(PollMesh, ReCheckAfterASetInTheGapAnnouncesOnlyTheNewerState)
{
    // The lamp is off; the kept trigger wants it on.
    setState(kLamp, power(false));
    reg(1000001, "[" + trigger(kLamp, 1, R"(,"triggerType":0)") + "]");
    EXPECT_EQ(notices(), std::vector<std::string>{R"([{"fixed":{"id":"ble_32770","category":"light"},"detail":{"triggered":0}}])"});

    // The poll reads the lamp off and stores that; before its re-check a set switches the lamp
    // on and announces it.
    gapSetResult = -1;
    poll([] {
        auto set = body("set", 7, R"([{"fixed":{"id":"ble_32770","category":"light"},"detail":{"on":1}}])");
        auto reply = body("set", 7, "");
        gapSetResult = ble_handleSet(set.get(), reply.get());
    });
    ASSERT_EQ(gapSetResult, 0) << "the poll stored nothing, or the set failed";
    EXPECT_EQ(notices(), std::vector<std::string>{R"([{"fixed":{"id":"ble_32770","category":"light"},"detail":{"triggered":1}}])"});

    // The next poll hears the lamp on, as the automation was told.
    poll();
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(stateOf(kLamp).on);
}

TEST_F(PollMesh, RegistrationWithAnEmptyCacheAsksTheMesh)
{
    setCache("");
    setState(kLamp, power(true));
    setState(kOtherLamp, power(false));
    reg(1000002, "[" + trigger(kLamp, 1, R"(,"triggerType":1)") + "," + trigger(kOtherLamp, 1) + "]");
    EXPECT_EQ(notices(), std::vector<std::string>{R"([{"fixed":{"id":"ble_32770","category":"light"},"detail":{"triggered":1}},)"
                                                  R"({"fixed":{"id":"ble_32771","category":"light"},"detail":{"triggered":0}}])"});
    EXPECT_EQ(traffic()[kLightGet], 1u);
}

TEST_F(PollMesh, FirstStoredListStartsTheOfflineCountsAgain)
{
    // The far lamp never answers. The first pass over the first list counts its silence once;
    // the pass over the stored list reads it back "online" and starts it at 0, so it shows
    // "offline" at the sixth poll, not the fifth.
    setCache("");
    for (int n = 1; n <= 6; ++n)
    {
        poll();
        EXPECT_EQ(cachedOnline(cache(), kFarLamp), n < 6 ? "online" : "offline") << "poll " << n;
    }
    EXPECT_EQ(cachedOnline(cache(), kLamp), "online");
}

TEST_F(PollMesh, ListWithoutLightsAsksTheMeshNothing)
{
    auto section = [](uint16_t address, const char *category) {
        return "\nconfig device '" + idOf(address) + "'\n\toption module 'ble'\n\toption category '" +
               category + "'\n\toption devId '" + std::to_string(address) + "'\n";
    };
    writeConfig("config iot_ble 'iot_ble'\n" + section(kSwitch, "switch") + section(kFan, "fan"));
    setCache("");
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    ble_initUpdateDevInfo(request.get(), reply.get());
    EXPECT_EQ(ble_updateDevInfo(request.get(), reply.get()), 0);
    EXPECT_NE(cache().find(idOf(kSwitch)), std::string::npos) << cache();
    // The simulator takes messages in order: once the switch has confirmed a command sent after
    // the poll, a query the poll sent would have been counted.
    {
        std::lock_guard<std::mutex> lock(meshOpLock);
        ASSERT_EQ(ble_setPowerState(kSwitch, 1), 0);
    }
    EXPECT_EQ(traffic()[kLightGet], 0u);
    EXPECT_EQ(traffic().total(), 1u);
}
} // namespace
