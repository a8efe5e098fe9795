// "set" against the simulated mesh: which commands go out, the code in the reply, and what the
// cache remembers.
#include "handlers/handlers.h"

#include "handler_fixture.h"

#include "platform/json.h"

#include <memory>
#include <atomic>
#include <string>
#include <thread>

namespace handlertest
{
namespace
{
std::unique_ptr<IotMsgBody> setRequest(const std::string &payload)
{
    auto body = std::make_unique<IotMsgBody>();
    memset(body.get(), 0, sizeof *body);
    ble_setText(body->operation, "set");
    ble_setText(body->module, "ble");
    ble_setText(body->payload, payload);
    return body;
}

std::string element(uint16_t address, const std::string &detail, const char *category = "light",
                    const char *role = "BLE_AP")
{
    std::string text = R"({"fixed":{"id":")" + idOf(address) + R"(","category":")" + category + R"("})";
    if (!detail.empty())
    {
        text += R"(,"detail":)" + detail;
    }
    if (role != nullptr)
    {
        text += R"(,"msg_role":")" + std::string(role) + "\"";
    }
    return text + "}";
}

struct SetResult
{
    int result;
    std::string payload;
};

SetResult runSet(const std::string &payload)
{
    auto request = setRequest(payload);
    auto reply = std::make_unique<IotMsgBody>();
    memcpy(reply.get(), request.get(), offsetof(IotMsgBody, payload));
    memset(reply->payload, 0, sizeof reply->payload);
    int result = ble_handleSet(request.get(), reply.get());
    return {result, std::string(reply->payload, strnlen(reply->payload, sizeof reply->payload))};
}

json_object *cachedDetail(json_object *list, uint16_t address)
{
    return ble_jsonMember(ble_util_findElementInArray(list, idOf(address).c_str()), "detail");
}

int intAt(json_object *obj, const char *key)
{
    int v = -99999;
    ble_jsonGetInt(obj, key, &v);
    return v;
}

class Set : public HandlerMeshTest
{
};

struct CommandCase
{
    const char *name;
    uint16_t address;
    const char *category;
    const char *detail; // "" for none
    const char *role;   // nullptr: no mark
    int result;
    int err;
    uint64_t power, level, rgb, ct, get;
};

const CommandCase kCommandCases[] = {
    {"on", kLamp, "light", R"({"on":1})", "BLE_AP", 0, 0, 1, 0, 0, 0, 0},
    {"off by any other value", kLamp, "light", R"({"on":7})", "BLE_AP", 0, 0, 1, 0, 0, 0, 0},
    {"brightness alone is one level command", kLamp, "light", R"({"bri":50})", "BLE_AP", 0, 0, 0, 1, 0, 0, 0},
    {"bri -1 is no change", kLamp, "light", R"({"bri":-1})", "BLE_AP", 0, 0, 0, 0, 0, 0, 0},
    {"bri 0 dims to nothing", kLamp, "light", R"({"bri":0})", "BLE_AP", 0, 0, 0, 1, 0, 0, 0},
    {"colour without bri asks the level first", kLamp, "light", R"({"rgb":65280})", "BLE_AP", 0, 0, 0, 0, 1, 0, 1},
    {"colour with bri carries it", kLamp, "light", R"({"rgb":65280,"bri":50})", "BLE_AP", 0, 0, 0, 0, 1, 0, 0},
    {"colour temperature", kLamp, "light", R"({"ct":3000})", "BLE_AP", 0, 0, 0, 0, 0, 1, 0},
    {"all of them in order", kLamp, "light", R"({"on":1,"bri":10,"ct":3500})", "BLE_AP", 0, 0, 1, 1, 0, 1, 0},
    {"switch takes on only", kSwitch, "switch", R"({"on":1,"bri":50,"ct":3000})", "BLE_AP", 0, 0, 1, 0, 0, 0, 0},
    {"no detail sends nothing", kLamp, "light", "", "BLE_AP", 0, 0, 0, 0, 0, 0, 0},
    {"unknown device on the main unit", 40000, "light", R"({"on":1})", "BLE_AP", 1, -3001, 0, 0, 0, 0, 0},
    {"unknown device on a satellite goes on", 40000, "light", R"({"on":1})", "BLE_RE", 1, -3303, 1, 0, 0, 0, 0},
    {"unknown device without a mark goes on", 40000, "light", R"({"on":1})", nullptr, 1, -3303, 1, 0, 0, 0, 0},
    {"power not confirmed stops there", kFarLamp, "light", R"({"on":1,"bri":20,"ct":3000})", "BLE_AP", 1, -3303, 1,
     0, 0, 0, 0},
    {"colour not confirmed", kFarLamp, "light", R"({"rgb":255,"bri":20,"ct":3000})", "BLE_AP", 1, -3301, 0, 0, 1, 0,
     0},
    {"level not confirmed", kFarLamp, "light", R"({"bri":20,"ct":3000})", "BLE_AP", 1, -3302, 0, 1, 0, 0, 0},
    {"colour temperature not confirmed", kFarLamp, "light", R"({"ct":3000})", "BLE_AP", 1, -3304, 0, 0, 0, 1, 0},
};

TEST_F(Set, CommandsAndCodes)
{
    for (const auto &c : kCommandCases)
    {
        SCOPED_TRACE(c.name);
        reset();
        SetResult r = runSet("[" + element(c.address, c.detail, c.category, c.role) + "]");
        EXPECT_EQ(r.result, c.result);
        JsonPtr reply = ble_jsonParse(r.payload);
        ASSERT_EQ(ble_jsonLength(reply.get()), 1u) << r.payload;
        json_object *e = ble_jsonAt(reply.get(), 0);
        EXPECT_EQ(intAt(e, "err"), c.err);
        EXPECT_EQ(ble_jsonMember(e, "detail"), nullptr);
        EXPECT_EQ(ble_jsonText(ble_jsonMember(ble_jsonMember(e, "fixed"), "id")), idOf(c.address));
        EXPECT_EQ(ble_jsonText(ble_jsonMember(e, "msg_role")), c.role != nullptr ? c.role : "");
        Traffic t = traffic();
        EXPECT_EQ(t[kPowerSet], c.power);
        EXPECT_EQ(t[kLightLevel], c.level);
        EXPECT_EQ(t[kLightRgb], c.rgb);
        EXPECT_EQ(t[kLightCt], c.ct);
        EXPECT_EQ(t[kLightGet], c.get);
        EXPECT_EQ(logged("ble_handleSet", "Can't find the device id in config"), c.address == 40000)
            << testsupport::consoleLog();
    }
}

// A switching reads only the power replies: it goes ahead of a light query that holds
// meshOpLock (a poll waiting for a light out of power) and is confirmed meanwhile. A dimming
// reads the light replies the query fills, and its commands go out once the query is over.
TEST_F(Set, ASwitchingGoesAheadOfALightQuery)
{
    const struct
    {
        const char *detail;
        bool aheadOfTheQuery;
    } cases[] = {{R"({"on":1})", true}, {R"({"on":0,"bri":50})", false}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.detail);
        reset();
        std::unique_lock<std::mutex> query(meshOpLock);
        std::atomic<bool> done{false};
        SetResult r{};
        std::thread set([&] {
            r = runSet("[" + element(kLamp, c.detail) + "]");
            done = true;
        });
        if (c.aheadOfTheQuery)
        {
            EXPECT_TRUE(testsupport::waitFor([&] { return done.load(); })) << "the switching waited for the query";
        }
        else
        {
            // Its commands go out in order under the lock, the power command too.
            EXPECT_FALSE(done.load());
            EXPECT_EQ(traffic()[kLightLevel], 0u);
        }
        query.unlock();
        set.join();
        EXPECT_EQ(r.result, 0) << r.payload;
    }
}

TEST_F(Set, ConfirmedStateReachesTheDeviceAndTheCache)
{
    SetResult r = runSet("[" + element(kLamp, R"({"on":1,"bri":50})") + "]");
    ASSERT_EQ(r.result, 0) << testsupport::consoleLog();
    EXPECT_TRUE(stateOf(kLamp).on);
    EXPECT_EQ(stateOf(kLamp).level, 136);
    JsonPtr list = ble_jsonParse(cache());
    json_object *d = cachedDetail(list.get(), kLamp);
    EXPECT_EQ(intAt(d, "on"), 1);
    EXPECT_EQ(intAt(d, "bri"), 50);
    EXPECT_EQ(intAt(d, "rgb"), 8323072); // the red colour folded to the new brightness
    // The other devices are left as they were.
    EXPECT_EQ(intAt(cachedDetail(list.get(), kOtherLamp), "on"), 0);
}

TEST_F(Set, ColourWithoutBrightnessKeepsTheLevelTheLightReports)
{
    meshgwsim::DeviceState s = stateOf(kLamp);
    s.level = 90;
    setState(kLamp, s);
    SetResult r = runSet("[" + element(kLamp, R"({"rgb":16744448})") + "]");
    ASSERT_EQ(r.result, 0);
    meshgwsim::DeviceState now = stateOf(kLamp);
    EXPECT_EQ(now.level, 90);
    EXPECT_EQ(now.red, 255);
    EXPECT_EQ(now.green, 128);
    EXPECT_EQ(now.blue, 0);
}

TEST_F(Set, OfflineDeviceIsRefusedWithoutAMeshCommand)
{
    setCache("[" + cached(kLamp, "light", 0, 40, "offline") + "]");
    const std::string before = cache();
    SetResult r = runSet("[" + element(kLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    JsonPtr reply = ble_jsonParse(r.payload);
    EXPECT_EQ(intAt(ble_jsonAt(reply.get(), 0), "err"), -3002);
    EXPECT_EQ(traffic().total(), 0u);
    EXPECT_EQ(cache(), before);
}

TEST_F(Set, IdentifyBlinksFourTimesAndLeavesTheCacheAlone)
{
    const std::string before = cache();
    SetResult r = runSet("[" + element(kLamp, R"({"identify":1,"on":1,"bri":80})") + "]");
    EXPECT_EQ(r.result, 0);
    Traffic t = traffic();
    EXPECT_EQ(t[kPowerSet], 4u);
    EXPECT_EQ(t[kLightLevel], 0u);
    EXPECT_FALSE(stateOf(kLamp).on); // on, off, on, off
    EXPECT_EQ(cache(), before);

    reset();
    r = runSet("[" + element(kFarLamp, R"({"identify":null})") + "]");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(intAt(ble_jsonAt(ble_jsonParse(r.payload).get(), 0), "err"), -3303);
    EXPECT_EQ(traffic()[kPowerSet], 1u); // the first unconfirmed step ends the blink
}

TEST_F(Set, OtherCategorySendsPowerThenFailsWithAnEmptyPayload)
{
    SetResult r = runSet("[" + element(kFan, R"({"on":1,"bri":50})", "fan") + "]");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.payload, "");
    EXPECT_EQ(traffic()[kPowerSet], 1u);
    EXPECT_TRUE(stateOf(kFan).on);
    EXPECT_TRUE(logged("ble_handleSet", "Unsupported category (fan) for BLE now.")) << testsupport::consoleLog();
}

// Payloads a peer may send, right or wrong: each ends with its message, result 1, an empty
// payload and no mesh command.
TEST_F(Set, MalformedPayloads)
{
    const std::string hugeId(kIotPayloadMaxChars - 100, '7');
    std::string deep(200, '[');
    deep += std::string(200, ']');
    struct Case
    {
        const char *name;
        std::string payload;
        const char *message;
    } cases[] = {
        {"not JSON", "[{\"fixed\":", "Failed to parse json object."},
        {"empty", "", "Failed to parse json object."},
        {"deep nesting", deep, "Failed to parse json object."},
        {"object", R"({"fixed":{"id":"ble_32770"}})", "Wrong json type."},
        {"no element", "[]", "Wrong json format."},
        {"null element", "[null]", "Wrong json format."},
        {"number element", "[5]", "Wrong json format."},
        {"fixed not an object", R"([{"fixed":5}])", "Wrong json format."},
        {"no id", R"([{"fixed":{"category":"light"},"detail":{"on":1}}])", "Wrong json format."},
        {"id without ble_", R"([{"fixed":{"id":"lamp_1","category":"light"},"detail":{"on":1}}])",
         "Invalid device id (lamp_1)"},
        {"numeric id", R"([{"fixed":{"id":32770,"category":"light"},"detail":{"on":1}}])", "Invalid device id (32770)"},
        {"huge id", R"([{"fixed":{"id":")" + hugeId + R"(","category":"light"},"detail":{"on":1}}])",
         "Invalid device id (777777777777777)"},
        {"address not set", R"([{"fixed":{"id":"ble_65535","category":"light"},"detail":{"on":1}}])",
         "Remote Device ID (0xffff) is not Set\n"},
        {"no category", R"([{"fixed":{"id":"ble_32770"},"detail":{"on":1}}])", "Wrong json format."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        reset();
        SetResult r = runSet(c.payload);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.payload, "");
        EXPECT_TRUE(logged("ble_handleSet", c.message)) << testsupport::consoleLog();
        EXPECT_EQ(traffic().total(), 0u);
    }
}

TEST_F(Set, PayloadWithoutAnyNulIsReadWithinItsWidth)
{
    auto request = setRequest("");
    memset(request->payload, '[', sizeof request->payload);
    auto reply = std::make_unique<IotMsgBody>();
    memset(reply.get(), 0, sizeof *reply);
    EXPECT_EQ(ble_handleSet(request.get(), reply.get()), 1);
    EXPECT_EQ(reply->payload[0], '\0');
}

// A reply that would not fit whole is not cut into invalid JSON: the set fails, the payload
// stays empty.
TEST_F(Set, ReplyThatWouldNotFitIsRefusedWhole)
{
    const std::string head = R"([{"fixed":{"id":"ble_40000","category":"light","pad":")";
    const std::string tail = R"("},"msg_role":"BLE_AP"}])";
    std::string payload = head + std::string(kIotPayloadMaxChars - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(payload.size(), kIotPayloadMaxChars);
    SetResult r = runSet(payload);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.payload, "");
    EXPECT_TRUE(logged("ble_handleSet", "Fail to create json array")) << testsupport::consoleLog();

    // The same device with room to spare gets its code.
    r = runSet(head + "p" + tail);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(intAt(ble_jsonAt(ble_jsonParse(r.payload).get(), 0), "err"), -3001);
}
} // namespace
} // namespace handlertest
