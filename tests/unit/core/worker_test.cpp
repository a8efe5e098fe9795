// The worker against the real endpoint 6 of the test's sandbox: what it answers, in which
// order, and what it leaves to the handlers.
#include "core/core.h"
#include "history/history.h"
#include "multiunit/multiunit.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
std::atomic<bool> workerStarted{false};

void startWorker()
{
    if (!workerStarted.exchange(true))
    {
        ASSERT_EQ(ble_createIotReqHandlerThread(), 0);
    }
}

int insert(std::string_view op, int32_t seq, std::string_view payload = "")
{
    auto msg = makeRequest(op, seq, payload);
    return ble_insertIotReq(&msg->body);
}

class WorkerTest : public ::testing::Test
{
protected:
    void TearDown() override { ble_setRoleIsAP(1); }
    ManagerEndpoint manager;
};

// Requests pile up while the worker is busy: a get that waits for the cache, which the test
// holds. The worker may have run other tests' requests before; it starts here if not.
TEST_F(WorkerTest, SatelliteServesOnlyTheNewestAndKeepsWaiting)
{
    startWorker();
    ble_setRoleIsAP(0);
    {
        std::unique_lock<std::mutex> cache(historyLock);
        ASSERT_EQ(insert("get", 1), 0);
        ASSERT_TRUE(testsupport::waitFor(
[] { return ble_iotReqQueued() == 0; }))
            << "the worker never took the first request";
        ASSERT_EQ(insert("get", 2), 0);
        ASSERT_EQ(insert("set", 3, R"([{"msg_role":"BLE_AP"}])"), 0);
    }
    auto busy = manager.next();
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->body.seqNum, 1);
    auto newest = manager.next();
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->body.seqNum, 3);
    // The semaphore ran one ahead of the queue; the worker must shrug that off and serve on.
    ASSERT_EQ(insert("get", 4), 0);
    auto next = manager.next();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->body.seqNum, 4);
    // The handler may complain about its payload; the queue must not.
    EXPECT_EQ(testsupport::consoleLog().find("Wrong position"), std::string::npos) << testsupport::consoleLog();
}

TEST_F(WorkerTest, RepliesCarryTheirSeqNumInArrivalOrder)
{
    startWorker();
    const char *ops[] = {"get",    "getlist", "set",   "link", "unlink", "startscan", "getscan", "act",
                         "act_QR", "inquiry", "assoc", "get",  "get",    "get",       "get",     "get"};
    for (int32_t i = 0; i < kIotReqQueueSize; ++i)
    {
        ASSERT_EQ(insert(ops[i], 100 + i, "[]"), 0);
    }
    for (int32_t i = 0; i < kIotReqQueueSize; ++i)
    {
        auto got = manager.next();
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(got->body.seqNum, 100 + i);
        EXPECT_STREQ(got->body.operation, ops[i]);
        EXPECT_EQ(got->type, kIotMsgTypeOperation);
        EXPECT_EQ(got->sender, kIotEndpointDaemon);
        // What the handlers answer is their own business here; what matters is that it is sent.
        EXPECT_TRUE(got->body.result >= 0 && got->body.result <= 2) << ops[i] << " " << got->body.result;
    }
}

TEST_F(WorkerTest, TriggerRegistrationsAreAnsweredByTheirHandlersNotTheWorker)
{
    startWorker();
    ASSERT_EQ(insert("trig_reg", 1, "{}"), 0);
    ASSERT_EQ(insert("trig_unreg", 2, "{}"), 0);
    ASSERT_EQ(insert("get", 3), 0);
    // The trigger handlers answer for themselves; a second answer from the worker would show up
    // as a duplicate before the reply to the get that follows.
    int answers[3] = {0, 0, 0};
    for (;;)
    {
        auto got = manager.next();
        ASSERT_NE(got, nullptr);
        if (got->body.seqNum == 3)
        {
            break;
        }
        ASSERT_TRUE(got->body.seqNum == 1 || got->body.seqNum == 2) << got->body.seqNum;
        ++answers[got->body.seqNum];
    }
    EXPECT_LE(answers[1], 1);
    EXPECT_LE(answers[2], 1);
}

TEST(HandleIotReq, MissingBodyIsRefused)
{
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_handleIotReq(nullptr), 1);
    EXPECT_NE(testsupport::consoleLog().find("ble_handleIotReq:"), std::string::npos);
    EXPECT_NE(testsupport::consoleLog().find("]: Wrong input parameter! \r\n"), std::string::npos);
}

// The line of a reply that cannot be sent carries the name of the queue's reply function, also
// when the part of it that runs the handler is the one that sends.
TEST(HandleIotReq, ReplyThatCannotBeSentIsLoggedUnderItsName)
{
    testsupport::clearConsoleLog(); // and nobody serves endpoint 6
    auto request = makeRequest("no_such_operation", 7);
    EXPECT_EQ(ble_handleIotReq(&request->body), 0);
    EXPECT_NE(testsupport::consoleLog().find("BLE[ERROR][ble_handleIotReq:"), std::string::npos)
        << testsupport::consoleLog();
    EXPECT_NE(testsupport::consoleLog().find("]: Send reply to DuR Azidiv failed. \r\n"), std::string::npos);
}
} // namespace
