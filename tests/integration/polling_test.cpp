// The status polling thread of the real daemon on the simulated mesh of one unit: a light that
// stops answering is shown offline only after five polls, one that changed on its own shows up
// changed after the next poll, and a kept trigger on it sends its notice.
#include "harness.h"
#include "installation.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using itest::member;

const char *kIotBle = R"(config device 'ble_2'
	option module 'ble'
	option category 'light'
	option uniqueId '00112233445566778899aabbccdd0002'
	option devId '2'

config device 'ble_3'
	option module 'ble'
	option category 'light'
	option uniqueId '00112233445566778899aabbccdd0003'
	option devId '3'
)";

const char *kDevices = R"([
  {"uuid": "00112233445566778899aabbccdd0002", "address": 2, "on": 1},
  {"uuid": "00112233445566778899aabbccdd0003", "address": 3, "on": 1}
])";

class Polling : public ::testing::Test
{
protected:
    static itest::SandboxOptions options()
    {
        itest::SandboxOptions o;
        o.iotBle = kIotBle;
        o.devices = kDevices;
        return o;
    }

    void SetUp() override
    {
        ASSERT_TRUE(h.daemon.started());
        ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    }

    // One light-state query to all devices per poll.
    long polls()
    {
        JsonPtr answer = itest::meshControl(h.sandbox, R"({"cmd":"counters"})");
        json_object *n = member(answer.get(), {"counters", "models", "0x8a07"});
        return n != nullptr ? static_cast<long>(json_object_get_int64(n)) : 0;
    }

    bool waitPolls(long count)
    {
        long from = polls();
        return testsupport::waitFor([&] { return polls() >= from + count; }, std::chrono::seconds(60));
    }

    // A device's detail member in a getlist answer (served from the cache the polls keep).
    std::string listed(const char *id, const char *key)
    {
        auto reply = h.manager.call(*itest::makeOperation("getlist", h.manager.nextSeq(), "[]"));
        if (reply == nullptr)
        {
            return "no reply";
        }
        JsonPtr list = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
        for (size_t i = 0; i < ble_jsonLength(list.get()); ++i)
        {
            json_object *element = ble_jsonAt(list.get(), i);
            if (ble_jsonText(member(element, {"fixed", "id"})) == id)
            {
                return ble_jsonString(member(element, {"detail", key}));
            }
        }
        return "missing";
    }

    itest::Harness h{{"-m", "1"}, options()};
};

TEST_F(Polling, ASilentLightIsOfflineAfterFivePollsAndOnlineAtTheFirstAnswer)
{
    ASSERT_TRUE(waitPolls(1));
    EXPECT_EQ(listed("ble_2", "isOnline"), "\"online\"");
    ASSERT_NE(itest::meshControl(h.sandbox, R"({"cmd":"set_device","address":2,"set":{"in_range":false}})"), nullptr);
    // Four silent polls still show it online; the fifth does not. Polls are counted at the
    // simulator, so the look in between may fall one poll late: it is made right after the
    // fourth is counted and must not yet be the fifth's result.
    ASSERT_TRUE(waitPolls(4));
    EXPECT_TRUE(testsupport::waitFor([&] { return listed("ble_2", "isOnline") == "\"offline\""; }, std::chrono::seconds(60)))
        << h.sandbox.console();
    EXPECT_EQ(listed("ble_3", "isOnline"), "\"online\"");
    ASSERT_NE(itest::meshControl(h.sandbox, R"({"cmd":"set_device","address":2,"set":{"in_range":true}})"), nullptr);
    EXPECT_TRUE(testsupport::waitFor([&] { return listed("ble_2", "isOnline") == "\"online\""; }, std::chrono::seconds(60)));
}

TEST_F(Polling, AChangeAtTheWallSwitchReachesTheCacheAndTheKeptTrigger)
{
    ASSERT_TRUE(waitPolls(1));
    const int32_t seq = 4242;
    auto reg = itest::makeOperation("trig_reg", seq,
                                    R"([{"fixed":{"id":"ble_3","category":"light"},"detail":{"onoff":1,"triggerType":0}}])",
                                    "trigger");
    ASSERT_EQ(h.sandbox.send(reg.get()), 0);
    auto isNotice = [&](const IotMsg &m) { return m.body.seqNum == seq && fieldText(m.body.operation) == "trig_notice"; };
    auto first = h.manager.waitFor(isNotice);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(fieldText(first->body.payload).find(R"("triggered":1)"), std::string::npos) << first->body.payload;
    size_t after = h.manager.count();

    // Switched off by hand: no message from the daemon, only the next poll sees it.
    ASSERT_NE(itest::meshControl(h.sandbox, R"({"cmd":"set_device","address":3,"set":{"on":0}})"), nullptr);
    EXPECT_TRUE(testsupport::waitFor([&] { return listed("ble_3", "on") == "0"; }, std::chrono::seconds(60)));
    auto second = h.manager.waitFor(isNotice, itest::kDeadline, after);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(fieldText(second->body.payload).find(R"("triggered":0)"), std::string::npos) << second->body.payload;

    // Polls that find nothing new send nothing more.
    size_t settled = h.manager.count();
    ASSERT_TRUE(waitPolls(3));
    EXPECT_EQ(h.manager.waitFor(isNotice, std::chrono::milliseconds(1), settled), nullptr);
}

// A poll that waits for a silent light holds nobody up: a get from the cache that comes while
// it waits is answered with the cache as it stood before the poll, whose own list (a light
// switched off at the wall meanwhile) is stored only when the wait is over. At 0.5 the wait
// for the silent light is 1.5 s, far longer than a get's round trip.
TEST(PollingWindow, AGetFromTheCacheIsAnsweredWhileThePollWaitsForASilentLight)
{
    itest::DaemonOptions slow;
    slow.timeScale = "0.5";
    itest::SandboxOptions o;
    o.iotBle = kIotBle;
    o.devices = kDevices;
    itest::Harness h{{"-m", "1"}, o, slow};
    ASSERT_TRUE(h.daemon.started());
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    auto polls = [&] {
        JsonPtr answer = itest::meshControl(h.sandbox, R"({"cmd":"counters"})");
        json_object *n = member(answer.get(), {"counters", "models", "0x8a07"});
        return n != nullptr ? static_cast<long>(json_object_get_int64(n)) : 0;
    };
    const std::string get = R"([{"fixed":{"id":"ble_3","category":"light"}}])";
    auto onOf3 = [&] {
        auto reply = h.manager.call(*itest::makeOperation("get", h.manager.nextSeq(), get));
        if (reply == nullptr)
        {
            return std::string("no reply");
        }
        JsonPtr list = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
        return ble_jsonString(member(ble_jsonAt(list.get(), 0), {"detail", "on"}));
    };
    // A first poll fills the cache; the get is then answered from it.
    ASSERT_TRUE(testsupport::waitFor([&] { return onOf3() == "1"; }, std::chrono::seconds(60))) << h.sandbox.console();

    ASSERT_NE(itest::meshControl(h.sandbox, R"({"cmd":"set_device","address":2,"set":{"in_range":false}})"), nullptr);
    ASSERT_NE(itest::meshControl(h.sandbox, R"({"cmd":"set_device","address":3,"set":{"on":0}})"), nullptr);
    const long before = polls();
    ASSERT_TRUE(testsupport::waitFor([&] { return polls() > before; }, std::chrono::seconds(60)));
    // The poll has asked the lights and waits for ble_2 now.
    EXPECT_EQ(onOf3(), "1") << "the get waited for the poll's store";
    // The poll's reading is not lost: it is stored once its wait is over.
    EXPECT_TRUE(testsupport::waitFor([&] { return onOf3() == "0"; }, std::chrono::seconds(60))) << h.sandbox.console();
}

TEST(PollingInstallation, TheMainUnitsPollCarriesTheSatellitesDevices)
{
    itest::Installation inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.start({"-m", "1"}));
    ASSERT_TRUE(inst.waitMeshes());
    ASSERT_TRUE(inst.waitRoles());
    // Hall and Porch are out of the main unit's range: polls of its own mesh alone would show
    // them offline after five of them. The satellites hear them.
    auto pollsOfMain = [&] {
        JsonPtr answer = itest::meshControl(inst.main(), R"({"cmd":"counters"})");
        json_object *n = member(answer.get(), {"counters", "models", "0x8a07"});
        return n != nullptr ? static_cast<long>(json_object_get_int64(n)) : 0;
    };
    long from = pollsOfMain();
    ASSERT_TRUE(testsupport::waitFor([&] { return pollsOfMain() >= from + 7; }, std::chrono::seconds(90)));
    auto reply = inst.manager().call(*itest::makeOperation("getlist", inst.manager().nextSeq(), "[]"));
    ASSERT_NE(reply, nullptr);
    JsonPtr list = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
    ASSERT_EQ(ble_jsonLength(list.get()), 3u) << reply->body.payload;
    for (size_t i = 0; i < 3; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        EXPECT_EQ(ble_jsonText(member(element, {"detail", "isOnline"})), "online")
            << ble_jsonText(member(element, {"fixed", "id"}));
    }
}
} // namespace
