// The end after a gateway loss at its edges, each in a process of its own since the queue
// stops for good: a request the worker answered and still runs, records of another module at
// the daemon's endpoint, records that wait there as the gate closes, and the scaled wait for
// a stuck worker.
#include "core/core.h"
#include "history/history.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace
{
// A wait of 20 s unscaled is 1 s here, and the drain is given 10 s to end: a drain that left
// the wait unscaled cannot make it. Transfers keep the 100-ms deadline of a loaded machine.
// Read once, so set before anything runs.
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.05", 1) == 0;
constexpr long kLongRunningWaitMs = 20000;
constexpr auto kDrainDeadline = std::chrono::seconds(10);

constexpr int32_t kSentinelSeq = 999;

// The drain runs once per process; ctest runs each test in a process of its own.
bool firstDrain()
{
    static bool ended = false;
    return !std::exchange(ended, true);
}

// What reached the IoT manager, up to a reply sent past the gate after everything else.
std::vector<std::pair<int32_t, int>> answersUntilSentinel(ManagerEndpoint &manager)
{
    auto sentinel = std::make_unique<IotMsg>();
    auto request = makeRequest("click", kSentinelSeq);
    ble_buildReply(sentinel.get(), &request->body);
    EXPECT_EQ(ble_sendToManager(sentinel.get()), 0);
    std::vector<std::pair<int32_t, int>> out;
    while (auto got = manager.next())
    {
        if (got->body.seqNum == kSentinelSeq)
        {
            return out;
        }
        out.emplace_back(got->body.seqNum, got->body.result);
    }
    ADD_FAILURE() << "the sentinel never arrived";
    return out;
}

// The daemon's own endpoint 10, where the IoT manager's records arrive.
class DaemonEndpoint
{
public:
    DaemonEndpoint()
    {
        msg_init(&handle);
        msg_srvInit(kIotEndpointDaemon, &handle);
    }
    ~DaemonEndpoint()
    {
        if (handle.fd >= 0)
        {
            close(handle.fd);
        }
    }
    MsgHandle handle;
};

void arrive(std::string_view operation, int32_t seq, std::string_view module, std::string_view payload = "[]")
{
    auto record = makeRequest(operation, seq, payload, module);
    MsgHandle scratch;
    ASSERT_EQ(msg_connCliAndSend(kIotEndpointDaemon, &scratch, record.get()), 0);
}

// With no request running the gate closes at once; what waits at the endpoint then is answered
// as the message loop would have: a "ble" request with result 1, another module's record and
// a trig_unreg not at all.
TEST(DrainEdges, RecordsWaitingAsTheGateClosesAreAnsweredAsTheLoopWould)
{
    ASSERT_TRUE(kScaled);
    if (!firstDrain())
    {
        GTEST_SKIP() << "the queue of this process has already been stopped";
    }
    ManagerEndpoint manager;
    DaemonEndpoint endpoint;
    ASSERT_GE(endpoint.handle.fd, 0);
    arrive("getlist", 1, "wifi");
    arrive("getlist", 2, "ble");
    arrive("trig_unreg", 3, "ble", "{}");
    arrive("get", 4, "ble");

    EXPECT_EQ(ble_drainIotRequests(&endpoint.handle), 2);
    EXPECT_EQ(answersUntilSentinel(manager), (std::vector<std::pair<int32_t, int>>{{2, 1}, {4, 1}}));
}

// A trig_reg answers 0 first and then checks the triggers under the cache's lock, which the
// test holds: the worker is stuck in a request it has already answered. The drain waits for
// it only as long as the scaled wait and answers it no second time.
TEST(DrainEdges, ARunningRequestAlreadyAnsweredIsNotAnsweredAgain)
{
    ASSERT_TRUE(kScaled);
    if (!firstDrain())
    {
        GTEST_SKIP() << "the queue of this process has already been stopped";
    }
    ManagerEndpoint manager;
    ASSERT_EQ(ble_createIotReqHandlerThread(), 0);
    std::unique_lock<std::mutex> cache(historyLock);
    auto request = makeRequest("trig_reg", 7, R"([{"fixed":{"id":"ble_3","category":"light"},"detail":{"onoff":1,"triggerType":1}}])");
    ASSERT_EQ(ble_insertIotReq(&request->body), 0);
    auto first = manager.next();
    ASSERT_NE(first, nullptr) << "the trig_reg was never answered";
    ASSERT_EQ(first->body.seqNum, 7);
    ASSERT_EQ(first->body.result, 0);

    // On a thread of its own: a drain that waits out the whole unscaled wait must not hold the test.
    auto answered = std::make_shared<std::promise<int>>();
    std::future<int> drained = answered->get_future();
    std::thread([answered] { answered->set_value(ble_drainIotRequests(nullptr, kLongRunningWaitMs)); }).detach();
    ASSERT_EQ(drained.wait_for(kDrainDeadline), std::future_status::ready)
        << "the wait for the running request is not scaled";
    EXPECT_EQ(drained.get(), 0);

    cache.unlock();
    ASSERT_TRUE(ble_replyGateWaitIdle(20000));
    EXPECT_TRUE(answersUntilSentinel(manager).empty()) << "answered a second time";
}
} // namespace
