// A new light taken into the mesh and out again through the real daemon on the simulated mesh
// of one unit: startscan, getscan until ready, link, set, unlink.
#include "harness.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using itest::member;

constexpr const char *kNewLamp = "00112233445566778899aabbccddeeff";

std::string devices(const std::string &newLamp)
{
    return R"([{"uuid": "0102030405060708090a0b0c0d0e0f10", "name": "Desk", "address": 32770},)" + newLamp + "]";
}

class Discovery : public ::testing::Test
{
protected:
    static itest::SandboxOptions options(const std::string &newLamp)
    {
        itest::SandboxOptions o;
        o.devices = devices(newLamp);
        o.iotBle = "config iot_ble 'iot_ble'\n\nconfig device 'ble_32770'\n\toption module 'ble'\n\toption category "
                   "'light'\n\toption devId '32770'\n\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n";
        return o;
    }

    void start(const std::string &newLamp)
    {
        // The inquiry gives the gateway five pauses to confirm its start: at a larger scale than
        // usual, so that a loaded machine does not turn a slow confirmation into an empty scan.
        itest::DaemonOptions daemon;
        daemon.timeScale = "0.2";
        h = std::make_unique<itest::Harness>(std::vector<std::string>{"-m", "1"}, options(newLamp), daemon);
        ASSERT_TRUE(h->daemon.started());
        ASSERT_NE(h->manager.waitRegistration(), nullptr) << h->sandbox.console();
        ASSERT_TRUE(testsupport::waitFor([&] {
            JsonPtr s = itest::meshControl(h->sandbox, R"({"cmd":"status"})");
            return member(s.get(), {"network"}) != nullptr;
        })) << h->sandbox.console();
    }

    itest::RecordPtr call(const std::string &operation, const std::string &payload)
    {
        return h->manager.call(*itest::makeOperation(operation, h->manager.nextSeq(), payload));
    }

    // startscan, then getscan until the scan is over; the last getscan reply.
    itest::RecordPtr scan()
    {
        auto started = call("startscan", "{}");
        EXPECT_NE(started, nullptr);
        EXPECT_EQ(started->body.result, 0);
        itest::RecordPtr last;
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                last = call("getscan", "");
                return last != nullptr && last->body.result != 2;
            },
            std::chrono::seconds(60)))
            << h->sandbox.console();
        return last;
    }

    JsonPtr simDevice(const std::string &uuid)
    {
        JsonPtr answer = itest::meshControl(h->sandbox, R"({"cmd":"devices"})");
        json_object *list = member(answer.get(), {"devices"});
        for (size_t i = 0; i < ble_jsonLength(list); ++i)
        {
            json_object *d = ble_jsonAt(list, i);
            if (ble_jsonText(ble_jsonMember(d, "uuid")) == uuid)
            {
                return JsonPtr(json_object_get(d));
            }
        }
        return nullptr;
    }

    std::unique_ptr<itest::Harness> h;
};

TEST_F(Discovery, NewLightIsFoundAssociatedLinkedSwitchedAndRemoved)
{
    start(R"({"uuid": "00112233445566778899aabbccddeeff", "name": "NewLamp", "on": 1, "models": [19, 20]})");
    auto result = scan();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->body.result, 0);
    JsonPtr found = ble_jsonParse(result->body.payload, sizeof result->body.payload);
    ASSERT_EQ(ble_jsonLength(found.get()), 1u) << result->body.payload;
    json_object *element = ble_jsonAt(found.get(), 0);
    std::string id(ble_jsonText(member(element, {"fixed", "id"})));
    int address = 0;
    ASSERT_TRUE(ble_jsonGetInt(ble_jsonMember(element, "detail"), "devId", &address));
    EXPECT_EQ(id, "ble_" + std::to_string(address));
    EXPECT_EQ(ble_jsonText(member(element, {"fixed", "category"})), "light");
    EXPECT_EQ(json_object_get_int(member(element, {"fixed", "subcategory"})), 67);
    EXPECT_EQ(ble_jsonText(member(element, {"detail", "name"})), "TmV3TGFtcA==");
    EXPECT_EQ(ble_jsonText(member(element, {"detail", "uniqueId"})), kNewLamp);

    // In the network under the chosen id, and switched off by the association.
    JsonPtr lamp = simDevice(kNewLamp);
    ASSERT_NE(lamp, nullptr);
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(lamp.get(), "associated")));
    EXPECT_EQ(json_object_get_int(ble_jsonMember(lamp.get(), "address")), address);
    EXPECT_EQ(json_object_get_int(ble_jsonMember(lamp.get(), "on")), 0);

    auto linked = call("link", R"([{"fixed":{"id":")" + id + R"("}}])");
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->body.result, 0);
    auto again = call("getscan", "");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->body.payload[0], '\0');

    // The IoT manager keeps the configuration.
    h->sandbox.writeFile("/etc/config/iot_ble",
                         h->sandbox.readFile("/etc/config/iot_ble") + "\nconfig device '" + id +
                             "'\n\toption module 'ble'\n\toption category 'light'\n\toption devId '" +
                             std::to_string(address) + "'\n\toption uniqueId '" + kNewLamp + "'\n");
    auto set = call("set", R"([{"fixed":{"id":")" + id + R"(","category":"light","module":"ble"},"detail":{"on":1}}])");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->body.result, 0) << h->sandbox.console();
    EXPECT_EQ(json_object_get_int(ble_jsonMember(simDevice(kNewLamp).get(), "on")), 1);

    auto unlinked = call("unlink", R"([{"fixed":{"id":")" + id + R"("}}])");
    ASSERT_NE(unlinked, nullptr);
    EXPECT_EQ(unlinked->body.result, 0) << h->sandbox.console();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return !json_object_get_boolean(ble_jsonMember(simDevice(kNewLamp).get(), "associated")); }));
}

TEST_F(Discovery, ALightWithoutAppearanceIsNamedLight)
{
    start(R"({"uuid": "00112233445566778899aabbccddeeff", "appears": false, "models": [19, 21]})");
    auto result = scan();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->body.result, 0);
    JsonPtr found = ble_jsonParse(result->body.payload, sizeof result->body.payload);
    ASSERT_EQ(ble_jsonLength(found.get()), 1u) << result->body.payload;
    EXPECT_EQ(ble_jsonText(member(ble_jsonAt(found.get(), 0), {"detail", "name"})), "TGlnaHQ=");
    EXPECT_EQ(ble_jsonText(member(ble_jsonAt(found.get(), 0), {"fixed", "category"})), "switch");
    EXPECT_NE(h->sandbox.console().find("use default name:Light"), std::string::npos);
}

TEST_F(Discovery, AnAssociationRefusedOrNeverCompletedRecordsNothing)
{
    for (const char *fault : {"refuse_assoc", "stall_assoc"})
    {
        SCOPED_TRACE(fault);
        start(R"({"uuid": "00112233445566778899aabbccddeeff", "name": "NewLamp"})");
        ASSERT_NE(itest::meshControl(h->sandbox, std::string(R"({"cmd":"fault","kind":")") + fault + R"("})"), nullptr);
        auto result = scan();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->body.result, 0);
        EXPECT_EQ(result->body.payload[0], '\0');
        EXPECT_NE(h->sandbox.console().find("fail to associate node"), std::string::npos);
        EXPECT_FALSE(json_object_get_boolean(ble_jsonMember(simDevice(kNewLamp).get(), "associated")));
        h.reset();
    }
}
} // namespace
