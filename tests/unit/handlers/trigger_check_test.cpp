// A set, act or act_QR that changes what the cache holds lets the kept triggers look at the new
// states: the automation hears of the change through a notice at the manager's endpoint.
#include "handlers/handlers.h"

#include "handler_fixture.h"
#include "manager_endpoint.h"

#include "platform/json.h"
#include "support/request_body.h"
#include "triggers/triggers.h"

#include <memory>
#include <string>
#include <vector>

namespace handlertest
{
namespace
{
constexpr int32_t kTriggerSeq = 1000042;
constexpr int32_t kSentinelSeq = 424243;

using testsupport::body;

class TriggerCheck : public HandlerMeshTest
{
protected:
    void SetUp() override
    {
        HandlerMeshTest::SetUp();
        ASSERT_TRUE(manager.listening());
    }
    void TearDown() override { ble_delTrig(kTriggerSeq); }

    // Everything sent to the manager so far, up to a sentinel sent last.
    std::vector<std::unique_ptr<IotMsg>> sent() { return manager.takeUntilSentinel(kSentinelSeq); }

    ManagerEndpoint manager;
};

TEST_F(TriggerCheck, ChangeOfTheCacheIsNoticedAndNoChangeIsNot)
{
    const std::string lamp = R"({"fixed":{"id":")" + idOf(kLamp) + R"(","category":"light"},"detail":)";
    struct Case
    {
        const char *operation;
        const char *detail;
        bool noticed;
    } cases[] = {
        {"set", R"({"on":1})", true},
        {"act", R"({"on":1})", true},
        {"act_QR", R"({"on":1})", true},
        // The cache already holds the lamp off: nothing changes.
        {"set", R"({"on":0})", false},
        {"act_QR", R"({"on":0})", false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.operation) + " " + c.detail);
        reset();
        ble_delTrig(kTriggerSeq);
        // Kept: switched on is the condition; the lamp is cached off.
        auto reg = body("trig_reg", kTriggerSeq, "[" + lamp + R"({"onoff":1,"triggerType":0}}])");
        auto regReply = body("trig_reg", kTriggerSeq, "");
        ASSERT_EQ(ble_handleTrigReg(reg.get(), regReply.get()), 0);
        ASSERT_EQ(sent().size(), 2u); // the answer and the first notice

        auto request = body(c.operation, 7, "[" + lamp + c.detail + R"(,"msg_role":"BLE_AP"}])");
        auto reply = body(c.operation, 7, "");
        int result = std::string(c.operation) == "set"   ? ble_handleSet(request.get(), reply.get())
                     : std::string(c.operation) == "act" ? ble_handleAct(request.get(), reply.get())
                                                         : ble_handleActExecQr(request.get(), reply.get());
        ASSERT_EQ(result, 0) << testsupport::consoleLog();

        auto records = sent();
        if (!c.noticed)
        {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_STREQ(records[0]->body.operation, "trig_notice");
        EXPECT_EQ(records[0]->body.seqNum, kTriggerSeq);
        EXPECT_NE(std::string(records[0]->body.payload).find(R"("triggered":1)"), std::string::npos)
            << records[0]->body.payload;
    }
}

// A first check that cannot read the states answers the registration and sends no notice; each
// refusal is logged under the check's own name, whichever step of it refused.
TEST_F(TriggerCheck, RefusedFirstCheckIsLoggedAsTheChecksOwn)
{
    const std::string lamp = R"({"fixed":{"id":")" + idOf(kLamp) + R"(","category":"light"},"detail":)";
    const std::string trigger = "[" + lamp + R"({"onoff":1,"triggerType":1}}])";
    struct Case
    {
        const char *name;
        std::string cache;
        std::string payload;
        const char *message;
    } cases[] = {
        {"trigger element without fixed", "[" + cached(kLamp) + "]", R"([{"detail":{"triggerType":1,"onoff":1}}])",
         "Wrong input parameter!"},
        {"cached state without on", "[" + lamp + R"({"isOnline":"offline"}}])", trigger, "Wrong json format!"},
        {"cache that is no array", R"({"fixed":{}})", trigger, "Wrong json fomart!"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        reset();
        setCache(c.cache);
        auto reg = body("trig_reg", kTriggerSeq, c.payload);
        auto regReply = body("trig_reg", kTriggerSeq, "");
        EXPECT_EQ(ble_handleTrigReg(reg.get(), regReply.get()), 0);
        EXPECT_EQ(sent().size(), 1u); // the answer only
        EXPECT_TRUE(logged("ble_checkTrig", c.message)) << testsupport::consoleLog();
    }
}
} // namespace
} // namespace handlertest
