// get and getlist against the simulated mesh: what is answered from the cache, what is asked
// of the lights, how their answers read, and what malformed requests and caches come to.
#include "handler_fixture.h"

#include "devices/devices.h"
#include "handlers/handlers.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "mesh/testing/mesh_testing.h"
#include "support/json_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace handlertest;

// One configuration section as the association writes them.
std::string section(uint16_t address, const std::string &category, const std::string &extra = "")
{
    return "config device '" + idOf(address) + "'\n\toption module 'ble'\n\toption category '" + category +
           "'\n\toption devId '" + std::to_string(address) + "'\n" + extra + "\n";
}

std::string getRequest(const std::string &id, const std::string &category = "light")
{
    return R"([{"fixed":{"id":")" + id + R"(","category":")" + category + R"("}}])";
}

meshgwsim::DeviceState lightState(bool on, uint8_t level, uint32_t rgb = 0xFFFFFF, uint16_t ct = 4000)
{
    meshgwsim::DeviceState s;
    s.on = on;
    s.level = level;
    s.red = static_cast<uint8_t>(rgb >> 16);
    s.green = static_cast<uint8_t>(rgb >> 8);
    s.blue = static_cast<uint8_t>(rgb);
    s.ct = ct;
    return s;
}

// A request body as the queue hands it to a handler, and the reply the worker starts from.
struct Exchange
{
    std::unique_ptr<IotMsgBody> request = std::make_unique<IotMsgBody>();
    std::unique_ptr<IotMsgBody> reply = std::make_unique<IotMsgBody>();

    Exchange(const std::string &operation, const std::string &payload)
    {
        memset(request.get(), 0, sizeof *request);
        request->seqNum = 7;
        ble_setText(request->operation, operation);
        ble_setText(request->category, "light");
        ble_setText(request->module, "ble");
        memcpy(request->payload, payload.data(), std::min(payload.size(), sizeof request->payload));
        memset(reply.get(), 0, sizeof *reply);
        memcpy(reply.get(), request.get(), offsetof(IotMsgBody, payload));
    }
    std::string payload() const { return std::string(reply->payload, strnlen(reply->payload, kIotPayloadSize)); }
    JsonPtr parsed() const { return ble_jsonParse(reply->payload, kIotPayloadSize); }
};

using testsupport::intAt;
using testsupport::jsonAt;
using testsupport::textAt;
using testsupport::logHas;

// Not the main unit: nothing is forwarded. A run without mesh must not read an earlier test's
// light replies.
class GetTest : public HandlerMeshTest
{
protected:
    void SetUp() override
    {
        HandlerMeshTest::SetUp();
        ble_clearLightReplies();
        ble_setRoleIsAP(0);
    }
    void TearDown() override
    {
        ble_setMeshSupportForTests(1);
        ble_setRoleIsAP(1);
    }
};

TEST_F(GetTest, CachedDeviceIsAnsweredWithTheStoredPropertiesAndNoMeshRequest)
{
    writeConfig(section(kLamp, "light", "\toption bindStatus '9'\n") + section(kOtherLamp, "light"));
    setCache("[" + cached(kLamp, "light", 1, 40) + "," + cached(kOtherLamp) + "]");

    Exchange get("get", getRequest(idOf(kLamp)));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
    JsonPtr list = get.parsed();
    ASSERT_EQ(ble_jsonLength(list.get()), 1u) << get.payload();
    json_object *e = ble_jsonAt(list.get(), 0);
    EXPECT_EQ(textAt(e, {"detail", "bindStatus"}), "9");
    EXPECT_EQ(textAt(e, {"detail", "spaceId"}), "1");
    EXPECT_EQ(intAt(e, {"detail", "bri"}), 40);
    EXPECT_STREQ(get.reply->operation, "get");
    EXPECT_STREQ(get.reply->module, "ble");

    Exchange getlist("getlist", "[]");
    EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), 0);
    list = getlist.parsed();
    ASSERT_EQ(ble_jsonLength(list.get()), 2u) << getlist.payload();
    EXPECT_EQ(textAt(ble_jsonAt(list.get(), 0), {"detail", "bindStatus"}), "9");
    EXPECT_EQ(intAt(ble_jsonAt(list.get(), 0), {"detail", "bri"}), 40);
    // The stored properties reach the cache itself, and the answer is that cache.
    EXPECT_EQ(getlist.payload(), cache());
    EXPECT_STREQ(getlist.reply->operation, "getlist");
    EXPECT_EQ(traffic().total(), 0u);
}

TEST_F(GetTest, UnknownDeviceIsMarkedNotConfigured)
{
    Exchange get("get", R"([{"fixed":{"id":"ble_77","category":"light"},"detail":{"on":1}}])");
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 1);
    EXPECT_EQ(get.payload(), R"([{"fixed":{"id":"ble_77","category":"light"},"err":-3001}])");
    EXPECT_TRUE(logged("ble_handleGet", "Failed to get config from /etc/config/iot_ble")) << testsupport::consoleLog();
}

// The cache still remembers a device the user removed: the removal wins.
TEST_F(GetTest, CachedDeviceNoLongerConfiguredIsMarkedNotConfigured)
{
    writeConfig(section(kOtherLamp, "light"));
    setCache("[" + cached(kLamp, "light", 1, 40) + "," + cached(kOtherLamp) + "]");
    Exchange get("get", getRequest(idOf(kLamp)));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 1);
    EXPECT_EQ(get.payload(), R"([{"fixed":{"id":")" + idOf(kLamp) + R"(","category":"light"},"err":-3001}])");
    EXPECT_TRUE(logged("ble_util_useCacheToReplyGet", "fail to mergr config and cache for id(" + idOf(kLamp) + ")"))
        << testsupport::consoleLog();
    EXPECT_EQ(traffic().total(), 0u);
}

TEST_F(GetTest, SwitchKeepsWhatTheConfigurationSaysAndIsNotAsked)
{
    setCache("");
    Exchange get("get", getRequest(idOf(kSwitch), "switch"));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
    JsonPtr list = get.parsed();
    json_object *e = ble_jsonAt(list.get(), 0);
    EXPECT_EQ(textAt(e, {"detail", "isOnline"}), "offline");
    EXPECT_EQ(textAt(e, {"detail", "briefState"}), "wrong");
    EXPECT_EQ(jsonAt(e, {"detail", "on"}), nullptr);
    EXPECT_EQ(traffic().total(), 0u);
}

TEST_F(GetTest, LightAnswerBecomesTheStateKeys)
{
    setCache("");
    setState(kLamp, lightState(true, 255, 0x12ABCD, 3000));
    Exchange get("get", getRequest(idOf(kLamp)));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
    JsonPtr list = get.parsed();
    json_object *d = jsonAt(ble_jsonAt(list.get(), 0), {"detail"});
    EXPECT_EQ(intAt(d, {"bri"}), 100);
    EXPECT_EQ(intAt(d, {"on"}), 1);
    EXPECT_EQ(textAt(d, {"briefState"}), "on");
    EXPECT_EQ(textAt(d, {"isOnline"}), "online");
    EXPECT_EQ(intAt(d, {"rgb"}), 0x12ABCD);
    EXPECT_EQ(intAt(d, {"ct"}), 3000);
    EXPECT_EQ(textAt(d, {"spaceId"}), "7"); // the configuration's record underneath
    EXPECT_EQ(traffic()[kLightGet], 1u);
}

// A consumer may read the state keys in the order they come; a cached record without any of them
// shows the order whole.
TEST_F(GetTest, StateKeysFromTheMeshComeInTheirOrder)
{
    writeConfig(section(kLamp, "light") + section(kOtherLamp, "light"));
    auto element = [](uint16_t address) {
        return R"({"fixed":{"id":")" + idOf(address) + R"(","category":"light"},"detail":{"devId":)" +
               std::to_string(address) + "}}";
    };
    setCache("[" + element(kLamp) + "," + element(kOtherLamp) + "]");
    setState(kLamp, lightState(true, 200));
    Exchange getlist("getlist", "[]");
    ASSERT_EQ(ble_getDevInfo(getlist.request.get(), getlist.reply.get()), 0);
    JsonPtr list = getlist.parsed();
    ASSERT_EQ(ble_jsonLength(list.get()), 2u) << getlist.payload();
    const std::vector<std::string> stateKeys = {"ct", "rgb", "on", "briefState", "bri", "isOnline"};
    std::vector<std::string> seen;
    json_object_object_foreach(jsonAt(ble_jsonAt(list.get(), 0), {"detail"}), key, value)
    {
        (void)value;
        if (std::find(stateKeys.begin(), stateKeys.end(), key) != stateKeys.end())
        {
            seen.emplace_back(key);
        }
    }
    EXPECT_EQ(seen, stateKeys) << getlist.payload();
}

TEST_F(GetTest, BrightnessFromLevel)
{
    setCache("");
    struct Case
    {
        uint8_t level;
        int briOn;
        int briOff;
    };
    const Case cases[] = {{0, 100, 0}, {16, 100, 0},    {17, 0, 0},      {18, 0, 0},
                          {19, 1, 1},  {254, 100, 100}, {255, 100, 100}};
    for (const Case &c : cases)
    {
        for (bool on : {true, false})
        {
            setState(kLamp, lightState(on, c.level));
            Exchange get("get", getRequest(idOf(kLamp)));
            ASSERT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
            JsonPtr list = get.parsed();
            json_object *d = jsonAt(ble_jsonAt(list.get(), 0), {"detail"});
            EXPECT_EQ(intAt(d, {"bri"}), on ? c.briOn : c.briOff) << "level " << int(c.level) << " on " << on;
            EXPECT_EQ(textAt(d, {"briefState"}), on ? "on" : "off");
        }
    }
}

TEST_F(GetTest, SilentLightIsOffline)
{
    setCache("");
    Exchange get("get", getRequest(idOf(kFarLamp)));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
    JsonPtr list = get.parsed();
    EXPECT_EQ(textAt(ble_jsonAt(list.get(), 0), {"detail", "isOnline"}), "offline");
    EXPECT_EQ(jsonAt(ble_jsonAt(list.get(), 0), {"detail", "on"}), nullptr);
}

TEST_F(GetTest, ListIsRebuiltAndStoredWhenTheConfigurationGrew)
{
    // The default configuration holds six devices; the cache knows one of them.
    setCache("[" + cached(kLamp, "light", 0, 10) + "]");
    setState(kLamp, lightState(true, 136));
    setState(kOtherLamp, lightState(false, 255));

    Exchange getlist("getlist", "[]");
    EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), 0);
    JsonPtr list = getlist.parsed();
    ASSERT_EQ(ble_jsonLength(list.get()), 6u) << getlist.payload();
    struct Want
    {
        uint16_t address;
        const char *online;
        int on;
        const char *brief;
    };
    const Want want[] = {{kLamp, "online", 1, "on"},          {kOtherLamp, "online", 0, "off"},
                         {kSwitch, "offline", -12345, "wrong"}, {kFarLamp, "offline", -12345, "wrong"},
                         {kFan, "offline", -12345, "wrong"},    {kUnset, "offline", -12345, "wrong"}};
    for (size_t i = 0; i < 6; ++i)
    {
        json_object *e = ble_jsonAt(list.get(), i);
        EXPECT_EQ(textAt(e, {"fixed", "id"}), idOf(want[i].address));
        EXPECT_EQ(textAt(e, {"detail", "isOnline"}), want[i].online) << want[i].address;
        EXPECT_EQ(intAt(e, {"detail", "on"}), want[i].on) << want[i].address;
        EXPECT_EQ(textAt(e, {"detail", "briefState"}), want[i].brief) << want[i].address;
    }
    EXPECT_EQ(intAt(ble_jsonAt(list.get(), 0), {"detail", "bri"}), 50);
    EXPECT_EQ(cache(), getlist.payload());
    EXPECT_STREQ(getlist.reply->operation, "getlist");
    EXPECT_EQ(traffic()[kLightGet], 1u); // one query to all lights
}

TEST_F(GetTest, ListThatCannotBeBuiltSaysWhy)
{
    struct Case
    {
        const char *name;
        std::string config;
        int result;
        std::vector<std::pair<const char *, std::string>> lines; // function, message
    };
    const Case cases[] = {
        {"unreadable configuration", "config device 'ble_1\n", 1,
         {{"ble_getDevInfo", "Failed to get config from /etc/config/iot_ble"}}},
        {"a device without category",
         section(kLamp, "light") + "config device 'ble_32771'\n\toption module 'ble'\n\toption devId '32771'\n", 0,
         {{"ble_getDevNumInCatg", "Failed to get category ."}, {"ble_mergeAllCfgAndReply", "Invalid json format."}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        reset();
        writeConfig(c.config);
        setCache("");
        Exchange getlist("getlist", "[]");
        EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), c.result);
        for (const auto &line : c.lines)
        {
            EXPECT_TRUE(logged(line.first, line.second)) << line.second << "\n" << testsupport::consoleLog();
        }
    }
    testsupport::clearConsoleLog();
    Exchange getlist("getlist", "[]");
    ble_util_useCacheToReplyGetlist(getlist.reply.get(), nullptr);
    EXPECT_TRUE(logged("ble_util_useCacheToReplyGetlist", "wrong params input"));
}

TEST_F(GetTest, NoDeviceAnswersAnEmptyList)
{
    writeConfig("");
    setCache("");
    Exchange getlist("getlist", "[]");
    EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), 0);
    EXPECT_EQ(getlist.payload(), "");
}

TEST_F(GetTest, WithoutMeshEveryLightIsOfflineAndNothingIsSent)
{
    ble_setMeshSupportForTests(0);
    writeConfig(section(kLamp, "light") + section(kOtherLamp, "light"));
    setCache("[" + cached(kLamp, "light", 1, 40, "online") + "]");
    setState(kLamp, lightState(true, 255));
    Exchange getlist("getlist", "[]");
    EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), 0);
    JsonPtr list = getlist.parsed();
    ASSERT_EQ(ble_jsonLength(list.get()), 2u) << getlist.payload();
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(textAt(ble_jsonAt(list.get(), i), {"detail", "isOnline"}), "offline");
    }
    setCache("");
    Exchange get("get", getRequest(idOf(kOtherLamp)));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
    EXPECT_EQ(textAt(ble_jsonAt(get.parsed().get(), 0), {"detail", "isOnline"}), "offline");
    EXPECT_EQ(traffic().total(), 0u);
}

TEST_F(GetTest, MalformedRequestsFailWithTheirMessageAndAnEmptyPayload)
{
    setCache("");
    // What the look into the cache says of the request, then what the handler says.
    struct Case
    {
        const char *name;
        std::string payload;
        const char *cacheFunction;
        const char *cacheMessage;
        const char *message;
    };
    const char *const kFromMsg = "ble_util_getIdFromMsg";
    const char *const kFromCache = "ble_util_useCacheToReplyGet";
    const Case cases[] = {
        {"not json", "switch everything on", kFromMsg, "wrong param type", "Failed to parse json object."},
        {"object", R"({"fixed":{"id":"ble_2","category":"light"}})", kFromMsg, "wrong param type", "Wrong json type."},
        {"empty array", "[]", kFromMsg, "wrong param type", "Wrong json format."},
        {"null element", "[null]", kFromMsg, "wrong param", "Wrong json format."},
        {"fixed not an object", R"([{"fixed":5}])", kFromMsg, "fail to find id", "Wrong json format."},
        {"no category", R"([{"fixed":{"id":"ble_2"}}])", kFromCache, "wrong data type of seaching history",
         "Wrong json format."},
        {"id without prefix", getRequest("lamp2"), kFromCache, "wrong data type of seaching history",
         "Invalid device id (lamp2)"},
        {"address not set", getRequest(idOf(kUnset)), kFromCache, "wrong data type of seaching history",
         "Remote Device ID (0xffff) is not Set\n"},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), kFromMsg, "wrong param type",
         "Failed to parse json object."},
        {"no NUL in the width", std::string(kIotPayloadSize, '['), kFromMsg, "wrong param type",
         "Failed to parse json object."},
    };
    for (const Case &c : cases)
    {
        testsupport::clearConsoleLog();
        Exchange get("get", c.payload);
        EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 1) << c.name;
        EXPECT_TRUE(get.payload().empty()) << c.name;
        EXPECT_TRUE(logged(c.cacheFunction, c.cacheMessage)) << c.name << "\n" << testsupport::consoleLog();
        if (c.cacheFunction == kFromMsg)
        {
            EXPECT_TRUE(logged(kFromCache, "fail to get id from msg")) << c.name;
        }
        EXPECT_TRUE(logged("ble_handleGet", c.message)) << c.name << "\n" << testsupport::consoleLog();
    }
    EXPECT_EQ(traffic().total(), 0u);
}

TEST_F(GetTest, AnswerThatWouldNotFitIsNeverCut)
{
    // The request element fits its payload; with "err" added it would not.
    std::string junk(kIotPayloadMaxChars - 56, 'x');
    std::string request = R"([{"fixed":{"id":"ble_77","category":"light"},"junk":")" + junk + R"("}])";
    ASSERT_EQ(request.size(), kIotPayloadMaxChars);
    Exchange get("get", request);
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 1);
    EXPECT_TRUE(get.payload().empty()) << get.payload().size();

    // A cached list that fits, but not with the stored properties merged in: the cache keeps
    // its last good text and that is the answer.
    std::string name(kIotPayloadMaxChars - 600, 'n');
    std::string big = "[" + cached(kLamp) + R"(,{"fixed":{"id":")" + idOf(kOtherLamp) +
                      R"(","category":"light"},"detail":{"name":")" + name + R"(","on":0}}])";
    ASSERT_LE(big.size(), kIotPayloadMaxChars);
    writeConfig(section(kLamp, "light", "\toption bindStatus '" + std::string(400, 'b') + "'\n") +
                section(kOtherLamp, "light"));
    setCache(big);
    Exchange getlist("getlist", "[]");
    EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), 0);
    EXPECT_TRUE(cache() == big);
    EXPECT_TRUE(getlist.payload() == big);
    EXPECT_TRUE(logHas("does not fit the history cache")) << testsupport::consoleLog().substr(0, 2000);
}

TEST_F(GetTest, MalformedCacheIsRebuiltFromTheConfiguration)
{
    const std::string lamp = idOf(kLamp);
    const std::string caches[] = {"garbage", "{}", "[]", R"([null,{"fixed":{}}])",
                                  R"([{"fixed":{"id":")" + lamp + R"("}}])"};
    for (const std::string &text : caches)
    {
        setCache(text);
        Exchange get("get", getRequest(lamp));
        EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0) << text;
        Exchange getlist("getlist", "[]");
        EXPECT_EQ(ble_handleGetlist(getlist.request.get(), getlist.reply.get()), 0) << text;
        EXPECT_EQ(ble_jsonLength(getlist.parsed().get()), 6u) << text;
    }

    // What the look into the cache says of elements it cannot use.
    testsupport::clearConsoleLog();
    setCache(R"([null,{"fixed":{}},)" + cached(kLamp) + "]");
    Exchange get("get", getRequest(idOf(kOtherLamp)));
    EXPECT_EQ(ble_handleGet(get.request.get(), get.reply.get()), 0);
    EXPECT_TRUE(logged("ble_util_useCacheToReplyGet", "fail to find idx(0)")) << testsupport::consoleLog();
    EXPECT_TRUE(logged("ble_util_useCacheToReplyGet", R"(fail to find id in element({"fixed":{}}))"))
        << testsupport::consoleLog();
}
} // namespace
