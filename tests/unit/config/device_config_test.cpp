#include "config/config.h"
#include "config/internal.h"

#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Discovery's answer as start-up registers it; this one knows one device handed out by a scan.
int handedOutFake(const char *id)
{
    return strcmp(id, "ble_42") == 0 ? 0 : 1;
}

struct HandedOutRegistered
{
    HandedOutRegistered() { ble_config_registerHandedOutQuery(handedOutFake); }
    ~HandedOutRegistered() { ble_config_registerHandedOutQuery(nullptr); }
};

// Resolved at run time: the sandbox root is only set once main has started.
std::string configFile()
{
    return ble_platformPath(kIotBleConfigFile);
}

void writeConfig(const std::string &text)
{
    testsupport::writeFile(configFile(), text);
}
void removeConfig()
{
    std::remove(configFile().c_str());
}

using testsupport::logHas;

std::string getText(const char *id)
{
    JsonPtr arr = ble_jsonNewArray();
    if (ble_config_get(id, arr.get()) != 0)
    {
        return "failed";
    }
    return ble_jsonString(arr.get());
}

const char *kTwoDevices = R"(
config device 'ble_5'
	option module 'ble'
	option category 'light'
	option devId '5'

config device 'ble_noaddr'
	option module 'ble'
	option name 'bmFtZQ=='

config device 'ble_7'
	option id 'stale'
	option module 'ble'
	option category 'switch'
	option subcategory '12abc'
	option supportTriggers 'x'
	option model 'Light'
	option name 'bGFtcA=='
	option bindStatus 'bound'
	option spaceId '4'
	option uniqueId '0123456789abcdef0123456789abcdefXYZ'
	option devId '7'
)";
} // namespace

TEST(ConfigBase64, StandardAlphabetAndPadding)
{
    struct Row
    {
        std::string in;
        const char *out;
    } rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"},
                {"unknown", "dW5rbm93bg=="},
                {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const Row &r : rows)
    {
        char out[32] = {};
        EXPECT_EQ(ble_base64Encode(reinterpret_cast<const uint8_t *>(r.in.data()), r.in.size(), out), 0);
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char out[8] = {};
    EXPECT_EQ(ble_base64Encode(nullptr, 1, out), -1);
    EXPECT_EQ(ble_base64Encode(reinterpret_cast<const uint8_t *>("a"), 1, nullptr), -1);
}

TEST(ConfigGet, RecordsOfOneDeviceAndOfAll)
{
    writeConfig(kTwoDevices);
    EXPECT_EQ(getText("ble_5"), R"([{"fixed":{"module":"ble","category":"light","id":"ble_5"},)"
                                R"("detail":{"devId":5,"isOnline":"offline","briefState":"wrong"}}])");
    // The stored "id" keeps its place and takes the computed value; int options read leading digits.
    const std::string ble7 = R"({"fixed":{"id":"ble_7","module":"ble","category":"switch","subcategory":12,)"
                             R"("supportTriggers":0},"detail":{"model":"Light","name":"bGFtcA==",)"
                             R"("bindStatus":"bound","spaceId":"4","uniqueId":"0123456789abcdef0123456789abcdefXYZ",)"
                             R"("devId":7,"isOnline":"offline","briefState":"wrong"}})";
    EXPECT_EQ(getText("ble_7"), "[" + ble7 + "]");
    // Without an id: only sections with "devId", their ids built from it.
    std::string all = getText(nullptr);
    EXPECT_EQ(all.find("ble_noaddr"), std::string::npos);
    EXPECT_EQ(all.find("bmFtZQ"), std::string::npos);
    EXPECT_NE(all.find(ble7), std::string::npos);
    EXPECT_EQ(all.find(R"("id":"ble_5")"), all.find(R"("id")")); // file order

    testsupport::clearConsoleLog();
    EXPECT_EQ(getText("ble_9"), "failed");
    EXPECT_TRUE(logHas("Unknown device id(ble_9)"));
    testsupport::clearConsoleLog();
    JsonPtr obj = ble_jsonNewObject();
    EXPECT_EQ(ble_config_get(nullptr, obj.get()), 1);
    EXPECT_EQ(ble_config_get("ble_5", nullptr), 1);
    EXPECT_TRUE(logHas("Invalid parameter."));
}

TEST(ConfigGet, IdsAreCutTo15AndListsCountAsAbsent)
{
    writeConfig("config device 'ble_1'\n\toption devId '1234567890123'\n\tlist name 'a'\n\tlist category 'x'\n"
                "config device 'ble_2'\n\tlist devId '2'\n"
                "config device 'ble_12345678901234567'\n\toption devId '3'\n");
    EXPECT_EQ(getText(nullptr), R"([{"fixed":{"id":"ble_12345678901"},"detail":{"devId":2147483647,)"
                                R"("isOnline":"offline","briefState":"wrong"}},{"fixed":{"id":"ble_3"},)"
                                R"("detail":{"devId":3,"isOnline":"offline","briefState":"wrong"}}])");
    EXPECT_NE(getText("ble_12345678901234567").find(R"("id":"ble_12345678901")"), std::string::npos);
    char name[kDevNameSize] = {};
    EXPECT_EQ(ble_config_getDevName("ble_1", name), 0);
    EXPECT_STREQ(name, "dW5rbm93bg==");
    uint16_t ids[8];
    int count = -1;
    ASSERT_EQ(ble_config_getDevIds(ids, 8, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 0xFFFF); // an address too large for an int stops at INT_MAX: "not set"
    EXPECT_EQ(ids[1], 3);
}

TEST(ConfigLookups, NamesUuidsIdsAndExistence)
{
    writeConfig(kTwoDevices);
    struct NameRow
    {
        const char *id;
        int result;
        const char *name;
    } names[] = {{"ble_5", 0, "dW5rbm93bg=="}, {"ble_7", 0, "bGFtcA=="}, {"ble_9", 3, "dW5rbm93bg=="}};
    for (const NameRow &r : names)
    {
        char out[kDevNameSize] = {};
        EXPECT_EQ(ble_config_getDevName(r.id, out), r.result) << r.id;
        EXPECT_STREQ(out, r.name) << r.id;
    }
    char uuid[kUuidSize] = {};
    EXPECT_EQ(ble_config_getUuid("ble_7", uuid), 0);
    EXPECT_STREQ(uuid, "0123456789abcdef0123456789abcdef");
    char none[kUuidSize] = {};
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_getUuid("ble_5", none), 1);
    EXPECT_EQ(ble_config_getUuid("ble_9", none), 1);
    EXPECT_EQ(testsupport::consoleLog(), "");

    uint16_t ids[2];
    int count = -1;
    ASSERT_EQ(ble_config_getDevIds(ids, 2, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 7);
    uint16_t one[1] = {0};
    ASSERT_EQ(ble_config_getDevIds(one, 1, &count), 0); // never past the caller's room
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ble_config_getDevNum(), 3);

    EXPECT_EQ(ble_config_checkExist("ble_noaddr"), 0);
    {
        HandedOutRegistered scan;
        EXPECT_EQ(ble_config_checkExist("ble_42"), 0); // associated, not yet in the file
    }
    EXPECT_EQ(ble_config_checkExist("ble_42"), 1); // nobody to ask: not handed out
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_checkExist(nullptr), 1);
    EXPECT_EQ(testsupport::consoleLog(), "");
    EXPECT_EQ(ble_config_checkExist("ble_9"), 1);
    EXPECT_TRUE(logHas("Unknown device id(ble_9)"));

    testsupport::clearConsoleLog();
    char out[kDevNameSize] = {};
    EXPECT_EQ(ble_config_getDevName(nullptr, out), 1);
    EXPECT_EQ(ble_config_getUuid("ble_7", nullptr), 1);
    EXPECT_EQ(ble_config_getDevIds(nullptr, 0, &count), 1);
    EXPECT_TRUE(logHas("Wrong input parameter."));
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_to_json(kConfigFixedList, nullptr, nullptr), 1);
    EXPECT_TRUE(logHas("Invalid input parameter."));
    JsonPtr target = ble_jsonNewObject();
    EXPECT_EQ(ble_config_to_json(2, target.get(), nullptr), 0);
    EXPECT_EQ(ble_jsonString(target.get()), "{}");
}

TEST(ConfigMissingFile, ListFunctionsFailAndTheCountIsZero)
{
    for (const char *content : {static_cast<const char *>(nullptr), "config device 'ble_5'\n\toption devId 5 6\n"})
    {
        SCOPED_TRACE(content != nullptr ? "malformed" : "missing");
        if (content == nullptr)
        {
            removeConfig();
        }
        else
        {
            writeConfig(content);
        }
        testsupport::clearConsoleLog();
        JsonPtr arr = ble_jsonNewArray();
        EXPECT_EQ(ble_config_get(nullptr, arr.get()), 1);
        EXPECT_EQ(ble_jsonLength(arr.get()), 0u);
        EXPECT_TRUE(logHas("Load ble uci config (/etc/config/iot_ble) failed."));
        uint16_t ids[4];
        int count = -1;
        EXPECT_EQ(ble_config_getDevIds(ids, 4, &count), 1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(ble_config_checkExist("ble_5"), 1);
        char name[kDevNameSize] = {};
        EXPECT_EQ(ble_config_getDevName("ble_5", name), 1);
        EXPECT_STREQ(name, "");
        char uuid[kUuidSize] = {};
        EXPECT_EQ(ble_config_getUuid("ble_5", uuid), 1);
        JsonPtr cached = ble_jsonParse(std::string_view(R"([{"fixed":{"id":"ble_5"},"detail":{}}])"));
        EXPECT_EQ(ble_config_mergeCache(cached.get()), 1);
        EXPECT_EQ(ble_jsonString(cached.get()), R"([{"fixed":{"id":"ble_5"},"detail":{}}])");
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_config_getDevNum(), 0);
        EXPECT_TRUE(logHas("Load (/etc/config/iot_ble) failed."));
    }
}

// Each outcome of loading the device file as the count answers it, with the line it logs under
// the count's own name; among them a load that reports success yet gives no package, and a
// context that cannot be made, which no file can bring about.
TEST(ConfigDevNum, EachLoadOutcomeAndItsLine)
{
    UciPackage two;
    two.sections.resize(2);
    struct Case
    {
        const char *name;
        UciStatus status;
        const UciPackage *pkg;
        int count;
        const char *line; // null: nothing logged
    } cases[] = {
        {"two sections", UciStatus::Ok, &two, 2, nullptr},
        {"loaded package missing", UciStatus::Ok, nullptr, 0, "read (/etc/config/iot_ble) wrong"},
        {"not loaded", UciStatus::ParseError, nullptr, 0, "Load (/etc/config/iot_ble) failed."},
        {"no context", UciStatus::NoContext, nullptr, 0, "Error when uci allocate context."},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_config_devNumOf(c.status, c.pkg), c.count);
        if (c.line == nullptr)
        {
            EXPECT_EQ(testsupport::consoleLog(), "");
        }
        else
        {
            EXPECT_TRUE(logHas(std::string("BLE[ERROR][ble_config_getDevNum:")));
            EXPECT_TRUE(logHas(c.line)) << testsupport::consoleLog();
        }
    }
}

TEST(ConfigMergeCache, FillsKnownDevicesAndComparesCounts)
{
    writeConfig("config device 'ble_1'\n\toption bindStatus 'b1'\n\toption spaceId '9'\n"
                "config device 'ble_2'\n\tlist spaceId 'x'\n");
    const std::string three = R"([{"fixed":{"id":"ble_1"},"detail":{"on":1,"bindStatus":"old"}},)"
                              R"({"fixed":{"id":"ble_2"},"detail":{"bindStatus":"keep","spaceId":"7"}},)"
                              R"({"fixed":{"id":"ble_3"},"detail":{}}])";
    JsonPtr list = ble_jsonParse(three);
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_mergeCache(list.get()), 1);
    EXPECT_EQ(ble_jsonString(list.get()),
              R"([{"fixed":{"id":"ble_1"},"detail":{"on":1,"bindStatus":"b1","spaceId":"9"}},)"
              R"({"fixed":{"id":"ble_2"},"detail":{"bindStatus":"keep","spaceId":"1"}},)"
              R"({"fixed":{"id":"ble_3"},"detail":{}}])");
    EXPECT_TRUE(logHas("fail to find bindStatus"));
    EXPECT_TRUE(logHas("fail to find spaceId"));
    EXPECT_TRUE(logHas("space id default value: 1"));
    EXPECT_TRUE(logHas("2 devices in /etc/config/iot_ble, but 3 in cache"));

    JsonPtr two = ble_jsonParse(std::string_view(R"([{"fixed":{"id":"ble_2"},"detail":{}},)"
                                                 R"({"fixed":{"id":"ble_1"},"detail":{}}])"));
    EXPECT_EQ(ble_config_mergeCache(two.get()), 0);

    // A section the cache lacks is only logged: what counts is that every cached device is known.
    JsonPtr one = ble_jsonParse(std::string_view(R"([{"fixed":{"id":"ble_1"},"detail":{}}])"));
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_mergeCache(one.get()), 0);
    EXPECT_TRUE(logHas("fail to find element"));

    // An element without detail stops the walk.
    JsonPtr nodetail =
        ble_jsonParse(std::string_view(R"([{"fixed":{"id":"ble_1"}},{"fixed":{"id":"ble_2"},"detail":{}}])"));
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_mergeCache(nodetail.get()), 1);
    EXPECT_TRUE(logHas(R"(fail to find detail in ({"fixed":{"id":"ble_1"}}))"));
    EXPECT_TRUE(logHas("fail to add property from uci"));
    EXPECT_EQ(ble_jsonString(nodetail.get()), R"([{"fixed":{"id":"ble_1"}},{"fixed":{"id":"ble_2"},"detail":{}}])");

    for (const char *bad : {"[]", "{}", "3"})
    {
        JsonPtr v = ble_jsonParse(std::string_view(bad));
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_config_mergeCache(v.get()), 1) << bad;
        EXPECT_TRUE(logHas("config json type wrong")) << bad;
    }
    EXPECT_EQ(ble_config_mergeCache(nullptr), 1);
}

// A getlist answers with the cache text itself when the merge reports no change, so a value
// that is already there must read as unchanged, and anything else the merge writes as a change.
TEST(ConfigMergeCache, ReportsAChangeOnlyWhereAValueIsWritten)
{
    writeConfig("config device 'ble_1'\n\toption bindStatus '1'\n\toption spaceId '2'\n"
                "config device 'ble_2'\n\toption bindStatus '1'\n");
    const struct
    {
        const char *detail1;
        const char *detail2;
        bool changed;
    } cases[] = {
        {R"({"bindStatus":"1","spaceId":"2"})", R"({"bindStatus":"1","spaceId":"1"})", false},
        {R"({"on":1,"spaceId":"2","bindStatus":"1"})", R"({"spaceId":"1","bindStatus":"1"})", false},
        {R"({"bindStatus":"1","spaceId":"3"})", R"({"bindStatus":"1","spaceId":"1"})", true},
        {R"({"bindStatus":1,"spaceId":"2"})", R"({"bindStatus":"1","spaceId":"1"})", true},
        {R"({"bindStatus":"1"})", R"({"bindStatus":"1","spaceId":"1"})", true},
        {R"({"bindStatus":"1","spaceId":"2"})", R"({"bindStatus":"1"})", true},
        {R"({"bindStatus":"1","spaceId":"2"})", R"({"bindStatus":"1","spaceId":"1\u0000"})", true},
    };
    for (const auto &c : cases)
    {
        const std::string text = std::string(R"([{"fixed":{"id":"ble_1"},"detail":)") + c.detail1 +
                                 R"(},{"fixed":{"id":"ble_2"},"detail":)" + c.detail2 + "}]";
        JsonPtr list = ble_jsonParse(text);
        const std::string before = ble_jsonString(list.get());
        bool changed = !c.changed;
        EXPECT_EQ(ble_config_mergeCache(list.get(), nullptr, nullptr, &changed), 0) << text;
        EXPECT_EQ(changed, c.changed) << text;
        EXPECT_EQ(ble_jsonString(list.get()) != before, c.changed) << text;
    }
}

// Each section finds the element a walk from the front would: the first one with its id, ids
// compared on their first 15 characters; elements without an id are passed over.
TEST(ConfigMergeCache, SectionsFindTheFirstElementOfTheirCutId)
{
    writeConfig("config device 'ble_123456789012345'\n\toption spaceId 's1'\n"
                "config device 'ble_2'\n\toption spaceId 's2'\n");
    JsonPtr list = ble_jsonParse(std::string_view(R"([null,{"fixed":{}},)"
                                                  R"({"fixed":{"id":"ble_2"},"detail":{}},)"
                                                  R"({"fixed":{"id":"ble_12345678901XY"},"detail":{}},)"
                                                  R"({"fixed":{"id":"ble_2"},"detail":{}}])"));
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_config_mergeCache(list.get()), 1); // 2 sections, 5 elements
    EXPECT_EQ(ble_jsonString(list.get()), R"([null,{"fixed":{}},)"
                                          R"({"fixed":{"id":"ble_2"},"detail":{"spaceId":"s2"}},)"
                                          R"({"fixed":{"id":"ble_12345678901XY"},"detail":{"spaceId":"s1"}},)"
                                          R"({"fixed":{"id":"ble_2"},"detail":{}}])");
    EXPECT_TRUE(logHas("fail to find element in array"));
    EXPECT_TRUE(logHas("fail to find id"));
    EXPECT_FALSE(logHas("fail to find element \r")); // every section found one
}

TEST(ConfigConcurrency, WorkerAndPollerReadTogether)
{
    writeConfig(kTwoDevices);
    // The worker and the polling thread read the file at the same moment; with libuci this is
    // only safe because every call is serialised, and the sanitizer builds hold us to that.
    auto reader = [](int *failures)
    {
        for (int i = 0; i < 200; ++i)
        {
            JsonPtr arr = ble_jsonNewArray();
            char name[kDevNameSize] = {};
            if (ble_config_get(nullptr, arr.get()) != 0 || ble_jsonLength(arr.get()) != 2 ||
                ble_config_getDevNum() != 3 || ble_config_getDevName("ble_7", name) != 0)
            {
                ++*failures;
            }
        }
    };
    int failuresA = 0;
    int failuresB = 0;
    std::thread a(reader, &failuresA);
    std::thread b(reader, &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

namespace
{
// Same length, other device: a parse kept past the change would still list ble_1.
const char *kDeviceOne = "config device 'ble_1'\n\toption devId '1'\n";
const char *kDeviceTwo = "config device 'ble_2'\n\toption devId '2'\n";

struct stat statOf(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return st;
}

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes text over the file's bytes in place (same inode, no truncation).
void overwriteInPlace(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
}

void setModified(const std::string &path, const timespec &when)
{
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Until the file's change time has moved on from before (a coarse file clock may need a few
// tries), do it again: the identity check must then tell the new content by that alone.
void untilChanged(const std::string &path, const timespec &before, const std::function<void()> &change)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do
    {
        change();
    } while (sameTime(statOf(path).st_ctim, before) && std::chrono::steady_clock::now() < deadline);
}

std::string listedIds()
{
    JsonPtr arr = ble_jsonNewArray();
    if (ble_config_get(nullptr, arr.get()) != 0)
    {
        return "failed";
    }
    std::string ids;
    for (size_t i = 0; i < ble_jsonLength(arr.get()); ++i)
    {
        ids += std::string(ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(arr.get(), i), "fixed"), "id")));
    }
    return ids;
}

// The parse is kept while the file keeps its identity and times; with a fine file clock the
// identity check alone must see every change.
class ConfigFileChange : public ::testing::Test
{
protected:
    void SetUp() override { ble_uciSetFileClockResolution(0); }
    void TearDown() override { ble_uciSetFileClockResolution(1000000000LL); }
};
} // namespace

TEST_F(ConfigFileChange, AnUnchangedFileIsParsedOnce)
{
    writeConfig(kDeviceOne);
    const std::string dir = ble_platformPath(kUciConfigDir);
    std::shared_ptr<const UciPackage> first;
    std::shared_ptr<const UciPackage> second;
    ASSERT_EQ(ble_uciLoadShared(dir, "iot_ble", &first), UciStatus::Ok);
    ASSERT_EQ(ble_uciLoadShared(dir, "iot_ble", &second), UciStatus::Ok);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(listedIds(), "ble_1");
}

// A coarse file clock could give a rewrite within its tick the times of the parsed content:
// such a parse is made again at every call until the tick has passed.
TEST(ConfigFileClock, AParseWithinATickOfTheLastChangeIsNotKept)
{
    ble_uciSetFileClockResolution(60LL * 1000000000LL);
    writeConfig(kDeviceOne);
    const std::string dir = ble_platformPath(kUciConfigDir);
    std::shared_ptr<const UciPackage> first;
    std::shared_ptr<const UciPackage> second;
    EXPECT_EQ(ble_uciLoadShared(dir, "iot_ble", &first), UciStatus::Ok);
    EXPECT_EQ(ble_uciLoadShared(dir, "iot_ble", &second), UciStatus::Ok);
    ble_uciSetFileClockResolution(1000000000LL);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->sections.size(), 1u);
}

TEST_F(ConfigFileChange, EveryWrittenConfigurationIsSeenByTheNextCall)
{
    const std::string path = configFile();
    struct Case
    {
        const char *name;
        std::function<void(const struct stat &before)> change;
    };
    const Case cases[] = {
        {"rewritten in place, same size and modification time",
         [&](const struct stat &before)
         {
             untilChanged(path, before.st_ctim,
                          [&]
                          {
                              overwriteInPlace(path, kDeviceTwo);
                              setModified(path, before.st_mtim);
                          });
         }},
        {"replaced by rename, same size and modification time",
         [&](const struct stat &before)
         {
             const std::string fresh = path + ".new";
             testsupport::writeFile(fresh, kDeviceTwo);
             setModified(fresh, before.st_mtim);
             ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
         }},
        {"rewritten and touched within the same second",
         [&](const struct stat &before)
         {
             untilChanged(path, before.st_ctim,
                          [&]
                          {
                              overwriteInPlace(path, kDeviceTwo);
                              timespec sameSecond = before.st_mtim;
                              sameSecond.tv_nsec = (sameSecond.tv_nsec + 1) % 1000000000L;
                              setModified(path, sameSecond);
                          });
         }},
        {"removed, then written again",
         [&](const struct stat &)
         {
             removeConfig();
             testsupport::clearConsoleLog();
             EXPECT_EQ(listedIds(), "failed");
             EXPECT_TRUE(logHas("Load ble uci config (/etc/config/iot_ble) failed."));
             EXPECT_EQ(ble_config_getDevNum(), 0);
             writeConfig(kDeviceTwo);
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        writeConfig(kDeviceOne);
        ASSERT_EQ(listedIds(), "ble_1"); // parsed and kept
        ASSERT_EQ(listedIds(), "ble_1");
        c.change(statOf(path));
        EXPECT_EQ(listedIds(), "ble_2");
        EXPECT_EQ(ble_config_checkExist("ble_2"), 0);
        EXPECT_EQ(ble_config_getDevNum(), 1);
    }
}
