// The gateway service going away under a running daemon: the real binary, the simulator its
// own meshgwd command starts, and the simulator killed once the mesh is up. With
// restart_on_gateway_loss the daemon ends with status 1 and the test plays procd; without it
// the daemon serves on and the mesh requests fail.
#include "harness.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using itest::Daemon;
using itest::Manager;
using itest::member;
using itest::Sandbox;

constexpr const char *kLossLine = "Gateway link lost (";
constexpr const char *kRestartTail = "), exiting to be restarted";
constexpr const char *kServeOnTail = "), mesh requests fail until the daemon restarts";

constexpr const char *kDevices =
    R"([{"uuid": "0102030405060708090a0b0c0d0e0f10", "address": 32770, "on": 1, "level": 255}])";
constexpr const char *kIotBle = "config device 'ble_32770'\n\toption module 'ble'\n\toption category 'light'\n"
                                "\toption devId '32770'\n\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n";

std::string bleNetwork(const char *restart)
{
    return std::string("config ble\n\toption key 'MyHomeMesh'\n\toption restart_on_gateway_loss '") + restart + "'\n";
}

size_t countLines(const Sandbox &sandbox, const std::string &text)
{
    size_t n = 0;
    for (const auto &line : sandbox.consoleLines())
    {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

JsonPtr payloadOf(const itest::RecordPtr &record)
{
    return ble_jsonParse(record->body.payload, sizeof record->body.payload);
}

class GatewayLoss : public ::testing::Test
{
protected:
    void start(const char *restart)
    {
        itest::SandboxOptions options;
        options.bleNetwork = bleNetwork(restart);
        options.iotBle = kIotBle;
        options.devices = kDevices;
        sandbox = std::make_unique<Sandbox>(options);
        ASSERT_TRUE(sandbox->ok());
        manager = std::make_unique<Manager>(*sandbox);
        startDaemon();
        ASSERT_NE(manager->waitRegistration(), nullptr) << sandbox->console();
        // Up means the pass phrase has reached the gateway too.
        ASSERT_TRUE(testsupport::waitFor(
            [&]
            {
                JsonPtr s = itest::meshControl(*sandbox, R"({"cmd":"status"})");
                return member(s.get(), {"network"}) != nullptr;
            }))
            << sandbox->console();
    }
    void TearDown() override
    {
        daemon.reset();
        manager.reset();
        sandbox.reset();
    }
    void startDaemon() { daemon = std::make_unique<Daemon>(*sandbox, std::vector<std::string>{"-m", "1"}); }

    void killSimulator() { itest::killSimulator(*sandbox); }

    itest::RecordPtr call(const std::string &operation, const std::string &payload)
    {
        return manager->call(*itest::makeOperation(operation, manager->nextSeq(), payload));
    }

    size_t registrations() const
    {
        size_t n = 0;
        for (const auto &record : manager->records())
        {
            n += record->type == kIotMsgTypeRegister ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(GatewayLoss, WithRestartTheDaemonLogsTheLossAndEndsWithStatusOne)
{
    start("1");
    ASSERT_FALSE(HasFatalFailure());
    killSimulator();
    EXPECT_EQ(daemon->waitExit(), 1) << sandbox->console();
    EXPECT_EQ(countLines(*sandbox, kLossLine), 1u) << sandbox->console();
    EXPECT_EQ(countLines(*sandbox, kRestartTail), 1u) << sandbox->console();
    EXPECT_EQ(countLines(*sandbox, "BLE[ERROR][ble_gatewayLinkLost:"), 1u) << sandbox->console();
}

// Requests in hand when the gateway goes: a set waiting for a light that does not answer, and
// more behind it in the queue. Each is answered once with result 1 before the process ends,
// except the trigger removal, which is never answered.
TEST_F(GatewayLoss, WithRestartEveryRequestInHandIsAnsweredOnceBeforeTheEnd)
{
    start("1");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(itest::meshControl(*sandbox, R"({"cmd":"set_device","address":32770,"set":{"in_range":false}})"),
              nullptr);
    const std::string set = R"([{"fixed":{"id":"ble_32770","category":"light","module":"ble"},"detail":{"on":0}}])";
    struct Sent
    {
        int32_t seq;
        bool answered;
        bool mayHaveSucceeded;
    };
    std::vector<Sent> sent;
    auto send = [&](const std::string &operation, const std::string &payload, bool answered,
                    bool mayHaveSucceeded = false)
    {
        int32_t seq = manager->nextSeq();
        ASSERT_EQ(sandbox->send(itest::makeOperation(operation, seq, payload).get()), 0);
        sent.push_back({seq, answered, mayHaveSucceeded});
    };
    for (int i = 0; i < 4; ++i)
    {
        send("set", set, true);
    }
    send("trig_unreg", R"({"seqNum":77})", false);
    // Served by the worker before the queue stops, once the first poll has stored the list, it
    // is answered from the cache; otherwise it fails with the rest.
    send("getlist", "[]", true, true);
    send("set", set, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(itest::meshControl(*sandbox, R"({"cmd":"close"})"), nullptr);

    EXPECT_EQ(daemon->waitExit(), 1) << sandbox->console();
    for (const Sent &request : sent)
    {
        SCOPED_TRACE(request.seq);
        ASSERT_EQ(manager->countSeq(request.seq), request.answered ? 1u : 0u) << sandbox->console();
        if (request.answered && !request.mayHaveSucceeded)
        {
            EXPECT_EQ(manager->waitReply(request.seq)->body.result, 1);
        }
    }
    EXPECT_EQ(countLines(*sandbox, kRestartTail), 1u) << sandbox->console();
}

TEST_F(GatewayLoss, WithoutRestartTheDaemonServesOnAndSetsFail)
{
    start("0");
    ASSERT_FALSE(HasFatalFailure());
    killSimulator();
    ASSERT_TRUE(sandbox->waitForConsole(kServeOnTail)) << sandbox->console();

    // Twice: neither the first failure nor the reader's retries in between change anything.
    for (int round = 0; round < 2; ++round)
    {
        auto reply = call("set", R"([{"fixed":{"id":"ble_32770","category":"light","module":"ble"},)"
                                 R"("detail":{"on":0}}])");
        ASSERT_NE(reply, nullptr) << sandbox->console();
        EXPECT_EQ(reply->body.result, 1);
        int err = 0;
        ASSERT_TRUE(ble_jsonGetInt(ble_jsonAt(payloadOf(reply).get(), 0), "err", &err)) << reply->body.payload;
        // The power command cannot be sent; once polling has marked the light offline the
        // handler refuses it before trying.
        EXPECT_TRUE(err == -3303 || err == -3002) << err;
    }
    auto list = call("getlist", "[]");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(countLines(*sandbox, kLossLine), 1u) << sandbox->console();
}

// A gateway service that refuses to start a given number of times (the count in
// /etc/meshgwd-refusals), then starts the simulator as the sandbox's own meshgwd does.
void armRefusingGateway(const Sandbox &sandbox, int refusals)
{
    ASSERT_EQ(rename(sandbox.path("/bin/meshgwd").c_str(), sandbox.path("/bin/meshgwd.sim").c_str()), 0);
    const std::string root = sandbox.root();
    sandbox.writeFile("/bin/meshgwd", "#!/bin/sh\n"
                                      "ROOT='" +
                                          root +
                                          "'\n"
                                          "n=$(cat \"$ROOT/etc/meshgwd-refusals\")\n"
                                          "if [ \"$n\" -gt 0 ]; then\n"
                                          "  echo $((n - 1)) >\"$ROOT/etc/meshgwd-refusals\"\n"
                                          "  printf 'meshgwd refused\\n' >>\"$ROOT/var/log/commands.log\"\n"
                                          "  exit 1\n"
                                          "fi\n"
                                          ". \"$ROOT/bin/meshgwd.sim\"\n");
    ASSERT_EQ(chmod(sandbox.path("/bin/meshgwd").c_str(), 0755), 0);
    sandbox.writeFile("/etc/meshgwd-refusals", std::to_string(refusals) + "\n");
}

TEST_F(GatewayLoss, RestartLoopBringsTheMeshBackOnceTheGatewayReturns)
{
    start("1");
    ASSERT_FALSE(HasFatalFailure());
    armRefusingGateway(*sandbox, 3);
    ASSERT_FALSE(HasFatalFailure());
    killSimulator();

    // procd: every exit is followed by a new start, until one run stays up and registers.
    int failedRuns = 0;
    for (;;)
    {
        ASSERT_EQ(daemon->waitExit(), 1) << sandbox->console();
        ++failedRuns;
        ASSERT_LE(failedRuns, 4) << sandbox->console();
        size_t before = registrations();
        startDaemon();
        ASSERT_TRUE(testsupport::waitFor([&] { return !daemon->running() || registrations() > before; }))
            << sandbox->console();
        if (daemon->running())
        {
            break;
        }
    }
    // The run that lost the gateway, then one for each refusal.
    EXPECT_EQ(failedRuns, 4);
    EXPECT_EQ(countLines(*sandbox, "Mesh Socket Open Failed"), 3u) << sandbox->console();
    EXPECT_EQ(countLines(*sandbox, kLossLine), 1u) << sandbox->console();

    // A fresh process has an empty cache: the list's states come from the mesh.
    auto list = call("getlist", "[]");
    ASSERT_NE(list, nullptr) << sandbox->console();
    EXPECT_EQ(list->body.result, 0);
    JsonPtr devices = payloadOf(list);
    ASSERT_EQ(ble_jsonLength(devices.get()), 1u) << list->body.payload;
    json_object *light = ble_jsonAt(devices.get(), 0);
    EXPECT_EQ(ble_jsonText(member(light, {"detail", "isOnline"})), "online") << list->body.payload;
    int on = -1;
    EXPECT_TRUE(ble_jsonGetInt(ble_jsonMember(light, "detail"), "on", &on));
    EXPECT_EQ(on, 1);
}
} // namespace
