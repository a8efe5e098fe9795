// Trigger registration, the immediate notice, the re-checks after state changes and removal,
// seen at the IoT manager's endpoint 6 of the test's sandbox.
#include "triggers/triggers.h"
#include "triggers/testing/triggers_testing.h"

#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "mesh/testing/mesh_testing.h"
#include "support/request_body.h"
#include "support/test_support.h"

#include "manager_endpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using testsupport::logHas;

constexpr int32_t kSentinelSeq = 424242;

std::string light(int address, int on)
{
    return R"({"fixed":{"id":"ble_)" + std::to_string(address) + R"(","category":"light"},"detail":{"devId":)" +
           std::to_string(address) + R"(,"on":)" + std::to_string(on) + R"(,"isOnline":"online"}})";
}

std::string trigger(int address, int onoff, const std::string &extra = "")
{
    return R"({"fixed":{"id":"ble_)" + std::to_string(address) + R"(","category":"light"},"detail":{"onoff":)" +
           std::to_string(onoff) + extra + "}}";
}

std::string typed(int address, int onoff, int type)
{
    return trigger(address, onoff, R"(,"triggerType":)" + std::to_string(type));
}

void setCache(const std::string &text)
{
    HistoryHold().store(text.c_str());
}

std::string cacheText()
{
    return ble_historyCacheCopy();
}

using testsupport::body;

class TriggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(manager.listening());
        ble_resetTriggersForTests();
        ble_setRoleIsAP(0);
        ble_setMeshSupportForTests(0);
        setCache("[" + light(3, 1) + "," + light(5, 0) + "]");
        testsupport::clearConsoleLog();
    }
    void TearDown() override { ble_setRoleIsAP(1); }

    int reg(int32_t seq, const std::string &payload)
    {
        auto request = body("trig_reg", seq, payload);
        auto reply = body("trig_reg", seq, "");
        return ble_handleTrigReg(request.get(), reply.get());
    }

    // Everything sent to the manager so far: a sentinel goes out last, and the records are
    // taken in the order they were sent until it arrives.
    std::vector<std::unique_ptr<IotMsg>> sent() { return manager.takeUntilSentinel(kSentinelSeq); }

    static std::string payloadOf(const IotMsg &m) { return std::string(fieldText(m.body.payload)); }
    static bool isNotice(const IotMsg &m)
    {
        return fieldText(m.body.operation) == "trig_notice" && fieldText(m.body.category) == "trigger" &&
               fieldText(m.body.module) == "automation" && m.type == kIotMsgTypeOperation &&
               m.sender == kIotEndpointDaemon;
    }
    static int storedCount() { return ble_triggerCountKept(); }
    static TriggerDevEntry devEntry(uint16_t address)
    {
        for (const TriggerDevEntry &d : ble_copyTriggerRegistryForTests().devices)
        {
            if (d.used != 0 && d.devId == address)
            {
                return d;
            }
        }
        return TriggerDevEntry{};
    }

    ManagerEndpoint manager;
};

TEST_F(TriggerTest, KeptTriggerIsAnsweredNoticedAtOnceAndOnEveryChange)
{
    EXPECT_EQ(reg(1000001, "[" + typed(3, 1, 0) + "]"), 0);
    auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(isNotice(*records[0]));
    EXPECT_EQ(records[0]->body.seqNum, 1000001);
    EXPECT_EQ(records[0]->body.result, 0);
    EXPECT_EQ(payloadOf(*records[0]), "");
    ASSERT_TRUE(isNotice(*records[1]));
    EXPECT_EQ(records[1]->body.seqNum, 1000001);
    EXPECT_EQ(payloadOf(*records[1]), R"([{"fixed":{"id":"ble_3","category":"light"},"detail":{"triggered":1}}])");
    EXPECT_EQ(storedCount(), 1);
    EXPECT_EQ(devEntry(3).refCount, 1);

    // A set switches the light off; a second one leaves it off.
    setCache("[" + light(3, 0) + "," + light(5, 0) + "]");
    ble_checkAllTrig(cacheText().c_str());
    records = sent();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(isNotice(*records[0]));
    EXPECT_EQ(records[0]->body.seqNum, 1000001);
    EXPECT_EQ(payloadOf(*records[0]), R"([{"fixed":{"id":"ble_3","category":"light"},"detail":{"triggered":0}}])");
    ble_checkAllTrig(cacheText().c_str());
    EXPECT_TRUE(sent().empty());

    setCache("[" + light(3, 1) + "]");
    ble_checkAllTrig(cacheText().c_str());
    records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(payloadOf(*records[0]).find(R"("triggered":1)"), std::string::npos);
}

TEST_F(TriggerTest, OneShotCheckIsNoticedOnceAndNotKept)
{
    EXPECT_EQ(reg(1000002, "[" + typed(5, 0, 1) + "," + trigger(3, 0) + "]"), 0);
    auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->body.result, 0);
    EXPECT_EQ(payloadOf(*records[1]), R"([{"fixed":{"id":"ble_5","category":"light"},"detail":{"triggered":1}},)"
                                      R"({"fixed":{"id":"ble_3","category":"light"},"detail":{"triggered":0}}])");
    EXPECT_EQ(storedCount(), 0);
    setCache("[" + light(3, 0) + "," + light(5, 1) + "]");
    ble_checkAllTrig(cacheText().c_str());
    EXPECT_TRUE(sent().empty());
}

TEST_F(TriggerTest, RefusedRegistrationsAreAnsweredWithFailureOnly)
{
    struct Case
    {
        const char *name;
        std::string payload;
        const char *message;
    };
    const Case cases[] = {
        {"no triggerType", "[" + trigger(3, 1) + "]", "Unknown trigger type."},
        {"type 2", "[" + typed(3, 1, 2) + "]", "Unknown trigger type."},
        {"type -1", "[" + typed(3, 1, -1) + "]", "Unknown trigger type."},
        {"not json", "trigger me", "Wrong input parameter!"},
        {"object", typed(3, 1, 0), "Wrong input parameter!"},
        {"empty array", "[]", "Wrong input parameter!"},
        {"null element", "[null]", "Wrong input parameter!"},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), "Wrong input parameter!"},
        {"no NUL in the width", std::string(kIotPayloadSize, '['), "Wrong input parameter!"},
    };
    for (const Case &c : cases)
    {
        testsupport::clearConsoleLog();
        reg(1000003, c.payload);
        auto records = sent();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_FALSE(isNotice(*records[0])) << c.name;
        EXPECT_EQ(records[0]->body.result, 1) << c.name;
        EXPECT_EQ(storedCount(), 0) << c.name;
        EXPECT_TRUE(logHas(c.message)) << c.name;
    }
}

TEST_F(TriggerTest, MalformedElementsStopTheCheckButNotTheAnswer)
{
    struct Case
    {
        const char *name;
        std::string payload;
        const char *message;
        size_t records;
    };
    const Case cases[] = {
        {"unknown device", "[" + typed(99, 1, 1) + "]", "", 2},
        {"element without fixed", R"([{"detail":{"triggerType":1,"onoff":1}}])", "Wrong input parameter!", 1},
        {"detail not an object", R"([{"fixed":{"id":"ble_3"},"detail":{"triggerType":1}},{"fixed":{"id":"ble_3"},"detail":7}])",
         "Wrong input parameter!", 1},
        {"empty objects are skipped", "[" + typed(3, 1, 1) + ",{}]", "", 2},
    };
    for (const Case &c : cases)
    {
        testsupport::clearConsoleLog();
        reg(1000004, c.payload);
        auto records = sent();
        ASSERT_EQ(records.size(), c.records) << c.name;
        EXPECT_EQ(records[0]->body.result, 0) << c.name;
        EXPECT_TRUE(logHas(c.message)) << c.name;
    }
    // A device the states do not know never holds.
    reg(1000005, "[" + typed(99, 1, 1) + "]");
    auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(payloadOf(*records[1]).find(R"("triggered":0)"), std::string::npos) << payloadOf(*records[1]);

    // A state list whose device has no "on" (as one built without mesh) stops the check.
    setCache("[" + std::string(R"({"fixed":{"id":"ble_3","category":"light"},"detail":{"isOnline":"offline"}})") + "]");
    testsupport::clearConsoleLog();
    reg(1000006, "[" + typed(3, 1, 1) + "]");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(logHas("Wrong json format!"));
}

TEST_F(TriggerTest, ArrayThatWouldNotFitWithTriggeredIsNotCut)
{
    // Fits the payload as sent, not with "triggered" added: the request stays as it came, no
    // notice goes out, and the trigger is kept as registered.
    std::string head = "[" + typed(3, 1, 0) + R"(,{"fixed":{"id":"ble_5","category":"light"},"detail":{"pad":")";
    std::string payload = head + std::string(kIotPayloadMaxChars - head.size() - 4, 'p') + R"("}}])";
    ASSERT_EQ(payload.size(), kIotPayloadMaxChars);
    EXPECT_EQ(reg(1000007, payload), 0);
    auto records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->body.result, 0);
    EXPECT_TRUE(logHas("does not fit the payload"));
    EXPECT_EQ(storedCount(), 1);
    EXPECT_TRUE(ble_copyTriggerRegistryForTests().table[0].payload == payload);
}

TEST_F(TriggerTest, TableHoldsSeventyFiveTriggers)
{
    for (int32_t i = 0; i < 75; ++i)
    {
        auto request = body("trig_reg", 1100000 + i, "[" + trigger(3, 1) + "]");
        ASSERT_EQ(ble_insertTrig(request.get()), 0) << i;
    }
    EXPECT_EQ(storedCount(), 75);
    EXPECT_EQ(devEntry(3).refCount, 75);
    // The 76th is still answered and noticed, but not kept.
    EXPECT_EQ(reg(1100075, "[" + typed(3, 1, 0) + "]"), 0);
    auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->body.result, 0);
    EXPECT_TRUE(isNotice(*records[1]));
    EXPECT_EQ(storedCount(), 75);
    EXPECT_TRUE(logHas("Exceed the max number(75) of triggers."));
    EXPECT_EQ(devEntry(3).refCount, 75);
}

TEST_F(TriggerTest, RemovalWantsAnAutomationSeqNumAndIsNeverAnswered)
{
    reg(1000010, "[" + typed(3, 1, 0) + "]");
    sent();
    for (int32_t seq : {999, 0, -5, 2000001})
    {
        testsupport::clearConsoleLog();
        auto request = body("trig_unreg", seq, "");
        EXPECT_EQ(ble_handleTrigUnreg(request.get(), request.get()), 1);
        EXPECT_TRUE(logHas("Invalid seqNum(" + std::to_string(seq) + ") for automation trigger.")) << seq;
    }
    auto unknown = body("trig_unreg", 1000011, "");
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_handleTrigUnreg(unknown.get(), unknown.get()), 1);
    EXPECT_TRUE(logHas("Exceed the max number(75) of triggers."));
    EXPECT_EQ(storedCount(), 1);
    auto mine = body("trig_unreg", 1000010, "");
    EXPECT_EQ(ble_handleTrigUnreg(mine.get(), mine.get()), 0);
    EXPECT_EQ(storedCount(), 0);
    EXPECT_EQ(devEntry(3).used, 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TriggerTest, RemovalGivesBackExactlyWhatTheTriggerCounted)
{
    // A on ble_3, B on ble_5, then B re-registered on ble_3: as if B had been removed and
    // registered anew.
    reg(1000020, "[" + typed(3, 1, 0) + "]");
    reg(1000021, "[" + typed(5, 0, 0) + "]");
    ble_checkAllTrig(cacheText().c_str()); // ble_3 is seen on, as A wants: nothing to announce
    reg(1000021, "[" + typed(3, 0, 0) + "]");
    sent();
    EXPECT_EQ(storedCount(), 2);
    EXPECT_EQ(devEntry(3).refCount, 2);
    EXPECT_EQ(devEntry(5).used, 0);
    EXPECT_NE(ble_copyTriggerRegistryForTests().table[1].payload.find("ble_3"), std::string::npos);
    // Removing B leaves A's device counted and its state known: switching it off tells A.
    EXPECT_EQ(ble_delTrig(1000021), 0);
    EXPECT_EQ(devEntry(3).refCount, 1);
    setCache("[" + light(3, 0) + "," + light(5, 0) + "]");
    ble_checkAllTrig(cacheText().c_str());
    auto records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->body.seqNum, 1000020);
    EXPECT_EQ(payloadOf(*records[0]), R"([{"fixed":{"id":"ble_3","category":"light"},"detail":{"triggered":0}}])");

    // A payload whose counting ended at an element without a category gives back only what was
    // counted before it: ble_5, which the malformed element names, stays with C.
    reg(1000022, "[" + typed(5, 0, 0) + "]");
    reg(1000023, "[" + typed(3, 0, 0) + R"(,{"fixed":{"id":"ble_5"},"detail":{"onoff":1}}])");
    sent();
    EXPECT_EQ(devEntry(3).refCount, 2);
    EXPECT_EQ(devEntry(5).refCount, 1);
    EXPECT_EQ(ble_delTrig(1000023), 0);
    EXPECT_EQ(devEntry(3).refCount, 1);
    EXPECT_EQ(devEntry(5).refCount, 1);
}

TEST_F(TriggerTest, DeviceEntriesAreFreedWithTheirLastTrigger)
{
    for (int i = 0; i < 64; ++i)
    {
        const int32_t seq = 1200000 + i;
        ASSERT_EQ(ble_insertTrig(body("trig_reg", seq, "[" + trigger(100 + i, 1) + "]").get()), 0) << i;
        ASSERT_EQ(ble_insertTrig(body("trig_reg", seq, "[" + trigger(200 + i, 1) + "]").get()), 0) << i;
        ASSERT_EQ(ble_delTrig(seq), 0) << i;
    }
    EXPECT_EQ(storedCount(), 0);
    for (const TriggerDevEntry &d : ble_copyTriggerRegistryForTests().devices)
    {
        EXPECT_EQ(d.used, 0) << "ble_" << d.devId << " is still held";
    }
    // The next trigger is counted and re-checked.
    reg(1000050, "[" + typed(3, 1, 0) + "]");
    ble_checkAllTrig(cacheText().c_str());
    sent();
    EXPECT_FALSE(logHas("of supported ble devices."));
    EXPECT_EQ(devEntry(3).refCount, 1);
    setCache("[" + light(3, 0) + "]");
    ble_checkAllTrig(cacheText().c_str());
    auto records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->body.seqNum, 1000050);
}

TEST_F(TriggerTest, TwoTriggersOnOneDeviceAndTheirRemoval)
{
    reg(1000030, "[" + typed(3, 1, 0) + "]");
    reg(1000031, "[" + typed(3, 0, 0) + "," + trigger(5, 0) + "]");
    sent();
    EXPECT_EQ(devEntry(3).refCount, 2);
    EXPECT_EQ(devEntry(5).refCount, 1);
    EXPECT_EQ(ble_delTrig(1000030), 0);
    EXPECT_EQ(devEntry(3).refCount, 1);
    EXPECT_EQ(ble_delTrig(1000031), 0);
    EXPECT_EQ(devEntry(3).used, 0);
    EXPECT_EQ(devEntry(5).used, 0);
    // A device freed in front of one still in use does not get a second entry.
    reg(1000032, "[" + typed(5, 0, 0) + "]");
    reg(1000033, "[" + typed(3, 0, 0) + "]");
    ble_delTrig(1000032);
    reg(1000034, "[" + typed(3, 0, 0) + "]");
    sent();
    int entries = 0;
    for (const TriggerDevEntry &d : ble_copyTriggerRegistryForTests().devices)
    {
        entries += d.used != 0 && d.devId == 3 ? 1 : 0;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(TriggerTest, ReCheckOfBadListsChangesNothing)
{
    reg(1000040, "[" + typed(3, 1, 0) + "]");
    ble_checkAllTrig(cacheText().c_str()); // the light's state is seen: on, as the trigger wants
    sent();
    ASSERT_EQ(devEntry(3).state, 1);
    struct Case
    {
        std::string list;
        const char *message;
    };
    const Case cases[] = {
        {"", "empty history data"},
        {"x", "empty history data"},
        {"{}", "wrong json type {}"},
        {"[]", ""},
        {R"([null,5,{"detail":{}},{"fixed":{},"detail":{"devId":3,"on":0}}])", "Wrong json format!"},
        {std::string(5000, '[') + std::string(5000, ']'), "wrong json type"},
    };
    for (const Case &c : cases)
    {
        testsupport::clearConsoleLog();
        ble_checkAllTrig(c.list.c_str());
        EXPECT_TRUE(sent().empty()) << c.list.substr(0, 40);
        EXPECT_TRUE(logHas(c.message)) << c.list.substr(0, 40);
    }
    ble_checkAllTrig(nullptr);
    EXPECT_EQ(devEntry(3).state, 1);
}
TEST_F(TriggerTest, CountOfOneDeviceStopsBeforeItWraps)
{
    // Triggers that each name ble_3 as often as a payload allows, more than 65535 times in all:
    // the count stops at its top, and removing one trigger leaves the device to the others.
    const std::string element = R"({"fixed":{"id":"ble_3","category":"l"}})";
    std::string payload = "[" + element;
    while (payload.size() + 1 + element.size() + 1 <= kIotPayloadMaxChars)
    {
        payload += "," + element;
    }
    payload += "]";
    const size_t perTrigger = (payload.size() - 1) / (element.size() + 1);
    const int32_t triggers = static_cast<int32_t>(65535 / perTrigger + 2);
    for (int32_t i = 0; i < triggers; ++i)
    {
        ASSERT_EQ(ble_insertTrig(body("trig_reg", 1300000 + i, payload).get()), 0) << i;
    }
    EXPECT_EQ(devEntry(3).refCount, 65535);
    EXPECT_TRUE(logHas("device (3) is named by too many trigger elements"));
    EXPECT_EQ(ble_delTrig(1300000), 0);
    EXPECT_EQ(devEntry(3).refCount, 65535 - perTrigger);
    for (int32_t i = 1; i < triggers; ++i)
    {
        ASSERT_EQ(ble_delTrig(1300000 + i), 0) << i;
    }
    EXPECT_EQ(devEntry(3).used, 0);
}

TEST_F(TriggerTest, DeviceWhoseStateWasNeverSeenTriggersNothing)
{
    // ble_99 is in no list; ble_7 is a switch the list knows only from the configuration, so
    // the immediate check stops at it and keeps the trigger without "triggered".
    const std::string configSwitch = R"({"fixed":{"id":"ble_7","category":"switch"},"detail":{"devId":7,"isOnline":"online"}})";
    setCache("[" + light(3, 1) + "," + configSwitch + "]");
    reg(1000060, "[" + typed(99, 0, 0) + "]");
    reg(1000061, "[" + typed(7, 0, 0) + "]");
    auto records = sent();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(payloadOf(*records[1]), R"([{"fixed":{"id":"ble_99","category":"light"},"detail":{"triggered":0}}])");
    EXPECT_FALSE(isNotice(*records[2]));
    ble_checkAllTrig(cacheText().c_str());
    EXPECT_TRUE(sent().empty());

    // Once a list tells their states, the conditions are announced as they are.
    setCache("[" + light(99, 0) + R"(,{"fixed":{"id":"ble_7","category":"switch"},"detail":{"devId":7,"on":0}}])");
    ble_checkAllTrig(cacheText().c_str());
    records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->body.seqNum, 1000060);
    EXPECT_EQ(payloadOf(*records[0]), R"([{"fixed":{"id":"ble_99","category":"light"},"detail":{"triggered":1}}])");
    EXPECT_EQ(records[1]->body.seqNum, 1000061);
    EXPECT_EQ(payloadOf(*records[1]), R"([{"fixed":{"id":"ble_7","category":"light"},"detail":{"triggered":1}}])");
}

TEST_F(TriggerTest, StoredElementWithoutTriggeredIsAnnouncedOnlyWhenItHolds)
{
    struct Case
    {
        int state;
        int onoff;
        bool announced;
    };
    const Case cases[] = {{1, 0, false}, {0, 1, false}, {1, 1, true}, {0, 0, true}};
    int32_t seq = 1000070;
    for (const Case &c : cases)
    {
        SCOPED_TRACE("state " + std::to_string(c.state) + ", onoff " + std::to_string(c.onoff));
        ASSERT_EQ(ble_insertTrig(body("trig_reg", seq, "[" + trigger(3, c.onoff) + "]").get()), 0);
        setCache("[" + light(3, c.state) + "]");
        ble_checkAllTrig(cacheText().c_str());
        auto records = sent();
        ASSERT_EQ(records.size(), c.announced ? 1u : 0u);
        if (c.announced)
        {
            EXPECT_EQ(payloadOf(*records[0]), R"([{"fixed":{"id":"ble_3","category":"light"},"detail":{"triggered":1}}])");
        }
        // What it read is remembered: the same state again is silent.
        ble_checkAllTrig(cacheText().c_str());
        EXPECT_TRUE(sent().empty());
        ASSERT_EQ(ble_delTrig(seq++), 0);
    }
}

TEST_F(TriggerTest, OnlyLightsAndSwitchesTellADevicesState)
{
    reg(1000080, "[" + typed(3, 1, 0) + "]");
    ble_checkAllTrig(cacheText().c_str());
    sent();
    ASSERT_EQ(devEntry(3).state, 1);
    struct Case
    {
        const char *category;
        int on;
        const char *announced; // the "triggered" announced, or null
    };
    const Case cases[] = {{"fan", 0, nullptr},    {"socket", 0, nullptr}, {"Light", 0, nullptr},
                          {"", 0, nullptr},       {"switch", 0, "0"},     {"curtain", 1, nullptr},
                          {"light", 1, "1"},      {"sensor", 0, nullptr}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.category);
        setCache(R"([{"fixed":{"id":"ble_3","category":")" + std::string(c.category) +
                 R"("},"detail":{"devId":3,"on":)" + std::to_string(c.on) + "}}]");
        ble_checkAllTrig(cacheText().c_str());
        auto records = sent();
        ASSERT_EQ(records.size(), c.announced != nullptr ? 1u : 0u);
        if (c.announced != nullptr)
        {
            EXPECT_NE(payloadOf(*records[0]).find(std::string(R"("triggered":)") + c.announced), std::string::npos);
        }
    }
}
} // namespace
