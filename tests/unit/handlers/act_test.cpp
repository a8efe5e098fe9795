// "act" and "act_QR" against the simulated mesh: every command of an element tried, a code per
// element, and the cache updated only when every element succeeded.
#include "handlers/handlers.h"

#include "handler_fixture.h"

#include "platform/json.h"

#include <memory>
#include <string>

namespace handlertest
{
namespace
{
std::string element(uint16_t address, const std::string &detail, const char *category = "light")
{
    std::string text = R"({"fixed":{"id":")" + idOf(address) + R"(","category":")" + category + R"("})";
    if (!detail.empty())
    {
        text += R"(,"detail":)" + detail;
    }
    return text + "}";
}

struct ActResult
{
    int result;
    std::string payload;
    std::string request; // the request's payload after the handler
};

ActResult run(const char *operation, const std::string &payload)
{
    auto request = std::make_unique<IotMsgBody>();
    memset(request.get(), 0, sizeof *request);
    ble_setText(request->operation, operation);
    ble_setText(request->module, "ble");
    ble_setText(request->payload, payload);
    auto reply = std::make_unique<IotMsgBody>();
    memcpy(reply.get(), request.get(), offsetof(IotMsgBody, payload));
    memset(reply->payload, 0, sizeof reply->payload);
    int result = std::string(operation) == "act" ? ble_handleAct(request.get(), reply.get())
                                                 : ble_handleActExecQr(request.get(), reply.get());
    return {result, std::string(reply->payload, strnlen(reply->payload, sizeof reply->payload)),
            std::string(request->payload, strnlen(request->payload, sizeof request->payload))};
}

int intAt(json_object *obj, const char *key)
{
    int v = -99999;
    ble_jsonGetInt(obj, key, &v);
    return v;
}

json_object *cachedDetail(json_object *list, uint16_t address)
{
    return ble_jsonMember(ble_util_findElementInArray(list, idOf(address).c_str()), "detail");
}

class Act : public HandlerMeshTest
{
};

TEST_F(Act, EveryElementDoneUpdatesTheCacheAndKeepsTheDetails)
{
    ActResult r = run("act_QR", "[" + element(kLamp, R"({"on":1,"bri":80})") + "," +
                                    element(kSwitch, R"({"on":1})", "switch") + "]");
    ASSERT_EQ(r.result, 0) << testsupport::consoleLog();
    JsonPtr reply = ble_jsonParse(r.payload);
    ASSERT_EQ(ble_jsonLength(reply.get()), 2u) << r.payload;
    for (size_t i = 0; i < 2; ++i)
    {
        json_object *e = ble_jsonAt(reply.get(), i);
        EXPECT_EQ(intAt(e, "err"), 0);
        EXPECT_NE(ble_jsonMember(e, "detail"), nullptr);
    }
    EXPECT_EQ(ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(reply.get(), 0), "fixed"), "name")),
              "TmFtZV8" + std::to_string(kLamp));
    EXPECT_TRUE(stateOf(kLamp).on);
    EXPECT_EQ(stateOf(kLamp).level, 207); // 80 %
    EXPECT_TRUE(stateOf(kSwitch).on);
    JsonPtr list = ble_jsonParse(cache());
    EXPECT_EQ(intAt(cachedDetail(list.get(), kLamp), "on"), 1);
    EXPECT_EQ(intAt(cachedDetail(list.get(), kLamp), "bri"), 80);
    EXPECT_EQ(intAt(cachedDetail(list.get(), kSwitch), "on"), 1);
}

TEST_F(Act, BrightnessBelongsToItsOwnElement)
{
    meshgwsim::DeviceState s = stateOf(kOtherLamp);
    s.level = 90;
    setState(kOtherLamp, s);
    ActResult r = run("act_QR", "[" + element(kLamp, R"({"bri":80,"rgb":255})") + "," +
                                    element(kOtherLamp, R"({"rgb":65280})") + "]");
    ASSERT_EQ(r.result, 0) << testsupport::consoleLog();
    EXPECT_EQ(stateOf(kLamp).level, 207);
    EXPECT_EQ(stateOf(kOtherLamp).level, 90); // brightness -1: the light's own level, not 80 %
    EXPECT_EQ(stateOf(kOtherLamp).green, 255);
    EXPECT_EQ(traffic()[kLightGet], 1u);
}

TEST_F(Act, EveryCommandIsTriedAndAFailureMarksOnlyItsElement)
{
    const std::string before = cache();
    ActResult r = run("act_QR", "[" + element(kFarLamp, R"({"on":1,"bri":20,"ct":3000})") + "," +
                                    element(kLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    Traffic t = traffic();
    EXPECT_EQ(t[kPowerSet], 2u);
    EXPECT_EQ(t[kLightLevel], 1u);
    EXPECT_EQ(t[kLightCt], 1u);
    JsonPtr reply = ble_jsonParse(r.payload);
    ASSERT_EQ(ble_jsonLength(reply.get()), 2u) << r.payload;
    EXPECT_EQ(intAt(ble_jsonAt(reply.get(), 0), "err"), 1);
    EXPECT_EQ(intAt(ble_jsonAt(reply.get(), 1), "err"), 0);
    EXPECT_TRUE(stateOf(kLamp).on);
    EXPECT_EQ(cache(), before); // not every element succeeded
}

TEST_F(Act, DeviceMissingFromTheCacheIsOfflineAndNothingIsRemembered)
{
    setCache("[" + cached(kLamp) + "]");
    const std::string before = cache();
    ActResult r = run("act_QR", "[" + element(kLamp, R"({"on":1})") + "," + element(kOtherLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    JsonPtr reply = ble_jsonParse(r.payload);
    ASSERT_EQ(ble_jsonLength(reply.get()), 2u) << r.payload;
    EXPECT_EQ(intAt(ble_jsonAt(reply.get(), 0), "err"), 0);
    EXPECT_EQ(intAt(ble_jsonAt(reply.get(), 1), "err"), -3002);
    EXPECT_EQ(traffic()[kPowerSet], 1u);
    EXPECT_EQ(cache(), before);
    EXPECT_TRUE(logged("ble_handleActExecQr", "device (32771) offline.")) << testsupport::consoleLog();

    // An empty cache knows no device at all.
    reset();
    setCache("");
    r = run("act_QR", "[" + element(kLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(intAt(ble_jsonAt(ble_jsonParse(r.payload).get(), 0), "err"), -3002);
    EXPECT_EQ(traffic().total(), 0u);
    EXPECT_TRUE(logged("ble_checkDevNameExist", "invalid json array")) << testsupport::consoleLog();

    // A cached element without an id ends the search: the device counts as not cached.
    reset();
    setCache(R"([{"fixed":{}},)" + cached(kLamp) + "]");
    r = run("act_QR", "[" + element(kLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(intAt(ble_jsonAt(ble_jsonParse(r.payload).get(), 0), "err"), -3002);
    EXPECT_TRUE(logged("ble_checkDevNameExist", "fail to find id")) << testsupport::consoleLog();
}

TEST_F(Act, ActMarksElementZeroOnly)
{
    ActResult r = run("act", "[" + element(kLamp, R"({"on":1})") + "," + element(kOtherLamp, R"({"on":1})") + "]");
    ASSERT_EQ(r.result, 0) << testsupport::consoleLog();
    JsonPtr reply = ble_jsonParse(r.payload);
    ASSERT_EQ(ble_jsonLength(reply.get()), 2u);
    EXPECT_EQ(intAt(ble_jsonMember(ble_jsonAt(reply.get(), 0), "detail"), "isActExec"), 1);
    EXPECT_EQ(ble_jsonMember(ble_jsonMember(ble_jsonAt(reply.get(), 1), "detail"), "isActExec"), nullptr);
    EXPECT_NE(r.request.find(R"("isActExec":1)"), std::string::npos);
}

TEST_F(Act, ElementsThatAreNoActionAreLeftOut)
{
    // A null and an empty element, one without detail, one of a refused category (its power
    // command still goes out).
    ActResult r = run("act_QR", "[null,{}," + element(kLamp, "") + "," + element(kFan, R"({"on":1})", "fan") + "," +
                                    element(kOtherLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 0) << testsupport::consoleLog();
    JsonPtr reply = ble_jsonParse(r.payload);
    ASSERT_EQ(ble_jsonLength(reply.get()), 1u) << r.payload;
    EXPECT_EQ(ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(reply.get(), 0), "fixed"), "id")),
              idOf(kOtherLamp));
    EXPECT_EQ(traffic()[kPowerSet], 2u);
    EXPECT_TRUE(stateOf(kFan).on);
    EXPECT_TRUE(logged("ble_handleActExecQr", "Unsupported category (fan) for BLE now.")) << testsupport::consoleLog();
    // Every element succeeded, so each one is remembered; the null one is not there to be.
    EXPECT_TRUE(logged("ble_handleActExecQr", "fail to find index(0)")) << testsupport::consoleLog();
}

TEST_F(Act, UnconfiguredDeviceFailsTheRequestButIsStillCommanded)
{
    setCache("[" + cached(kLamp) + "," + cached(40000) + "]");
    ActResult r = run("act_QR", "[" + element(40000, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    JsonPtr reply = ble_jsonParse(r.payload);
    json_object *e = ble_jsonAt(reply.get(), 0);
    EXPECT_EQ(ble_jsonText(ble_jsonMember(ble_jsonMember(e, "fixed"), "name")), "dW5rbm93bg=="); // "unknown"
    EXPECT_EQ(traffic()[kPowerSet], 1u);
}

// A format error ends the request where it is met: commands already sent stay sent, nothing is
// remembered, the payload is empty.
TEST_F(Act, FormatErrorEndsTheRequestAfterEarlierElements)
{
    struct Case
    {
        const char *name;
        std::string second;
        const char *message;
    } cases[] = {
        {"no fixed", R"({"detail":{"on":1}})", "Wrong json format."},
        {"number", "5", "Wrong json format."},
        {"no id", R"({"fixed":{"category":"light"},"detail":{"on":1}})", "Wrong json format."},
        {"id without ble_", R"({"fixed":{"id":"x_1","category":"light"},"detail":{"on":1}})",
         "Invalid device id (x_1)"},
        {"address not set", R"({"fixed":{"id":"ble_65535","category":"light"},"detail":{"on":1}})",
         "Remote Device ID (0xffff) is not Set\n"},
        {"no category", R"({"fixed":{"id":"ble_32771"},"detail":{"on":1}})", "Wrong json format."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        reset();
        const std::string before = cache();
        ActResult r = run("act_QR", "[" + element(kLamp, R"({"on":1})") + "," + c.second + "]");
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.payload, "");
        EXPECT_EQ(traffic()[kPowerSet], 1u);
        EXPECT_TRUE(stateOf(kLamp).on);
        EXPECT_EQ(cache(), before);
        EXPECT_TRUE(logged("ble_handleActExecQr", c.message)) << testsupport::consoleLog();
    }
}

TEST_F(Act, MalformedPayloads)
{
    std::string deep(300, '[');
    deep += std::string(300, ']');
    struct Case
    {
        const char *name;
        std::string payload;
        int result;
        const char *message; // nullptr: none expected
    } cases[] = {
        {"not JSON", "[{", 1, "Failed to parse json object!"},
        {"empty", "", 1, "Failed to parse json object!"},
        {"deep nesting", deep, 1, "Failed to parse json object!"},
        {"object", R"({"fixed":{}})", 1, "Wrong request format!"},
        {"text", R"("[]")", 1, "Wrong request format!"},
        {"no element", "[]", 0, nullptr},
        {"only nulls", "[null,null]", 0, nullptr},
    };
    for (const char *operation : {"act", "act_QR"})
    {
        for (const auto &c : cases)
        {
            SCOPED_TRACE(std::string(operation) + ": " + c.name);
            reset();
            const std::string before = cache();
            ActResult r = run(operation, c.payload);
            EXPECT_EQ(r.result, c.result);
            EXPECT_EQ(r.payload, "");
            EXPECT_EQ(traffic().total(), 0u);
            EXPECT_EQ(cache(), before);
            if (c.message != nullptr)
            {
                EXPECT_TRUE(logged("ble_handleActExecQr", c.message)) << testsupport::consoleLog();
            }
        }
    }
}

TEST_F(Act, UnreadableConfigurationRefusesTheRequest)
{
    testsupport::writeFile(testsupport::root() + "/etc/config/iot_ble", "config device 'ble_1\n");
    ActResult r = run("act_QR", "[" + element(kLamp, R"({"on":1})") + "]");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.payload, "");
    EXPECT_EQ(traffic().total(), 0u);
    EXPECT_TRUE(logged("ble_handleActExecQr", "Failed to get config from /etc/config/iot_ble"))
        << testsupport::consoleLog();
}

// A result list that would not fit the reply whole is not cut into invalid JSON: the request
// fails with an empty payload.
TEST_F(Act, ResultListThatWouldNotFitIsRefusedWhole)
{
    setCache("");
    std::string payload = "[";
    const std::string one = element(40000, "");
    while (payload.size() + one.size() + 2 < kIotPayloadMaxChars)
    {
        payload += one + ",";
    }
    payload.back() = ']';
    ActResult r = run("act_QR", payload);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.payload, "");
    EXPECT_TRUE(logged("ble_handleActExecQr", "Failed to create json array!")) << testsupport::consoleLog();
}

TEST(ActExecMark, PayloadsItCannotMarkStayAsTheyCame)
{
    struct Case
    {
        const char *payload;
        const char *message;
    } cases[] = {
        {"[{", "wrong json array"},
        {"[]", "fail to find element"},
        {R"({"detail":{}})", "fail to find element"},
        {R"([{"fixed":{}}])", "fail to find detail"},
        {R"([{"detail":5}])", "fail to find detail"},
        {R"([null,{"detail":{}}])", "fail to find element"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.payload);
        testsupport::clearConsoleLog();
        auto request = std::make_unique<IotMsgBody>();
        memset(request.get(), 0, sizeof *request);
        ble_setText(request->payload, c.payload);
        ble_util_addActExecToMsg(request.get(), 1);
        EXPECT_STREQ(request->payload, c.payload);
        EXPECT_TRUE(logged("ble_util_addActExecToMsg", c.message)) << testsupport::consoleLog();
    }

    auto request = std::make_unique<IotMsgBody>();
    memset(request.get(), 0, sizeof *request);
    ble_setText(request->payload, R"([{"detail":{"isActExec":1,"on":1}}])");
    ble_util_addActExecToMsg(request.get(), 0);
    EXPECT_STREQ(request->payload, R"([{"detail":{"isActExec":0,"on":1}}])");

    // A mark that would push the payload past its width leaves it as it came.
    const std::string head = R"([{"detail":{"pad":")";
    const std::string tail = R"("}}])";
    std::string full = head + std::string(kIotPayloadMaxChars - head.size() - tail.size(), 'p') + tail;
    ble_setText(request->payload, full);
    ble_util_addActExecToMsg(request.get(), 1);
    EXPECT_EQ(std::string(request->payload), full);
}
} // namespace
} // namespace handlertest
