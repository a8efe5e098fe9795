// The end after a gateway loss against the real endpoint 6 of the test's sandbox: the worker is
// stuck in a request (a get waiting for the cache, which the test holds) and more wait behind
// it. The queue stops for good, so this is a process of its own.
#include "core/core.h"
#include "history/history.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
int insert(std::string_view op, int32_t seq, std::string_view payload = "")
{
    auto msg = makeRequest(op, seq, payload);
    return ble_insertIotReq(&msg->body);
}

TEST(Drain, EveryRequestInHandIsAnsweredOnceAndTheStuckOneWithoutItsWorker)
{
    // The end is for good: a repeat within the process has nothing left to end.
    static bool ended = false;
    if (ended)
    {
        GTEST_SKIP() << "the queue of this process has already been stopped";
    }
    ended = true;
    ManagerEndpoint manager;
    ASSERT_EQ(ble_createIotReqHandlerThread(), 0);
    std::unique_lock<std::mutex> cache(historyLock);
    ASSERT_EQ(insert("get", 1, R"([{"fixed":{"id":"ble_32770"}}])"), 0);
    ASSERT_TRUE(testsupport::waitFor(
[] { return ble_iotReqQueued() == 0; }))
        << "the worker never took the first request";
    ASSERT_EQ(insert("set", 2, "[]"), 0);
    ASSERT_EQ(insert("trig_unreg", 3, "{}"), 0);
    ASSERT_EQ(insert("trig_reg", 4, "{}"), 0);
    ASSERT_EQ(insert("getlist", 5, "[]"), 0);

    // The waiting ones, then the stuck get once its wait is over: 4 answers, none for trig_unreg.
    EXPECT_EQ(ble_drainIotRequests(nullptr, 100), 4);
    EXPECT_EQ(insert("get", 6), 1) << "a stopped queue takes nothing";

    // Released, the worker finishes the get; its own reply must not follow the one sent for it.
    cache.unlock();
    ASSERT_TRUE(ble_replyGateWaitIdle(20000));
    std::map<int32_t, int> answers;
    std::vector<int32_t> order;
    while (auto got = manager.next(std::chrono::milliseconds(order.size() < 4 ? 20000 : 200)))
    {
        EXPECT_EQ(got->body.result, 1) << got->body.seqNum;
        EXPECT_EQ(got->body.payload[0], '\0') << got->body.seqNum;
        ++answers[got->body.seqNum];
        order.push_back(got->body.seqNum);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 5, 1}));
    for (const auto &[seq, count] : answers)
    {
        EXPECT_EQ(count, 1) << seq;
    }
}
} // namespace
