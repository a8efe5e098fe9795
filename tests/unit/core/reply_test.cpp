// What reaches the IoT manager besides the message loop's immediate answers: the worker's reply
// for each handler result, the plain reply of ble_sendReply, and the trigger notice record.
#include "core/core.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "status/status.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int32_t kRequestResult = 5; // what a reply's result starts as, copied from the request

// A request with something in every field a reply echoes, its result and payload included.
std::unique_ptr<IotMsg> busyRequest(const char *operation, int32_t seq)
{
    auto req = makeRequest(operation, seq, R"([{"fixed":{"id":"ble_7"}}])");
    req->body.seqReserved = 0x5a5a1234;
    memset(req->body.moduleReserved, 0x7e, sizeof(req->body.moduleReserved));
    req->body.result = kRequestResult;
    return req;
}

std::string bytesFrom(const IotMsg &record, size_t offset)
{
    return std::string(reinterpret_cast<const char *>(&record) + offset, kIotMsgSize - offset);
}

// Offset of the first byte where the two records differ, or kIotMsgSize.
size_t firstDifference(const IotMsg &a, const IotMsg &b)
{
    const auto *pa = reinterpret_cast<const unsigned char *>(&a);
    const auto *pb = reinterpret_cast<const unsigned char *>(&b);
    size_t i = 0;
    while (i < kIotMsgSize && pa[i] == pb[i])
    {
        ++i;
    }
    return i;
}

// The handler the worker runs in these tests; a plain function, so its behaviour comes from here.
int handlerReturns = 0;
int handlerWritesResult = -1; // -1: the handler leaves the reply's result field alone

int scriptedHandler(IotMsgBody *, IotMsgBody *reply)
{
    if (handlerWritesResult >= 0)
    {
        reply->result = handlerWritesResult;
    }
    ble_setText(reply->payload, R"([{"err":0}])");
    return handlerReturns;
}

class ReplyTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(manager.listening()); }
    ManagerEndpoint manager;
};

// 0, 1 and 2 are the handler's answer; any other value is not a result the IoT manager knows,
// so the reply keeps what its own result field holds.
TEST_F(ReplyTest, WorkerSendsTheHandlersResultOnlyWhenItIsZeroOneOrTwo)
{
    struct Row
    {
        const char *name;
        int returns;
        int writes; // into the reply's result field; -1: nothing
        int sent;
    } rows[] = {
        {"zero", 0, 9, 0},
        {"one", 1, 9, 1},
        {"two_not_ready_yet", 2, 1, 2},
        {"three_keeps_what_the_handler_wrote", 3, 1, 1},
        {"minus_one_keeps_the_requests_result", -1, -1, kRequestResult},
        {"large_keeps_the_requests_result", 1000, -1, kRequestResult},
    };
    int32_t seq = 300;
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        handlerReturns = r.returns;
        handlerWritesResult = r.writes;
        auto req = busyRequest("get", ++seq);
        ble_runIotReqHandler(&req->body, scriptedHandler);
        auto got = manager.next();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->body.seqNum, seq);
        EXPECT_EQ(got->body.result, r.sent);
        EXPECT_EQ(std::string(fieldText(got->body.payload)), R"([{"err":0}])");
    }

    // No handler at all is a failure, with the reply's empty payload.
    auto req = busyRequest("get", ++seq);
    ble_runIotReqHandler(&req->body, nullptr);
    auto got = manager.next();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->body.seqNum, seq);
    EXPECT_EQ(got->body.result, 1);
    EXPECT_EQ(bytesFrom(*got, kReplyCopyEnd), std::string(kIotMsgSize - kReplyCopyEnd, '\0'));
}

long answeredCount()
{
    JsonPtr report = ble_statusReport();
    return static_cast<long>(
        json_object_get_int64(ble_jsonMember(ble_jsonMember(report.get(), "requests"), "answered")));
}

// A status read the moment the reply is on its way already counts it. The IoT manager's
// endpoint is held with a full backlog, so the worker's send waits in its connect (for the
// send's own 2-s bound) while the count is read; then the endpoint takes the reply.
TEST(ReplyCount, AnsweredIsCountedBeforeTheReplyLeaves)
{
    ble_makeDirs(ble_platformPath(kIotMsgDir), 0700);
    const std::string path = ble_platformPath(kIotMsgDir) + "/" + std::to_string(kIotEndpointManager) + ".sock";
    unlink(path.c_str());
    sockaddr_un addr;
    ASSERT_TRUE(ble_unixAddress(path, &addr));
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    Fd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    const long before = answeredCount();
    handlerReturns = 0;
    handlerWritesResult = -1;
    auto req = busyRequest("get", 901);
    std::thread worker([&req] { ble_runIotReqHandler(&req->body, scriptedHandler); });
    const bool countedWhileSending = testsupport::waitFor([&] { return answeredCount() == before + 1; });

    Fd(accept(listener.get(), nullptr, nullptr)).reset();
    if (ble_waitReady(listener.get(), POLLIN, ble_deadlineIn(20000)))
    {
        Fd reply(accept(listener.get(), nullptr, nullptr));
        std::vector<char> got(kIotMsgSize);
        EXPECT_EQ(ble_readAll(reply.get(), got.data(), got.size()), static_cast<ssize_t>(kIotMsgSize));
    }
    worker.join();
    EXPECT_TRUE(countedWhileSending);
    EXPECT_EQ(answeredCount(), before + 1);
    unlink(path.c_str());
}

// A result of 0 must be sent as 0 even when the request carried another, and the reply never
// carries the request's payload.
TEST_F(ReplyTest, SendReplyEchoesTheRequestWithTheGivenResultAndAnEmptyPayload)
{
    auto req = busyRequest("trig_reg", 7);
    ASSERT_EQ(ble_sendReply(&req->body, 0), 0);
    auto got = manager.next();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, kIotMsgTypeOperation);
    EXPECT_EQ(got->sender, kIotEndpointDaemon);
    EXPECT_EQ(memcmp(&got->body, &req->body, offsetof(IotMsgBody, result)), 0);
    EXPECT_EQ(got->body.result, 0);
    EXPECT_EQ(bytesFrom(*got, kReplyCopyEnd), std::string(kIotMsgSize - kReplyCopyEnd, '\0'));

    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_sendReply(nullptr, 0), 1);
    EXPECT_NE(testsupport::consoleLog().find("]: Wrong input parameter!"), std::string::npos);
}

TEST(NoticeRecord, OnlyItsOwnFieldsAreSetWhateverTheBufferHeld)
{
    const std::string payload = R"([{"fixed":{"id":"ble_3"},"detail":{"triggered":1}}])";
    auto notice = std::make_unique<IotMsg>();
    memset(notice.get(), 0xa5, sizeof *notice);
    ble_buildNotice(notice.get(), 1000001, payload);

    // The record written out field by field from its layout.
    auto expected = std::make_unique<IotMsg>();
    memset(expected.get(), 0, sizeof *expected);
    expected->type = 2000;
    expected->sender = 10;
    expected->body.seqNum = 1000001;
    memcpy(expected->body.operation, "trig_notice", 11);
    memcpy(expected->body.category, "trigger", 7);
    memcpy(expected->body.module, "automation", 10);
    memcpy(expected->body.payload, payload.data(), payload.size());
    EXPECT_EQ(firstDifference(*notice, *expected), kIotMsgSize) << "first byte that differs";

    // Built again over itself, in a record made zero and in one that held a longer notice and
    // a longer operation name: the same bytes, though only what was held is cleared.
    auto fresh = ble_allocZeroed<IotMsg>();
    ble_buildNoticeOver(fresh.get(), 1000001, payload);
    EXPECT_EQ(firstDifference(*fresh, *expected), kIotMsgSize);
    auto reused = ble_allocZeroed<IotMsg>();
    ble_buildNoticeOver(reused.get(), 5, std::string(90000, 'x'));
    ble_setText(reused->body.operation, "trig_notice_longer");
    ble_buildNoticeOver(reused.get(), 1000001, payload);
    EXPECT_EQ(firstDifference(*reused, *expected), kIotMsgSize);
}

// The manager's side of the same record: the reserved words stay zero and a text too long for
// its field keeps the field's terminator.
TEST(OperationRecord, OnlyItsOwnFieldsAreSetWhateverTheBufferHeld)
{
    const std::string category(40, 'c');
    auto record = std::make_unique<IotMsg>();
    memset(record.get(), 0xa5, sizeof *record);
    ble_buildOperation(record.get(), -7, "getlist", category, "ble", "[]");

    auto expected = std::make_unique<IotMsg>();
    memset(expected.get(), 0, sizeof *expected);
    expected->type = 2000;
    expected->sender = 6;
    expected->body.seqNum = -7;
    memcpy(expected->body.operation, "getlist", 7);
    memcpy(expected->body.category, category.data(), sizeof expected->body.category - 1);
    memcpy(expected->body.module, "ble", 3);
    memcpy(expected->body.payload, "[]", 2);
    EXPECT_EQ(firstDifference(*record, *expected), kIotMsgSize) << "first byte that differs";
}
} // namespace
