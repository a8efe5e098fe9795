// Frames through the gateway client without a socket: a model message built into its frame
// and the same frame dispatched to its model callback, as the reader would.
#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "quiet_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace
{
int delivered = 0;

int countModel(uint16_t, const ModelMessageInfo *info, uint32_t, int)
{
    delivered += info->sourceId != 0;
    return 0;
}

int countCore(uint16_t, uint16_t, const EventData *data)
{
    delivered += data != nullptr;
    return 0;
}

void setUp()
{
    MeshGwResetForTests();
    MeshGwSockAdopt(-1); // registration messages go nowhere
    MeshGwRegisterModels(countModel);
    MeshGwRegisterCoreCallback(countCore);
    // The failed registrations still used up transmit numbers; start both sides level.
    const uint8_t zero[3] = {};
    MeshGwSetLocalSequenceForTests(zero);
    delivered = 0;
}

// A POWER_STATE as a device sends it: class 11, id, network, source, destination, mesh
// sequence, no meta data, state, tid.
const uint8_t kPowerState[] = {15, 0, 11, 0x05, 0x89, 0, 0x02, 0x80, 0x01, 0x80, 4, 3, 2, 1, 0, 1, 7};
// A LIGHT_STATE with meta data.
const uint8_t kLightState[] = {24, 0, 11, 0x08, 0x8A, 0,   0x02, 0x80, 0x01, 0x80, 4,    3, 2,
                               1,  1, 5,  0xC4, 1,    200, 255,  128,  0,    0xA0, 0x0F, 7, 9};
// A network id list confirmation.
const uint8_t kNetworkList[] = {7, 0, 0, 0x07, 0x80, 0, 0, 2, 0, 1};

// Both counters start at 0 and each moves once per frame, so every frame built here carries
// the sequence number the dispatcher expects next.
void buildAndDispatch(benchmark::State &state, const uint8_t *message, size_t m)
{
    setUp();
    uint8_t frame[kGwReadBufferSize];
    for (auto _ : state)
    {
        MeshGwBuildFrame(message, m, frame);
        MeshGwProcessFrame(frame, m + kGwFrameOverhead);
    }
    if (delivered < static_cast<int>(state.iterations()))
    {
        state.SkipWithError("frames were not all delivered");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PowerStateFrame(benchmark::State &state)
{
    buildAndDispatch(state, kPowerState, sizeof(kPowerState));
}
void BM_LightStateFrame(benchmark::State &state)
{
    buildAndDispatch(state, kLightState, sizeof(kLightState));
}
void BM_NetworkListFrame(benchmark::State &state)
{
    buildAndDispatch(state, kNetworkList, sizeof(kNetworkList));
}
BENCHMARK(BM_PowerStateFrame);
BENCHMARK(BM_LightStateFrame);
BENCHMARK(BM_NetworkListFrame);
} // namespace

int main(int argc, char **argv) { return ble_benchRunQuiet(argc, argv, nullptr); }
