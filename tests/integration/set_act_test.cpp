// set, act and act_QR through the real daemon on the simulated mesh of one unit: what the IoT
// manager sends and reads back, and what the lights do.
#include "harness.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace
{
using itest::member;

constexpr const char *kDevices = R"([
  {"uuid": "0102030405060708090a0b0c0d0e0f10", "name": "Desk", "address": 32770, "level": 200},
  {"uuid": "1112131415161718191a1b1c1d1e1f20", "name": "Wall", "models": [19, 21], "address": 32772},
  {"uuid": "2122232425262728292a2b2c2d2e2f30", "name": "Porch", "address": 32773, "in_range": false}
])";

std::string section(const char *id, const char *category, const char *uuid)
{
    return std::string("\nconfig device '") + id + "'\n\toption module 'ble'\n\toption category '" + category +
           "'\n\toption devId '" + (id + 4) + "'\n\toption uniqueId '" + uuid + "'\n\toption name 'RGVzaw=='\n";
}

std::string setPayload(const char *id, const char *category, const std::string &detail)
{
    return R"([{"fixed":{"id":")" + std::string(id) + R"(","category":")" + category + R"(","module":"ble"},"detail":)" +
           detail + "}]";
}

struct ActElement
{
    const char *id;
    const char *category;
    const char *detail;
};

std::string actList(std::initializer_list<ActElement> elements)
{
    std::string list;
    for (const ActElement &e : elements)
    {
        std::string one = setPayload(e.id, e.category, e.detail); // a one-element array
        list += (list.empty() ? "[" : ",") + one.substr(1, one.size() - 2);
    }
    return list + "]";
}

class SetAct : public ::testing::Test
{
protected:
    static itest::SandboxOptions options()
    {
        itest::SandboxOptions o;
        o.devices = kDevices;
        o.iotBle = "config iot_ble 'iot_ble'\n" + section("ble_32770", "light", "0102030405060708090a0b0c0d0e0f10") +
                   section("ble_32772", "switch", "1112131415161718191a1b1c1d1e1f20") +
                   section("ble_32773", "light", "2122232425262728292a2b2c2d2e2f30");
        return o;
    }

    void SetUp() override
    {
        ASSERT_TRUE(h.daemon.started());
        ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
        // Model requests reach the devices once the daemon has given the mesh its pass phrase.
        ASSERT_TRUE(testsupport::waitFor([&] {
            JsonPtr s = itest::meshControl(h.sandbox, R"({"cmd":"status"})");
            return member(s.get(), {"network"}) != nullptr;
        })) << h.sandbox.console();
    }

    itest::RecordPtr call(const std::string &operation, const std::string &payload)
    {
        return h.manager.call(*itest::makeOperation(operation, h.manager.nextSeq(), payload));
    }

    JsonPtr device(int address)
    {
        JsonPtr answer =
            itest::meshControl(h.sandbox, R"({"cmd":"device","address":)" + std::to_string(address) + "}");
        return JsonPtr(json_object_get(member(answer.get(), {"device"})));
    }

    int deviceInt(int address, const char *key)
    {
        JsonPtr d = device(address);
        int v = -1;
        ble_jsonGetInt(d.get(), key, &v);
        return v;
    }

    uint64_t modelCount(const char *messageId)
    {
        JsonPtr answer = itest::meshControl(h.sandbox, R"({"cmd":"counters"})");
        json_object *n = member(answer.get(), {"counters", "models", messageId});
        return n != nullptr ? static_cast<uint64_t>(json_object_get_int64(n)) : 0;
    }

    itest::Harness h{{"-m", "1"}, options()};
};

using itest::errOf;

TEST_F(SetAct, SetSwitchesDimsColoursAndTunesALight)
{
    auto reply = call("set", setPayload("ble_32770", "light", R"({"on":1})"));
    ASSERT_NE(reply, nullptr) << h.sandbox.console();
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    EXPECT_EQ(errOf(*reply), 0) << reply->body.payload;
    JsonPtr payload = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
    EXPECT_EQ(ble_jsonMember(ble_jsonAt(payload.get(), 0), "detail"), nullptr);
    EXPECT_EQ(ble_jsonText(member(ble_jsonAt(payload.get(), 0), {"fixed", "id"})), "ble_32770");
    EXPECT_EQ(deviceInt(32770, "on"), 1);

    reply = call("set", setPayload("ble_32770", "light", R"({"bri":50})"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    EXPECT_EQ(deviceInt(32770, "level"), 136);

    // Without "bri" the colour keeps the level the light reports.
    reply = call("set", setPayload("ble_32770", "light", R"({"rgb":16744448})"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    JsonPtr d = device(32770);
    EXPECT_EQ(ble_jsonString(ble_jsonMember(d.get(), "rgb")), "[255,128,0]");
    EXPECT_EQ(deviceInt(32770, "level"), 136);

    reply = call("set", setPayload("ble_32770", "light", R"({"ct":3000})"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    EXPECT_EQ(deviceInt(32770, "ct"), 3000);

    reply = call("set", setPayload("ble_32772", "switch", R"({"on":1})"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    EXPECT_EQ(deviceInt(32772, "on"), 1);
}

// Numbers far outside what a light takes are not refused: each set is answered, the level
// sent is the low 8 bits of the exact level of the value as an int (json-c stops at the int
// limits and truncates fractions), and the daemon lives on.
TEST_F(SetAct, ExtremeNumbersAreAnsweredAndSendTheLowBitsOfTheirLevel)
{
    const struct
    {
        const char *detail;
        int level;  // the light's level afterwards
        int result; // of the set
    } cases[] = {
        {R"({"bri":9000000})", 226, 0},
        {R"({"bri":2147483647})", 158, 0},
        {R"({"bri":-2147483648})", 133, 0},
        {R"({"bri":4294967296})", 158, 0},
        {R"({"bri":9007199254740992})", 158, 0},
        {R"({"bri":1e308})", 158, 0},
        {R"({"bri":-1e308})", 133, 0},
        {R"({"bri":50.9})", 136, 0},
        {R"({"bri":-0})", 18, 0},
        {R"({"bri":-0.5})", 18, 0},
        {R"({"rgb":-2147483648,"bri":2147483648})", 158, 0},
        // ct goes out as its low 16 bits and is compared whole: never confirmed.
        {R"({"bri":9000000,"ct":4294967296})", 226, 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.detail);
        auto reply = call("set", setPayload("ble_32770", "light", c.detail));
        ASSERT_NE(reply, nullptr) << h.sandbox.console();
        EXPECT_EQ(reply->body.result, c.result) << reply->body.payload;
        EXPECT_EQ(deviceInt(32770, "level"), c.level);
    }
    EXPECT_TRUE(h.daemon.running());
}

TEST_F(SetAct, UnreachableLightReportsTheCommandThatFailed)
{
    auto reply = call("set", setPayload("ble_32773", "light", R"({"on":1,"bri":30})"));
    ASSERT_NE(reply, nullptr) << h.sandbox.console();
    EXPECT_EQ(reply->body.result, 1);
    EXPECT_EQ(errOf(*reply), -3303) << reply->body.payload;
    EXPECT_EQ(modelCount("0x8a01"), 0u); // stopped at the power command
}

TEST_F(SetAct, IdentifyBlinksTheLight)
{
    const uint64_t before = modelCount("0x8901");
    auto reply = call("set", setPayload("ble_32770", "light", R"({"identify":1})"));
    ASSERT_NE(reply, nullptr) << h.sandbox.console();
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    EXPECT_EQ(errOf(*reply), 0);
    EXPECT_EQ(modelCount("0x8901") - before, 4u); // on, off, on, off
    EXPECT_EQ(deviceInt(32770, "on"), 0);
}

TEST_F(SetAct, ActionListSwitchesEveryDeviceAndMarksOnlyTheOneThatFailed)
{
    // An action list acts only on devices the cache holds; the list the IoT manager reads first
    // fills it, rather than the first status poll, which may come later on a slow machine.
    ASSERT_NE(call("getlist", "[]"), nullptr) << h.sandbox.console();
    auto reply = call("act_QR", actList({{"ble_32770", "light", R"({"on":1,"bri":80})"},
                                         {"ble_32772", "switch", R"({"on":1})"}}));
    ASSERT_NE(reply, nullptr) << h.sandbox.console();
    EXPECT_EQ(reply->body.result, 0) << h.sandbox.console();
    JsonPtr answer = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
    ASSERT_EQ(ble_jsonLength(answer.get()), 2u) << reply->body.payload;
    EXPECT_EQ(deviceInt(32770, "on"), 1);
    EXPECT_EQ(deviceInt(32770, "level"), 207);
    EXPECT_EQ(deviceInt(32772, "on"), 1);

    // The porch light is out of range: its element fails, the desk light is still switched.
    reply = call("act_QR",
                 actList({{"ble_32773", "light", R"({"on":1})"}, {"ble_32770", "light", R"({"on":0})"}}));
    ASSERT_NE(reply, nullptr) << h.sandbox.console();
    EXPECT_EQ(reply->body.result, 1);
    answer = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
    ASSERT_EQ(ble_jsonLength(answer.get()), 2u) << reply->body.payload;
    int first = 0, second = -1;
    ble_jsonGetInt(ble_jsonAt(answer.get(), 0), "err", &first);
    ble_jsonGetInt(ble_jsonAt(answer.get(), 1), "err", &second);
    EXPECT_EQ(first, 1) << reply->body.payload; // act_QR marks a failed element 1, not the command's code
    EXPECT_EQ(second, 0) << reply->body.payload;
    EXPECT_EQ(deviceInt(32770, "on"), 0);
}

TEST_F(SetAct, MalformedSetIsAnsweredWithFailure)
{
    for (const char *payload : {"[{", "{}", "[]", "[null]", R"([{"fixed":{"id":"ble_32770"}}])"})
    {
        SCOPED_TRACE(payload);
        auto reply = call("set", payload);
        ASSERT_NE(reply, nullptr) << h.sandbox.console();
        EXPECT_EQ(reply->body.result, 1);
        EXPECT_EQ(reply->body.payload[0], '\0') << reply->body.payload;
    }
    EXPECT_TRUE(h.daemon.running());
}
} // namespace
