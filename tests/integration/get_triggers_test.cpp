// One unit on the simulated mesh, seen from the IoT manager's end: the device list and one
// device's state, a trigger with its immediate notice, and its removal.
#include "harness.h"

#include "platform/json.h"
#include "support/json_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const char *kIotBle = R"(config device 'ble_2'
	option module 'ble'
	option category 'light'
	option model 'Light'
	option uniqueId '00112233445566778899aabbccdd0002'
	option bindStatus '1'
	option spaceId '12'
	option devId '2'

config device 'ble_3'
	option module 'ble'
	option category 'light'
	option uniqueId '00112233445566778899aabbccdd0003'
	option devId '3'

config device 'ble_9'
	option module 'ble'
	option category 'switch'
	option uniqueId '00112233445566778899aabbccdd0009'
	option devId '9'
)";

const char *kDevices = R"([
  {"uuid": "00112233445566778899aabbccdd0002", "address": 2, "on": 1, "level": 255, "rgb": [255, 0, 0], "ct": 3000},
  {"uuid": "00112233445566778899aabbccdd0003", "address": 3, "on": 0, "level": 136},
  {"uuid": "00112233445566778899aabbccdd0009", "address": 9, "models": [19, 21]}
])";

using testsupport::intAt;
using testsupport::jsonAt;
using testsupport::textAt;

JsonPtr payloadOf(const itest::RecordPtr &record)
{
    return ble_jsonParse(record->body.payload, sizeof record->body.payload);
}

class GetTriggersTest : public ::testing::Test
{
protected:
    static itest::SandboxOptions options()
    {
        itest::SandboxOptions o;
        o.iotBle = kIotBle;
        o.devices = kDevices;
        return o;
    }
    itest::Harness h{{"-m", "1"}, options()};
};

TEST_F(GetTriggersTest, ListDeviceTriggerAndRemoval)
{
    ASSERT_TRUE(h.daemon.started());
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();

    auto list = h.manager.call(*itest::makeOperation("getlist", h.manager.nextSeq(), "[]"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->body.result, 0);
    EXPECT_EQ(fieldText(list->body.operation), "getlist");
    JsonPtr devices = payloadOf(list);
    ASSERT_EQ(ble_jsonLength(devices.get()), 3u) << fieldText(list->body.payload);
    json_object *lamp = ble_jsonAt(devices.get(), 0);
    EXPECT_EQ(textAt(lamp, {"fixed", "id"}), "ble_2");
    EXPECT_EQ(textAt(lamp, {"detail", "isOnline"}), "online");
    EXPECT_EQ(intAt(lamp, {"detail", "on"}), 1);
    EXPECT_EQ(intAt(lamp, {"detail", "bri"}), 100);
    EXPECT_EQ(intAt(lamp, {"detail", "rgb"}), 0xFF0000);
    EXPECT_EQ(textAt(lamp, {"detail", "spaceId"}), "12");
    json_object *other = ble_jsonAt(devices.get(), 1);
    EXPECT_EQ(intAt(other, {"detail", "on"}), 0);
    EXPECT_EQ(intAt(other, {"detail", "bri"}), 50);
    EXPECT_EQ(textAt(ble_jsonAt(devices.get(), 2), {"detail", "briefState"}), "wrong");

    // Now from the cache the list left behind.
    auto get = h.manager.call(
        *itest::makeOperation("get", h.manager.nextSeq(), R"([{"fixed":{"id":"ble_3","category":"light"}}])"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->body.result, 0);
    JsonPtr one = payloadOf(get);
    ASSERT_EQ(ble_jsonLength(one.get()), 1u) << fieldText(get->body.payload);
    EXPECT_EQ(textAt(ble_jsonAt(one.get(), 0), {"detail", "spaceId"}), "1");
    EXPECT_EQ(intAt(ble_jsonAt(one.get(), 0), {"detail", "bri"}), 50);

    auto unknown = h.manager.call(
        *itest::makeOperation("get", h.manager.nextSeq(), R"([{"fixed":{"id":"ble_77","category":"light"}}])"));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->body.result, 1);
    EXPECT_EQ(intAt(ble_jsonAt(payloadOf(unknown).get(), 0), {"err"}), -3001);

    // A kept trigger: answered, then its immediate notice to the automation module.
    const int32_t seq = 1000123;
    auto reg = itest::makeOperation(
        "trig_reg", seq,
        R"([{"fixed":{"id":"ble_2","category":"light"},"detail":{"onoff":1,"triggerType":0}},)"
        R"({"fixed":{"id":"ble_3","category":"light"},"detail":{"onoff":1}}])",
        "trigger");
    ASSERT_EQ(h.sandbox.send(reg.get()), 0);
    auto answer = h.manager.waitFor([&](const IotMsg &m) {
        return m.body.seqNum == seq && fieldText(m.body.operation) == "trig_reg";
    });
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->body.result, 0);
    auto notice = h.manager.waitFor([&](const IotMsg &m) {
        return m.body.seqNum == seq && fieldText(m.body.operation) == "trig_notice";
    });
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(fieldText(notice->body.module), "automation");
    EXPECT_EQ(fieldText(notice->body.category), "trigger");
    EXPECT_EQ(fieldText(notice->body.payload),
              R"([{"fixed":{"id":"ble_2","category":"light"},"detail":{"triggered":1}},)"
              R"({"fixed":{"id":"ble_3","category":"light"},"detail":{"triggered":0}}])");

    // Removal is never answered: once a later request's reply is in, nothing came for it.
    auto unreg = itest::makeOperation("trig_unreg", seq, "", "trigger");
    ASSERT_EQ(h.sandbox.send(unreg.get()), 0);
    ASSERT_NE(h.manager.call(*itest::makeOperation("getlist", h.manager.nextSeq(), "[]")), nullptr);
    EXPECT_EQ(h.manager.countSeq(seq), 2u);
    EXPECT_TRUE(h.daemon.running());
}
} // namespace
