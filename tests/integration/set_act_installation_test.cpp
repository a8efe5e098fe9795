// get, getlist, set, act and act_QR across a main unit and two satellites, each the real daemon
// on its own simulated mesh: a device that only a satellite reaches is read and switched there,
// and the satellite's success overrules the main unit's own failure; without a satellite's
// answer the failure stands.
#include "installation.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using itest::member;

std::string setOn(const char *id)
{
    return R"([{"fixed":{"id":")" + std::string(id) + R"(","category":"light","module":"ble"},"detail":{"on":1}}])";
}

using itest::errOf;

class SetAcrossUnits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inst.ok());
        // Every unit knows every light; each unit's mesh reaches only its own (the main unit
        // ble_32770, the first satellite ble_32771).
        ASSERT_TRUE(inst.start({"-m", "1"}));
        for (size_t u = 0; u <= inst.satellites(); ++u)
        {
            ASSERT_TRUE(testsupport::waitFor([&] {
                JsonPtr s = itest::meshControl(inst.unit(u), R"({"cmd":"status"})");
                return member(s.get(), {"network"}) != nullptr;
            })) << "unit " << u << ": " << inst.unit(u).console();
        }
        // Until a unit's first poll has stored its list, its cache knows no device: a request
        // that comes before then does not wait for the poll and finds ble_32771 unknown. The
        // main unit's list shows it online once the main unit's poll has merged what the first
        // satellite, its own cache filled by then, said of it.
        auto hallOnline = [&] {
            auto reply = inst.manager().call(*itest::makeOperation("getlist", inst.manager().nextSeq(), "[]"));
            JsonPtr list = ble_jsonParse(reply != nullptr ? fieldText(reply->body.payload) : std::string_view());
            for (size_t i = 0; i < ble_jsonLength(list.get()); ++i)
            {
                json_object *element = ble_jsonAt(list.get(), i);
                if (ble_jsonText(member(element, {"fixed", "id"})) == "ble_32771")
                {
                    return ble_jsonText(member(element, {"detail", "isOnline"})) == "online";
                }
            }
            return false;
        };
        ASSERT_TRUE(testsupport::waitFor(hallOnline)) << inst.main().console();
    }

    itest::RecordPtr call(const std::string &payload)
    {
        return inst.manager().call(*itest::makeOperation("set", inst.manager().nextSeq(), payload));
    }

    int lampOn()
    {
        JsonPtr answer = itest::meshControl(inst.unit(1), R"({"cmd":"device","address":32771})");
        int on = -1;
        ble_jsonGetInt(member(answer.get(), {"device"}), "on", &on);
        return on;
    }

    itest::Installation inst;
};

TEST_F(SetAcrossUnits, SatelliteThatReachesTheDeviceTurnsTheLocalFailureIntoSuccess)
{
    auto reply = call(setOn("ble_32771"));
    ASSERT_NE(reply, nullptr) << inst.main().console();
    EXPECT_EQ(reply->body.result, 0) << inst.main().console();
    EXPECT_EQ(errOf(*reply), 0) << reply->body.payload;
    EXPECT_EQ(lampOn(), 1);
    // The main unit tried its own mesh first and failed there.
    EXPECT_NE(inst.main().console().find("Fail to set ble_32771 on"), std::string::npos) << inst.main().console();

    // A device nobody knows: the main unit's code stands, as no satellite did it either.
    reply = call(setOn("ble_40000"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->body.result, 1);
    EXPECT_EQ(errOf(*reply), -3001) << reply->body.payload;
}

// The shortcuts too: the main unit's own command fails, the first satellite's succeeds.
TEST_F(SetAcrossUnits, ShortcutsASatelliteCarriesOutSucceed)
{
    for (const char *operation : {"act", "act_QR"})
    {
        SCOPED_TRACE(operation);
        auto reply =
            inst.manager().call(*itest::makeOperation(operation, inst.manager().nextSeq(), setOn("ble_32771")));
        ASSERT_NE(reply, nullptr) << inst.main().console();
        EXPECT_EQ(reply->body.result, 0) << reply->body.payload << "\n" << inst.main().console();
        EXPECT_EQ(errOf(*reply), 0) << reply->body.payload;
        EXPECT_EQ(lampOn(), 1);
    }
}

TEST_F(SetAcrossUnits, GetAndGetlistCarryTheDevicesOnlyASatelliteHears)
{
    ASSERT_TRUE(inst.waitRoles());
    // The main unit's own mesh cannot reach ble_32771; what it knows of it came through the
    // first satellite (its first poll already asked them).
    auto get = inst.manager().call(*itest::makeOperation(
        "get", inst.manager().nextSeq(), R"([{"fixed":{"id":"ble_32771","category":"light","module":"ble"}}])"));
    ASSERT_NE(get, nullptr) << inst.main().console();
    EXPECT_EQ(get->body.result, 0) << get->body.payload;
    JsonPtr one = ble_jsonParse(get->body.payload, sizeof get->body.payload);
    ASSERT_EQ(ble_jsonLength(one.get()), 1u) << get->body.payload;
    EXPECT_EQ(ble_jsonText(member(ble_jsonAt(one.get(), 0), {"fixed", "id"})), "ble_32771");
    EXPECT_EQ(ble_jsonText(member(ble_jsonAt(one.get(), 0), {"detail", "isOnline"})), "online") << get->body.payload;

    // The list the main unit builds holds every unit's devices, each heard by some unit.
    auto list = inst.manager().call(*itest::makeOperation("getlist", inst.manager().nextSeq(), "[]"));
    ASSERT_NE(list, nullptr) << inst.main().console();
    EXPECT_EQ(list->body.result, 0);
    JsonPtr devices = ble_jsonParse(list->body.payload, sizeof list->body.payload);
    ASSERT_EQ(ble_jsonLength(devices.get()), 3u) << list->body.payload;
    for (size_t i = 0; i < 3; ++i)
    {
        json_object *element = ble_jsonAt(devices.get(), i);
        EXPECT_EQ(ble_jsonText(member(element, {"detail", "isOnline"})), "online")
            << ble_jsonText(member(element, {"fixed", "id"}));
    }
}

TEST_F(SetAcrossUnits, WithoutTheSatellitesAnswerTheLocalFailureStands)
{
    for (const char *spoil : {R"({"cmd":"answer","mode":"drop","key":"data"})",
                              R"({"cmd":"answer","mode":"drop","key":"data.result.data"})"})
    {
        SCOPED_TRACE(spoil);
        ASSERT_NE(inst.control(R"({"cmd":"reset"})").find("\"ok\":true"), std::string::npos);
        ASSERT_NE(inst.control(spoil).find("\"ok\":true"), std::string::npos);
        auto reply = call(setOn("ble_32771"));
        ASSERT_NE(reply, nullptr) << inst.main().console();
        EXPECT_EQ(reply->body.result, 1) << reply->body.payload;
        EXPECT_EQ(errOf(*reply), -3303) << reply->body.payload;
    }
}
} // namespace
