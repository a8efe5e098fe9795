#include "history/history.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// A cache buffer of the real size, filled with a text (the rest stays zero).
struct Cache
{
    std::vector<char> buf = std::vector<char>(kHistoryCacheSize, '\0');
    explicit Cache(const std::string &text = "") { ble_util_updateHistoryData(text.c_str(), buf.data()); }
    char *data() { return buf.data(); }
    std::string text() const { return std::string(buf.data()); }
};

std::string element(const std::string &id, const std::string &detail)
{
    return R"({"fixed":{"id":")" + id + R"(","module":"ble"},"detail":)" + detail + "}";
}

JsonPtr parse(const std::string &text)
{
    return ble_jsonParse(text);
}

int intAt(const std::string &cacheText, size_t idx, const char *key)
{
    JsonPtr list = parse(cacheText);
    int v = -1;
    ble_jsonGetInt(ble_jsonMember(ble_jsonAt(list.get(), idx), "detail"), key, &v);
    return v;
}

using testsupport::logHas;
} // namespace

TEST(HistoryCache, StartsEmptyAndTheEmptyTestLooksAtBytesTwoAndThree)
{
    HistoryHold hold;
    EXPECT_TRUE(hold.empty());
    EXPECT_FALSE(ble_textIsEmpty("[]"));
    const char oneChar[3] = {'x', '\0', '\0'};
    EXPECT_TRUE(ble_textIsEmpty(oneChar)); // a lone character counts as empty too
}

TEST(HistoryCache, StoreIsWholeOrNothingAndZeroFillsBehind)
{
    Cache cache(std::string(200, 'z'));
    const std::string longest(kHistoryCacheSize - 1, 'a');
    EXPECT_EQ(ble_util_updateHistoryData(longest.c_str(), cache.data()), 0);
    EXPECT_TRUE(cache.text() == longest);
    EXPECT_EQ(ble_util_updateHistoryData("[]", cache.data()), 0);
    EXPECT_EQ(cache.text(), "[]");
    for (size_t i = 2; i < kHistoryCacheSize; ++i)
    {
        ASSERT_EQ(cache.buf[i], '\0') << i;
    }
    // One character more than fits is refused whole; the last good text stays.
    for (size_t chars : {kHistoryCacheSize, kHistoryCacheSize + 50})
    {
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_util_updateHistoryData(std::string(chars, 'b').c_str(), cache.data()), 1) << chars;
        EXPECT_TRUE(cache.text() == "[]") << "the cache text changed";
        EXPECT_TRUE(logHas("wrong param input"));
    }
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_util_updateHistoryData(nullptr, cache.data()), 1);
    EXPECT_TRUE(logHas("wrong param input"));
    EXPECT_EQ(cache.text(), "[]");
    EXPECT_EQ(ble_util_updateHistoryData("[]", nullptr), 1);
}

TEST(HistoryHelpers, FindIdAndElement)
{
    char id[kDeviceIdSize];
    JsonPtr good = parse(element("ble_1234567890123456", "{}"));
    EXPECT_EQ(ble_util_findIdInElement(good.get(), id), 0);
    EXPECT_STREQ(id, "ble_12345678901"); // 15 characters significant

    struct Row
    {
        const char *json;
        const char *log;
    } bad[] = {{R"({"detail":{}})", "wrong format of element"},
               {R"({"fixed":{"module":"ble"}})", "wrong format of element"},
               {R"({"fixed":"ble_1"})", "wrong format of element"}};
    for (const Row &r : bad)
    {
        testsupport::clearConsoleLog();
        JsonPtr e = parse(r.json);
        EXPECT_EQ(ble_util_findIdInElement(e.get(), id), 1) << r.json;
        EXPECT_TRUE(logHas(r.log)) << r.json;
    }
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_util_findIdInElement(nullptr, id), 1);
    EXPECT_TRUE(logHas("wrong param input"));

    JsonPtr list = parse("[null," + std::string(R"({"fixed":{}},)") + element("ble_2", R"({"on":0})") + "," +
                         element("ble_3", "{}") + "," + element("ble_2", R"({"on":1})") + "]");
    testsupport::clearConsoleLog();
    json_object *hit = ble_util_findElementInArray(list.get(), "ble_2");
    ASSERT_NE(hit, nullptr);
    int on = -1;
    ble_jsonGetInt(ble_jsonMember(hit, "detail"), "on", &on);
    EXPECT_EQ(on, 0); // the first match
    EXPECT_TRUE(logHas("fail to find element in array"));
    EXPECT_TRUE(logHas("fail to find id"));
    EXPECT_EQ(ble_util_findElementInArray(list.get(), "ble_9"), nullptr);

    for (const char *empty : {"[]", "{}", "5"})
    {
        testsupport::clearConsoleLog();
        JsonPtr v = parse(empty);
        EXPECT_EQ(ble_util_isEmptyArray(v.get()), 1) << empty;
        EXPECT_EQ(ble_util_findElementInArray(v.get(), "ble_2"), nullptr) << empty;
        EXPECT_TRUE(logHas("wrong param input")) << empty;
    }
    EXPECT_EQ(ble_util_isEmptyArray(nullptr), 1);
    EXPECT_EQ(ble_util_isEmptyArray(list.get()), 0);
}

TEST(HistoryHelpers, RgbToHsv)
{
    struct Row
    {
        int rgb;
        double h, s, v;
    } rows[] = {
        {0xFF0000, 0, 100, 100},
        {0x00FF00, 120, 100, 100},
        {0x0000FF, 240, 100, 100},
        {0xFF00FF, 300, 100, 100},
        {0, 0, 0, 0},
        {0x808080, 0, 0, 100.0 * 128 / 255},
        {0x01FF0000, 0, 100, 51100.0 / 255}, // the red channel is not masked
    };
    for (const Row &r : rows)
    {
        double h = -1, s = -1, v = -1;
        ble_util_rgbToHsv(r.rgb, &h, &s, &v);
        EXPECT_NEAR(h, r.h, 1e-9) << r.rgb;
        EXPECT_NEAR(s, r.s, 1e-9) << r.rgb;
        EXPECT_NEAR(v, r.v, 1e-9) << r.rgb;
    }
}

TEST(HistoryUpdate, RequestDetailsAgainstTheCachedOne)
{
    struct Row
    {
        const char *name;
        std::string cached;  // cached detail
        std::string request; // request detail
        int result;
        std::string after; // cached detail afterwards (compact JSON); empty: text untouched
    } rows[] = {
        {"bri_on_pure_red", R"({"on":1,"bri":100,"rgb":16711680})", R"({"bri":50})", 1,
         R"({"on":1,"bri":50,"rgb":8323072})"},
        {"bri_on_black_gives_grey", R"({"bri":100,"rgb":0})", R"({"bri":33})", 1,
         R"({"bri":33,"rgb":)" + std::to_string(84 * 65536 + 84 * 256 + 84) + "}"},
        {"bri_and_rgb_together_end_with_the_request_rgb", R"({"bri":100,"rgb":16711680})", R"({"bri":50,"rgb":255})", 1,
         R"({"bri":50,"rgb":255})"},
        {"bri_without_cached_rgb_still_counts", R"({"bri":10})", R"({"bri":20})", 1, R"({"bri":20})"},
        {"equal_on_changes_nothing", R"({"on":1,"name":"bGFtcA=="})", R"({"on":1})", 0, ""},
        {"equal_name_still_rewrites", R"({"on":1,"name":"bGFtcA=="})", R"({"name":"bGFtcA=="})", 1,
         R"({"on":1,"name":"bGFtcA=="})"},
        {"keys_missing_on_either_side_are_skipped", R"({"on":0})", R"({"ct":300,"bri":5})", 0, ""},
        {"on_and_ct_change", R"({"on":0,"ct":100,"isOnline":"online"})", R"({"on":1,"ct":250})", 1,
         R"({"on":1,"ct":250,"isOnline":"online"})"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        std::string before = "[" + element("ble_7", R"({"on":0})") + "," + element("ble_5", r.cached) + "]";
        Cache cache(before);
        JsonPtr req = parse(element("ble_5", r.request));
        EXPECT_EQ(ble_updateElementInHistroy(req.get(), cache.data()), r.result);
        if (r.after.empty())
        {
            EXPECT_EQ(cache.text(), before);
            continue;
        }
        JsonPtr list = parse(cache.text());
        EXPECT_EQ(ble_jsonString(ble_jsonMember(ble_jsonAt(list.get(), 1), "detail")), r.after);
        EXPECT_EQ(ble_jsonString(ble_jsonMember(ble_jsonAt(list.get(), 0), "detail")), R"({"on":0})");
    }
}

TEST(HistoryUpdate, GreyForEveryBrightness)
{
    for (int bri : {0, 1, 33, 50, 99, 100})
    {
        Cache cache("[" + element("ble_5", R"({"bri":7,"rgb":0})") + "]");
        JsonPtr req = parse(element("ble_5", "{\"bri\":" + std::to_string(bri) + "}"));
        ASSERT_EQ(ble_updateElementInHistroy(req.get(), cache.data()), 1) << bri;
        int grey = static_cast<int>(255.0 * bri / 100.0);
        EXPECT_EQ(intAt(cache.text(), 0, "rgb"), grey * 65536 + grey * 256 + grey) << bri;
    }
}

TEST(HistoryUpdate, FailuresLogAndLeaveTheTextAlone)
{
    const std::string good = "[" + element("ble_5", R"({"on":0})") + "," + R"({"fixed":{"id":"ble_6"}})" + "]";
    struct Row
    {
        const char *name;
        std::string cache;
        std::string request;
        const char *log;
    } rows[] = {
        {"unknown_id", good, element("ble_9", R"({"on":1})"), "fail to find element of id(ble_9) in history data"},
        {"request_without_id", good, R"({"fixed":{},"detail":{"on":1}})", "fail to find id from set json"},
        {"request_without_detail", good, R"({"fixed":{"id":"ble_5"}})", "fail to find detail from set json"},
        {"request_detail_not_an_object", good, R"({"fixed":{"id":"ble_5"},"detail":[1]})",
         "fail to find detail from set json"},
        {"cache_not_json", "[{\"fixed\":", element("ble_5", R"({"on":1})"), "wrong history data [{\"fixed\":"},
        {"cache_object_not_array", "{}", element("ble_5", R"({"on":1})"), "fail to find element of id(ble_5)"},
        {"cached_element_without_detail", good, element("ble_6", R"({"on":1})"), "fail to find detail"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        Cache cache(r.cache);
        JsonPtr req = parse(r.request);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_updateElementInHistroy(req.get(), cache.data()), 0);
        EXPECT_EQ(cache.text(), r.cache);
        EXPECT_TRUE(logHas(r.log)) << testsupport::consoleLog();
    }
    Cache cache(good);
    EXPECT_EQ(ble_updateElementInHistroy(nullptr, cache.data()), 0);
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_util_updateDetail(nullptr, nullptr), 1);
    EXPECT_TRUE(logHas("wrong param input"));
}

TEST(HistoryUpdate, FoldWithoutItsInputsLogs)
{
    struct Row
    {
        const char *req;
        const char *cached;
        const char *log;
    } rows[] = {{R"({})", R"({"bri":1,"rgb":5})", "fail to find bri"},
                {R"({"bri":5})", R"({"rgb":5})", "fail to find bri"},
                {R"({"bri":5})", R"({"bri":1})", "fail to find preRgb"}};
    for (const Row &r : rows)
    {
        JsonPtr req = parse(r.req);
        JsonPtr cached = parse(r.cached);
        std::string before = ble_jsonString(cached.get());
        testsupport::clearConsoleLog();
        ble_util_mergeBriToRgb(req.get(), cached.get());
        EXPECT_TRUE(logHas(r.log)) << r.req << r.cached;
        EXPECT_EQ(ble_jsonString(cached.get()), before);
    }
}

TEST(HistoryOffline, CheckFromId)
{
    const std::string cacheText = "[" + element("ble_1", R"({"isOnline":"offline"})") + "," +
                                  element("ble_2", R"({"isOnline":"online"})") + "," + R"({"fixed":{"id":"ble_3"}})" +
                                  "," + element("ble_4", R"({"on":1})") + "]";
    struct Row
    {
        const char *id;
        std::string cache;
        int result;
        const char *log;
    } rows[] = {
        {"ble_1", cacheText, 1, nullptr},
        {"ble_2", cacheText, 0, nullptr},
        {"ble_9", cacheText, 0, nullptr},
        {"ble_3", cacheText, 0, "this id(ble_3) has no detail"},
        {"ble_4", cacheText, 0, "this id(ble_4) has no isOnline"},
        {"ble_1", "", 0, "wrong history data for check offline"},
        {"ble_1", "[]", 0, "wrong history data for check offline"},
        {"ble_1", "garbage", 0, "wrong history data for check offline"},
    };
    for (const Row &r : rows)
    {
        Cache cache(r.cache);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_util_checkOfflineStateFromId(r.id, cache.data()), r.result) << r.id << " " << r.cache;
        if (r.log != nullptr)
        {
            EXPECT_TRUE(logHas(r.log)) << r.log;
        }
    }
    Cache zero;
    EXPECT_EQ(ble_util_checkOfflineStateFromId(nullptr, zero.data()), 0);
}

TEST(HistoryDelete, RemovesTheDeviceAndElementsWithoutId)
{
    struct Row
    {
        const char *name;
        std::string before;
        const char *id;
        std::string after;
        const char *log;
    } rows[] = {
        {"only_device_leaves_empty_array", "[" + element("ble_5", "{}") + "]", "ble_5", "[]", nullptr},
        {"others_are_kept_in_order",
         "[" + element("ble_1", "{}") + "," + element("ble_5", "{}") + "," + element("ble_2", "{}") + "]", "ble_5",
         "[" + element("ble_1", "{}") + "," + element("ble_2", "{}") + "]", nullptr},
        {"idless_elements_vanish", "[" + element("ble_1", "{}") + R"(,{"detail":{}},null])", "ble_9",
         "[" + element("ble_1", "{}") + "]", "fail to find id of elemen1"},
        {"null_element_is_dropped", "[null]", "ble_9", "[]", "fail to find index(0)"},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        Cache cache(r.before);
        testsupport::clearConsoleLog();
        ble_util_deleteElementInHistory(r.id, cache.data());
        EXPECT_EQ(cache.text(), r.after);
        if (r.log != nullptr)
        {
            EXPECT_TRUE(logHas(r.log)) << testsupport::consoleLog();
        }
    }
    // "[]" is stored but the cache is not "empty" by its own test; readers see no devices.
    Cache cache("[" + element("ble_5", "{}") + "]");
    ble_util_deleteElementInHistory("ble_5", cache.data());
    EXPECT_FALSE(ble_textIsEmpty(cache.data()));
    EXPECT_EQ(ble_util_checkOfflineStateFromId("ble_5", cache.data()), 0);

    for (const char *bad : {"", "[]", "not json", "{\"a\":1}"})
    {
        Cache c(bad);
        testsupport::clearConsoleLog();
        ble_util_deleteElementInHistory("ble_5", c.data());
        EXPECT_EQ(c.text(), bad);
        EXPECT_TRUE(logHas("wrong json array")) << bad;
    }
    testsupport::clearConsoleLog();
    ble_util_deleteElementInHistory(nullptr, cache.data());
    EXPECT_TRUE(logHas("wrong params input"));
}

// The brightness fold in every hue sector, above 100 % and from a negative colour. Expected
// values worked out by hand from the HSV sector table (channels truncated toward zero, a channel
// above 255 spilling into the next one up).
TEST(HistoryUpdate, BrightnessFoldAcrossHueSectors)
{
    auto rgb = [](int r, int g, int b) { return r * 65536 + g * 256 + b; };
    struct Row
    {
        const char *name;
        int cachedRgb;
        int bri;
        int expected;
    } rows[] = {
        {"sector0_red_to_yellow", rgb(200, 100, 50), 50, rgb(127, 63, 31)},
        {"sector1_yellow_to_green", rgb(100, 200, 50), 50, rgb(63, 127, 31)},
        {"sector2_green_to_cyan", rgb(50, 200, 100), 50, rgb(31, 127, 63)},
        {"sector3_cyan_to_blue", rgb(50, 100, 200), 50, rgb(31, 63, 127)},
        {"sector4_blue_to_magenta", rgb(100, 50, 200), 50, rgb(63, 31, 127)},
        {"sector5_magenta_to_red", rgb(200, 50, 100), 50, rgb(127, 31, 63)},
        {"bri_150_red_spills_up", rgb(200, 100, 50), 150, 382 * 65536 + 191 * 256 + 95},
        {"bri_130_blue_spills_into_green", rgb(100, 50, 200), 130, 165 * 65536 + 82 * 256 + 331},
        // -1: red reads as -1/255 (not masked), green and blue 255: hue 180, saturation just
        // above 100 %, so the red channel comes out at -0.5 and truncates to 0.
        {"negative_minus_one", -1, 50, rgb(0, 127, 127)},
        // Red -3/255 below zero: a negative red channel (-1.9 truncated to -1) borrows from green.
        {"negative_red_borrows", -65536 * 3 + rgb(0, 200, 100), 50, -1 * 65536 + 127 * 256 + 63},
        // Red -128.5, blue 1/255 at the largest brightness: the red channel alone is about
        // -1.8e14, so the sum leaves 64 bits; only its low 32 bits are kept.
        {"extremes_wrap_to_32_bits", -2147483647, 2147483647, 1503290979},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        Cache cache("[" + element("ble_5", R"({"bri":7,"rgb":)" + std::to_string(r.cachedRgb) + "}") + "]");
        JsonPtr req = parse(element("ble_5", "{\"bri\":" + std::to_string(r.bri) + "}"));
        ASSERT_EQ(ble_updateElementInHistroy(req.get(), cache.data()), 1);
        EXPECT_EQ(intAt(cache.text(), 0, "rgb"), r.expected);
        EXPECT_EQ(intAt(cache.text(), 0, "bri"), r.bri);
    }
}

namespace
{
// A cache text of exactly chars characters: ble_1 offline, ble_5 with a short name, and a
// padding element. The padding's string is sized to land on chars.
std::string nearFullCache(size_t chars, const std::string &fiveDetail = R"({"on":0,"name":"a"})")
{
    const std::string head = "[" + element("ble_1", R"({"isOnline":"offline"})") + "," +
                             element("ble_5", fiveDetail) + "," + element("ble_9", R"({"pad":")");
    const std::string tail = "\"}}]";
    return head + std::string(chars - head.size() - tail.size(), 'p') + tail;
}
} // namespace

// A rewrite that would not fit is refused whole: the cache keeps its last good text, so an
// offline device still reads as offline.
TEST(HistoryTooLong, RewritesThatDoNotFitLeaveTheTextAlone)
{
    const std::string full = nearFullCache(kHistoryCacheSize - 10);
    ASSERT_EQ(parse(full) != nullptr, true);
    {
        Cache cache(full);
        // A name 20 characters longer than the cached one.
        JsonPtr req = parse(element("ble_5", R"({"name":")" + std::string(21, 'n') + R"("})"));
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_updateElementInHistroy(req.get(), cache.data()), 0);
        EXPECT_TRUE(cache.text() == full) << "the cache text changed";
        EXPECT_TRUE(logHas("wrong history data"));
        EXPECT_EQ(ble_util_checkOfflineStateFromId("ble_1", cache.data()), 1);
        // One that still fits is stored.
        JsonPtr shorter = parse(element("ble_5", R"({"name":")" + std::string(10, 'n') + R"("})"));
        EXPECT_EQ(ble_updateElementInHistroy(shorter.get(), cache.data()), 1);
        EXPECT_EQ(cache.text().size(), kHistoryCacheSize - 1);
        EXPECT_EQ(ble_util_checkOfflineStateFromId("ble_1", cache.data()), 1);
    }
    {
        // Control characters stored raw come back escaped, six characters each: deleting a
        // device can still make the text longer.
        const std::string raw = nearFullCache(100000, R"({"name":")" + std::string(30000, '\x01') + R"("})");
        Cache cache(raw);
        testsupport::clearConsoleLog();
        ble_util_deleteElementInHistory("ble_9", cache.data());
        EXPECT_TRUE(cache.text() == raw) << "the cache text changed";
        EXPECT_TRUE(logHas("fail to new json array"));
        EXPECT_EQ(ble_util_checkOfflineStateFromId("ble_1", cache.data()), 1);
    }
}

// A list built from a snapshot while a set, an unlink or an association stored meanwhile: the
// devices that store touched keep what it stored, the others take the built reading. Only a
// store that changed the text counts a generation.
TEST(HistoryHold, ABuiltListKeepsWhatWasStoredAfterItsSnapshot)
{
    const std::string lamp2 = element("ble_2", R"({"on":1,"isOnline":"online"})");
    const std::string lamp3 = element("ble_3", R"({"on":1,"isOnline":"online"})");
    const std::string seen = "[" + lamp2 + "," + lamp3 + "]";
    // What the poll read from the mesh: both lights off.
    const std::string built = "[" + element("ble_2", R"({"on":0,"isOnline":"online"})") + "," +
                              element("ble_3", R"({"on":0,"isOnline":"online"})") + "]";
    const std::string lamp2Set = element("ble_2", R"({"on":1,"bri":40,"isOnline":"online"})");
    const std::string lamp9 = element("ble_9", R"({"on":1,"isOnline":"online"})");
    struct Case
    {
        const char *name;
        std::string meanwhile; // the cache after the snapshot; empty: nothing stored
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"nothing stored meanwhile", "", built},
        {"a set of ble_2", "[" + lamp2Set + "," + lamp3 + "]",
         "[" + lamp2Set + "," + element("ble_3", R"({"on":0,"isOnline":"online"})") + "]"},
        {"ble_2 unlinked", "[" + lamp3 + "]", "[" + element("ble_3", R"({"on":0,"isOnline":"online"})") + "]"},
        {"ble_9 associated", "[" + lamp2 + "," + lamp3 + "," + lamp9 + "]", "[" + built.substr(1, built.size() - 2) + "," + lamp9 + "]"},
    };
    // The cache is left as the process started with it, for the test of the start.
    struct Restore
    {
        ~Restore() { HistoryHold().storeText(""); }
    } restore;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        HistoryHold hold;
        ASSERT_EQ(hold.storeText(seen), true);
        HistorySnapshot snapshot{hold.generation(), seen};
        if (!c.meanwhile.empty())
        {
            ASSERT_TRUE(hold.storeText(c.meanwhile));
        }
        const uint64_t before = hold.generation();
        Cache list(built);
        EXPECT_EQ(hold.storeBuilt(list.data(), snapshot), 0);
        EXPECT_EQ(ble_jsonString(parse(std::string(hold.view())).get()), ble_jsonString(parse(c.stored).get()));
        EXPECT_EQ(hold.generation(), before + 1);
        // The same list once more changes nothing and counts nothing.
        HistorySnapshot again{hold.generation(), std::string(hold.view())};
        Cache same(std::string(hold.view()));
        EXPECT_EQ(hold.storeBuilt(same.data(), again), 1);
        EXPECT_EQ(hold.generation(), before + 1);
    }
}
