// The real daemon with -m 1 bringing the mesh up in a sandbox: against the gateway simulator
// that its own meshgwd command starts, or against one run by the test itself when the test must
// arm a fault before the daemon connects.
#include "harness.h"
#include "meshgw_sim.h"

#include "platform/fd.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace
{
using itest::Daemon;
using itest::Manager;
using itest::Sandbox;
using itest::SandboxOptions;

constexpr const char *kUuidKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::string bleNetwork(const std::string &key) { return "config ble\n\toption key '" + key + "'\n"; }

JsonPtr control(const Sandbox &sandbox, const std::string &request) { return itest::meshControl(sandbox, request); }
using itest::member;

// The model numbers in the order the daemon registers them.
const std::vector<int> kModelOrder = {0, 1, 2, 4, 5, 8, 11, 12, 13, 14, 19, 20, 30, 28, 16, 32, 33, 29, 10, 34, 6, 7, 9};

std::vector<int> registrations(const Sandbox &sandbox)
{
    std::vector<int> out;
    JsonPtr answer = control(sandbox, R"({"cmd":"counters"})");
    json_object *list = member(answer.get(), {"counters", "registrations"});
    for (size_t i = 0; i < ble_jsonLength(list); ++i)
    {
        out.push_back(json_object_get_int(ble_jsonAt(list, i)));
    }
    return out;
}

int primitiveCount(const Sandbox &sandbox, const char *id)
{
    JsonPtr answer = control(sandbox, R"({"cmd":"counters"})");
    json_object *n = member(answer.get(), {"counters", "primitives", id});
    return n != nullptr ? json_object_get_int(n) : 0;
}

// The console lines that carry a text, in order.
std::vector<std::string> consoleWith(const Sandbox &sandbox, const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    for (const auto &line : sandbox.consoleLines())
    {
        for (const auto &t : texts)
        {
            if (line.find(t) != std::string::npos)
            {
                found.push_back(t);
            }
        }
    }
    return found;
}

TEST(MeshBringUp, RestartsTheServicesSecuresTheLinkAndMakesTheNetwork)
{
    SandboxOptions options;
    options.bleNetwork = bleNetwork(kUuidKey);
    Sandbox sandbox(options);
    ASSERT_TRUE(sandbox.ok());
    Manager manager(sandbox);
    Daemon daemon(sandbox, {"-m", "1"});
    ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console() << daemon.stdoutText();

    const std::string r = sandbox.root();
    std::vector<std::string> expected = {"getfirm DEV_ID",    "ramfs_dir " + r + "/meshgw",
                                         "bthost stop",       "killall -9 btpmd",
                                         "killall -9 meshgwd", "btpmd 2 " + r + "/dev/ttyQHS0 115200",
                                         "meshgwd -d 1 -l 0"};
    std::vector<std::string> commands = sandbox.commandsBesidesRoleRefresh();
    // The last two run in the background ("&"): each logs when the scheduler gets to it, so
    // their relative order in the log is not the daemon's. Everything before them is.
    ASSERT_EQ(commands.size(), expected.size()) << ::testing::PrintToString(commands);
    std::sort(commands.end() - 2, commands.end());
    std::sort(expected.end() - 2, expected.end());
    EXPECT_EQ(commands, expected);

    JsonPtr status = control(sandbox, R"({"cmd":"status"})");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(status.get(), "encrypted"))) << ble_jsonString(status.get());
    EXPECT_EQ(registrations(sandbox), kModelOrder);
    // The set-pass-phrase request goes out last; its network may take a moment to be recorded.
    ASSERT_TRUE(testsupport::waitFor([&] {
        JsonPtr s = control(sandbox, R"({"cmd":"status"})");
        return member(s.get(), {"network"}) != nullptr;
    }));
    status = control(sandbox, R"({"cmd":"status"})");
    EXPECT_EQ(ble_jsonText(member(status.get(), {"network", "passphrase"})), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(json_object_get_int(member(status.get(), {"network", "local_device_id"})), 0x8001);

    std::string out = daemon.stdoutText();
    EXPECT_NE(out.find("MESH_AUTH_VERIFY_ENCR_IND  Received Status : SUCCESS"), std::string::npos) << out;
    EXPECT_NE(out.find("MESH_START_EVENT  Received Status : SUCCESS"), std::string::npos) << out;
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return daemon.stdoutText().find("MESH_SET_PASSPHRASE_EVENT  Received Status : SUCCESS") !=
                     std::string::npos; }));
    // The pass phrase itself is never logged, nor traced.
    EXPECT_EQ(sandbox.console().find("0f1e2d3c4b5a"), std::string::npos);
    EXPECT_EQ(daemon.stdoutText().find("0f1e2d3c4b5a"), std::string::npos);
    // Neither reset nor init is asked for.
    EXPECT_EQ(primitiveCount(sandbox, "0x0003"), 0);
    EXPECT_EQ(primitiveCount(sandbox, "0x0000"), 0);
    EXPECT_TRUE(daemon.running());
}

TEST(MeshBringUp, OneWordKeyIsUsedWhole)
{
    SandboxOptions options;
    options.bleNetwork = bleNetwork("MyHomeMesh");
    Sandbox sandbox(options);
    Manager manager(sandbox);
    Daemon daemon(sandbox, {"-m", "1"});
    ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console();
    ASSERT_TRUE(testsupport::waitFor([&] {
        JsonPtr s = control(sandbox, R"({"cmd":"status"})");
        return ble_jsonText(member(s.get(), {"network", "passphrase"})) == "MyHomeMesh";
    }));
}

TEST(MeshBringUp, HandshakeConstantsComeFromUci)
{
    // The gateway reads the same options; with the built-in constants the daemon would be
    // refused at the first step.
    SandboxOptions options;
    options.bleNetwork = bleNetwork("MyHomeMesh") + "\toption app_constant '0011223344556677'\n"
                                                     "\toption challenge_constant '" + std::string(64, 'a') + "'\n";
    Sandbox sandbox(options);
    Manager manager(sandbox);
    Daemon daemon(sandbox, {"-m", "1"});
    ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console();
    JsonPtr status = control(sandbox, R"({"cmd":"status"})");
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(status.get(), "encrypted"))) << daemon.stdoutText();
}

TEST(MeshBringUp, GatewayWithANetworkGetsNoPassPhrase)
{
    SandboxOptions options;
    options.bleNetwork = bleNetwork(kUuidKey);
    Sandbox sandbox(options);
    sandbox.writeFile("/var/lib/meshgw-sim/state",
                      R"({"network":{"id":0,"passphrase":"earlier","local_device_id":32769},"devices":[]})");
    Manager manager(sandbox);
    Daemon daemon(sandbox, {"-m", "1"});
    auto reg = manager.waitRegistration();
    ASSERT_NE(reg, nullptr) << sandbox.console();
    EXPECT_EQ(reinterpret_cast<const IotRegisterMsg *>(reg.get())->endpoint, kIotEndpointDaemon);
    EXPECT_EQ(primitiveCount(sandbox, "0x0007"), 1);
    EXPECT_EQ(primitiveCount(sandbox, "0x0005"), 0);
    EXPECT_NE(daemon.stdoutText().find("      NumOfNetIds = 1\n"), std::string::npos) << daemon.stdoutText();
}

TEST(MeshBringUp, NoGatewaySocketEndsStartUp)
{
    SandboxOptions options;
    options.bleNetwork = bleNetwork(kUuidKey);
    Sandbox sandbox(options);
    // A gateway service that starts nothing.
    sandbox.writeFile("/bin/meshgwd", "#!/bin/sh\nprintf 'meshgwd %s\\n' \"$*\" >>'" + sandbox.root() +
                                          "/var/log/commands.log'\n");
    ASSERT_EQ(chmod(sandbox.path("/bin/meshgwd").c_str(), 0755), 0);
    Daemon daemon(sandbox, {"-m", "1"});
    EXPECT_EQ(daemon.waitExit(), 1) << sandbox.console();
    EXPECT_NE(sandbox.console().find("BLE[ERROR][ble_initMesh:"), std::string::npos);
    EXPECT_NE(sandbox.console().find("Mesh Socket Open Failed : ERROR connecting"), std::string::npos)
        << sandbox.console();
    // The services were restarted before the link was tried (the restart runs in the
    // background, so its line may land a little later).
    EXPECT_TRUE(sandbox.waitForCommand("meshgwd -d 1 -l 0")) << ::testing::PrintToString(sandbox.commands());
}

// A constant that is not hexadecimal is reported as a line of the bring-up and left at the
// built-in value (the simulator refuses it and never comes up: the bring-up then ends).
TEST(MeshBringUp, MalformedHandshakeConstantIsReportedByTheBringUp)
{
    SandboxOptions options;
    options.bleNetwork = bleNetwork("MyHomeMesh") + "\toption app_constant 'not-hex'\n";
    Sandbox sandbox(options);
    Daemon daemon(sandbox, {"-m", "1"});
    EXPECT_EQ(daemon.waitExit(), 1) << sandbox.console();
    std::vector<std::string> lines;
    for (const auto &line : sandbox.consoleLines())
    {
        if (line.find("is not 16 hexadecimal digits, using the default") != std::string::npos)
        {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 1u) << sandbox.console();
    EXPECT_EQ(lines[0].rfind("BLE[ERROR][ble_initMesh:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("]: ble_network.@ble[0].app_constant is not 16"), std::string::npos) << lines[0];
}

TEST(MeshBringUp, MissingKeyEndsStartUpBeforeAnyCommand)
{
    SandboxOptions options;
    options.bleNetwork = std::string("config ble\n\toption other 'x'\n");
    Sandbox sandbox(options);
    Daemon daemon(sandbox, {"-m", "1"});
    EXPECT_EQ(daemon.waitExit(), 1) << sandbox.console();
    EXPECT_NE(daemon.stderrText().find("lookup ptr: "), std::string::npos) << daemon.stderrText();
    EXPECT_EQ(sandbox.commands(), std::vector<std::string>{"getfirm DEV_ID"});
}

// A gateway run by the test on the sandbox's socket, so faults can be armed before the daemon
// connects; the sandbox's meshgwd only records its command line.
class OwnGateway : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SandboxOptions options;
        options.bleNetwork = bleNetwork(kUuidKey);
        sandbox = std::make_unique<Sandbox>(options);
        ASSERT_TRUE(sandbox->ok());
        sandbox->writeFile("/bin/meshgwd", "#!/bin/sh\nprintf 'meshgwd %s\\n' \"$*\" >>'" + sandbox->root() +
                                               "/var/log/commands.log'\n");
        ASSERT_EQ(chmod(sandbox->path("/bin/meshgwd").c_str(), 0755), 0);
        beforeGatewayStarts();
        meshgwsim::Config config;
        config.root = sandbox->root();
        config.controlSocket = false;
        config.socketPath = gatewayPath();
        sim = std::make_unique<meshgwsim::MeshGwSim>(config);
        std::string error;
        ASSERT_EQ(sim->start(&error), 0) << error;
        manager = std::make_unique<Manager>(*sandbox);
    }
    void TearDown() override
    {
        daemon.reset();
        manager.reset();
        sim.reset();
        sandbox.reset();
    }
    virtual std::string gatewayPath() { return sandbox->path("/meshgw/GwSbSock"); }
    virtual void beforeGatewayStarts() {}
    void startDaemon() { daemon = std::make_unique<Daemon>(*sandbox, std::vector<std::string>{"-m", "1"}); }

    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<meshgwsim::MeshGwSim> sim;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(OwnGateway, HandshakeThatNeverFinishesDoesNotStopBringUp)
{
    meshgwsim::Fault fault;
    fault.kind = meshgwsim::FaultKind::WrongChallenge;
    sim->injectFault(fault);
    startDaemon();
    ASSERT_NE(manager->waitRegistration(), nullptr) << sandbox->console() << daemon->stdoutText();
    auto counters = sim->counters();
    EXPECT_EQ(counters.handshakes, 0u);
    EXPECT_EQ(std::vector<int>(counters.registrations.begin(), counters.registrations.end()), kModelOrder);
    EXPECT_FALSE(sim->session().encrypted);
    EXPECT_TRUE(daemon->running());
}

TEST_F(OwnGateway, FailedStartConfirmationIsOnlyPrinted)
{
    meshgwsim::Fault fault;
    fault.kind = meshgwsim::FaultKind::WrongStatus;
    fault.primitive = 0x8001;
    fault.status = 0x200;
    sim->injectFault(fault);
    startDaemon();
    ASSERT_NE(manager->waitRegistration(), nullptr) << sandbox->console();
    EXPECT_NE(daemon->stdoutText().find("\n>>    MESH_START_EVENT  Received Status : TIMEOUT\n"), std::string::npos)
        << daemon->stdoutText();
    EXPECT_EQ(sim->counters().registrations.size(), 23u);
}

// Between the daemon and the simulator: passes bytes both ways and hangs up on the daemon right
// after a given frame from the gateway, by default the fourth, the last one of the handshake.
class HangUpAfterHandshake : public OwnGateway
{
protected:
    std::string gatewayPath() override { return sandbox->path("/meshgw/real.sock"); }
    virtual int gatewayFramesPassed() const { return 4; }
    void SetUp() override
    {
        OwnGateway::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr = address(sandbox->path("/meshgw/GwSbSock"));
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
        relay = std::thread([this] { run(); });
    }
    void TearDown() override
    {
        shutdown(listener.get(), SHUT_RDWR);
        relay.join();
        OwnGateway::TearDown();
    }
    static sockaddr_un address(const std::string &path)
    {
        sockaddr_un addr;
        EXPECT_TRUE(ble_unixAddress(path, &addr)) << "socket path too long: " << path;
        return addr;
    }
    void run()
    {
        Fd daemonSide(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!daemonSide.valid())
        {
            return;
        }
        Fd gatewaySide(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr = address(gatewayPath());
        if (connect(gatewaySide.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        {
            return;
        }
        int d = daemonSide.get();
        int g = gatewaySide.get();
        std::thread up([d, g] {
            uint8_t buf[512];
            ssize_t n;
            while ((n = ble_readOnce(d, buf, sizeof buf)) > 0 && ble_writeAll(g, buf, n) == 0)
            {
            }
        });
        for (int frames = 0; frames < gatewayFramesPassed(); ++frames)
        {
            uint8_t frame[512];
            if (ble_readAll(g, frame, 2) != 2)
            {
                break;
            }
            size_t length = frame[0] | (frame[1] << 8);
            if (length > sizeof frame - 2 || ble_readAll(g, frame + 2, length) != static_cast<ssize_t>(length) ||
                ble_writeAll(d, frame, length + 2) != 0)
            {
                break;
            }
        }
        handedOver.store(true);
        shutdown(d, SHUT_RDWR);
        up.join();
    }

    Fd listener;
    std::thread relay;
    std::atomic<bool> handedOver{false};
};

TEST_F(HangUpAfterHandshake, StartRequestThatCannotBeSentEndsStartUp)
{
    startDaemon();
    EXPECT_EQ(daemon->waitExit(), 1) << sandbox->console() << daemon->stdoutText();
    EXPECT_TRUE(handedOver.load());
    EXPECT_NE(daemon->stdoutText().find("MESH_AUTH_VERIFY_ENCR_IND  Received Status : SUCCESS"), std::string::npos);
    EXPECT_EQ(consoleWith(*sandbox, {"BLE[ERROR][MeshGwInitialize:", "<<    Mesh Start failed!!",
                                     "BLE[ERROR][ble_initMesh:", "Error in MeshGwInitialize  !!!"}),
              (std::vector<std::string>{"BLE[ERROR][MeshGwInitialize:", "<<    Mesh Start failed!!",
                                        "BLE[ERROR][ble_initMesh:", "Error in MeshGwInitialize  !!!"}))
        << sandbox->console();
    EXPECT_EQ(manager->count(), 0u);
}

// The gateway hangs up after its start confirmation: the network-id-list request cannot go out.
class HangUpAfterStart : public HangUpAfterHandshake
{
protected:
    int gatewayFramesPassed() const override { return 5; }
};

// ...after its network-id-list confirmation (no network): the pass phrase cannot go out.
class HangUpAfterNetworkIdList : public HangUpAfterHandshake
{
protected:
    int gatewayFramesPassed() const override { return 6; }
};

// Past the start, bring-up stops the mesh before it gives up; on a dead link that stop fails
// too, and says so.
const std::vector<std::string> kStopAttempt = {"BLE[ERROR][MeshGwDeInit:", "<<    MESH STOP failed!!"};

TEST_F(HangUpAfterStart, NetworkIdListThatCannotBeSentStopsTheMesh)
{
    startDaemon();
    EXPECT_EQ(daemon->waitExit(), 1) << sandbox->console() << daemon->stdoutText();
    EXPECT_NE(daemon->stdoutText().find("<<    Get Net Id List failed!!"), std::string::npos) << daemon->stdoutText();
    std::vector<std::string> expected = {"BLE[ERROR][ble_initMesh:", "Error in MeshGwIsNwIdPresent !!!"};
    expected.insert(expected.end(), kStopAttempt.begin(), kStopAttempt.end());
    std::vector<std::string> texts = expected;
    texts.push_back("Failed to set passphrase.");
    EXPECT_EQ(consoleWith(*sandbox, texts), expected) << sandbox->console();
    EXPECT_EQ(manager->count(), 0u);
}

TEST_F(HangUpAfterNetworkIdList, PassPhraseThatCannotBeSentStopsTheMesh)
{
    startDaemon();
    EXPECT_EQ(daemon->waitExit(), 1) << sandbox->console() << daemon->stdoutText();
    std::vector<std::string> expected = {"BLE[ERROR][ble_setPassPhrase:", "Send set pass phrase to SB failed!",
                                         "BLE[ERROR][ble_initMesh:", "Failed to set passphrase."};
    expected.insert(expected.end(), kStopAttempt.begin(), kStopAttempt.end());
    EXPECT_EQ(consoleWith(*sandbox, expected), expected) << sandbox->console();
    EXPECT_EQ(manager->count(), 0u);
}

// A gateway that already belongs to a network but says so only after bring-up's pause.
class GatewayWithANetwork : public OwnGateway
{
protected:
    void beforeGatewayStarts() override
    {
        sandbox->writeFile("/var/lib/meshgw-sim/state",
                           R"({"network":{"id":0,"passphrase":"earlier","local_device_id":32769},"devices":[]})");
    }
};

TEST_F(GatewayWithANetwork, NetworkIdListAnsweredAfterThePauseGetsThePassPhrase)
{
    meshgwsim::Fault late;
    late.kind = meshgwsim::FaultKind::LateAnswer;
    late.primitive = 0x8007;
    late.delayMs = 1000; // this process runs at full time: twenty of the daemon's pauses
    sim->injectFault(late);
    startDaemon();
    ASSERT_NE(manager->waitRegistration(), nullptr) << sandbox->console();
    EXPECT_TRUE(testsupport::waitFor(
        [&]
        {
            std::string passPhrase;
            uint8_t id = 0;
            return sim->network(&id, &passPhrase) && passPhrase == "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
        }));
    EXPECT_EQ(sim->counters().primitives[0x0005], 1u);
    // The confirmation did come, with the network, once bring-up had moved on.
    EXPECT_TRUE(
        testsupport::waitFor([&] { return daemon->stdoutText().find("      NumOfNetIds = 1\n") != std::string::npos; }))
        << daemon->stdoutText();
    EXPECT_TRUE(daemon->running());
}
} // namespace
