#include "discovery/discovery.h"
#include "discovery/testing/discovery_testing.h"

#include "config/config.h"
#include "history/history.h"
#include "history/testing/history_testing.h"
#include "mesh/mesh.h"
#include "platform/iot/unit_id.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "mesh/testing/mesh_testing.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.01", 1) == 0;

using testsupport::logHas;

void writeConfig(const std::string &text)
{
    testsupport::writeFile(ble_platformPath(kIotBleConfigFile), text);
}

// The scan thread never returns: one per test binary, started on first need.
void startScanThread()
{
    static bool started = [] {
        std::thread(ble_thread_Scan, nullptr).detach();
        return testsupport::waitFor([] { return ble_startScan(0) != 2 || ble_getScanStatus() == kScanBusy; });
    }();
    ASSERT_TRUE(started);
    ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
}

void resetScanState()
{
    ble_resetScanForTests();
}

void setHistory(const std::string &text)
{
    HistoryHold().storeText(text);
}

std::string history()
{
    return ble_historyCacheCopy();
}

std::string scanResult()
{
    return ble_scanResultForTests();
}

std::string heard(const std::string &uuid, const std::string &unit, const char *name = nullptr)
{
    std::string detail = R"("uniqueId":")" + uuid + R"(")";
    if (name != nullptr)
    {
        detail += R"(,"name":")" + std::string(name) + R"(")";
    }
    return R"({"detail":{)" + detail + R"(,"deviceid":")" + unit + R"("}})";
}

std::string uuidOf(int n)
{
    char text[33];
    snprintf(text, sizeof(text), "%032x", n);
    return text;
}

struct Assignment
{
    int rc;
    int assigned;
    InquiryRecord own;
    JsonPtr list; // the association list left in the payload (null when empty)
};

Assignment assign(const std::string &ownUuid, const std::string &satellites)
{
    static IotMsgBody body;
    memset(&body, 0, sizeof(body));
    ble_setText(body.payload, satellites);
    Assignment a{};
    ble_setText(a.own.uuid, ownUuid);
    ble_setText(a.own.name, "Own");
    a.own.deviceId = kNoDeviceId;
    a.rc = ble_assignDevToAssociate(&body, &a.own, &a.assigned);
    a.list = ble_jsonParse(body.payload, sizeof(body.payload));
    return a;
}

std::string detailText(json_object *list, size_t i, const char *key)
{
    return std::string(ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(list, i), "detail"), key)));
}

class DiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kScaled);
        ble_setUnitDevId("MAIN0001");
        resetScanState();
        setHistory("");
        writeConfig("");
        testsupport::clearConsoleLog();
    }
};

TEST_F(DiscoveryTest, DuplicateReportsGoToOneReporter)
{
    struct Case
    {
        const char *name;
        std::string own;
        std::string satellites;
        int assigned;
        std::vector<std::pair<std::string, std::string>> list; // uuid, reporting unit
    } cases[] = {
        {"first reporter wins", "",
         "[" + heard(uuidOf(1), "RE1", "A") + "," + heard(uuidOf(1), "RE2", "B") + "]", 0, {{uuidOf(1), "RE1"}}},
        {"later named report wins", "",
         "[" + heard(uuidOf(1), "RE1") + "," + heard(uuidOf(1), "RE2", "B") + "]", 0, {{uuidOf(1), "RE2"}}},
        {"own device wins over a satellite", uuidOf(1),
         "[" + heard(uuidOf(1), "RE1", "A") + "," + heard(uuidOf(2), "RE1", "C") + "]", 1, {{uuidOf(2), "RE1"}}},
        {"zeros and broken elements are skipped", uuidOf(0),
         R"([{"detail":{"uniqueId":"00000000000000000000000000000000","deviceid":"RE1"}},{},{"detail":{"deviceid":"RE1"}},)"
         R"({"detail":{"uniqueId":"x"}},)" + heard(uuidOf(3), "RE2") + "]",
         0, {{uuidOf(3), "RE2"}}},
        {"nothing heard anywhere", "", "not json", 0, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        resetScanState();
        Assignment a = assign(c.own, c.satellites);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.assigned, c.assigned);
        ASSERT_EQ(ble_jsonLength(a.list.get()), c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i)
        {
            EXPECT_EQ(detailText(a.list.get(), i, "uniqueId"), c.list[i].first);
            EXPECT_EQ(detailText(a.list.get(), i, "deviceid"), c.list[i].second);
            int id = 0;
            EXPECT_TRUE(ble_jsonGetInt(ble_jsonMember(ble_jsonAt(a.list.get(), i), "detail"), "id", &id));
            EXPECT_TRUE(id >= 1 && id <= 65534);
        }
        if (c.assigned)
        {
            EXPECT_NE(a.own.deviceId, kNoDeviceId);
        }
    }
    EXPECT_TRUE(logHas("parse uuid fail"));
    EXPECT_TRUE(logHas("parse deviceid fail"));
}

TEST_F(DiscoveryTest, IdsAreFreshAndTheCacheStopsAtSixtyFour)
{
    std::string config;
    for (int id : {1, 2, 3, 100, 40000})
    {
        config += "config device 'ble_" + std::to_string(id) + "'\n\toption devId '" + std::to_string(id) + "'\n\n";
    }
    writeConfig(config);
    for (uint16_t i = 0; i < 40; ++i)
    {
        ble_addAssignedIdForTests(static_cast<uint16_t>(500 + i));
    }
    // 33 devices heard: the first 32 take part, the rest waits for a later scan.
    std::string list = "[";
    for (int i = 1; i <= 33; ++i)
    {
        list += (i > 1 ? "," : "") + heard(uuidOf(i), "RE1", "L");
    }
    Assignment a = assign("", list + "]");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(ble_jsonLength(a.list.get()), kAssignCandidateCapacity);
    EXPECT_TRUE(logHas("beyond the first 32"));
    std::set<int> ids;
    for (size_t i = 0; i < ble_jsonLength(a.list.get()); ++i)
    {
        int id = 0;
        ble_jsonGetInt(ble_jsonMember(ble_jsonAt(a.list.get(), i), "detail"), "id", &id);
        EXPECT_NE(id, kGatewayDeviceId);
        EXPECT_TRUE(id < 500 || id >= 540) << id;
        EXPECT_EQ(std::set<int>({1, 2, 3, 100, 40000}).count(id), 0u) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), kAssignCandidateCapacity);
    std::vector<uint16_t> handedOut = ble_assignedIdsForTests();
    ASSERT_EQ(handedOut.size(), kAssignedIdCapacity);
    uint16_t last = handedOut.back();
    EXPECT_TRUE(logHas("cached device num is full, can't record again"));
    // What a scan handed out counts as configured until it is linked.
    EXPECT_EQ(ble_checkDevIdExistInCache(("ble_" + std::to_string(last)).c_str()), 0);
}

// The draw repeats what the case scripts: a taken id comes up first, every time, so a missing
// exclusion always shows. After the script the draw gives id 1000.
std::vector<uint16_t> scriptedIds;
size_t scriptedNext = 0;
uint32_t scriptedDraw()
{
    uint16_t id = scriptedNext < scriptedIds.size() ? scriptedIds[scriptedNext++] : 1000;
    return static_cast<uint32_t>(id) - 1;
}

TEST_F(DiscoveryTest, DrawRefusesEveryTakenId)
{
    struct Case
    {
        const char *name;
        int satellites; // devices heard, by satellite RE1
        std::vector<uint16_t> draws;
        std::vector<int> ids; // as handed out, in order
    } cases[] = {
        {"configured", 1, {40, 41}, {41}},
        {"the gateway's own", 1, {kGatewayDeviceId, 41}, {41}},
        {"handed out since the last clear", 1, {500, 41}, {41}},
        {"an earlier candidate's", 2, {41, 41, 42}, {41, 42}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        resetScanState();
        writeConfig("config device 'ble_40'\n\toption devId '40'\n");
        ble_addAssignedIdForTests(500);
        scriptedIds = c.draws;
        scriptedNext = 0;
        ble_setRandomSourceForTests(scriptedDraw);
        std::string list = "[";
        for (int i = 1; i <= c.satellites; ++i)
        {
            list += (i > 1 ? "," : "") + heard(uuidOf(i), "RE1", "L");
        }
        Assignment a = assign("", list + "]");
        ble_setRandomSourceForTests(nullptr);
        ASSERT_EQ(a.rc, 0);
        ASSERT_EQ(ble_jsonLength(a.list.get()), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i)
        {
            int id = 0;
            ble_jsonGetInt(ble_jsonMember(ble_jsonAt(a.list.get(), i), "detail"), "id", &id);
            EXPECT_EQ(id, c.ids[i]) << i;
        }
        EXPECT_EQ(scriptedNext, c.draws.size());
    }
}

TEST_F(DiscoveryTest, DeviceIdHelpers)
{
    uint16_t configured[] = {7, 9};
    EXPECT_EQ(ble_devIdReserved(7, configured, 2), 1);
    EXPECT_EQ(ble_devIdReserved(0x8001, configured, 2), 1);
    EXPECT_EQ(ble_devIdReserved(8, configured, 2), 0);
    for (int i = 0; i < 2000; ++i)
    {
        uint16_t id = ble_randomDevId();
        ASSERT_TRUE(id >= 1 && id <= 65534) << id;
    }
    EXPECT_EQ(ble_checkDevIdExistInCache("7"), 1);
    EXPECT_TRUE(logHas("invalid format device id"));
}

TEST_F(DiscoveryTest, ModelBitsGiveCategoryAndSubcategory)
{
    struct Case
    {
        uint8_t bits;
        uint16_t from;
        const char *category;
        int subcategory;
    } cases[] = {
        {0x18, 300, "light", 67}, {0x10, 300, "light", 66}, {0x28, 300, "switch", 34}, {0x20, 300, "switch", 33},
        {0x30, 300, "light", 66}, {0x08, 300, "", 0},       {0x18, 301, "", 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bits) + " from " + std::to_string(c.from));
        // Filed before the query: it finds no answer of its own and reads the entry as it stands.
        ble_clearInfoReplies();
        const uint8_t info[] = {0, 0, c.bits, 0};
        ble_deliverInfoReplyForTests(c.from, 2, info, sizeof info);
        char category[32] = {};
        int subcategory = 0;
        EXPECT_EQ(ble_getSupportedModel(300, category, &subcategory), 0);
        EXPECT_STREQ(category, c.category);
        EXPECT_EQ(subcategory, c.subcategory);
    }
    char category[32];
    int subcategory;
    EXPECT_EQ(ble_getSupportedModel(0xFFFF, category, &subcategory), 1);
    EXPECT_EQ(ble_getSupportedModel(300, nullptr, &subcategory), 1);
}

TEST_F(DiscoveryTest, ResultElementIsAppendedToTheScanResultAndTheHistory)
{
    setHistory(R"([{"fixed":{"id":"ble_12"},"detail":{"on":1}}])");
    AssocResult result{};
    ble_setText(result.category, "light");
    result.subcategory = 67;
    ble_setText(result.uuid, uuidOf(5));
    result.deviceId = 1;
    ASSERT_EQ(ble_makeAssociateResult(&result), 0);
    ble_setText(result.name, "Desk");
    result.deviceId = 2;
    ASSERT_EQ(ble_makeAssociateResult(&result), 0);
    std::string first = R"({"fixed":{"id":"ble_1","module":"ble","category":"light","subcategory":67,"supportTriggers":1},)"
                        R"("detail":{"name":"dW5rbm93bg==","devId":1,"model":"Light","uniqueId":")" +
                        uuidOf(5) + R"(","isOnline":"online"}})";
    std::string second = R"({"fixed":{"id":"ble_2","module":"ble","category":"light","subcategory":67,"supportTriggers":1},)"
                         R"("detail":{"name":"RGVzaw==","devId":2,"model":"Light","uniqueId":")" +
                         uuidOf(5) + R"(","isOnline":"online"}})";
    EXPECT_EQ(scanResult(), "[" + first + "," + second + "]");
    // "ble_1" is new although "ble_12" contains its text.
    EXPECT_EQ(history(), R"([{"fixed":{"id":"ble_12"},"detail":{"on":1}},)" + first + "," + second + "]");
}

// Before the first poll the history is empty (no text, or an empty list): the result starts it,
// and nothing complains about an empty history to look in.
TEST_F(DiscoveryTest, ResultStartsAnEmptyHistoryWithoutAComplaint)
{
    for (const char *empty : {"", "[]"})
    {
        SCOPED_TRACE(empty);
        resetScanState();
        setHistory(empty);
        testsupport::clearConsoleLog();
        AssocResult result{};
        ble_setText(result.category, "light");
        ble_setText(result.uuid, uuidOf(6));
        result.deviceId = 3;
        ASSERT_EQ(ble_makeAssociateResult(&result), 0);
        EXPECT_EQ(history(), scanResult());
        EXPECT_NE(history().find(R"("id":"ble_3")"), std::string::npos) << history();
        EXPECT_EQ(testsupport::consoleLog(), "");
    }
}

TEST_F(DiscoveryTest, LinkChecksTheRequestAgainstTheScanResult)
{
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    const std::string scanned = R"([{"fixed":{"id":"ble_4"},"detail":{"isOnline":"online"}},)"
                                R"({"fixed":{"id":"ble_5"},"detail":{"isOnline":"online"}}])";
    struct Case
    {
        const char *name;
        const char *request;
        bool busy;
        int rc;
        bool emptied;
    } cases[] = {
        {"a device not scanned", R"([{"fixed":{"id":"ble_6"}}])", false, 1, false},
        {"some of them", R"([{"fixed":{"id":"ble_5"},"detail":{"name":"TGFtcA=="}}])", false, 0, true},
        {"all of them", R"([{"fixed":{"id":"ble_4"}},{"fixed":{"id":"ble_5"}}])", false, 0, true},
        {"during a scan", R"([{"fixed":{"id":"ble_4"}}])", true, 1, false},
        {"not JSON", "ble_4", false, 1, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        resetScanState();
        setHistory("");
        ble_setScanResultForTests(scanned);
        ble_setScanStatusForTests(c.busy ? kScanBusy : kScanIdle);
        memset(request.get(), 0, sizeof(IotMsgBody));
        ble_setText(request->payload, c.request);
        EXPECT_EQ(ble_handleLink(request.get(), reply.get()), c.rc);
        EXPECT_EQ(scanResult().empty(), c.emptied);
        ble_setScanStatusForTests(kScanIdle);
        if (c.rc == 0)
        {
            JsonPtr cached = ble_jsonParse(history());
            EXPECT_EQ(ble_jsonLength(cached.get()), 2u);
        }
    }
}

TEST_F(DiscoveryTest, UnlinkRemovesTheFirstConfiguredDeviceOnly)
{
    writeConfig("config device 'ble_4'\n\toption devId '4'\n\toption uniqueId '" + uuidOf(4) +
                "'\n\nconfig device 'ble_5'\n\toption devId '5'\n\toption uniqueId '" + uuidOf(5) + "'\n");
    const std::string cached = R"([{"fixed":{"id":"ble_4"},"detail":{"on":1}},{"fixed":{"id":"ble_5"},"detail":{"on":0}},)"
                               R"({"fixed":{"id":"ble_9"},"detail":{"on":0}}])";
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    struct Case
    {
        const char *name;
        const char *payload;
        int rc;
        std::string left;
    } cases[] = {
        {"two devices: only the first", R"([{"fixed":{"id":"ble_4"}},{"fixed":{"id":"ble_5"}}])", 0,
         R"([{"fixed":{"id":"ble_5"},"detail":{"on":0}},{"fixed":{"id":"ble_9"},"detail":{"on":0}}])"},
        {"a device without a configured UUID", R"([{"fixed":{"id":"ble_9"}}])", 1, cached},
        {"no ble_ in the id", R"([{"fixed":{"id":"lamp"}}])", 1, cached},
        {"no fixed", R"([{}])", 1, cached},
        {"an object", R"({"fixed":{"id":"ble_4"}})", 1, cached},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        setHistory(cached);
        ble_setOfflineEntryForTests(0, OfflineEntry{3, "ble_4"});
        memset(request.get(), 0, sizeof(IotMsgBody));
        ble_setText(request->payload, c.payload);
        // No mesh in this process: unlink only cleans the history.
        EXPECT_EQ(ble_handleUnlink(request.get(), reply.get()), c.rc);
        EXPECT_EQ(history(), c.left);
        EXPECT_EQ(ble_offlineEntryForTests(0).id[0] == '\0', c.rc == 0);
    }
    EXPECT_TRUE(logHas("Invalid device id (lamp)"));
    EXPECT_TRUE(logHas("Wrong json format."));
    EXPECT_TRUE(logHas("Wrong json type."));
}

TEST_F(DiscoveryTest, StartscanChoosesTheScanAndGetscanWaitsForIt)
{
    startScanThread();
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    struct Case
    {
        const char *payload;
        const char *logged; // what that kind of scan says without a mesh
    } cases[] = {
        {R"({"innerscan":1})", "No mesh UUID detected again"},
        {R"({"innerscan":"no"})", "No mesh UUID detected again"},
        {"{}", "we remedy some time for skipping AP scan..."},
        {"text", "we remedy some time for skipping AP scan..."},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.payload);
        testsupport::clearConsoleLog();
        memset(request.get(), 0, sizeof(IotMsgBody));
        ble_setText(request->payload, c.payload);
        EXPECT_EQ(ble_handleStartScan(request.get(), reply.get()), 0);
        ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
        EXPECT_TRUE(logHas(c.logged)) << testsupport::consoleLog();
    }
    // The full scan without a mesh publishes an empty record of this unit.
    memset(reply.get(), 0, sizeof(IotMsgBody));
    EXPECT_EQ(ble_handleGetInquiryResult(request.get(), reply.get()), 0);
    EXPECT_STREQ(reply->payload, R"([{"detail":{"uniqueId":"","name":"","deviceid":"MAIN0001"}}])");

    ble_setScanStatusForTests(kScanBusy);
    ble_setScanResultForTests("[1]");
    ble_setText(reply->payload, "stale");
    EXPECT_EQ(ble_handleGetScanResult(request.get(), reply.get()), 2);
    EXPECT_EQ(reply->payload[0], '\0');
    EXPECT_EQ(ble_startScan(kScanFull), 2);
    EXPECT_EQ(ble_handleStartScan(request.get(), reply.get()), 0);
    ble_setScanStatusForTests(kScanIdle);
    EXPECT_EQ(ble_handleGetScanResult(request.get(), reply.get()), 0);
    EXPECT_STREQ(reply->payload, "[1]");
    ble_setScanStatusForTests(7);
    EXPECT_EQ(ble_handleGetScanResult(request.get(), reply.get()), 1);
    EXPECT_TRUE(logHas("Unexpected scan status (7)"));
    EXPECT_EQ(ble_handleStartScan(nullptr, reply.get()), 1);
}

// A satellite's inquiry and its one association start from nothing; the main unit's full scans
// add to what earlier ones found until a link takes it.
TEST_F(DiscoveryTest, InquiryAndSingleAssociationStartAfreshAFullScanKeeps)
{
    startScanThread();
    InquiryRecord record{};
    ble_setText(record.uuid, uuidOf(8));
    ble_setText(record.name, "Mine");
    record.deviceId = 777;
    struct Case
    {
        const char *name;
        int type;
        bool emptied;
    } cases[] = {
        {"inquiry only", kScanInquiry, true},
        {"one association", kScanAssocOne, true},
        {"full scan", kScanFull, false},
    };
    const std::string earlier = R"([{"fixed":{"id":"ble_9"},"detail":{"isOnline":"online"}}])";
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        resetScanState();
        ble_setScanResultForTests(earlier);
        ble_addAssignedIdForTests(9);
        ASSERT_EQ(c.type == kScanAssocOne ? ble_startAssoc(c.type, &record) : ble_startScan(c.type), 0);
        ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
        EXPECT_EQ(scanResult(), c.emptied ? "" : earlier);
        EXPECT_EQ(ble_assignedIdsForTests().size(), c.emptied ? 0u : 1u);
    }
}

TEST_F(DiscoveryTest, AssocStartsOneAssociationForThisUnit)
{
    startScanThread();
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    ble_setScanStatusForTests(kScanIdle);
    ble_setText(request->payload, "[" + heard(uuidOf(7), "OTHER", "X") + "," +
                                      R"({"detail":{"uniqueId":")" + uuidOf(8) +
                                      R"(","name":"Mine","id":777,"deviceid":"MAIN0001"}}])");
    EXPECT_EQ(ble_handleAssoc(request.get(), reply.get()), 0);
    InquiryRecord asked = ble_assocRequestForTests();
    EXPECT_STREQ(asked.uuid, uuidOf(8).c_str());
    EXPECT_STREQ(asked.name, "Mine");
    EXPECT_EQ(asked.deviceId, 777);
    ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
    // Without a gateway the association fails and nothing is recorded.
    EXPECT_EQ(scanResult(), "");

    struct Case
    {
        const char *payload;
        int rc;
        const char *logged;
    } cases[] = {
        {"", 0, nullptr},
        {"nope", 1, "Failed to parse json object."},
        {"{}", 0, "Wrong json type"},
        {R"([{"detail":{"deviceid":"MAIN0001"}}])", 0, "get uuid fail"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.payload);
        memset(request.get(), 0, sizeof(IotMsgBody));
        ble_setText(request->payload, c.payload);
        EXPECT_EQ(ble_handleAssoc(request.get(), reply.get()), c.rc);
        if (c.logged != nullptr)
        {
            EXPECT_TRUE(logHas(c.logged));
        }
    }
}
} // namespace
