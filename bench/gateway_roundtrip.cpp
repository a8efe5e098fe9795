// A model request's round trip through the gateway simulator over its socket, devices
// answering at once: from the send to the device's answer reaching its model callback.
#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "meshgw_sim.h"
#include "quiet_main.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace
{
std::string root;
bool answered = false;
bool acknowledged = false;

int onModel(uint16_t code, const ModelMessageInfo *, uint32_t, int)
{
    answered |= code == kMsgPowerState || code == kMsgLightState;
    acknowledged |= code == kModelStatusEvent;
    return 0;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

// The benchmark thread is the reader too, so the answer is taken off the socket by the
// thread that waits for it, as the reader thread would deliver it.
void roundTrip(benchmark::State &state, int (*send)())
{
    const std::string devices = root + "/devices";
    FILE *f = fopen(devices.c_str(), "w");
    fputs("[{\"uuid\": \"0102030405060708090a0b0c0d0e0f10\", \"address\": 32770, \"latency_ms\": 0}]", f);
    fclose(f);
    meshgwsim::Config config;
    config.root = root;
    config.devicesFile = devices;
    config.stateFile = root + "/state";
    config.controlSocket = false;
    meshgwsim::MeshGwSim sim(config);
    std::string error;
    if (sim.start(&error) != 0)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    MeshGwResetForTests();
    const char *openError = nullptr;
    if (MeshGwSockOpen(&openError) < 0)
    {
        state.SkipWithError(openError);
        return;
    }
    MeshGwRegisterModels(onModel);
    std::vector<double> micros;
    uint8_t buffer[kGwReadBufferSize];
    for (auto _ : state)
    {
        answered = false;
        acknowledged = false;
        const auto start = std::chrono::steady_clock::now();
        if (send() != 0)
        {
            state.SkipWithError("request not sent");
            break;
        }
        int steps = 0;
        while (!answered && steps++ < 64)
        {
            MeshGwReaderStep(buffer);
        }
        const auto end = std::chrono::steady_clock::now();
        // The gateway's own report on the request follows; take it off before the next one.
        while (!acknowledged && steps++ < 64)
        {
            MeshGwReaderStep(buffer);
        }
        if (!answered || !acknowledged)
        {
            state.SkipWithError("no answer");
            break;
        }
        const double us = std::chrono::duration<double, std::micro>(end - start).count();
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.SetItemsProcessed(state.iterations());
    MeshGwSockClose();
    sim.stop();
}

void BM_PowerGetStateRoundTrip(benchmark::State &state)
{
    roundTrip(state, [] { return MeshGwPowerGetState(0, 0x8002, 5, 1); });
}
void BM_LightSetLevelRoundTrip(benchmark::State &state)
{
    roundTrip(state, [] { return MeshGwLightSetLevel(0, 0x8002, 5, 136, 1, 1); });
}
BENCHMARK(BM_PowerGetStateRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LightSetLevelRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char **argv) { return ble_benchRunQuiet(argc, argv, &root); }
