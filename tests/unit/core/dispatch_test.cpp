// The message loop's decision for one record: dropped, queued, or answered at once.
#include "core/core.h"
#include "core/testing/core_testing.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

namespace
{
class DispatchTest : public ::testing::Test
{
protected:
    void SetUp() override { ble_resetIotReqQueueForTests(); }
    int waitingCount() { return ble_iotReqQueued(); }
    void dispatch(IotMsg *msg) { ble_dispatchIotMsg(msg, reply.get()); }

    ManagerEndpoint manager;
    std::unique_ptr<IotMsg> reply = std::make_unique<IotMsg>();
};

TEST_F(DispatchTest, ImmediateReplyEchoesBytes8To147WithResult1AndEmptyPayload)
{
    ASSERT_TRUE(manager.listening());
    for (const char *op : {"click", "trig_notice", "no_such_op"})
    {
        auto req = makeRequest(op, 4242, R"([{"fixed":{"id":"ble_7"}}])");
        req->body.seqReserved = 0x5a5a1234;
        memset(req->body.moduleReserved, 0x7e, sizeof(req->body.moduleReserved));
        req->body.result = 77;
        memset(req->tail, 0xff, sizeof(req->tail));
        dispatch(req.get());

        auto got = manager.next();
        ASSERT_NE(got, nullptr) << op;
        EXPECT_EQ(got->type, kIotMsgTypeOperation);
        EXPECT_EQ(got->sender, kIotEndpointDaemon);
        EXPECT_EQ(memcmp(&got->body, &req->body, offsetof(IotMsgBody, result)), 0) << op;
        EXPECT_EQ(got->body.result, 1);
        const char *after = reinterpret_cast<const char *>(got.get()) + kReplyCopyEnd;
        EXPECT_EQ(std::string(after, kIotMsgSize - kReplyCopyEnd), std::string(kIotMsgSize - kReplyCopyEnd, '\0'));
        EXPECT_EQ(waitingCount(), 0) << op;
    }
}

TEST_F(DispatchTest, OtherTypesAndModulesAreDroppedSilently)
{
    auto reg = makeRequest("get", 1);
    reg->type = kIotMsgTypeRegister;
    auto automation = makeRequest("get", 2, "", "automation");
    auto longer = makeRequest("click", 3, "", "blex");
    auto shorter = makeRequest("click", 4, "", "bl");
    auto noNul = makeRequest("click", 5);
    memset(noNul->body.module, 'b', sizeof(noNul->body.module));
    for (IotMsg *msg : {reg.get(), automation.get(), longer.get(), shorter.get(), noNul.get()})
    {
        dispatch(msg);
    }
    EXPECT_EQ(waitingCount(), 0);
    // Nothing was answered: the first record at the manager is the reply to what follows.
    auto click = makeRequest("click", 6);
    dispatch(click.get());
    auto got = manager.next();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->body.seqNum, 6);
}

TEST_F(DispatchTest, HandledOperationsAreQueuedAndTheSeventeenthAnsweredAtOnce)
{
    for (int32_t seq = 1; seq <= kIotReqQueueSize; ++seq)
    {
        auto req = makeRequest(seq % 2 ? "get" : "getlist", seq);
        dispatch(req.get());
    }
    EXPECT_EQ(waitingCount(), kIotReqQueueSize);
    auto extra = makeRequest("set", 17, "[]");
    dispatch(extra.get());
    auto got = manager.next();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->body.seqNum, 17);
    EXPECT_EQ(got->body.result, 1);
    EXPECT_STREQ(got->body.operation, "set");
}
// "[" + count copies of element, comma-separated, + "]".
std::string arrayOf(const std::string &element, size_t count)
{
    std::string text = "[";
    for (size_t i = 0; i < count; ++i)
    {
        text += (i ? "," : "") + element;
    }
    return text + "]";
}

TEST_F(DispatchTest, PayloadBeyondTheJsonBudgetIsAnsweredAtOnceAndNeverQueued)
{
    // An act over 300 lights is a request a large installation may send; it stays queued.
    const std::string light = R"({"fixed":{"id":"ble_100","category":"light"},"detail":{"on":1}})";
    const std::string threeHundredLights = arrayOf(light, 300);
    // The array itself counts: kRequestMaxContainers - 1 empty objects fill the budget exactly.
    const std::string fullBudget = arrayOf("{}", kRequestMaxContainers - 1);
    const struct
    {
        const char *name;
        const char *operation;
        std::string payload;
        bool queued;
    } cases[] = {
        {"three hundred lights", "act", threeHundredLights, true},
        {"containers at the bound", "set", fullBudget, true},
        {"one container more", "set", arrayOf("{}", kRequestMaxContainers), false},
        {"47,000 empty objects", "act_QR", arrayOf("{}", 47000), false},
        {"values beyond the bound", "get", arrayOf("0", kRequestMaxValues), false},
        {"nesting 70,000 deep", "trig_reg", std::string(70000, '[') + std::string(70000, ']'), false},
        {"structure inside a string", "getlist", "[\"" + std::string(kRequestMaxValues, ',') + "\"]", false},
    };
    int32_t seq = 100;
    for (const auto &c : cases)
    {
        SetUp();
        testsupport::clearConsoleLog();
        auto req = makeRequest(c.operation, ++seq, c.payload);
        dispatch(req.get());
        EXPECT_EQ(waitingCount(), c.queued ? 1 : 0) << c.name;
        const bool logged = testsupport::consoleLog().find("refused: its payload exceeds") != std::string::npos;
        EXPECT_EQ(logged, !c.queued) << c.name;
        if (!c.queued)
        {
            auto got = manager.next();
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_EQ(got->body.seqNum, seq) << c.name;
            EXPECT_EQ(got->body.result, 1) << c.name;
            EXPECT_EQ(got->body.payload[0], '\0') << c.name;
        }
    }
}

TEST_F(DispatchTest, RegistrationRecordIsLightBleAtEndpoint10AndZeroElsewhere)
{
    ASSERT_EQ(ble_regModule(), 0);
    auto got = manager.next();
    ASSERT_NE(got, nullptr);
    std::string expected(kIotMsgSize, '\0');
    const int32_t type = kIotMsgTypeRegister;
    const int32_t endpoint = kIotEndpointDaemon;
    expected.replace(0, 4, reinterpret_cast<const char *>(&type), 4);
    expected.replace(8, 5, "light");
    expected.replace(264, 3, "ble");
    expected.replace(296, 4, reinterpret_cast<const char *>(&endpoint), 4);
    std::string bytes(reinterpret_cast<const char *>(got.get()), kIotMsgSize);
    EXPECT_TRUE(bytes == expected);
}

TEST(Registration, UnsentIsReported)
{
    // No manager listening in this root.
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_regModule(), 1);
    EXPECT_NE(testsupport::consoleLog().find("ble_regModule:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("]: Send register message to DuR Azidiv failed. \r\n"), std::string::npos);
}
} // namespace
