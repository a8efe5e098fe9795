#include "multiunit/multiunit.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// Replies are 143340-byte records: keep them off the stack.
std::unique_ptr<IotMsgBody> reply(const char *op, int result, const std::string &payload)
{
    // Fields that are not set below stay zero bytes, so the text fields among them read as empty.
    auto body = std::make_unique<IotMsgBody>();
    memset(body.get(), 0, sizeof *body);
    ble_setText(body->operation, op);
    body->result = result;
    ble_setText(body->payload, sizeof body->payload, payload);
    return body;
}

// Satellite answer objects with the given codes; -1 stands for a malformed answer.
JsonPtr answers(const std::vector<int> &codes)
{
    JsonPtr arr = ble_jsonNewArray();
    for (int code : codes)
    {
        // Code 3 gives {"result":{"result":3,"data":[]}}. For -1 the outer "result" is still there
        // but empty, so the lookup fails one level further down.
        std::string text =
            code < 0 ? R"({"result":{}})" : R"({"result":{"result":)" + std::to_string(code) + R"(,"data":[]}})";
        ble_jsonAppend(arr.get(), ble_jsonParse(text));
    }
    return arr;
}

JsonPtr parse(const std::string &text)
{
    return ble_jsonParse(text);
}
std::string payload(const IotMsgBody &b)
{
    return std::string(fieldText(b.payload));
}
using testsupport::logHas;

// act("ble_5", 1) gives {"fixed":{"id":"ble_5"},"err":1}. The shortcut rule pairs the two sides by
// this id, and err 0 means the device succeeded.
std::string act(const char *id, int err)
{
    return R"({"fixed":{"id":")" + std::string(id) + R"("},"err":)" + std::to_string(err) + "}";
}
// The fixed id is the same for every device made here, so pairing can rest on uniqueId alone. The
// bri number shows whose detail ended up in the payload: the local side uses 40 where the
// satellites use 0 or 10.
std::string dev(const char *uuid, const char *online, int bri)
{
    return R"({"fixed":{"id":"ble_1"},"detail":{"uniqueId":")" + std::string(uuid) + R"(","isOnline":")" + online +
           R"(","bri":)" + std::to_string(bri) + "}}";
}
} // namespace

// The record's result is both input and output: it begins at start and is rewritten while the
// answers are walked in order. Which code wins depends on the operation: set stops at the first 0,
// startscan and assoc keep the first well-formed code, getscan holds on to a 0 from either
// position, and inquiry lets a later failure replace a 0.
TEST(MergeResult, CombinedCodeByOperation)
{
    struct Row
    {
        const char *op;
        int start;
        std::vector<int> codes; // -1: an answer without "result"."result"
        int result;             // accumulated result afterwards
        // It is 0 in each row, even where the combined code is a failure: the return value tells
        // that the answers were processed, and the outcome itself is in result.
        int returned;
        bool logsError;
    } rows[] = {
        {"set", 1, {1, 0, -1}, 0, 0, false}, // the first 0 wins; the third is never looked at
        {"set", 0, {1, 2}, 2, 0, false},     // no 0: the last well-formed code stands
        {"getlist", 1, {3, -1}, 3, 0, true},
        {"getscan", 0, {0, 3}, 0, 0, false}, // a later failure never hides a 0
        {"getscan", 0, {3, 0}, 0, 0, false},
        {"getscan", 0, {3, 4}, 4, 0, false}, // position 0 set 3, so 4 may replace it
        {"getscan", 0, {-1, 3}, 0, 0, true}, // position 1 counts as later even after a bad answer
        {"inquiry", 0, {0, 2}, 2, 0, false},
        {"startscan", 5, {2, 0}, 2, 0, false}, // the first well-formed answer decides
        {"assoc", 5, {-1, 1, 0}, 1, 0, true},
        {"inquiry", 0, {2, 2, 2}, 2, 0, false},
    };
    for (const Row &r : rows)
    {
        // The row number is a pointer difference, which works because r is a reference into rows;
        // with a copy it would be meaningless.
        SCOPED_TRACE(std::string(r.op) + " row " + std::to_string(&r - rows));
        auto body = reply(r.op, r.start, "[]");
        JsonPtr arr = answers(r.codes);
        // Without this, the error logged by the getlist row would make the getscan row after it
        // fail, since that row expects none.
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_getREReplyResult(arr.get(), static_cast<int>(r.codes.size()), body.get()), r.returned);
        EXPECT_EQ(body->result, r.result);
        // The search is case-sensitive, so it looks for the word in the message itself; the
        // upper-case level tag BLE[ERROR] does not match.
        EXPECT_EQ(logHas("error"), r.logsError) << testsupport::consoleLog();
    }
    // Counting past the array's end reads nothing outside it.
    auto body = reply("inquiry", 0, "[]");
    JsonPtr arr = answers({2});
    // Positions 1 and 2 do not exist. They neither fail the call nor disturb the 2 taken from
    // position 0.
    EXPECT_EQ(ble_getREReplyResult(arr.get(), 3, body.get()), 0);
    EXPECT_EQ(body->result, 2);
    EXPECT_EQ(ble_getREReplyResult(arr.get(), 1, nullptr), 1);

    body = reply("unlink", 0, "[]");
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_getREReplyResult(arr.get(), 1, body.get()), 1);
    EXPECT_TRUE(logHas("Unexpected operation (unlink) for merge"));
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_util_checkGetscanResult(nullptr, 1, 1), 0);
    EXPECT_TRUE(logHas("wrong param input"));
}

// For set no payload is combined: with an empty array the return value follows the record's
// result, first 1 and then 0. An operation without a merge rule returns 1 and leaves the payload
// as it was.
TEST(MergeDispatch, ByOperation)
{
    JsonPtr empty = parse("[]");
    auto set = reply("set", 1, "[]");
    EXPECT_EQ(ble_mergeREReply(empty.get(), set.get()), 1);
    set->result = 0;
    EXPECT_EQ(ble_mergeREReply(empty.get(), set.get()), 0);

    auto unlink = reply("unlink", 0, R"([{"a":1}])");
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_mergeREReply(empty.get(), unlink.get()), 1);
    EXPECT_TRUE(logHas("Unexpected operation (unlink) for merge."));
    EXPECT_EQ(payload(*unlink), R"([{"a":1}])");

    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_mergeREReply(nullptr, set.get()), 1);
    EXPECT_EQ(ble_mergeREReply(empty.get(), nullptr), 1);
    EXPECT_TRUE(logHas("Wrong input parameter!"));

    // The elements already in the record come first and those of the first argument are appended,
    // so swapping the two sides would change the order of the list.
    auto scan = reply("getscan", 0, R"([{"s":1}])");
    JsonPtr more = parse(R"([{"s":2}])");
    EXPECT_EQ(ble_mergeREReply(more.get(), scan.get()), 0);
    EXPECT_EQ(payload(*scan), R"([{"s":1},{"s":2}])");
}

// A non-zero result is handed back unchanged and the payload emptied, so 2 comes back as 2 and not
// as a plain failure. Bad input is treated by side: a payload that is not an array is emptied,
// while a second answer that parses but is not an array leaves the payload alone. With no second
// answer at all the payload is emptied too.
TEST(MergeScan, AppendsOrEmpties)
{
    struct Row
    {
        const char *name;
        int result;
        std::string before;
        std::string second; // "" stands for no second payload
        int returned;
        std::string after;
        // Null means that the log is not checked for this row, not that it must be empty.
        const char *log;
    } rows[] = {
        {"appends_present_elements", 0, R"([{"a":1}])", R"([{"b":2},null,{"c":3}])", 0, R"([{"a":1},{"b":2},{"c":3}])",
         nullptr},
        {"not_ready_empties", 2, R"([{"a":1}])", "[]", 2, "", nullptr},
        {"failed_empties", 1, R"([{"a":1}])", "[]", 1, "", nullptr},
        {"payload_not_an_array", 0, R"({"a":1})", "[]", 1, "", "Wrong json format!"},
        {"payload_not_json", 0, R"([{"a":)", "[]", 1, "", "Wrong json format!"},
        {"second_not_an_array_keeps_payload", 0, R"([{"a":1}])", R"({"b":2})", 1, R"([{"a":1}])", nullptr},
        {"no_second_payload", 0, R"([{"a":1}])", "", 1, "", "Wrong input parameter!"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        auto body = reply("inquiry", r.result, r.before);
        // An empty string becomes a null pointer here, which takes a different path from text that
        // parses to the wrong type.
        JsonPtr second = r.second.empty() ? nullptr : parse(r.second);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_mergeScanReply(second.get(), body.get()), r.returned);
        EXPECT_EQ(payload(*body), r.after);
        if (r.log != nullptr)
        {
            EXPECT_TRUE(logHas(r.log));
        }
    }
}

// The payload holds the satellites' view and the first argument the local one. An err of 1 is
// cleared when the first local element with the same id has err 0; null elements are passed over
// on the way to it.
TEST(MergeShortcut, DeviceFailsOnlyWhenItFailedOnBothSides)
{
    struct Row
    {
        const char *name;
        std::string satellites;
        std::string local;
        // 1 only when a device failed on both sides. A device that failed on the satellites and is
        // unknown locally keeps its err 1 in the payload, yet the call returns 0.
        int returned;
        std::string after; // "" = payload unchanged
    } rows[] = {
        {"local_success_clears", "[" + act("ble_5", 1) + "]", "[" + act("ble_5", 0) + "]", 0,
         "[" + act("ble_5", 0) + "]"},
        {"both_failed", "[" + act("ble_5", 1) + "]", "[" + act("ble_5", 1) + "]", 1, "[" + act("ble_5", 1) + "]"},
        {"satellite_success_untouched", "[" + act("ble_5", 0) + "]", "[" + act("ble_5", 1) + "]", 0, ""},
        {"unknown_locally_stays", "[" + act("ble_5", 1) + "]", "[" + act("ble_6", 0) + "]", 0, ""},
        {"first_local_match_decides", "[" + act("ble_5", 1) + "]",
         "[null," + act("ble_5", 0) + "," + act("ble_5", 1) + "]", 0, "[" + act("ble_5", 0) + "]"},
        {"local_only_devices_are_not_added", "[" + act("ble_5", 1) + "]",
         "[" + act("ble_7", 0) + "," + act("ble_5", 1) + "]", 1, "[" + act("ble_5", 1) + "]"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        auto body = reply("act", 0, r.satellites);
        JsonPtr local = parse(r.local);
        EXPECT_EQ(ble_mergeREReply(local.get(), body.get()), r.returned);
        EXPECT_EQ(payload(*body), r.after.empty() ? r.satellites : r.after);
    }

    // Malformed input fails the whole rule and must leave the payload as it was. Elements of the
    // reply are checked even when there is nothing to pair them with, which is why the first two
    // rows fail against an empty local list.
    struct Bad
    {
        const char *name;
        std::string satellites;
        std::string local;
        const char *log;
    } bad[] = {
        {"reply_element_without_err", R"([{"fixed":{"id":"ble_5"}}])", "[]", "Wrong json format!"},
        {"failed_reply_element_without_id", R"([{"err":1}])", "[]", "Wrong json format!"},
        {"local_element_without_id", "[" + act("ble_5", 1) + "]", R"([{"err":0}])", "Wrong json format!"},
        {"local_match_without_err", "[" + act("ble_5", 1) + "]", R"([{"fixed":{"id":"ble_5"}}])", "Wrong json format!"},
        {"reply_not_an_array", R"({"a":1})", "[]", "Wrong input parameter!"},
        {"reply_not_json", "[{", "[]", "Wrong input parameter!"},
        {"local_not_an_array", "[]", "{}", "Wrong input parameter!"},
    };
    for (const Bad &b : bad)
    {
        SCOPED_TRACE(b.name);
        auto body = reply("act_QR", 0, b.satellites);
        JsonPtr local = parse(b.local);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_mergeShortcutReply(local.get(), body.get()), 1);
        EXPECT_EQ(payload(*body), b.satellites);
        EXPECT_TRUE(logHas(b.log)) << testsupport::consoleLog();
    }
}

// A satellite entry is touched only when it is offline and the local entry with the same uniqueId
// is online; then the whole detail is taken over, not just the online flag. Between two online or
// two offline views the satellites' one stays.
TEST(MergeGetInfo, AnOnlineViewReplacesAnOfflineOne)
{
    struct Row
    {
        const char *name;
        std::string satellites;
        std::string local;
        std::string after; // "" = payload unchanged
    } rows[] = {
        {"local_online_detail_taken", "[" + dev("u1", "offline", 0) + "]", "[" + dev("u1", "online", 40) + "]",
         "[" + dev("u1", "online", 40) + "]"},
        {"satellite_online_kept", "[" + dev("u1", "online", 10) + "]", "[" + dev("u1", "online", 40) + "]", ""},
        {"both_offline_kept", "[" + dev("u1", "offline", 10) + "]", "[" + dev("u1", "offline", 40) + "]", ""},
        {"other_uuid_ignored", "[" + dev("u1", "offline", 10) + "]", "[" + dev("u2", "online", 40) + "]", ""},
        {"local_only_not_added", "[" + dev("u1", "offline", 10) + "]",
         "[" + dev("u9", "online", 1) + "," + dev("u1", "online", 40) + "]", "[" + dev("u1", "online", 40) + "]"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        auto body = reply("getlist", 0, r.satellites);
        JsonPtr local = parse(r.local);
        EXPECT_EQ(ble_mergeREReply(local.get(), body.get()), 0);
        EXPECT_EQ(payload(*body), r.after.empty() ? r.satellites : r.after);
    }

    // Here too a failure leaves the payload alone. On the local side uniqueId is needed to look
    // for a match, and isOnline once the match is found.
    struct Bad
    {
        const char *name;
        std::string satellites;
        std::string local;
        const char *log;
    } bad[] = {
        {"reply_without_isOnline", R"([{"detail":{}}])", "[]", "Wrong json format!"},
        {"reply_without_detail", R"([{"fixed":{}}])", "[]", "Wrong json format!"},
        {"offline_reply_without_uuid", R"([{"detail":{"isOnline":"offline"}}])", "[]", "Wrong json format!"},
        {"local_without_uuid", "[" + dev("u1", "offline", 0) + "]", R"([{"detail":{"isOnline":"online"}}])",
         "Wrong json format!"},
        {"local_match_without_isOnline", "[" + dev("u1", "offline", 0) + "]", R"([{"detail":{"uniqueId":"u1"}}])",
         "Wrong json format!"},
        {"local_not_json", "[]", "", "Wrong input parameter!"},
    };
    for (const Bad &b : bad)
    {
        SCOPED_TRACE(b.name);
        auto body = reply("get", 0, b.satellites);
        // Parsing is skipped for the empty string, so the rule gets a null local list and must
        // refuse it by its parameter check.
        JsonPtr local = b.local.empty() ? nullptr : parse(b.local);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_mergeGetInfoReply(local.get(), body.get()), 1);
        EXPECT_EQ(payload(*body), b.satellites);
        EXPECT_TRUE(logHas(b.log)) << testsupport::consoleLog();
    }
}

// Key order is part of the answer the IoT manager reads: a rule changes "err" or "detail" where
// it stands, never by removing the key and adding it again at the end.
TEST(MergeKeyOrder, ChangedKeysStayWhereTheyWere)
{
    // Written by hand because act() puts "err" last, where removing and adding it again would go
    // unnoticed. With "err" first, such a change would move it behind "name".
    const std::string satAct = R"([{"err":1,"fixed":{"id":"ble_5"},"name":"a"}])";
    auto body = reply("act", 0, satAct);
    JsonPtr local = parse("[" + act("ble_5", 0) + "]");
    EXPECT_EQ(ble_mergeREReply(local.get(), body.get()), 0);
    EXPECT_EQ(payload(*body), R"([{"err":0,"fixed":{"id":"ble_5"},"name":"a"}])");

    const std::string satDev = R"([{"detail":{"uniqueId":"u1","isOnline":"offline"},"fixed":{"id":"ble_1"},"n":1}])";
    body = reply("getlist", 0, satDev);
    // The local detail lists isOnline before uniqueId, the satellites' detail the other way round.
    // The expected text has the local order inside "detail", while "detail" itself stays first and
    // the satellites' "n" is kept.
    local = parse(R"([{"fixed":{"id":"ble_1"},"detail":{"isOnline":"online","uniqueId":"u1","bri":40}}])");
    EXPECT_EQ(ble_mergeREReply(local.get(), body.get()), 0);
    EXPECT_EQ(payload(*body),
              R"([{"detail":{"isOnline":"online","uniqueId":"u1","bri":40},"fixed":{"id":"ble_1"},"n":1}])");
}

namespace
{
// One element {"s":"xx..."} of exactly chars characters.
std::string scanElement(size_t chars)
{
    // The frame takes 8 characters, 6 before the text and 2 after it, so scanElement(10) gives
    // {"s":"xx"}. chars must be at least 8, as the unsigned subtraction would wrap below that.
    return R"({"s":")" + std::string(chars - 8, 'x') + R"("})";
}
} // namespace

// A merged text that does not fit the payload is refused, never cut into text that is not JSON:
// the rule fails, says so under its own name, and the payload keeps the answer it had.
TEST(MergeTooLong, RefusedWholeAndThePayloadStays)
{
    struct Row
    {
        const char *name;
        const char *op;
        std::string before;
        std::string second;
        const char *rule;
    } rows[] = {
        // Two 90 KB getscan lists.
        {"getscan_lists", "getscan", "[" + scanElement(90000) + "]", "[" + scanElement(90000) + "]",
         "ble_mergeScanReply"},
        // One character more than fits: "[" A "," B "]".
        {"inquiry_one_over", "inquiry", "[" + scanElement(71598) + "]", "[" + scanElement(71599) + "]",
         "ble_mergeScanReply"},
        // Control characters come back escaped, six characters each.
        {"act_escapes_grow", "act", R"([{"fixed":{"id":"ble_5"},"name":")" + std::string(30000, '\x01') + R"(","err":1}])",
         "[" + act("ble_5", 0) + "]", "ble_mergeShortcutReply"},
        // An online detail from the other side that is larger than the one it replaces.
        {"getlist_bigger_detail", "getlist", "[" + dev("u1", "offline", 0) + R"(,{"detail":{"isOnline":"online","pad":")" + std::string(100000, 'p') + R"("}}])",
         R"([{"detail":{"uniqueId":"u1","isOnline":"online","pad":")" + std::string(50000, 'p') + R"("}}])",
         "ble_mergeGetInfoReply"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        ASSERT_LE(r.before.size(), kIotPayloadMaxChars);
        auto body = reply(r.op, 0, r.before);
        JsonPtr second = parse(r.second);
        ASSERT_NE(second, nullptr);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_mergeREReply(second.get(), body.get()), 1);
        EXPECT_TRUE(payload(*body) == r.before) << "the payload changed"; // too long to print
        EXPECT_TRUE(logHas(std::string("BLE[ERROR][") + r.rule + ":"));
        EXPECT_TRUE(logHas("]: Wrong json format! \r\n"));
    }

    // The longest merge that fits is stored whole and parses.
    auto body = reply("getscan", 0, "[" + scanElement(71598) + "]");
    JsonPtr second = parse("[" + scanElement(71598) + "]");
    EXPECT_EQ(ble_mergeREReply(second.get(), body.get()), 0);
    EXPECT_EQ(payload(*body).size(), kIotPayloadMaxChars);
    JsonPtr merged = parse(payload(*body));
    EXPECT_EQ(ble_jsonLength(merged.get()), 2u);
}
