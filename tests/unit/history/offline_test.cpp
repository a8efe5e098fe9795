#include "history/history.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
struct Buffer
{
    std::vector<char> buf = std::vector<char>(kHistoryCacheSize, '\0');
    explicit Buffer(const std::string &text) { memcpy(buf.data(), text.data(), text.size()); }
    char *data() { return buf.data(); }
    std::string text() const { return std::string(buf.data()); }
};

std::string light(const std::string &id, const std::string &isOnline)
{
    return R"({"fixed":{"id":")" + id + R"(","category":"light"},"detail":{"on":1,"isOnline":")" + isOnline + R"("}})";
}

// "isOnline" of each element after one poll of a list built from (id, heard) pairs.
std::vector<std::string> poll(OfflineEntry *table, const std::vector<std::pair<std::string, const char *>> &devices)
{
    std::string text = "[";
    for (size_t i = 0; i < devices.size(); ++i)
    {
        text += (i ? "," : "") + light(devices[i].first, devices[i].second);
    }
    Buffer list(text + "]");
    ble_util_updateOfflineDevList(list.data(), table);
    JsonPtr parsed = ble_jsonParse(list.text());
    std::vector<std::string> states;
    for (size_t i = 0; i < ble_jsonLength(parsed.get()); ++i)
    {
        states.emplace_back(ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(parsed.get(), i), "detail"), "isOnline")));
    }
    return states;
}

TEST(OfflineRule, ShownOfflineOnlyAfterFiveSilentPollsAndBackAtOnce)
{
    OfflineEntry table[kOfflineTableSize] = {};
    struct Step
    {
        const char *heard;
        const char *shown;
    } steps[] = {
        {"online", "online"},  {"offline", "online"}, {"offline", "online"}, {"offline", "online"},
        {"offline", "online"}, {"offline", "offline"}, {"offline", "offline"}, {"online-ish", "online"},
        {"offline", "online"},
    };
    int n = 0;
    for (const Step &step : steps)
    {
        SCOPED_TRACE("poll " + std::to_string(++n));
        EXPECT_EQ(poll(table, {{"ble_7", step.heard}}), std::vector<std::string>{step.shown});
    }
    EXPECT_EQ(table[0].count, 1);
    EXPECT_EQ(table[1].id[0], '\0');
}

TEST(OfflineRule, CountStopsAtFive)
{
    OfflineEntry table[kOfflineTableSize] = {};
    for (int i = 0; i < 9; ++i)
    {
        ble_util_updateOfflineStateById("ble_3", table, 0);
    }
    EXPECT_EQ(ble_util_updateOfflineStateById("ble_3", table, 0), 5);
    EXPECT_EQ(ble_util_updateOfflineStateById("ble_3", table, 1), 0);
}

TEST(OfflineRule, FreedEntryIsReusedAndTheThirtyThirdDeviceIsNeverCounted)
{
    OfflineEntry table[kOfflineTableSize] = {};
    for (int i = 1; i <= 32; ++i)
    {
        EXPECT_EQ(ble_util_updateOfflineStateById(("ble_" + std::to_string(i)).c_str(), table, 0), 1);
    }
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(poll(table, {{"ble_33", "offline"}}), std::vector<std::string>{"online"});
    }
    ble_util_clearOfflineStateById("ble_5", table);
    EXPECT_EQ(table[4].id[0], '\0');
    EXPECT_EQ(ble_util_updateOfflineStateById("ble_33", table, 0), 1);
    EXPECT_STREQ(table[4].id, "ble_33");
    // Ids compare by their first 15 characters, as everywhere else.
    EXPECT_EQ(ble_util_updateOfflineStateById("ble_33", table, 0), 2);
}

TEST(OfflineRule, ElementsWithoutWhatTheRuleNeedsKeepTheirState)
{
    OfflineEntry table[kOfflineTableSize] = {};
    testsupport::clearConsoleLog();
    Buffer list(R"([{"fixed":{"category":"light"},"detail":{"isOnline":"offline"}},)"
                R"({"fixed":{"id":"ble_1"}},)"
                R"({"fixed":{"id":"ble_2"},"detail":{"on":1}},)"
                R"({"fixed":{"id":"ble_3"},"detail":{"isOnline":"gone"}}])");
    ble_util_updateOfflineDevList(list.data(), table);
    EXPECT_EQ(list.text(), R"([{"fixed":{"category":"light"},"detail":{"isOnline":"offline"}},)"
                           R"({"fixed":{"id":"ble_1"}},)"
                           R"({"fixed":{"id":"ble_2"},"detail":{"on":1}},)"
                           R"({"fixed":{"id":"ble_3"},"detail":{"isOnline":"online"}}])");
    std::string log = testsupport::consoleLog();
    EXPECT_NE(log.find("fail to find id"), std::string::npos);
    EXPECT_NE(log.find("fail to find detail"), std::string::npos);
    EXPECT_NE(log.find("fail to find isOnline key of id(ble_2)"), std::string::npos);

    Buffer empty("[]");
    ble_util_updateOfflineDevList(empty.data(), table);
    EXPECT_NE(testsupport::consoleLog().find("wrong json array"), std::string::npos);
}

TEST(OfflineRule, AListThatWouldNoLongerFitStaysAsBuilt)
{
    OfflineEntry table[kOfflineTableSize] = {};
    for (int i = 0; i < 5; ++i)
    {
        ble_util_updateOfflineStateById("ble_1", table, 0);
    }
    // One element whose padding brings the list to the last character that fits: the
    // builder's "no" shown as "offline" would need five more.
    std::string head = R"([{"fixed":{"id":"ble_1","pad":")";
    std::string tail = R"("},"detail":{"isOnline":"no"}}])";
    std::string text = head + std::string(kHistoryCacheSize - 1 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), kHistoryCacheSize - 1);
    Buffer list(text);
    testsupport::clearConsoleLog();
    ble_util_updateOfflineDevList(list.data(), table);
    EXPECT_EQ(list.text(), text);
    EXPECT_NE(testsupport::consoleLog().find("too long"), std::string::npos);
}

TEST(OfflineRule, MissingArgumentsAreRefused)
{
    testsupport::clearConsoleLog();
    int online = 7;
    OfflineEntry table[kOfflineTableSize] = {};
    EXPECT_EQ(ble_util_checkOnlineStateInDetail(nullptr, &online), 1);
    EXPECT_EQ(ble_util_updateOfflineStateById(nullptr, table, 1), 0);
    ble_util_updateOfflineDevList(nullptr, table);
    ble_util_clearOfflineStateById(nullptr, table);
    std::string log = testsupport::consoleLog();
    EXPECT_NE(log.find("wrong data input"), std::string::npos);
    EXPECT_NE(log.find("wrong params input"), std::string::npos);
    EXPECT_EQ(online, 7);
}
} // namespace
