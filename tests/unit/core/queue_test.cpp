// The queue without its worker: what waits, in which order, and what the role mark does.
#include "core/core.h"
#include "core/testing/core_testing.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
class QueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ble_resetIotReqQueueForTests();
        ble_setRoleIsAP(1);
        testsupport::clearConsoleLog();
    }
    void TearDown() override { ble_setRoleIsAP(1); }

    int insert(std::string_view op, int32_t seq, std::string_view payload = "")
    {
        auto msg = makeRequest(op, seq, payload);
        return ble_insertIotReq(&msg->body);
    }

    // seqNums of the waiting requests, from head on.
    std::vector<int32_t> waiting()
    {
        std::vector<int32_t> out;
        for (const IotMsgBody &request : ble_waitingIotReqsForTests())
        {
            out.push_back(request.seqNum);
        }
        return out;
    }

    int usedSlots() { return ble_iotReqQueued(); }

    std::string headPayload()
    {
        std::vector<IotMsgBody> waiting = ble_waitingIotReqsForTests();
        return waiting.empty() ? "" : std::string(fieldText(waiting.front().payload));
    }

    int takeHead() { return ble_delIotReq(ble_iotReqHeadForTests()); }
};

TEST_F(QueueTest, SixteenWaitInArrivalOrderAndTheSeventeenthIsRefused)
{
    for (int32_t seq = 1; seq <= kIotReqQueueSize; ++seq)
    {
        ASSERT_EQ(insert("get", seq), 0) << seq;
    }
    EXPECT_EQ(insert("get", 17), 1);
    EXPECT_NE(testsupport::consoleLog().find("ble_insertIotReq:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("]: Exceed the max count (16) of iot request for ble. \r\n"),
              std::string::npos);

    std::vector<int32_t> expected;
    for (int32_t seq = 1; seq <= kIotReqQueueSize; ++seq)
    {
        expected.push_back(seq);
    }
    EXPECT_EQ(waiting(), expected);

    // Taking three out and adding three wraps the ring round without disturbing the order.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(takeHead(), 0);
    }
    for (int32_t seq = 17; seq <= 19; ++seq)
    {
        ASSERT_EQ(insert("get", seq), 0);
    }
    EXPECT_EQ(insert("get", 20), 1);
    expected.erase(expected.begin(), expected.begin() + 3);
    expected.insert(expected.end(), {17, 18, 19});
    EXPECT_EQ(waiting(), expected);

    while (!waiting().empty())
    {
        ASSERT_EQ(takeHead(), 0);
    }
    EXPECT_EQ(usedSlots(), 0);
    EXPECT_EQ(ble_iotReqHeadForTests(), -1);
}

TEST_F(QueueTest, DeleteRefusesAnIndexOutsideTheRing)
{
    ASSERT_EQ(insert("get", 1), 0);
    for (int bad : {16, -1})
    {
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_delIotReq(bad), 1);
        EXPECT_NE(testsupport::consoleLog().find("]: Wrong position (" + std::to_string(bad) + ") \r\n"),
                  std::string::npos)
            << bad;
        EXPECT_EQ(waiting(), std::vector<int32_t>{1}) << bad;
        EXPECT_EQ(usedSlots(), 1) << bad;
    }
}

TEST_F(QueueTest, SatelliteKeepsOnlyTheNewestRequestAndMarksItAsSatellite)
{
    ble_setRoleIsAP(0);
    ASSERT_EQ(insert("set", 1, R"([{"fixed":{"id":"ble_1"},"msg_role":"BLE_AP"}])"), 0);
    ASSERT_EQ(insert("set", 2, R"([{"fixed":{"id":"ble_2"},"msg_role":"BLE_AP"}])"), 0);
    EXPECT_EQ(waiting(), std::vector<int32_t>{2});
    EXPECT_EQ(usedSlots(), 1);
    EXPECT_EQ(headPayload(), R"([{"fixed":{"id":"ble_2"},"msg_role":"BLE_RE"}])");
}

struct RoleCase
{
    const char *name;
    const char *operation;
    const char *payload;
    const char *queued; // payload as it waits in the queue
    int apCheck;        // ble_util_checkApRoleInMsg on what waits
};

const RoleCase kRoleCases[] = {
    {"SetGetsApMark", "set", R"([{"fixed":{"id":"ble_1"}}])", R"([{"fixed":{"id":"ble_1"},"msg_role":"BLE_AP"}])", 1},
    {"ActGetsApMark", "act", R"([{"a":1},{"b":2}])", R"([{"a":1,"msg_role":"BLE_AP"},{"b":2}])", 1},
    {"ActQrGetsApMark", "act_QR", R"([{}])", R"([{"msg_role":"BLE_AP"}])", 1},
    {"EmptyArrayUnchanged", "set", "[]", "[]", 0},
    {"NotJsonUnchanged", "set", "lights on", "lights on", 0},
    {"ObjectUnchanged", "set", R"({"msg_role":"BLE_AP"})", R"({"msg_role":"BLE_AP"})", 0},
    {"GetNotRewritten", "get", R"([ {"fixed" : {"id":"ble_1"}} ])", R"([ {"fixed" : {"id":"ble_1"}} ])", 0},
    {"GetlistKeepsForeignMark", "getlist", R"([{"msg_role":"BLE_RE"}])", R"([{"msg_role":"BLE_RE"}])", 0},
    {"CaseMattersForTheOperation", "Set", R"([{}])", R"([{}])", 0},
};

class RoleMark : public QueueTest, public ::testing::WithParamInterface<RoleCase>
{
};

TEST_P(RoleMark, OnTheMainUnit)
{
    const RoleCase &c = GetParam();
    ASSERT_EQ(insert(c.operation, 5, c.payload), 0);
    EXPECT_EQ(headPayload(), c.queued);
    std::vector<IotMsgBody> waiting = ble_waitingIotReqsForTests();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(ble_util_checkApRoleInMsg(&waiting.front()), c.apCheck);
}

INSTANTIATE_TEST_SUITE_P(Queue, RoleMark, ::testing::ValuesIn(kRoleCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(QueueTest, RoleMarkLogsWhatItCannotUse)
{
    auto msg = makeRequest("set", 1, "[]");
    ble_util_addApRoleToMsg(&msg->body, 1);
    EXPECT_NE(testsupport::consoleLog().find("ble_util_addApRoleToMsg:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("]: wrong array format [] \r\n"), std::string::npos);
}

struct CheckCase
{
    const char *name;
    const char *payload;
    int expected;
    const char *log; // expected log text, or "" for none
};

const CheckCase kCheckCases[] = {
    {"ApMark", R"([{"msg_role":"BLE_AP"}])", 1, ""},
    {"ApPrefixIsEnough", R"([{"msg_role":"BLE_AP_2"}])", 1, ""},
    {"SatelliteMark", R"([{"msg_role":"BLE_RE"}])", 0, ""},
    {"ShortMark", R"([{"msg_role":"BLE_A"}])", 0, ""},
    {"OnlyFirstElementCounts", R"([{},{"msg_role":"BLE_AP"}])", 0, "]: fail to find msg_role \r\n"},
    {"ElementNotAnObject", R"([1,{"msg_role":"BLE_AP"}])", 0, "]: fail to find msg_role \r\n"},
    {"ElementNull", "[null]", 0, "]: fail to find element \r\n"},
    {"EmptyArray", "[]", 0, "]: wrong array format \r\n"},
    {"NotJson", "{", 0, "]: wrong array format \r\n"},
};

class CheckRole : public QueueTest, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(CheckRole, ReadsElementZero)
{
    const CheckCase &c = GetParam();
    auto msg = makeRequest("set", 1, c.payload);
    EXPECT_EQ(ble_util_checkApRoleInMsg(&msg->body), c.expected);
    if (*c.log != '\0')
    {
        EXPECT_NE(testsupport::consoleLog().find(c.log), std::string::npos) << testsupport::consoleLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Queue, CheckRole, ::testing::ValuesIn(kCheckCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(QueueTest, PayloadWithoutNulIsReadWithinItsWidth)
{
    auto msg = makeRequest("set", 1);
    memset(msg->body.payload, '[', sizeof(msg->body.payload));
    memset(msg->tail, 'x', sizeof(msg->tail));
    ASSERT_EQ(ble_insertIotReq(&msg->body), 0);
    EXPECT_EQ(ble_util_checkApRoleInMsg(&msg->body), 0);
}
} // namespace

namespace
{
// The last byte of a payload is where its NUL belongs: a closing bracket there is not part of
// the text, so the array below is unterminated and waits unmarked.
TEST_F(QueueTest, LastPayloadByteIsNeverText)
{
    auto msg = makeRequest("set", 1);
    memset(msg->body.payload, ' ', sizeof(msg->body.payload));
    memcpy(msg->body.payload, "[{}", 3);
    msg->body.payload[kIotPayloadSize - 1] = ']';
    ASSERT_EQ(ble_insertIotReq(&msg->body), 0);
    std::string queued = headPayload();
    EXPECT_EQ(queued.size(), kIotPayloadMaxChars);
    EXPECT_EQ(queued.find("msg_role"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("]: wrong array format [{}"), std::string::npos);
}
} // namespace

namespace
{
// What a whole parse, mark and write gives, or the payload unchanged when it cannot be marked.
std::string markedByWholeParse(const std::string &payload)
{
    JsonPtr array = ble_jsonParse(payload);
    json_object *element = ble_jsonAt(array.get(), 0);
    if (!ble_jsonIsArray(array.get()) || !ble_jsonIsObject(element))
    {
        return payload;
    }
    ble_jsonSetText(element, "msg_role", "BLE_AP");
    return ble_jsonString(array.get());
}

// The mark walks the array one element at a time; whatever the layout between elements, it
// must write what a whole parse would, and refuse what a whole parse refuses.
TEST_F(QueueTest, RoleMarkAgreesWithAWholeParse)
{
    std::string deep31 = std::string(30, '[') + std::string(30, ']');
    std::string deep32 = std::string(31, '[') + std::string(31, ']');
    const std::string payloads[] = {
        R"( [ {"a" : [1, 2]} , {"b":"]"} ] )",
        "[{}\t,\r\n1 ,\"x\",null,true,1.50,-0,[],{}]",
        "[{},]",
        "[{}/* a comment */,{}// another\n]",
        "/* before */[{}]",
        "[{}]trailing text",
        "[{\"s\":\"\\u00e9\\/\\\"\"}]",
        "[null,{}]",
        "[\"s\",{}]",
        "[[1],{}]",
        "[{},,{}]",
        "[,{}]",
        "[{} {}]",
        "[{}",
        "[{},",
        "[{},1",
        "[{}/* open",
        "[{}]" ,
        "['single',{}]",
        "[{}," + deep31 + "]",
        "[{}," + deep32 + "]",
    };
    for (const std::string &payload : payloads)
    {
        SetUp();
        ASSERT_EQ(insert("set", 1, payload), 0) << payload;
        EXPECT_EQ(headPayload(), markedByWholeParse(payload)) << payload;
    }
}

// A valid payload close to the limit: marking it would need more than 143199 characters, so it
// waits as it came, whole and valid, and the failure is logged.
TEST_F(QueueTest, MarkThatWouldNotFitLeavesThePayloadWhole)
{
    std::string payload = "[{\"fixed\":{\"id\":\"ble_1\"},\"detail\":{\"name\":\"";
    payload += std::string(kIotPayloadMaxChars - payload.size() - 10, 'n');
    payload += "\"}}]";
    ASSERT_LE(payload.size(), kIotPayloadMaxChars);
    ASSERT_EQ(insert("set", 1, payload), 0);
    EXPECT_EQ(headPayload(), payload);
    EXPECT_NE(ble_jsonParse(headPayload()), nullptr);
    EXPECT_NE(testsupport::consoleLog().find("ble_util_addApRoleToMsg:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("]: wrong array format [{\"fixed\""), std::string::npos);
}

// Outside text logged by the mark stays on its line.
TEST_F(QueueTest, PayloadLoggedByTheMarkCannotForgeALine)
{
    ASSERT_EQ(insert("set", 1, "not json\r\nBLE[ERROR][main:1]: forged"), 0);
    auto lines = testsupport::lines(testsupport::consoleLog());
    ASSERT_EQ(lines.size(), 1u) << testsupport::consoleLog();
    EXPECT_NE(lines[0].find("]: wrong array format not json\\r\\nBLE[ERROR][main:1]: forged \r"), std::string::npos)
        << lines[0];
}
} // namespace
