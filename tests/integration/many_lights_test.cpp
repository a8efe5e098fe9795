// The polls of the real daemon hear every light that answers: a home with more lights than a
// small reply table once held, and a list whose light at address 0 stays silent while the
// others answer, so that a cleared entry of the table could pass for its answer.
#include "harness.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
using itest::member;

std::string uuidOf(int address)
{
    char uuid[33];
    snprintf(uuid, sizeof uuid, "00112233445566778899aabbcc%06x", address);
    return uuid;
}

// A configured light for each address; the simulator has those of `answering` in range.
itest::SandboxOptions lights(const std::vector<int> &configured, const std::vector<int> &answering)
{
    itest::SandboxOptions o;
    std::string iotBle;
    for (int a : configured)
    {
        iotBle += "config device 'ble_" + std::to_string(a) + "'\n\toption module 'ble'\n\toption category 'light'\n" +
                  "\toption uniqueId '" + uuidOf(a) + "'\n\toption devId '" + std::to_string(a) + "'\n\n";
    }
    std::string devices = "[";
    for (int a : answering)
    {
        devices += std::string(devices.size() > 1 ? "," : "") + R"({"uuid":")" + uuidOf(a) +
                   R"(","address":)" + std::to_string(a) + R"(,"on":1,"level":136})";
    }
    o.iotBle = iotBle;
    o.devices = devices + "]";
    return o;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int a = from; a <= to; ++a)
    {
        v.push_back(a);
    }
    return v;
}

class PolledLights : public ::testing::Test
{
protected:
    // The getlist answer (served from the cache the polls keep), id -> detail text.
    std::map<std::string, JsonPtr> listed(itest::Harness &h)
    {
        std::map<std::string, JsonPtr> out;
        auto reply = h.manager.call(*itest::makeOperation("getlist", h.manager.nextSeq(), "[]"));
        if (reply == nullptr)
        {
            return out;
        }
        JsonPtr list = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
        for (size_t i = 0; i < ble_jsonLength(list.get()); ++i)
        {
            json_object *element = ble_jsonAt(list.get(), i);
            out[std::string(ble_jsonText(member(element, {"fixed", "id"})))] =
                ble_jsonParse(ble_jsonString(member(element, {"detail"})));
        }
        return out;
    }

    static std::string key(const std::map<std::string, JsonPtr> &list, const std::string &id, const char *name)
    {
        auto it = list.find(id);
        if (it == list.end())
        {
            return "missing";
        }
        json_object *value = member(it->second.get(), {name});
        return value == nullptr ? "absent" : ble_jsonString(value);
    }

    // True when a light shows the state it answered with (on, level 136 = 50 %).
    static bool showsItsState(const std::map<std::string, JsonPtr> &list, int address)
    {
        std::string id = "ble_" + std::to_string(address);
        return key(list, id, "on") == "1" && key(list, id, "bri") == "50" && key(list, id, "briefState") == "\"on\"" &&
               key(list, id, "isOnline") == "\"online\"";
    }
};

TEST_F(PolledLights, FortyLightsAllShowTheirStateAfterAPoll)
{
    const std::vector<int> all = range(1, 40);
    itest::Harness h({"-m", "1"}, lights(all, all));
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    std::vector<int> missing;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            auto list = listed(h);
            missing.clear();
            for (int a : all)
            {
                if (!showsItsState(list, a))
                {
                    missing.push_back(a);
                }
            }
            return list.size() == all.size() && missing.empty();
        },
        std::chrono::seconds(60)))
        << missing.size() << " lights without their state, the first ble_" << (missing.empty() ? 0 : missing[0]);
    EXPECT_EQ(h.sandbox.console().find("reply table full"), std::string::npos);
}

// Five lights answer, ble_0 does not: after the polls that make a silent light offline it is
// offline, and it never shows a state it did not send.
TEST_F(PolledLights, ASilentLightAtAddressZeroIsOffline)
{
    itest::Harness h({"-m", "1"}, lights(range(0, 5), range(1, 5)));
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    bool answeredSeen = false;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            auto list = listed(h);
            bool othersShown = true;
            for (int a = 1; a <= 5; ++a)
            {
                othersShown = othersShown && showsItsState(list, a);
            }
            answeredSeen = answeredSeen || key(list, "ble_0", "on") != "absent";
            return othersShown && key(list, "ble_0", "isOnline") == "\"offline\"";
        },
        std::chrono::seconds(90)))
        << h.sandbox.console();
    EXPECT_FALSE(answeredSeen) << "ble_0 showed a state it never sent";
}
} // namespace
