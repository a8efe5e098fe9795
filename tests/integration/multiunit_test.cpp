// An installation of a main unit and two satellites, each the real blemeshd in its own root,
// with sync-sim carrying the forwarded requests between them.
#include "installation.h"

#include "platform/bus/bus.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>

namespace
{
using itest::Installation;

size_t members(const std::string &text)
{
    JsonPtr obj = ble_jsonParse(text);
    return ble_jsonIsObject(obj.get()) ? static_cast<size_t>(json_object_object_length(obj.get())) : 0;
}

// One call on the main unit's bus, as the daemon's forwarding makes it: the status and the
// answer's data as one document, {"status":N,"data":...}.
void keepAnswer(void *ctx, const char *json)
{
    if (json != nullptr)
    {
        *static_cast<JsonPtr *>(ctx) = ble_jsonParse(json);
    }
}

JsonPtr busCall(Installation &inst, const std::string &data)
{
    JsonPtr out = ble_jsonNewObject();
    BusConnectionPtr conn = ble_busConnectTo(inst.main().path("/var/run/ubus.sock"));
    if (!conn)
    {
        return out;
    }
    JsonPtr message = ble_jsonParse(data);
    JsonPtr answer;
    ble_jsonSetInt(out.get(), "status",
                   ble_busInvoke(conn.get(), "sync", "request", message.get(), keepAnswer, &answer, 20000));
    if (answer)
    {
        ble_jsonSet(out.get(), "data", std::move(answer));
    }
    return out;
}

// The exchanges sync-sim answered for an operation, oldest first.
std::vector<JsonPtr> exchanges(Installation &inst, const std::string &operation)
{
    std::vector<JsonPtr> out;
    JsonPtr answer = ble_jsonParse(inst.control(R"({"cmd":"exchanges"})"));
    json_object *all = ble_jsonMember(answer.get(), "exchanges");
    for (size_t i = 0; i < ble_jsonLength(all); ++i)
    {
        json_object *e = ble_jsonAt(all, i);
        if (ble_jsonText(ble_jsonMember(e, "operation")) == operation)
        {
            out.push_back(ble_jsonShare(e));
        }
    }
    return out;
}

std::string names(json_object *arr)
{
    std::string out;
    for (size_t i = 0; i < ble_jsonLength(arr); ++i)
    {
        out += (out.empty() ? "" : ",") + std::string(ble_jsonText(ble_jsonAt(arr, i)));
    }
    return out;
}

bool ran(const itest::Sandbox &unit, const std::string &prefix)
{
    for (const auto &line : unit.commands())
    {
        if (line.rfind(prefix, 0) == 0)
        {
            return true;
        }
    }
    return false;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

const char *kForwardGetlist = R"({"opcode":50192,"target_type":"RE","data":{"params":{"module":"ble","data":[]}}})";

TEST(InstallationTest, ScriptStartsEveryUnitAndStopsThemAll)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    const std::string script = inst.dir() + "/installation";

    // A libubus build's sync-sim needs the bus daemon the script starts first.
    const char *ubusd = testsupport::busDaemonProgram();
    auto started = inst.run(0, {"/usr/bin/env", "BLEMESHD_UBUSD=" + std::string(ubusd != nullptr ? ubusd : ""),
                                "/bin/sh", script, "start", "-m", "0"});
    ASSERT_EQ(started.status, 0) << started.err;
    auto status = inst.run(0, {"/bin/sh", script, "status"});
    EXPECT_EQ(status.out, std::string("main: blemesh-ctl blemeshd sync-sim") + (ubusd != nullptr ? " ubusd" : "") +
                              "\nsat1: blemeshd\nsat2: blemeshd\n");
    // Every unit is in the list the main unit reads, itself included.
    EXPECT_TRUE(testsupport::waitFor([&] { return members(inst.main().readFile("/tmp/sync-server/mesh_dev_list")) == 3; }))
        << inst.main().readFile("/tmp/sync-server/mesh_dev_list");
    // The roles come from each unit's own platform inputs.
    EXPECT_EQ(inst.main().readFile("/etc/getfirm/DEV_ID"), "UNIT-MAIN\n");
    EXPECT_EQ(inst.unit(2).readFile("/var/state/repacd.repacd.DeviceType"), "RE\n");

    auto stopped = inst.run(0, {"/bin/sh", script, "stop"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    status = inst.run(0, {"/bin/sh", script, "status"});
    EXPECT_EQ(status.out, "main: nothing\nsat1: nothing\nsat2: nothing\n");
    // sync-sim took its sockets with it: its control socket, the satellites' endpoint 6, and
    // the bus socket when it served the bus itself (ubusd owns it otherwise).
    std::vector<std::string> left = {inst.main().path("/var/run/sync-sim.sock"),
                                     inst.unit(1).path("/var/run/iotmsg/6.sock"),
                                     inst.unit(2).path("/var/run/iotmsg/6.sock")};
    if (ubusd == nullptr)
    {
        left.push_back(inst.main().path("/var/run/ubus.sock"));
    }
    for (const auto &path : left)
    {
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
    }
}

TEST(InstallationTest, SyncDeliversToEverySatelliteOnlineAndAnswersInTheForwardShape)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    // Only this test's own calls are counted: a main unit with devices would forward its
    // status polls' getlist as well.
    inst.main().writeFile("/etc/config/iot_ble", "");
    ASSERT_TRUE(inst.start());

    // Each satellite's daemon gets the request as an operation record and replies; the answer
    // has one object per reply, in an array for two.
    JsonPtr line = busCall(inst, kForwardGetlist);
    int status = -1;
    ASSERT_TRUE(ble_jsonGetInt(line.get(), "status", &status));
    EXPECT_EQ(status, 0);
    json_object *answer = ble_jsonMember(line.get(), "data");
    int success = -1;
    ASSERT_TRUE(ble_jsonGetInt(answer, "success", &success)) << ble_jsonString(line.get());
    EXPECT_EQ(success, 2);
    ASSERT_EQ(ble_jsonLength(ble_jsonMember(answer, "data")), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_NE(ble_jsonMember(ble_jsonMember(ble_jsonAt(ble_jsonMember(answer, "data"), i), "result"), "result"),
                  nullptr);
    }
    EXPECT_EQ(inst.counter("forwarded.sat1"), 1);
    EXPECT_EQ(inst.counter("forwarded.sat2"), 1);
    EXPECT_EQ(inst.counter("replies.sat1"), 1);
    EXPECT_EQ(inst.counter("replies.sat2"), 1);

    // A satellite taken offline leaves the list and gets nothing; one reply is one object.
    EXPECT_NE(inst.control(R"({"cmd":"offline","unit":"sat2"})").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(members(inst.main().readFile("/tmp/sync-server/mesh_dev_list")), 2u);
    line = busCall(inst, kForwardGetlist);
    answer = ble_jsonMember(line.get(), "data");
    ASSERT_TRUE(ble_jsonGetInt(answer, "success", &success));
    EXPECT_EQ(success, 1);
    EXPECT_TRUE(ble_jsonIsObject(ble_jsonMember(answer, "data")));
    EXPECT_EQ(inst.counter("forwarded.sat2"), 1);

    // Not a forward request: refused without delivering anything.
    line = busCall(inst, R"({"opcode":1,"target_type":"RE","data":{"params":{"module":"ble"}}})");
    ASSERT_TRUE(ble_jsonGetInt(line.get(), "status", &status));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(inst.counter("forwarded.sat1"), 2);
    EXPECT_EQ(inst.counter("rejected"), 1);
}
TEST(InstallationTest, RequestOnTheMainUnitReachesBothSatellitesAndGoesNoFurther)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.start());
    ASSERT_TRUE(inst.waitRoles());
    // From here on a satellite that tried to forward would show a failed connect: it has no bus.
    std::vector<size_t> failedConnects;
    for (size_t i = 1; i <= inst.satellites(); ++i)
    {
        failedConnects.push_back(occurrences(inst.unit(i).console(), "ubus connect failed."));
    }
    const std::string unlink = R"([{"fixed":{"id":"ble_32771"}}])";

    auto reply = inst.manager().call(*itest::makeOperation("unlink", inst.manager().nextSeq(), unlink));
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(testsupport::waitFor([&] { return !exchanges(inst, "unlink").empty(); }));
    JsonPtr first = std::move(exchanges(inst, "unlink").front());
    // Both satellites' daemons got it and replied; the request is the forward request.
    EXPECT_EQ(names(ble_jsonMember(first.get(), "delivered")), "sat1,sat2");
    EXPECT_EQ(names(ble_jsonMember(first.get(), "replied")), "sat1,sat2");
    json_object *request = ble_jsonMember(first.get(), "request");
    int opcode = 0;
    EXPECT_TRUE(ble_jsonGetInt(request, "opcode", &opcode));
    EXPECT_EQ(opcode, 0xC411);
    EXPECT_EQ(ble_jsonText(ble_jsonMember(request, "target_type")), "RE");
    json_object *params = ble_jsonMember(ble_jsonMember(request, "data"), "params");
    EXPECT_EQ(ble_jsonText(ble_jsonMember(params, "module")), "ble");
    EXPECT_EQ(
        ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(ble_jsonMember(params, "data"), 0), "fixed"), "id")),
        "ble_32771");

    // The satellites know they are satellites (repacd decides for them) and do not forward it
    // again. The main unit is main by its profile and the operator lookup, without asking repacd.
    for (size_t i = 1; i <= inst.satellites(); ++i)
    {
        EXPECT_EQ(occurrences(inst.unit(i).console(), "ubus connect failed."), failedConnects[i - 1])
            << inst.unit(i).console();
    }
    EXPECT_FALSE(ran(inst.main(), "uci get"));
    EXPECT_EQ(inst.main().console().find("ubus invoke failed."), std::string::npos) << inst.main().console();

    // Having used the bus, the main unit's daemon still ends on TERM, as a service stop sends it.
    ASSERT_EQ(kill(inst.daemon(0).pid(), SIGTERM), 0);
    EXPECT_EQ(inst.daemon(0).waitExit(), -1);
}

TEST(InstallationTest, SatelliteTakenOfflineDropsOutOfTheCount)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    // No status poll of the main unit's may reach sat2 before it goes offline.
    inst.main().writeFile("/etc/config/iot_ble", "");
    ASSERT_TRUE(inst.start());
    ASSERT_NE(inst.control(R"({"cmd":"offline","unit":"sat2"})").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(members(inst.main().readFile("/tmp/sync-server/mesh_dev_list")), 2u);

    auto reply = inst.manager().call(
        *itest::makeOperation("unlink", inst.manager().nextSeq(), R"([{"fixed":{"id":"ble_32770"}}])"));
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(testsupport::waitFor([&] { return !exchanges(inst, "unlink").empty(); }));
    JsonPtr first = std::move(exchanges(inst, "unlink").front());
    EXPECT_EQ(names(ble_jsonMember(first.get(), "delivered")), "sat1");
    EXPECT_EQ(inst.counter("forwarded.sat2"), 0);

    // With no satellite left the main unit's count is 0: a set is not forwarded at all.
    ASSERT_NE(inst.control(R"({"cmd":"offline","unit":"sat1"})").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(members(inst.main().readFile("/tmp/sync-server/mesh_dev_list")), 1u);
    reply = inst.manager().call(
        *itest::makeOperation("set", inst.manager().nextSeq(),
                              R"([{"fixed":{"id":"ble_32771","category":"light","module":"ble"},"detail":{"on":1}}])"));
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(exchanges(inst, "set").empty());

    // A satellite whose daemon has gone drops out at the first delivery that cannot reach it.
    ASSERT_NE(inst.control(R"({"cmd":"online","unit":"sat1"})").find("\"ok\":true"), std::string::npos);
    ASSERT_NE(inst.control(R"({"cmd":"online","unit":"sat2"})").find("\"ok\":true"), std::string::npos);
    inst.daemon(2).stop();
    reply = inst.manager().call(
        *itest::makeOperation("unlink", inst.manager().nextSeq(), R"([{"fixed":{"id":"ble_32770"}}])"));
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(testsupport::waitFor([&] { return exchanges(inst, "unlink").size() == 2; }));
    EXPECT_EQ(names(ble_jsonMember(exchanges(inst, "unlink").back().get(), "replied")), "sat1");
    EXPECT_TRUE(testsupport::waitFor([&] { return members(inst.main().readFile("/tmp/sync-server/mesh_dev_list")) == 2; }))
        << inst.main().readFile("/tmp/sync-server/mesh_dev_list");
}

// What the main unit's daemon makes of answers it cannot use, and of one that comes too late.
TEST(InstallationTest, MainUnitReportsSpoiltAndLateAnswers)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.start());
    struct Case
    {
        const char *control;
        const char *logged;
    };
    const Case cases[] = {
        {R"({"cmd":"answer","mode":"malformed"})", "[transfer_result_cb:"},
        {R"({"cmd":"answer","mode":"drop","key":"success"})", "[transfer_result_cb:"},
        {R"({"cmd":"answer","mode":"drop","key":"data"})", "[transfer_result_cb:"},
        {R"({"cmd":"answer","mode":"drop","key":"data.result"})", "[ble_getREReplyResult:"},
        {R"({"cmd":"answer","mode":"drop","key":"data.result.data"})", "[getTransferIotMsgReply:"},
        {R"({"cmd":"delay","unit":"sat1","ms":9000})", "ubus invoke failed."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.control);
        ASSERT_NE(inst.control(R"({"cmd":"reset"})").find("\"ok\":true"), std::string::npos);
        ASSERT_NE(inst.control(c.control).find("\"ok\":true"), std::string::npos);
        size_t before = occurrences(inst.main().console(), c.logged);
        auto reply = inst.manager().call(
            *itest::makeOperation("unlink", inst.manager().nextSeq(), R"([{"fixed":{"id":"ble_32771"}}])"));
        ASSERT_NE(reply, nullptr);
        EXPECT_TRUE(testsupport::waitFor([&] { return occurrences(inst.main().console(), c.logged) > before; }))
            << inst.main().console();
        // The exchange ended either way: sync-sim answered (late or spoilt) and is free again.
        EXPECT_TRUE(testsupport::waitFor([&] { return !exchanges(inst, "unlink").empty(); }));
    }
    // Nothing of it crashed the daemon.
    EXPECT_TRUE(inst.daemon(0).running());
}
// A light that only a satellite reaches: the main unit's own set fails, the forwarded copy
// succeeds at sat1, and the merged answer is a success. The copy carries the main unit's role
// mark; the satellites mark it as their own and do not forward it again.
TEST(InstallationTest, SetOfALightOnlyASatelliteReachesSucceedsThroughIt)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.start({"-m", "1"}));
    ASSERT_TRUE(inst.waitMeshes());
    ASSERT_TRUE(inst.waitRoles());
    std::vector<size_t> failedConnects;
    for (size_t i = 1; i <= inst.satellites(); ++i)
    {
        failedConnects.push_back(occurrences(inst.unit(i).console(), "ubus connect failed."));
    }

    const std::string set = R"([{"fixed":{"id":"ble_32771","category":"light","module":"ble"},"detail":{"on":1}}])";
    auto reply = inst.manager().call(*itest::makeOperation("set", inst.manager().nextSeq(), set));
    ASSERT_NE(reply, nullptr) << inst.main().console();
    EXPECT_EQ(reply->body.result, 0) << inst.main().console();
    auto on = [&](size_t unit)
    {
        JsonPtr d = itest::meshControl(inst.unit(unit), R"({"cmd":"device","address":32771})");
        int v = -1;
        ble_jsonGetInt(itest::member(d.get(), {"device"}), "on", &v);
        return v;
    };
    EXPECT_EQ(on(1), 1); // Hall is in sat1's range
    EXPECT_EQ(on(0), 0); // and not in the main unit's

    auto sets = exchanges(inst, "set");
    ASSERT_EQ(sets.size(), 1u);
    json_object *params = itest::member(sets[0].get(), {"request", "data", "params"});
    EXPECT_EQ(ble_jsonText(ble_jsonMember(ble_jsonAt(ble_jsonMember(params, "data"), 0), "msg_role")), "BLE_AP");
    EXPECT_EQ(names(ble_jsonMember(sets[0].get(), "delivered")), "sat1,sat2");
    for (size_t i = 1; i <= inst.satellites(); ++i)
    {
        EXPECT_EQ(occurrences(inst.unit(i).console(), "ubus connect failed."), failedConnects[i - 1])
            << inst.unit(i).console();
    }
}

// The main unit's device list when a light here stays silent. Hall is out of the main unit's
// range and in sat1's: the list built here is incomplete, so the satellites are asked and
// Hall's state comes from sat1. With no satellite online nobody is asked at all.
TEST(InstallationTest, AnIncompleteListAsksTheSatellitesAndNoneOnlineAsksNobody)
{
    Installation inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.start({"-m", "1"}));
    ASSERT_TRUE(inst.waitMeshes());
    ASSERT_TRUE(inst.waitRoles());
    auto hall = [&](const char *key) {
        auto reply = inst.manager().call(*itest::makeOperation("getlist", inst.manager().nextSeq(), "[]"));
        if (reply == nullptr)
        {
            return std::string("no reply");
        }
        JsonPtr list = ble_jsonParse(reply->body.payload, sizeof reply->body.payload);
        for (size_t i = 0; i < ble_jsonLength(list.get()); ++i)
        {
            json_object *element = ble_jsonAt(list.get(), i);
            if (ble_jsonText(itest::member(element, {"fixed", "id"})) == "ble_32771")
            {
                return ble_jsonString(itest::member(element, {"detail", key}));
            }
        }
        return std::string("missing");
    };
    // Switched on at sat1 only: the main unit can learn it from sat1 alone.
    ASSERT_NE(itest::meshControl(inst.unit(1), R"({"cmd":"set_device","address":32771,"set":{"on":1}})"), nullptr);
    EXPECT_TRUE(testsupport::waitFor([&] { return hall("on") == "1"; }, std::chrono::seconds(60))) << inst.main().console();
    EXPECT_EQ(hall("isOnline"), "\"online\"");
    EXPECT_GT(inst.counter("forwarded.sat1"), 0);

    ASSERT_NE(inst.control(R"({"cmd":"offline","unit":"sat1"})").find("\"ok\":true"), std::string::npos);
    ASSERT_NE(inst.control(R"({"cmd":"offline","unit":"sat2"})").find("\"ok\":true"), std::string::npos);
    ASSERT_EQ(members(inst.main().readFile("/tmp/sync-server/mesh_dev_list")), 1u);
    // A poll that began before the satellites went may still be placing its request: counted
    // from the poll after it, two whole polls of an incomplete list place nothing.
    auto polls = [&] {
        JsonPtr answer = itest::meshControl(inst.main(), R"({"cmd":"counters"})");
        json_object *n = itest::member(answer.get(), {"counters", "models", "0x8a07"});
        return n != nullptr ? static_cast<long>(json_object_get_int64(n)) : 0;
    };
    long from = polls();
    ASSERT_TRUE(testsupport::waitFor([&] { return polls() >= from + 1; }, std::chrono::seconds(60)));
    const long requests = inst.counter("requests");
    from = polls();
    ASSERT_TRUE(testsupport::waitFor([&] { return polls() >= from + 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(inst.counter("requests"), requests) << inst.main().console();
}
} // namespace
