// What one authentication handshake costs: the daemon's crypto alone, and the whole exchange
// with the gateway simulator over its socket (process CPU then counts both ends).
#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "meshgw_sim.h"
#include "platform/gwcrypto/gwcrypto.h"
#include "quiet_main.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace
{
// The daemon's share: its key pair, the secret, its own and the expected gateway challenge,
// the two session keys.
void BM_HandshakeDaemonCrypto(benchmark::State &state)
{
    uint8_t peer[72];
    gwCreateEphemeralKeypair(peer);
    const uint8_t constant[32] = {};
    for (auto _ : state)
    {
        uint8_t kp[72], secret[24], random[16], own[8], expected[8], block[32] = {}, div[8], key[16];
        gwCreateEphemeralKeypair(kp);
        gwGenerateRandom(random, sizeof(random));
        gwGenerateSecret(kp, peer + 24, secret);
        gwGenerateChallenge(constant, secret, kp + 24, peer + 24, random, own);
        gwGenerateChallenge(constant, secret, peer + 24, kp + 24, random, expected);
        memcpy(block, secret, sizeof(secret));
        gwGenerateRandom(div, sizeof(div));
        gwGenerateSessionKey(block, div, key);
        gwGenerateSessionKey(block, div, key);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeDaemonCrypto);

int routeCoreEvent(uint16_t id, uint16_t status, const EventData *data)
{
    if (status != 0)
    {
        return 0;
    }
    const uint8_t *bytes = data != nullptr ? data->data : nullptr;
    const size_t length = data != nullptr ? data->length : 0;
    switch (id)
    {
    case 0x8024:
        handleAuthChallenge(bytes, length);
        break;
    case 0x8025:
        handleAuthRandomInd(bytes, length);
        break;
    case 0x8026:
        handleAuthEncrInd(bytes, length);
        break;
    case 0x8027:
        MeshGwAuthFinish();
        break;
    default:
        break;
    }
    return 0;
}

std::string root;

// The whole exchange on a fresh connection each time; the benchmark thread is the reader, so
// the socket is never swapped under a reading thread.
void BM_HandshakeOverSocket(benchmark::State &state)
{
    meshgwsim::Config config;
    config.root = root;
    config.controlSocket = false;
    meshgwsim::MeshGwSim sim(config);
    std::string error;
    if (sim.start(&error) != 0)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    uint8_t buffer[kGwReadBufferSize];
    for (auto _ : state)
    {
        state.PauseTiming();
        MeshGwResetForTests();
        MeshGwRegisterCoreCallback(routeCoreEvent);
        MeshGwSetSessionReadyForTests(0);
        const char *openError = nullptr;
        if (MeshGwSockOpen(&openError) < 0)
        {
            state.SkipWithError(openError);
            break;
        }
        state.ResumeTiming();

        MeshGwAuthBegin();
        int steps = 0;
        while (MeshGwSessionReady() == 0 && steps++ < 16)
        {
            MeshGwReaderStep(buffer);
        }

        state.PauseTiming();
        MeshGwSockClose();
        state.ResumeTiming();
        if (MeshGwSessionReady() == 0)
        {
            state.SkipWithError("handshake did not finish");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    sim.stop();
}
BENCHMARK(BM_HandshakeOverSocket)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv) { return ble_benchRunQuiet(argc, argv, &root); }
