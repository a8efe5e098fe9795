// The status object "blemeshd" of the real daemon, read over the bus as an administrator's
// tools read it: while the mesh comes up, after the gateway went, on a satellite; its device
// list against the cache; and a bus client that stalls against the IoT manager's requests.
#include "harness.h"
#include "installation.h"

#include "platform/bus/bus.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>

namespace
{
using itest::member;
using itest::Sandbox;

constexpr const char *kStatusObjectName = "blemeshd";

constexpr const char *kDevices = R"([{"uuid": "0102030405060708090a0b0c0d0e0f10", "address": 32770, "on": 1, "level": 255},
 {"uuid": "0102030405060708090a0b0c0d0e0f11", "address": 32771, "on": 0, "level": 100}])";
constexpr const char *kIotBle =
    "config device 'ble_32770'\n\toption module 'ble'\n\toption category 'light'\n\toption devId '32770'\n"
    "\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n\toption name 'S2l0Y2hlbg=='\n\n"
    "config device 'ble_32771'\n\toption module 'ble'\n\toption category 'light'\n\toption devId '32771'\n"
    // "Hall" and a terminal's colour sequence, ESC [31m.
    "\toption uniqueId '0102030405060708090a0b0c0d0e0f11'\n\toption name 'SGFsbBtbMzFt'\n\n"
    // Not a device: no devId.
    "config settings 'ble_defaults'\n\toption module 'ble'\n";

std::string bleNetwork(const char *restart, const char *status = "1")
{
    return std::string("config ble\n\toption key 'MyHomeMesh'\n\toption restart_on_gateway_loss '") + restart +
           "'\n\toption ubus_status '" + status + "'\n";
}

void keepAnswer(void *ctx, const char *json)
{
    *static_cast<JsonPtr *>(ctx) = ble_jsonParse(json != nullptr ? json : "{}");
}

// One call of the object in a unit's root; null unless it was answered with status 0.
JsonPtr callStatus(const Sandbox &unit, const char *method)
{
    BusConnectionPtr conn = ble_busConnectTo(unit.path(ble_busObjectSocketPath(kStatusObjectName)));
    if (!conn)
    {
        return nullptr;
    }
    JsonPtr answer;
    if (ble_busInvoke(conn.get(), kStatusObjectName, method, nullptr, keepAnswer, &answer, 20000) != kBusOk)
    {
        return nullptr;
    }
    return answer;
}

std::string text(json_object *obj, std::initializer_list<const char *> keys)
{
    json_object *v = member(obj, keys);
    return v != nullptr ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN) : "(none)";
}

class StatusObject : public ::testing::Test
{
protected:
    void start(const char *restart, const char *status = "1", bool busFirst = true)
    {
        itest::SandboxOptions options;
        options.bleNetwork = bleNetwork(restart, status);
        options.iotBle = kIotBle;
        options.devices = kDevices;
        sandbox = std::make_unique<Sandbox>(options);
        ASSERT_TRUE(sandbox->ok());
        if (busFirst)
        {
            startBus();
        }
        manager = std::make_unique<itest::Manager>(*sandbox);
        daemon = std::make_unique<itest::Daemon>(*sandbox, std::vector<std::string>{"-m", "1"});
        ASSERT_NE(manager->waitRegistration(), nullptr) << sandbox->console();
    }
    void TearDown() override
    {
        daemon.reset();
        manager.reset();
        bus.reset();
        sandbox.reset();
    }

    // Waits until the status answers and cond holds for it; the last answer.
    JsonPtr waitStatus(const std::function<bool(json_object *)> &cond)
    {
        JsonPtr last;
        testsupport::waitFor(
            [&]
            {
                last = callStatus(*sandbox, "status");
                return last != nullptr && cond(last.get());
            });
        return last;
    }

    itest::RecordPtr call(const std::string &operation, const std::string &payload = "[]")
    {
        return manager->call(*itest::makeOperation(operation, manager->nextSeq(), payload));
    }

    void killSimulator() { itest::killSimulator(*sandbox); }
    void startBus()
    {
        bus = std::make_unique<testsupport::BusDaemon>(sandbox->path("/var/run/ubus.sock"));
        ASSERT_TRUE(bus->ok());
    }
    size_t consoleCount(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &line : sandbox->consoleLines())
        {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<testsupport::BusDaemon> bus;
    std::unique_ptr<itest::Manager> manager;
    std::unique_ptr<itest::Daemon> daemon;
};

TEST_F(StatusObject, FollowsTheMeshUpAndCountsTheManagersRequests)
{
    start("0");
    ASSERT_FALSE(HasFatalFailure());
    JsonPtr s = waitStatus([](json_object *st) { return json_object_get_boolean(member(st, {"mesh", "up"})); });
    ASSERT_NE(s, nullptr) << sandbox->console();
    ASSERT_TRUE(json_object_get_boolean(member(s.get(), {"mesh", "up"}))) << ble_jsonString(s.get());
    EXPECT_TRUE(json_object_get_boolean(member(s.get(), {"mesh", "enabled"})));
    EXPECT_EQ(text(s.get(), {"gateway", "link"}), "\"connected\"");
    JsonPtr sim = itest::meshControl(*sandbox, R"({"cmd":"status"})");
    EXPECT_EQ(text(s.get(), {"gateway", "encrypted"}), text(sim.get(), {"encrypted"}));
    EXPECT_NE(member(s.get(), {"gateway", "network_id"}), nullptr) << ble_jsonString(s.get());
    EXPECT_EQ(text(s.get(), {"role"}), "\"main\"");
    EXPECT_EQ(text(s.get(), {"devices", "configured"}), "2");
    EXPECT_EQ(text(s.get(), {"requests", "capacity"}), "16");
    EXPECT_EQ(text(s.get(), {"triggers"}), "0");
    EXPECT_EQ(text(s.get(), {"scan"}), "\"idle\"");
    EXPECT_FALSE(text(s.get(), {"version"}).empty());

    // Once polling has filled the cache with both lights.
    s = waitStatus([](json_object *st) { return text(st, {"devices", "online"}) == "2"; });
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text(s.get(), {"devices", "online"}), "2") << ble_jsonString(s.get());
    EXPECT_EQ(text(s.get(), {"devices", "offline"}), "0");
    const long answered = json_object_get_int64(member(s.get(), {"requests", "answered"}));
    const long refused = json_object_get_int64(member(s.get(), {"requests", "refused"}));

    // The devices method is the cache as getlist answers it from there, and reading it leaves
    // the cache as it was.
    auto list = call("getlist");
    ASSERT_NE(list, nullptr);
    JsonPtr devices = callStatus(*sandbox, "devices");
    ASSERT_NE(devices, nullptr);
    JsonPtr cached = ble_jsonParse(list->body.payload, sizeof list->body.payload);
    EXPECT_EQ(ble_jsonString(ble_jsonMember(devices.get(), "devices")), ble_jsonString(cached.get()));
    JsonPtr again = callStatus(*sandbox, "devices");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ble_jsonString(again.get()), ble_jsonString(devices.get()));

    // A handled request counts as answered, an operation without a handler as refused.
    ASSERT_NE(call("no_such_operation"), nullptr);
    s = callStatus(*sandbox, "status");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(json_object_get_int64(member(s.get(), {"requests", "answered"})), answered + 1);
    EXPECT_EQ(json_object_get_int64(member(s.get(), {"requests", "refused"})), refused + 1);
    EXPECT_EQ(text(s.get(), {"requests", "queued"}), "0");

    // The tool: the bus answer unchanged with --json, and for a person the table with the
    // names decoded.
    itest::RunResult json = itest::runInSandbox(*sandbox, {itest::binDir() + "/tools/blemesh-ctl/blemesh-ctl",
                                                           "status", "--json"});
    ASSERT_EQ(json.status, 0) << json.out;
    JsonPtr printed = ble_jsonParse(json.out);
    EXPECT_EQ(text(printed.get(), {"role"}), "\"main\"") << json.out;
    EXPECT_EQ(text(printed.get(), {"devices", "configured"}), "2") << json.out;
    itest::RunResult table =
        itest::runInSandbox(*sandbox, {itest::binDir() + "/tools/blemesh-ctl/blemesh-ctl", "status"});
    ASSERT_EQ(table.status, 0) << table.out;
    EXPECT_NE(table.out.find("gateway    connected, "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("ble_32770    Kitchen "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("ble_32771    Hall\\x1b[31m "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("2 online, 0 offline"), std::string::npos) << table.out;
}

TEST_F(StatusObject, ShowsTheGatewayLostWhileTheDaemonServesOn)
{
    start("0");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(waitStatus([](json_object *st) { return json_object_get_boolean(member(st, {"mesh", "up"})); }),
              nullptr);
    killSimulator();
    ASSERT_FALSE(HasFatalFailure());
    JsonPtr s = waitStatus([](json_object *st) { return text(st, {"gateway", "link"}) == "\"lost\""; });
    ASSERT_NE(s, nullptr) << sandbox->console();
    EXPECT_EQ(text(s.get(), {"gateway", "link"}), "\"lost\"") << ble_jsonString(s.get());
    EXPECT_TRUE(json_object_get_boolean(member(s.get(), {"mesh", "up"})));
}

const char *const kServedLine = "Status object blemeshd served on the ";
const char *const kLostLine = "Status object blemeshd lost: the ";

bool libubusBus()
{
    return std::string(ble_busBackendName()) == "libubus";
}

// ubusd ended and started again, or the host bus's socket file removed: the object is served
// again, with one line for the loss and one for its return.
TEST_F(StatusObject, IsServedAgainAfterItsBusWentAway)
{
    start("0");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(waitStatus([](json_object *) { return true; }), nullptr) << sandbox->console();
    if (libubusBus())
    {
        bus.reset();
    }
    else
    {
        sandbox->removeFile(ble_busObjectSocketPath(kStatusObjectName));
    }
    ASSERT_TRUE(sandbox->waitForConsole(kLostLine)) << sandbox->console();
    if (libubusBus())
    {
        EXPECT_EQ(callStatus(*sandbox, "status"), nullptr);
        startBus();
        ASSERT_FALSE(HasFatalFailure());
    }
    JsonPtr s = waitStatus([](json_object *) { return true; });
    ASSERT_NE(s, nullptr) << sandbox->console();
    EXPECT_EQ(text(s.get(), {"role"}), "\"main\"");
    EXPECT_TRUE(testsupport::waitFor([&] { return consoleCount(kServedLine) == 2; })) << sandbox->console();
    EXPECT_EQ(consoleCount(kLostLine), 1u) << sandbox->console();
}

// The daemon started before ubusd: the object is registered once ubusd is up. (The host bus has
// no broker: the object's socket is the daemon's own.)
TEST_F(StatusObject, IsServedOnceUbusdComesUpAfterTheDaemon)
{
    if (!libubusBus())
    {
        GTEST_SKIP() << "the host bus has no bus daemon to start later";
    }
    start("0", "1", false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sandbox->waitForConsole("Status object blemeshd not served yet: ")) << sandbox->console();
    startBus();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(waitStatus([](json_object *) { return true; }), nullptr) << sandbox->console();
    EXPECT_EQ(consoleCount(kServedLine), 1u) << sandbox->console();
}

// Without the setting nothing is served; the IoT manager is served as ever.
TEST_F(StatusObject, IsNotServedWhenTheSettingIsOff)
{
    start("0", "0");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(call("getlist"), nullptr);
    EXPECT_EQ(callStatus(*sandbox, "status"), nullptr);
}

// A bus client that connects and then neither sends nor reads holds the status thread for
// its bounded wait at most; the IoT manager's getlist is answered meanwhile, and the object
// answers again afterwards.
TEST_F(StatusObject, AStalledClientDelaysNoRequest)
{
    start("0");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(waitStatus([](json_object *) { return true; }), nullptr);
    std::vector<Fd> stalled;
    for (int i = 0; i < 4; ++i)
    {
        sockaddr_un addr;
        ASSERT_TRUE(ble_unixAddress(sandbox->path(ble_busObjectSocketPath(kStatusObjectName)), &addr));
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        stalled.push_back(std::move(fd));
    }
    auto list = call("getlist");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->body.result, 0);
    EXPECT_NE(waitStatus([](json_object *) { return true; }), nullptr);
}

// In an installation each unit tells its own role; the main unit counts its satellite.
TEST(StatusObjectInstallation, EachUnitReportsItsRole)
{
    itest::Installation inst(1);
    ASSERT_TRUE(inst.ok());
    for (size_t i = 0; i < 2; ++i)
    {
        inst.unit(i).writeFile("/etc/config/ble_network",
                               inst.unit(i).readFile("/etc/config/ble_network") + "\toption ubus_status '1'\n");
    }
    Sandbox &satellite = inst.unit(1);
    testsupport::BusDaemon bus(satellite.path("/var/run/ubus.sock"));
    ASSERT_TRUE(bus.ok());
    ASSERT_TRUE(inst.start());
    ASSERT_TRUE(inst.waitRoles());
    auto waitRole = [](Sandbox &unit, const char *role, const char *satellites)
    {
        JsonPtr s;
        EXPECT_TRUE(testsupport::waitFor(
            [&]
            {
                s = callStatus(unit, "status");
                return s != nullptr && text(s.get(), {"role"}) == role &&
                       text(s.get(), {"satellites_online"}) == satellites;
            }))
            << (s ? ble_jsonString(s.get()) : unit.console());
        return s;
    };
    JsonPtr s = waitRole(satellite, "\"satellite\"", "0");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(json_object_get_boolean(member(s.get(), {"mesh", "enabled"})));
    EXPECT_EQ(text(s.get(), {"gateway", "link"}), "\"none\"");
    EXPECT_EQ(member(s.get(), {"gateway", "network_id"}), nullptr) << ble_jsonString(s.get());
    waitRole(inst.main(), "\"main\"", "1");
}
} // namespace
