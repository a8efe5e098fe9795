// The full scan of a main unit with two satellites online: the simulated mesh and a stand-in sync
// service in the same process. How often the satellites are asked, and what the main unit keeps
// of their results and its own.
#include "discovery/discovery.h"

#include "forwarding_fixture.h"
#include "handler_fixture.h"

#include "gateway/gateway.h"
#include "platform/iot/unit_id.h"
#include "platform/json.h"
#include "discovery/testing/discovery_testing.h"
#include "mesh/testing/mesh_testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace
{
using namespace handlertest;

constexpr int kSatellites = 2;
constexpr int kOpInquiry = 0xC418;
constexpr int kOpAssoc = 0xC419;
constexpr int kOpGetscan = 0xC413;
constexpr int kOpStartscan = 0xC414;

constexpr const char *kOwnLamp = "0011223344556677889900aabbccddee"; // in this unit's range
constexpr const char *kFarLamp = "ffeeddccbbaa00998877665544332211"; // heard by RE1 only

std::string answer(int result, const std::string &data)
{
    return R"({"success":1,"data":{"result":{"result":)" + std::to_string(result) + R"(,"data":)" + data + "}}}";
}

const std::string kHeardFar =
    std::string(R"([{"detail":{"uniqueId":")") + kFarLamp + R"(","name":"Far","deviceid":"RE1"}}])";
const std::string kAssociatedFar = std::string(R"([{"fixed":{"id":"ble_4242","category":"light"},)") +
                                   R"("detail":{"uniqueId":")" + kFarLamp + R"(","isOnline":"online"}}])";

class ScanOnTheMainUnit : public HandlerMeshTest
{
protected:
    static void SetUpTestSuite()
    {
        // The scan thread counts the satellites once, when it starts.
        ASSERT_TRUE(forwardtest::makeMainUnit(kSatellites));
        HandlerMeshTest::SetUpTestSuite();
        // Associations need the network a pass phrase makes.
        ASSERT_EQ(MeshGwSetPassPhrase("scan", 4, kGatewayDeviceId), 0);
        ASSERT_TRUE(testsupport::waitFor([] { return sim->network(nullptr); }));
    }
    void SetUp() override
    {
        HandlerMeshTest::SetUp();
        ble_setUnitDevId("MAIN0001");
        meshgwsim::Device lamp;
        lamp.uuid = kOwnLamp;
        lamp.name = "Own";
        sim->putDevice(lamp);
        sync_ = std::make_unique<forwardtest::FakeSync>();
        sync_->answer(kBusOk, R"({"success":0})");
        ASSERT_TRUE(forwardtest::startForwarding(*sync_));
        static const bool scanning = []
        {
            std::thread(ble_thread_Scan, nullptr).detach();
            return testsupport::waitFor([] { return ble_startScan(0) == 0; });
        }();
        ASSERT_TRUE(scanning);
        ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }));
        ble_resetScanForTests();
    }
    void TearDown() override { sync_.reset(); }

    // The satellites answer by operation: inquiry, getscan, and anything else "nobody did it".
    void satellites(const std::string &inquiry, const std::string &getscan)
    {
        sync_->answerWith(
            [inquiry, getscan](json_object *message)
            {
                int opcode = 0;
                ble_jsonGetInt(message, "opcode", &opcode);
                return opcode == kOpInquiry ? inquiry : opcode == kOpGetscan ? getscan : R"({"success":0})";
            });
    }

    void fullScan()
    {
        ASSERT_EQ(ble_startScan(kScanFull), 0);
        ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }, std::chrono::seconds(60)))
            << testsupport::consoleLog();
    }

    size_t sent(int opcode)
    {
        size_t n = 0;
        for (const std::string &m : sync_->messages())
        {
            n += m.find("\"opcode\":" + std::to_string(opcode) + ",") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<forwardtest::FakeSync> sync_;
};

TEST_F(ScanOnTheMainUnit, SatellitesBusyAreAskedSatellitesPlusThreeTimesOrPlusNineWithoutMesh)
{
    for (int mesh : {1, 0})
    {
        SCOPED_TRACE(mesh);
        reset();
        ble_setMeshSupportForTests(mesh);
        const size_t before = sent(kOpInquiry);
        satellites(answer(2, "[]"), answer(0, "[]"));
        fullScan();
        EXPECT_EQ(sent(kOpInquiry) - before, static_cast<size_t>(kSatellites + (mesh ? 3 : 9)));
        EXPECT_EQ(sent(kOpAssoc), 0u);
    }
}

TEST_F(ScanOnTheMainUnit, ResultsArePolledFiveTimesWhenThisUnitAssociatesElseFifteen)
{
    for (int mesh : {1, 0})
    {
        SCOPED_TRACE(mesh ? "this unit hears its own lamp" : "no mesh here");
        reset();
        ble_setMeshSupportForTests(mesh);
        const size_t assocs = sent(kOpAssoc);
        const size_t before = sent(kOpGetscan);
        satellites(answer(0, kHeardFar), answer(2, "[]"));
        fullScan();
        EXPECT_EQ(sent(kOpAssoc) - assocs, 1u);
        EXPECT_EQ(sent(kOpGetscan) - before, mesh ? 5u : 15u);
    }
}

TEST_F(ScanOnTheMainUnit, OwnAndSatelliteResultsAreKeptTogether)
{
    satellites(answer(0, kHeardFar), answer(0, kAssociatedFar));
    fullScan();
    auto reply = forwardtest::body("getscan", 0, "");
    ASSERT_EQ(ble_handleGetScanResult(reply.get(), reply.get()), 0);
    JsonPtr results = ble_jsonParse(reply->payload, sizeof reply->payload);
    ASSERT_EQ(ble_jsonLength(results.get()), 2u) << reply->payload << "\n" << testsupport::consoleLog();
    auto uuidAt = [&](size_t i)
    {
        return std::string(
            ble_jsonText(ble_jsonMember(ble_jsonMember(ble_jsonAt(results.get(), i), "detail"), "uniqueId")));
    };
    EXPECT_EQ(uuidAt(0), kFarLamp);
    EXPECT_EQ(uuidAt(1), kOwnLamp);
}

TEST_F(ScanOnTheMainUnit, StartscanRefusedAsBusyIsNotForwarded)
{
    ble_setMeshSupportForTests(0);
    auto request = forwardtest::body("startscan", 0, "{}");
    auto reply = forwardtest::body("startscan", 0, "");
    ble_setScanStatusForTests(kScanBusy);
    EXPECT_EQ(ble_handleStartScan(request.get(), reply.get()), 0);
    // One exchange after it: anything placed before has reached sync by the time it ends.
    auto knock = forwardtest::body("getlist", 0, "");
    ble_handleBtWifiTransfer(knock.get());
    ble_getTransferReply(knock.get());
    EXPECT_EQ(sent(kOpStartscan), 0u);
    ble_setScanStatusForTests(kScanIdle);

    EXPECT_EQ(ble_handleStartScan(request.get(), reply.get()), 0);
    EXPECT_TRUE(testsupport::waitFor([this] { return sent(kOpStartscan) == 1; }));
    ASSERT_TRUE(testsupport::waitFor([] { return ble_getScanStatus() == kScanIdle; }, std::chrono::seconds(60)));
}
} // namespace
