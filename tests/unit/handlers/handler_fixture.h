// The handlers against the gateway simulator in this process: a secured session, the model
// callbacks registered, a device configuration in the sandbox and a history cache the test
// writes. Mesh traffic is read back from the simulator's counters and device states.
#pragma once

#include "history/history.h"
#include "mesh/mesh.h"

#include "meshgw_sim.h"
#include "support/sim_session.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace handlertest
{
// Mesh message ids as the simulator counts them.
constexpr uint16_t kPowerSet = 0x8901;
constexpr uint16_t kLightLevel = 0x8A01;
constexpr uint16_t kLightRgb = 0x8A03;
constexpr uint16_t kLightCt = 0x8A06;
constexpr uint16_t kLightGet = 0x8A07;

// The devices: every one configured, all but kFarLamp answering.
constexpr uint16_t kLamp = 32770;
constexpr uint16_t kOtherLamp = 32771;
constexpr uint16_t kSwitch = 32772;
constexpr uint16_t kFarLamp = 32773; // associated, out of range: confirms nothing
constexpr uint16_t kFan = 32774;     // a category the handlers refuse beyond "on"
constexpr uint16_t kUnset = 65535;   // configured under the "not set" address

inline std::string idOf(uint16_t address) { return "ble_" + std::to_string(address); }

// What the simulator received of each mesh message since the test began.
struct Traffic
{
    std::map<uint16_t, uint64_t> counts;
    uint64_t operator[](uint16_t id) const
    {
        auto it = counts.find(id);
        return it == counts.end() ? 0 : it->second;
    }
    uint64_t total() const
    {
        uint64_t n = 0;
        for (const auto &c : counts)
        {
            n += c.second;
        }
        return n;
    }
};

// True when the console holds the whole line "BLE[ERROR][function:<line>]: text", as logged:
// the text neither cut short nor carrying anything more.
bool logged(const std::string &function, const std::string &text);

class HandlerMeshTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override { reset(); }
    // The mesh, configuration, cache and console every case starts from; for tables that run
    // several cases in one test.
    static void reset();

    // The configuration every test starts from (written afresh by SetUp).
    static std::string defaultConfig();
    static void writeConfig(const std::string &text);
    // A cache element: on/bri/rgb and "online" unless said otherwise.
    static std::string cached(uint16_t address, const char *category = "light", int on = 0, int bri = 40,
                              const char *online = "online");
    static void setCache(const std::string &text);
    static std::string cache();
    static Traffic traffic();
    static meshgwsim::DeviceState stateOf(uint16_t address);
    static void setState(uint16_t address, const meshgwsim::DeviceState &state);

    static meshgwsim::MeshGwSim *sim;

private:
    static testsupport::SimSession session;
};
} // namespace handlertest
