// blemesh-ctl as people and scripts use it, against the real daemon in a sandbox.
#include "harness.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/test_support.h"

namespace
{
std::string ctl()
{
    return itest::binDir() + "/tools/blemesh-ctl/blemesh-ctl";
}

class CtlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.ok());
        ASSERT_TRUE(serve.started());
        ASSERT_TRUE(testsupport::waitFor([&] { return !sandbox.readFile("/var/run/blemesh-ctl/serve.pid").empty(); }));
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return sandbox.readFile("/var/run/blemesh-ctl/records.jsonl").find("\"type\":2002") !=
                       std::string::npos;
            }))
            << sandbox.console();
    }

    itest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), ctl());
        return itest::runInSandbox(sandbox, args);
    }

    itest::Sandbox sandbox;
    itest::Process serve{sandbox, {ctl(), "serve"}};
    itest::Daemon daemon{sandbox};
};

TEST_F(CtlTest, CallPrintsTheReplyAsOneJsonObject)
{
    auto r = run({"call", "click", "[]", "--category", "switch", "--seq", "77"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"seqNum\":77,\"operation\":\"click\",\"category\":\"switch\",\"module\":\"ble\",\"result\":1,"
                     "\"payload\":\"\"}\n");

    // Fresh seqNums, one per call.
    auto first = ble_jsonParse(run({"call", "get", "[]"}).out);
    auto second = ble_jsonParse(run({"call", "getlist", "[]"}).out);
    int a = 0;
    int b = 0;
    ASSERT_TRUE(ble_jsonGetInt(first.get(), "seqNum", &a));
    ASSERT_TRUE(ble_jsonGetInt(second.get(), "seqNum", &b));
    EXPECT_NE(a, b);
    EXPECT_EQ(ble_jsonText(ble_jsonMember(second.get(), "operation")), "getlist");
}

TEST_F(CtlTest, PayloadThatIsNotJsonIsSentAsTextWithAWarning)
{
    auto r = run({"call", "set", "lights on"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: payload is not JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"operation\":\"set\""), std::string::npos) << r.out;
}

TEST_F(CtlTest, NoReplyEndsWithStatus3)
{
    auto r = run({"call", "get", "[]", "--module", "automation", "--timeout", "0.3"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CtlTest, WatchShowsTheRegistration)
{
    itest::Process watch(sandbox, {ctl(), "watch"});
    ASSERT_TRUE(testsupport::waitFor([&] { return !watch.stdoutText().empty(); }));
    EXPECT_EQ(watch.stdoutText(),
              "{\"type\":2002,\"sender\":0,\"category\":\"light\",\"module\":\"ble\",\"endpoint\":10}\n");
}

TEST_F(CtlTest, CallServesEndpoint6ItselfWhenNoServeRuns)
{
    serve.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return sandbox.readFile("/var/run/blemesh-ctl/serve.pid").empty(); }));
    auto r = run({"call", "click", "--seq", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"seqNum\":5,"), std::string::npos) << r.out;
}

TEST_F(CtlTest, UsageErrors)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // A root whose endpoint path does not fit a socket address.
    const std::string deepRoot = sandbox.path("/" + std::string(120, 'd'));
    testsupport::writeFile(deepRoot + "/.keep", "");
    const Case cases[] = {
        {{"--root", deepRoot, "serve"}, 1, "6.sock: File name too long"},
        {{"call", "get", "--bogus"}, 2, "unknown option for call: --bogus"},
        {{"call"}, 2, "call needs OP"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"--root", "/nonexistent/root", "call", "get"}, 1, "is not a directory"},
    };
    for (const auto &c : cases)
    {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
} // namespace
