// A scan across a main unit and two satellites, each the real daemon on its own simulated mesh
// with sync-sim between them: a new light that only the first satellite hears is associated
// there, under the id the main unit drew, and the main unit's getscan and link see it.
#include "installation.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using itest::member;

constexpr const char *kNewLamp = "00112233445566778899aabbccddeeff";

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

class DiscoveryInstallation : public ::testing::Test
{
protected:
    // Every unit's simulator knows the new light, unassociated; only sat1 has it in range.
    void addNewLamp()
    {
        for (size_t u = 0; u <= inst.satellites(); ++u)
        {
            const std::string file = "/etc/meshgw-sim/devices";
            JsonPtr devices = ble_jsonParse(inst.unit(u).readFile(file));
            ASSERT_TRUE(ble_jsonIsArray(devices.get())) << "unit " << u;
            JsonPtr lamp = ble_jsonParse(std::string(R"({"uuid": ")") + kNewLamp +
                                         R"(", "name": "NewLamp", "on": 1, "models": [19, 20], "in_range": )" +
                                         (u == 1 ? "true" : "false") + "}");
            ble_jsonAppend(devices.get(), std::move(lamp));
            inst.unit(u).writeFile(file, ble_jsonString(devices.get()));
        }
    }

    void SetUp() override
    {
        ASSERT_TRUE(inst.ok());
        addNewLamp();
        // As for one unit's scan: a loaded machine must not turn a slow inquiry confirmation
        // into an empty scan.
        itest::DaemonOptions daemon;
        daemon.timeScale = "0.2";
        ASSERT_TRUE(inst.start({"-m", "1"}, daemon));
        ASSERT_TRUE(inst.waitMeshes());
        ASSERT_TRUE(inst.waitRoles());
    }

    itest::RecordPtr call(const std::string &operation, const std::string &payload)
    {
        return inst.manager().call(*itest::makeOperation(operation, inst.manager().nextSeq(), payload));
    }

    JsonPtr simDevice(size_t unit, const std::string &uuid)
    {
        JsonPtr answer = itest::meshControl(inst.unit(unit), R"({"cmd":"devices"})");
        json_object *list = member(answer.get(), {"devices"});
        for (size_t i = 0; i < ble_jsonLength(list); ++i)
        {
            json_object *d = ble_jsonAt(list, i);
            if (ble_jsonText(ble_jsonMember(d, "uuid")) == uuid)
            {
                return ble_jsonShare(d);
            }
        }
        return nullptr;
    }

    // Runs startscan and polls getscan until the scan is over.
    itest::RecordPtr scan()
    {
        auto started = call("startscan", "{}");
        EXPECT_NE(started, nullptr);
        EXPECT_EQ(started != nullptr ? started->body.result : -1, 0);
        itest::RecordPtr result;
        EXPECT_TRUE(testsupport::waitFor(
            [&]
            {
                result = call("getscan", "");
                return result != nullptr && result->body.result != 2;
            },
            std::chrono::seconds(120)))
            << consoles();
        return result;
    }

    // The operations of the exchanges sync-sim answered, oldest first.
    std::vector<std::string> exchangedOperations()
    {
        std::vector<std::string> out;
        JsonPtr answer = ble_jsonParse(inst.control(R"({"cmd":"exchanges"})"));
        json_object *all = ble_jsonMember(answer.get(), "exchanges");
        for (size_t i = 0; i < ble_jsonLength(all); ++i)
        {
            out.emplace_back(ble_jsonText(ble_jsonMember(ble_jsonAt(all, i), "operation")));
        }
        return out;
    }

    std::string consoles()
    {
        std::string out;
        for (size_t u = 0; u <= inst.satellites(); ++u)
        {
            out += "--- unit " + std::to_string(u) + "\n" + inst.unit(u).console();
        }
        return out;
    }

    itest::Installation inst;
};

TEST_F(DiscoveryInstallation, ALightOnlyASatelliteHearsIsAssociatedThereUnderTheMainUnitsId)
{
    // A satellite that ran a scan of its own would forward its inquiry and, having no bus, log
    // a failed connect.
    std::vector<size_t> failedConnects;
    for (size_t i = 1; i <= inst.satellites(); ++i)
    {
        failedConnects.push_back(occurrences(inst.unit(i).console(), "ubus connect failed."));
    }

    // On a loaded machine the satellite that hears nothing (it inquires twice) can stay busy
    // through every inquiry round; that scan then associates nobody, and the manager scans again.
    itest::RecordPtr result = scan();
    ASSERT_NE(result, nullptr);
    if (result->body.result == 0 && result->body.payload[0] == '\0')
    {
        result = scan();
        ASSERT_NE(result, nullptr);
    }
    ASSERT_EQ(result->body.result, 0);

    // The main unit reports the satellite's device under the id it drew itself.
    JsonPtr found = ble_jsonParse(result->body.payload, sizeof result->body.payload);
    ASSERT_EQ(ble_jsonLength(found.get()), 1u) << result->body.payload << "\n" << consoles();
    json_object *element = ble_jsonAt(found.get(), 0);
    EXPECT_EQ(ble_jsonText(member(element, {"detail", "uniqueId"})), kNewLamp);
    EXPECT_EQ(ble_jsonText(member(element, {"fixed", "category"})), "light");
    int address = 0;
    ASSERT_TRUE(ble_jsonGetInt(ble_jsonMember(element, "detail"), "devId", &address));
    const std::string id = "ble_" + std::to_string(address);
    EXPECT_EQ(ble_jsonText(member(element, {"fixed", "id"})), id);

    // Only sat1 took it into its network, under that id.
    JsonPtr lamp = simDevice(1, kNewLamp);
    ASSERT_NE(lamp, nullptr);
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(lamp.get(), "associated"))) << consoles();
    EXPECT_EQ(json_object_get_int(ble_jsonMember(lamp.get(), "address")), address);
    for (size_t u : {0u, 2u})
    {
        EXPECT_FALSE(json_object_get_boolean(ble_jsonMember(simDevice(u, kNewLamp).get(), "associated"))) << u;
    }
    for (size_t i = 1; i <= inst.satellites(); ++i)
    {
        EXPECT_EQ(occurrences(inst.unit(i).console(), "ubus connect failed."), failedConnects[i - 1])
            << inst.unit(i).console();
    }

    auto linked = call("link", R"([{"fixed":{"id":")" + id + R"("}}])");
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->body.result, 0);
    auto again = call("getscan", "");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->body.payload[0], '\0');
}

// A busy answer still carries what the satellites that were done had heard, but no ids: when
// every inquiry round comes back busy, nobody is told to associate anything.
TEST_F(DiscoveryInstallation, SatellitesBusyInEveryInquiryRoundGetNoAssoc)
{
    std::string sat1 = inst.unit(1).readFile("/etc/getfirm/DEV_ID");
    sat1.erase(sat1.find_last_not_of(" \n") + 1);
    ASSERT_FALSE(sat1.empty());
    const std::string busy = std::string(R"({"cmd":"answer","mode":"document","document":)") +
                             R"({"success":1,"data":{"result":{"result":2,"data":[{"detail":{"uniqueId":")" + kNewLamp +
                             R"(","name":"NewLamp","deviceid":")" + sat1 + R"("}}]}}}})";
    ASSERT_NE(inst.control(busy).find("\"ok\":true"), std::string::npos);

    itest::RecordPtr result = scan();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->body.result, 0);
    EXPECT_EQ(result->body.payload[0], '\0') << result->body.payload;

    std::vector<std::string> operations = exchangedOperations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "inquiry"), operations.end());
    EXPECT_EQ(std::find(operations.begin(), operations.end(), "assoc"), operations.end()) << consoles();
    EXPECT_EQ(inst.unit(1).console().find("devId is invalid"), std::string::npos) << inst.unit(1).console();
    EXPECT_FALSE(json_object_get_boolean(ble_jsonMember(simDevice(1, kNewLamp).get(), "associated")));
}
} // namespace
