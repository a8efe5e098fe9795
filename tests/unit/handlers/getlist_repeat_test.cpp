// getlist asked again and again: an answer that changed nothing may be given again without the
// work, but only while the cache text and the configuration are what they were, and never when
// the work would have logged something.
#include "handler_fixture.h"

#include "handlers/handlers.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/uci/uci_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
using namespace handlertest;

std::string section(uint16_t address, const std::string &extra)
{
    return "config device '" + idOf(address) + "'\n\toption module 'ble'\n\toption category 'light'\n\toption devId '" +
           std::to_string(address) + "'\n" + extra + "\n";
}

// The payload of one getlist from the cache (result 0 asserted by the caller).
struct Getlist
{
    int result = -1;
    std::string payload;
};
Getlist getlist()
{
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    memset(request.get(), 0, sizeof *request);
    ble_setText(request->operation, "getlist");
    ble_setText(request->module, "ble");
    memcpy(request->payload, "[]", 2);
    memset(reply.get(), 0, sizeof *reply);
    memcpy(reply.get(), request.get(), offsetof(IotMsgBody, payload));
    Getlist out;
    out.result = ble_handleGetlist(request.get(), reply.get());
    out.payload.assign(reply->payload, strnlen(reply->payload, kIotPayloadSize));
    return out;
}

using testsupport::logHas;

json_object *detailOf(json_object *list, size_t i, const char *key)
{
    return ble_jsonMember(ble_jsonMember(ble_jsonAt(list, i), "detail"), key);
}

// With a fine file clock a parse of the configuration is kept from the first call on, so a
// repeated getlist meets the same parse and the same text.
class GetlistRepeatTest : public HandlerMeshTest
{
protected:
    void SetUp() override
    {
        HandlerMeshTest::SetUp();
        ble_uciSetFileClockResolution(0);
        ble_setRoleIsAP(0);
    }
    void TearDown() override
    {
        ble_uciSetFileClockResolution(1000000000LL);
        ble_setRoleIsAP(1);
    }
};

TEST_F(GetlistRepeatTest, ChangedCacheOrConfigurationIsAnsweredAfresh)
{
    writeConfig(section(kLamp, "\toption bindStatus 'a'\n\toption spaceId 's'\n") +
                section(kOtherLamp, "\toption bindStatus 'b'\n\toption spaceId 's'\n"));
    setCache("[" + cached(kLamp, "light", 1, 40) + "," + cached(kOtherLamp) + "]");
    Getlist first = getlist();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.payload, cache());
    for (int i = 0; i < 3; ++i)
    {
        Getlist again = getlist();
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.payload, first.payload);
    }
    EXPECT_EQ(testsupport::consoleLog(), "");

    // Another state in the cache (a set, a poll) is what the next getlist answers.
    setCache("[" + cached(kLamp, "light", 0, 70) + "," + cached(kOtherLamp) + "]");
    Getlist afterSet = getlist();
    JsonPtr list = ble_jsonParse(afterSet.payload);
    ASSERT_EQ(ble_jsonLength(list.get()), 2u) << afterSet.payload;
    EXPECT_EQ(json_object_get_int(detailOf(list.get(), 0, "bri")), 70);
    EXPECT_EQ(ble_jsonText(detailOf(list.get(), 0, "bindStatus")), "a");
    EXPECT_EQ(afterSet.payload, cache());
    EXPECT_EQ(getlist().payload, afterSet.payload);

    // A new bindStatus in the file reaches the answer and the cache.
    writeConfig(section(kLamp, "\toption bindStatus 'changed'\n\toption spaceId 's'\n") +
                section(kOtherLamp, "\toption bindStatus 'b'\n\toption spaceId 's'\n"));
    Getlist afterConfig = getlist();
    list = ble_jsonParse(afterConfig.payload);
    ASSERT_EQ(ble_jsonLength(list.get()), 2u) << afterConfig.payload;
    EXPECT_EQ(ble_jsonText(detailOf(list.get(), 0, "bindStatus")), "changed");
    EXPECT_EQ(afterConfig.payload, cache());
}

// A merge that logs (a section without spaceId) logs at every getlist, however often the same
// text and configuration come back: the same lines in the same order, byte for byte.
TEST_F(GetlistRepeatTest, AMergeThatLogsLogsEveryTime)
{
    writeConfig(section(kLamp, "\toption bindStatus 'a'\n") + section(kOtherLamp, "\toption bindStatus 'b'\n"));
    setCache("[" + cached(kLamp) + "," + cached(kOtherLamp) + "]");
    Getlist first = getlist();
    ASSERT_EQ(first.result, 0);
    std::string firstLog;
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        testsupport::clearConsoleLog();
        Getlist again = getlist();
        EXPECT_EQ(again.payload, first.payload);
        EXPECT_TRUE(logHas("fail to find spaceId"));
        EXPECT_TRUE(logHas("space id default value: 1"));
        if (i == 0)
        {
            firstLog = testsupport::consoleLog();
        }
        EXPECT_EQ(testsupport::consoleLog(), firstLog);
    }
}
} // namespace

namespace
{
struct Get
{
    int result = -1;
    std::string payload;
    std::string log;
};
Get get(const std::string &id)
{
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    memset(request.get(), 0, sizeof *request);
    ble_setText(request->operation, "get");
    ble_setText(request->module, "ble");
    ble_setText(request->payload, R"([{"fixed":{"id":")" + id + R"(","category":"light"}}])");
    memset(reply.get(), 0, sizeof *reply);
    memcpy(reply.get(), request.get(), offsetof(IotMsgBody, payload));
    testsupport::clearConsoleLog();
    Get out;
    out.result = ble_handleGet(request.get(), reply.get());
    out.payload.assign(reply->payload, strnlen(reply->payload, kIotPayloadSize));
    out.log = testsupport::consoleLog();
    EXPECT_STREQ(reply->operation, "get");
    return out;
}

// A get from the cache answers and logs (here: the other device's section and the missing
// spaceId) the same every time the same text, request and configuration come back, and sees
// at once a changed cache, another device and a changed configuration.
TEST_F(GetlistRepeatTest, RepeatedGetFromTheCacheAnswersAndLogsTheSame)
{
    writeConfig(section(kLamp, "\toption bindStatus 'a'\n") + section(kOtherLamp, "\toption bindStatus 'b'\n"));
    setCache("[" + cached(kLamp) + "," + cached(kOtherLamp) + "]");
    Get first = get(idOf(kLamp));
    ASSERT_EQ(first.result, 0);
    EXPECT_NE(first.log.find("fail to find spaceId"), std::string::npos) << first.log;
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        Get again = get(idOf(kLamp));
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.payload, first.payload);
        EXPECT_EQ(again.log, first.log);
    }

    setCache("[" + cached(kLamp, "light", 1, 77) + "," + cached(kOtherLamp) + "]");
    Get afterCache = get(idOf(kLamp));
    JsonPtr list = ble_jsonParse(afterCache.payload);
    EXPECT_EQ(ble_jsonToInt(ble_jsonMember(ble_jsonMember(ble_jsonAt(list.get(), 0), "detail"), "bri")), 77)
        << afterCache.payload;

    Get other = get(idOf(kOtherLamp));
    EXPECT_NE(other.payload, first.payload);
    EXPECT_NE(other.payload.find(idOf(kOtherLamp)), std::string::npos) << other.payload;
    EXPECT_EQ(get(idOf(kLamp)).payload, afterCache.payload);

    writeConfig(section(kLamp, "\toption bindStatus 'c'\n\toption spaceId 's'\n") +
                section(kOtherLamp, "\toption bindStatus 'b'\n"));
    Get afterConfig = get(idOf(kLamp));
    list = ble_jsonParse(afterConfig.payload);
    EXPECT_EQ(ble_jsonText(detailOf(list.get(), 0, "bindStatus")), "c") << afterConfig.payload;
    EXPECT_EQ(afterConfig.log.find("fail to find spaceId"), std::string::npos) << afterConfig.log;
}

// A line given again is the line as first written: a control character in it (here the id of
// a cached device the configuration lacks) stays an escape, never the raw byte.
TEST_F(GetlistRepeatTest, ARepeatedGetWritesTheSameEscapedLines)
{
    writeConfig(section(kLamp, "\toption bindStatus 'a'\n\toption spaceId 's'\n"));
    const std::string odd = R"({"fixed":{"id":"ble_1\r\n","category":"light"},"detail":{"on":1}})";
    setCache("[" + cached(kLamp) + "," + odd + "]");
    auto bare = [](std::string log) {
        for (size_t at = log.find(" \r\n"); at != std::string::npos; at = log.find(" \r\n", at))
        {
            log.erase(at, 3);
        }
        return log;
    };
    Get first = get("ble_1\\r\\n");
    ASSERT_NE(first.log.find("fail to mergr config and cache for id(ble_1\\r\\n)"), std::string::npos) << first.log;
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        Get again = get("ble_1\\r\\n");
        EXPECT_EQ(again.log, first.log);
        EXPECT_EQ(bare(again.log).find_first_of("\r\n"), std::string::npos) << again.log;
    }
}
} // namespace
