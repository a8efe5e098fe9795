#include "forwarding_fixture.h"

#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace
{
using namespace forwardtest;

// The bus time-out shrinks to 800 ms: long enough for any answer on a loaded machine, short for
// the time-out case. Set before anything reads the scale.
const int kScaleSet = setenv("BLEMESHD_TIME_SCALE", "0.1", 0);

using testsupport::logHas;

// Places a request and reads its answer, as a caller that wants it does.
std::unique_ptr<IotMsgBody> exchange(const char *op, int result, const std::string &text)
{
    auto request = body(op, result, text);
    EXPECT_EQ(ble_handleBtWifiTransfer(request.get()), 0);
    auto reply = body(op, result, "local");
    EXPECT_EQ(ble_getTransferReply(reply.get()), 0);
    return reply;
}

class ForwardingTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { (void)kScaleSet; }
    void SetUp() override
    {
        sync_ = std::make_unique<FakeSync>();
        sync_->answer(kBusOk, R"({"success":0})");
        ASSERT_TRUE(startForwarding(*sync_));
        baseline_ = sync_->count();
        testsupport::clearConsoleLog();
    }
    void TearDown() override { sync_.reset(); }

    std::unique_ptr<FakeSync> sync_;
    size_t baseline_ = 0;
};

TEST_F(ForwardingTest, RequestCarriesOpcodeTargetAndParams)
{
    struct Case
    {
        const char *op;
        const char *module;
        std::string payload;
        std::string message;
    } cases[] = {
        {"getlist", "ble", "", R"({"opcode":50192,"target_type":"RE","data":{"params":{"module":"ble"}}})"},
        {"set", "ble", R"([{"fixed":{"id":"ble_5"},"detail":{"on":1}}])",
         R"({"opcode":50194,"target_type":"RE","data":{"params":{"module":"ble","data":[{"fixed":{"id":"ble_5"},"detail":{"on":1}}]}}})"},
        {"inquiry", "ble", R"({"timeout":3})",
         R"({"opcode":50200,"target_type":"RE","data":{"params":{"module":"ble","data":{"timeout":3}}}})"},
        {"assoc", "zz", "7", R"({"opcode":50201,"target_type":"RE","data":{"params":{"module":"zz","data":7}}})"},
    };
    for (const Case &c : cases)
    {
        auto request = body(c.op, 0, c.payload, c.module);
        ASSERT_EQ(ble_handleBtWifiTransfer(request.get()), 0);
        auto reply = body(c.op, 0, "");
        ASSERT_EQ(ble_getTransferReply(reply.get()), 0);
        ASSERT_TRUE(sync_->waitCount(baseline_ + 1)) << c.op;
        EXPECT_EQ(sync_->messages().back(), c.message) << c.op;
        baseline_ = sync_->count();
    }
    // Every row of the table has its opcode.
    const char *ops[] = {"getlist", "unlink", "set",    "getscan", "startscan",
                         "get",     "act",    "act_QR", "inquiry", "assoc"};
    for (int i = 0; i < 10; ++i)
    {
        exchange(ops[i], 0, "");
        ASSERT_EQ(sync_->count(), baseline_ + 1 + i);
        EXPECT_NE(sync_->messages().back().find("\"opcode\":" + std::to_string(0xC410 + i) + ","), std::string::npos)
            << ops[i];
    }
}

TEST_F(ForwardingTest, NothingIsSentForAnUnknownOperationOrAPayloadThatIsNotJson)
{
    sync_->answer(kBusOk, R"({"success":1,"data":{"result":{"result":0,"data":[1]}}})");
    struct Case
    {
        const char *op;
        std::string payload;
    } cases[] = {{"link", R"([{"fixed":{"id":"ble_5"}}])"}, {"set", "[{\"fixed\":"}, {"getlist", "ble_5"}};
    for (const Case &c : cases)
    {
        auto reply = exchange(c.op, 3, c.payload);
        EXPECT_EQ(reply->result, 3) << c.op;
        EXPECT_EQ(payload(*reply), "") << c.op;
    }
    // Each exchange had ended when its answer was read, so nothing can still be on its way.
    EXPECT_EQ(sync_->count(), baseline_);
}

TEST_F(ForwardingTest, AnswersAsTheCallerReadsThem)
{
    const std::string big(kIotPayloadMaxChars + 1, 'x');
    const std::string fits(kIotPayloadMaxChars, 'x');
    const std::string offline = R"({"detail":{"uniqueId":"U1","isOnline":"offline","bri":10}})";
    const std::string online = R"({"detail":{"uniqueId":"U1","isOnline":"online","bri":40}})";
    struct Case
    {
        const char *name;
        const char *op;
        std::string answer; // the data of the bus answer; "" for none
        int result;
        std::string payload;
        const char *logged;
    } cases[] = {
        {"one answer", "getlist", R"({"success":1,"data":{"result":{"result":0,"data":[{"a":1}]}}})", 0, R"([{"a":1}])",
         nullptr},
        {"one answer, an object", "get", R"({"success":1,"data":{"result":{"result":2,"data":{"a":1}}}})", 2,
         R"({"a":1})", nullptr},
        {"text holding JSON", "getlist", R"({"success":1,"data":{"result":{"result":0,"data":"[{\"a\":1}]"}}})", 0,
         R"([{"a":1}])", nullptr},
        {"empty object", "get", R"({"success":1,"data":{"result":{"result":0,"data":{}}}})", 0, "", nullptr},
        {"empty array", "get", R"({"success":1,"data":{"result":{"result":0,"data":[]}}})", 0, "", nullptr},
        {"empty text", "get", R"({"success":1,"data":{"result":{"result":0,"data":""}}})", 0, "", nullptr},
        {"nobody did it", "set", R"({"success":0})", 1, "", nullptr},
        {"two answers merged", "getlist",
         R"({"success":2,"data":[{"result":{"result":1,"data":[)" + offline + R"(]}},{"result":{"result":0,"data":[)" +
             online + R"(]}}]})",
         0, "[" + online + "]", nullptr},
        {"second answer empty", "getlist",
         R"({"success":2,"data":[{"result":{"result":0,"data":[)" + offline +
             R"(]}},{"result":{"result":0,"data":[]}}]})",
         0, "[" + offline + "]", nullptr},
        {"first answer without data", "getscan",
         R"({"success":2,"data":[null,{"result":{"result":0}},{"result":{"result":0,"data":[{"b":2}]}}]})", 0,
         R"([{"b":2}])", "BLE[ERROR][getTransferIotMsgReply:"},
        {"no success", "get", R"({"data":{}})", 7, "", "BLE[ERROR][transfer_result_cb:"},
        {"no data", "get", R"({"success":1})", 7, "", "BLE[ERROR][transfer_result_cb:"},
        {"no result", "get", R"({"success":1,"data":{}})", 7, "", "BLE[ERROR][transfer_result_cb:"},
        {"no result code", "get", R"({"success":1,"data":{"result":{"data":[1]}}})", 7, "",
         "BLE[ERROR][transfer_result_cb:"},
        {"no answer data", "get", R"({"success":1,"data":{"result":{"result":0}}})", 0, "",
         "BLE[ERROR][getTransferIotMsgReply:"},
        {"several, not an array", "get", R"({"success":2,"data":{"result":{"result":0,"data":[1]}}})", 7, "",
         "BLE[ERROR][transfer_result_cb:"},
        // A ubus answer is always a table: libubus's serving side refuses an array outright.
        {"answer not an object", "get", R"([1,2])", 7, "",
         std::string(ble_busBackendName()) == "host" ? "BLE[ERROR][transfer_result_cb:" : "ubus invoke failed."},
        {"answer without a message", "get", "", 7, "", "error callback"},
        {"as long as a payload holds", "getlist",
         R"({"success":1,"data":{"result":{"result":0,"data":")" + fits + R"("}}})", 0, fits, nullptr},
        {"too big for a payload", "getlist", R"({"success":1,"data":{"result":{"result":0,"data":")" + big + R"("}}})",
         7, "", "does not fit a payload"},
    };
    for (const Case &c : cases)
    {
        testsupport::clearConsoleLog();
        sync_->answer(kBusOk, c.answer);
        auto reply = exchange(c.op, 7, R"([{"fixed":{"id":"ble_1"}}])");
        EXPECT_EQ(reply->result, c.result) << c.name;
        EXPECT_EQ(payload(*reply), c.payload) << c.name;
        if (c.logged != nullptr)
        {
            EXPECT_TRUE(logHas(c.logged)) << c.name << ": " << testsupport::consoleLog();
        }
    }
}

TEST_F(ForwardingTest, BusFailuresLeaveTheCallersOwnAnswer)
{
    sync_->answer(kBusNotFound, "");
    auto reply = exchange("getlist", 5, "");
    EXPECT_EQ(reply->result, 5);
    EXPECT_EQ(payload(*reply), "");
    EXPECT_TRUE(logHas("BLE[ERROR][ubus_client_call:"));
    EXPECT_TRUE(logHas("ubus invoke failed."));

    // Nobody serving the bus at all.
    sync_.reset();
    testsupport::clearConsoleLog();
    reply = exchange("getlist", 5, "");
    EXPECT_EQ(reply->result, 5);
    EXPECT_EQ(payload(*reply), "");
    EXPECT_TRUE(logHas("ubus connect failed."));
}

TEST_F(ForwardingTest, TimeOutLeavesTheCallersOwnResultAndAnEmptyPayload)
{
    sync_->answer(kBusOk, R"({"success":1,"data":{"result":{"result":0,"data":[1]}}})");
    sync_->close();
    auto reply = exchange("get", 4, R"([{"fixed":{"id":"ble_1"}}])");
    EXPECT_EQ(reply->result, 4);
    EXPECT_EQ(payload(*reply), "");
    EXPECT_TRUE(logHas("ubus invoke failed."));
    sync_->open();
}

TEST_F(ForwardingTest, EachCallerReadsItsOwnAnswer)
{
    // Each answer names the opcode it answers.
    sync_->answerWith(
        [](json_object *message)
        {
            int opcode = 0;
            ble_jsonGetInt(message, "opcode", &opcode);
            return R"({"success":1,"data":{"result":{"result":0,"data":[{"opcode":)" + std::to_string(opcode) + "}]}}}";
        });
    sync_->close();
    std::unique_ptr<IotMsgBody> firstReply, secondReply;
    std::thread first([&] { firstReply = exchange("getlist", 0, ""); });
    ASSERT_TRUE(sync_->waitCount(baseline_ + 1));

    // The second placer waits while the first exchange runs...
    std::atomic<bool> secondPlaced{false};
    std::thread second(
        [&]
        {
            auto request = body("set", 1, R"([{"fixed":{"id":"ble_2"}}])");
            ble_handleBtWifiTransfer(request.get());
            secondPlaced = true;
            secondReply = body("set", 1, "local");
            ble_getTransferReply(secondReply.get());
        });
    EXPECT_FALSE(secondPlaced);
    EXPECT_EQ(sync_->count(), baseline_ + 1);
    // ...and its exchange gets an answer of its own once the first has ended.
    sync_->open();
    first.join();
    second.join();
    EXPECT_EQ(payload(*firstReply), R"([{"opcode":50192}])");
    EXPECT_EQ(secondReply->result, 0);
    EXPECT_EQ(payload(*secondReply), R"([{"opcode":50194}])");
    EXPECT_EQ(sync_->count(), baseline_ + 2);
}

TEST_F(ForwardingTest, ACallerThatNeverReadsHoldsNobodyUp)
{
    sync_->answer(kBusOk, R"({"success":1,"data":{"result":{"result":0,"data":[{"n":1}]}}})");
    std::thread placer(
        []
        {
            auto request = body("startscan", 0, "");
            ble_handleBtWifiTransfer(request.get());
        });
    placer.join();
    ASSERT_TRUE(sync_->waitCount(baseline_ + 1));
    sync_->answer(kBusOk, R"({"success":1,"data":{"result":{"result":0,"data":[{"n":2}]}}})");
    auto reply = exchange("getlist", 1, "");
    EXPECT_EQ(payload(*reply), R"([{"n":2}])");
    EXPECT_EQ(reply->result, 0);
}

TEST_F(ForwardingTest, NothingPlacedMeansNothingToRead)
{
    sync_->answer(kBusOk, R"({"success":1,"data":{"result":{"result":0,"data":[{"n":1}]}}})");
    std::thread reader(
        []
        {
            auto reply = body("getlist", 6, "[\"stale\"]");
            EXPECT_EQ(ble_getTransferReply(reply.get()), 0);
            EXPECT_EQ(reply->result, 6);
            EXPECT_EQ(payload(*reply), "");
        });
    reader.join();

    // An answer is read once; a second read finds nothing.
    auto reply = exchange("getlist", 0, "");
    EXPECT_EQ(payload(*reply), R"([{"n":1}])");
    auto again = body("getlist", 6, "x");
    EXPECT_EQ(ble_getTransferReply(again.get()), 0);
    EXPECT_EQ(again->result, 6);
    EXPECT_EQ(payload(*again), "");

    EXPECT_EQ(ble_handleBtWifiTransfer(nullptr), 1);
    EXPECT_EQ(ble_getTransferReply(nullptr), 1);
    EXPECT_TRUE(logHas("Wrong input parameter!"));
}
} // namespace
