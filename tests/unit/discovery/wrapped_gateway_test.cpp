// The scan's and the association's waits and console lines with the gateway under the test's
// control. The program is linked with the fixed waits and the gateway requests they use
// wrapped (see CMakeLists.txt), so a pause is counted instead of slept, and a test can make the
// gateway answer at a chosen pause, refuse an inquiry or send its events as a request goes out.
#include "discovery/discovery.h"

#include "mesh/mesh.h"
#include "discovery/testing/discovery_testing.h"
#include "mesh/testing/mesh_testing.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
std::vector<long> pauses;           // every wait asked for, in ms, unscaled
std::function<void(size_t)> onPause; // called with the count of one-second pauses so far
int configGetInfoResult = 0;
int startInquiryResult = 0;
std::function<void()> onAssociationRequest; // called as the association request goes out
std::function<void()> onConfigGetInfo;      // called as the model query goes out
// The waits that end with the gateway's events have real deadlines: scaled very short here.
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", "0.001", 1) == 0;
} // namespace

// The wrapped symbols keep their C++ names; the wrappers carry them with the linker's prefix.
extern "C"
{
void __wrap__Z11ble_sleepMsl(long ms)
{
    pauses.push_back(ms);
    if (ms == 1000 && onPause)
    {
        size_t n = 0;
        for (long p : pauses)
        {
            n += p == 1000 ? 1 : 0;
        }
        onPause(n);
    }
}
int __wrap__Z24MeshGwStartDeviceInquiryv() { return startInquiryResult; }
int __wrap__Z23MeshGwStopDeviceInquiryv() { return 0; }
int __wrap__Z28MeshGwSendAssociationRequesthtjPKhh(uint8_t, uint16_t, uint32_t, const uint8_t *, uint8_t)
{
    if (onAssociationRequest)
    {
        onAssociationRequest();
    }
    return 0;
}
int __wrap__Z19MeshGwConfigGetInfohthhh(uint8_t, uint16_t, uint8_t, uint8_t, uint8_t)
{
    if (onConfigGetInfo)
    {
        onConfigGetInfo();
    }
    return configGetInfoResult;
}
}

namespace
{
std::vector<long> oneSecondPauses(size_t n) { return std::vector<long>(n, 1000); }

std::vector<long> concat(std::vector<long> a, const std::vector<long> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class WaitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pauses.clear();
        onPause = nullptr;
        configGetInfoResult = 0;
        startInquiryResult = 0;
        ble_meshResetForTests();
        ASSERT_TRUE(kScaled);
    }
    void TearDown() override { onPause = nullptr; }
};

InquiryRecord someDevice()
{
    InquiryRecord record{};
    strcpy(record.uuid, "0102030405060708090a0b0c0d0e0f10");
    strcpy(record.name, "Desk");
    return record;
}

TEST_F(WaitsTest, InquiryLooksFiveTimesWithFourPausesBetween)
{
    InquiryRecord record{};
    ASSERT_EQ(ble_inquiryDevices(&record), 0);
    EXPECT_EQ(pauses, oneSecondPauses(4)) << "no confirmation: five looks, nothing to stop";
}

TEST_F(WaitsTest, InquiryConfirmedAtTheLastLookStillListens)
{
    // The confirmation comes during the fourth pause and the inquiry ends only after the four
    // pauses of the stop wait.
    onPause = [](size_t n)
    {
        if (n == 4)
        {
            ble_deliverCoreEventForTests(kEvStartInquiry, 0);
        }
    };
    InquiryRecord record{};
    ASSERT_EQ(ble_inquiryDevices(&record), 0);
    EXPECT_EQ(pauses, concat(concat(oneSecondPauses(4), {12000}), oneSecondPauses(4)));
}

// The association and the model query wait for the gateway's events themselves, woken as each
// is filed, with no fixed pause: what the events do not give ends at the deadline the looks
// added up to (scaled very short here).
TEST_F(WaitsTest, AssociationEndsWithTheGatewaysEventsAndFailsWithoutThem)
{
    const struct
    {
        const char *name;
        std::vector<std::pair<uint16_t, uint16_t>> events; // core event, status
        int result;
    } cases[] = {
        {"response and completion", {{kEvSendAssocResponse, 0}, {kEvSendAssocComplete, 0}}, 0},
        {"refused", {{kEvSendAssocResponse, 2}}, 1},
        {"completed without success", {{kEvSendAssocResponse, 0}, {kEvSendAssocComplete, 2}}, 1},
        {"no response", {}, 1},
        {"response, no completion", {{kEvSendAssocResponse, 0}}, 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        pauses.clear();
        // The events come from another thread, as the reader's do, once the request is out.
        std::thread gateway;
        onAssociationRequest = [&]
        {
            gateway = std::thread(
                [events = c.events]
                {
                    for (const auto &e : events)
                    {
                        ble_deliverCoreEventForTests(e.first, e.second);
                    }
                });
        };
        InquiryRecord record = someDevice();
        EXPECT_EQ(ble_associateNode(&record, 0, 7), c.result);
        gateway.join();
        EXPECT_EQ(pauses, std::vector<long>{});
    }
    onAssociationRequest = nullptr;
}

TEST_F(WaitsTest, ModelQueryTakesTheReplyAsItIsFiled)
{
    const struct
    {
        const char *name;
        int sendResult;
        bool reply;
        const char *category;
    } cases[] = {{"answered", 0, true, "light"}, {"silent", 0, false, ""}, {"not sent", 1, false, ""}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        ble_meshResetForTests();
        pauses.clear();
        configGetInfoResult = c.sendResult;
        std::thread gateway;
        onConfigGetInfo = [&]
        {
            if (c.reply)
            {
                gateway = std::thread(
                    []
                    {
                        const uint8_t info[] = {0, 0, 0x18, 0};
                        ble_deliverInfoReplyForTests(300, 2, info, sizeof info);
                    });
            }
        };
        char category[32] = {};
        int subcategory = 0;
        EXPECT_EQ(ble_getSupportedModel(300, category, &subcategory), 0);
        if (gateway.joinable())
        {
            gateway.join();
        }
        EXPECT_STREQ(category, c.category);
        EXPECT_EQ(subcategory, c.reply ? 67 : 0);
        EXPECT_EQ(pauses, std::vector<long>{});
    }
    onConfigGetInfo = nullptr;
}

bool logged(const std::string &line)
{
    return testsupport::consoleLog().find(line) != std::string::npos;
}

// The scan thread never returns: one per test binary, started on first need.
void startScanThread()
{
    static bool started = []
    {
        std::thread(ble_thread_Scan, nullptr).detach();
        return testsupport::waitFor([] { return ble_startScan(0) == 0; });
    }();
    ASSERT_TRUE(started);
    ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
}

void runScan(int type)
{
    ASSERT_EQ(ble_startScan(type), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
}

// A peer that reads the console matches these lines by the scan thread's name, whichever part
// of it logs them.
TEST_F(WaitsTest, ScanLinesCarryTheScanThreadsName)
{
    startScanThread();
    startInquiryResult = 1; // the gateway refuses every inquiry
    struct Case
    {
        const char *name;
        int type;
        uint8_t mesh;
        std::vector<std::string> lines;
    } cases[] = {
        {"inquiry only", kScanInquiry, 1, {"No mesh UUID detected", "No mesh UUID detected again"}},
        {"full", kScanFull, 1, {"No mesh UUID detected", "mesh UUID detected fail"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ble_setMeshSupportForTests(c.mesh);
        testsupport::clearConsoleLog();
        runScan(c.type);
        for (const std::string &line : c.lines)
        {
            EXPECT_TRUE(logged("BLE[ERROR][ble_thread_Scan:")) << testsupport::consoleLog();
            EXPECT_TRUE(logged("]: " + line + " \r\n")) << testsupport::consoleLog();
        }
        for (const std::string &line : testsupport::lines(testsupport::consoleLog()))
        {
            // The inquiry's own refusal line is ble_inquiryDevices's.
            if (line.find("BLE[ERROR]") != std::string::npos && line.find("MeshGwStartDeviceInquiry") == std::string::npos)
            {
                EXPECT_EQ(line.rfind("BLE[ERROR][ble_thread_Scan:", 0), 0u) << line;
            }
        }
    }
    ble_setMeshSupportForTests(0);
}

TEST_F(WaitsTest, UnexpectedScanStatusCarriesTheGettersName)
{
    int kept = ble_setScanStatusForTests(5);
    static char out[kIotPayloadSize];
    testsupport::clearConsoleLog();
    EXPECT_EQ(ble_getScanResult(out), 1);
    EXPECT_EQ(ble_getInquiryResult(out), 1);
    ble_setScanStatusForTests(kept);
    std::vector<std::string> lines = testsupport::lines(testsupport::consoleLog());
    ASSERT_EQ(lines.size(), 2u) << testsupport::consoleLog();
    EXPECT_EQ(lines[0].rfind("BLE[ERROR][ble_getScanResult:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("BLE[ERROR][ble_getInquiryResult:", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("]: Unexpected scan status (5)"), std::string::npos) << lines[1];
}
} // namespace
