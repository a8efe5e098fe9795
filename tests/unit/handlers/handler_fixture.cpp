#include "handler_fixture.h"

#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "mesh/testing/mesh_testing.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace handlertest
{
namespace
{
// The pauses of the mesh operations and of the blink shrink with the time scale; read once,
// before any wait. A test binary whose waits must hold on a loaded machine (an inquiry's start
// confirmation, say) builds this file with a larger HANDLER_TEST_TIME_SCALE.
#ifndef HANDLER_TEST_TIME_SCALE
#define HANDLER_TEST_TIME_SCALE "0.02"
#endif
const bool kScaled = setenv("BLEMESHD_TIME_SCALE", HANDLER_TEST_TIME_SCALE, 1) == 0;

meshgwsim::Device device(uint16_t address, uint64_t models, bool inRange = true)
{
    char uuid[33];
    snprintf(uuid, sizeof uuid, "00112233445566778899aabbcc%06x", address);
    meshgwsim::Device d;
    d.uuid = uuid;
    d.models = models;
    d.associated = true;
    d.address = address;
    d.inRange = inRange;
    d.state.level = 200;
    return d;
}

constexpr uint64_t kLightModels = (1ull << 19) | (1ull << 20);
constexpr uint64_t kSwitchModels = (1ull << 19) | (1ull << 21);
} // namespace

bool logged(const std::string &function, const std::string &text)
{
    const std::string log = testsupport::consoleLog();
    const std::string head = "BLE[ERROR][" + function + ":";
    const std::string tail = "]: " + text + " \r\n";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
    {
        if (at != 0 && log[at - 1] != '\n')
        {
            continue;
        }
        size_t p = at + head.size();
        const size_t digits = p;
        while (p < log.size() && isdigit(static_cast<unsigned char>(log[p])) != 0)
        {
            ++p;
        }
        if (p != digits && log.compare(p, tail.size(), tail) == 0)
        {
            return true;
        }
    }
    return false;
}

meshgwsim::MeshGwSim *HandlerMeshTest::sim = nullptr;
testsupport::SimSession HandlerMeshTest::session;

void HandlerMeshTest::SetUpTestSuite()
{
    ASSERT_TRUE(kScaled);
    session.start();
    sim = session.sim;
}

void HandlerMeshTest::TearDownTestSuite()
{
    session.stop();
    sim = nullptr;
}

void HandlerMeshTest::reset()
{
    // Every test starts from the same mesh, configuration and cache, whatever ran before.
    sim->clearFaults();
    sim->putDevice(device(kLamp, kLightModels));
    sim->putDevice(device(kOtherLamp, kLightModels));
    sim->putDevice(device(kSwitch, kSwitchModels));
    sim->putDevice(device(kFarLamp, kLightModels, false));
    sim->putDevice(device(kFan, 1ull << 19));
    sim->resetCounters();
    ble_setMeshSupportForTests(1);
    writeConfig(defaultConfig());
    setCache("[" + cached(kLamp) + "," + cached(kOtherLamp) + "," + cached(kSwitch, "switch") + "," +
             cached(kFarLamp) + "," + cached(kFan, "fan") + "]");
    testsupport::clearConsoleLog();
}

std::string HandlerMeshTest::defaultConfig()
{
    std::string text = "config iot_ble 'iot_ble'\n";
    struct Section
    {
        uint16_t address;
        const char *category;
    } sections[] = {{kLamp, "light"},     {kOtherLamp, "light"}, {kSwitch, "switch"},
                    {kFarLamp, "light"}, {kFan, "fan"},        {kUnset, "light"}};
    for (const auto &s : sections)
    {
        text += "\nconfig device '" + idOf(s.address) + "'\n";
        text += "\toption module 'ble'\n\toption category '" + std::string(s.category) + "'\n";
        text += "\toption devId '" + std::to_string(s.address) + "'\n";
        text += "\toption name 'TmFtZV8" + std::to_string(s.address) + "'\n";
        text += "\toption bindStatus '1'\n\toption spaceId '7'\n";
    }
    return text;
}

void HandlerMeshTest::writeConfig(const std::string &text)
{
    testsupport::writeFile(testsupport::root() + "/etc/config/iot_ble", text);
}

std::string HandlerMeshTest::cached(uint16_t address, const char *category, int on, int bri, const char *online)
{
    return R"({"fixed":{"id":")" + idOf(address) + R"(","category":")" + category +
           R"(","module":"ble"},"detail":{"devId":)" + std::to_string(address) +
           R"(,"on":)" + std::to_string(on) + R"(,"bri":)" + std::to_string(bri) + R"(,"rgb":16711680,"ct":4000,)" +
           R"("isOnline":")" + online + R"(","briefState":")" + (on ? "on" : "off") + R"("}})";
}

void HandlerMeshTest::setCache(const std::string &text)
{
    HistoryHold().storeText(std::string_view(text).substr(0, kHistoryCacheSize - 1));
}

std::string HandlerMeshTest::cache()
{
    return ble_historyCacheCopy();
}

Traffic HandlerMeshTest::traffic()
{
    return Traffic{sim->counters().modelMessages};
}

meshgwsim::DeviceState HandlerMeshTest::stateOf(uint16_t address)
{
    meshgwsim::Device d;
    EXPECT_TRUE(sim->device(address, &d)) << address;
    return d.state;
}

void HandlerMeshTest::setState(uint16_t address, const meshgwsim::DeviceState &state)
{
    ASSERT_TRUE(sim->setState(address, state));
}
} // namespace handlertest
