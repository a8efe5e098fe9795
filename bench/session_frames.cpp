// Frames per second through the framing, each way: build + encrypt on the send side,
// decrypt + check + dispatch on the receive side, next to the plain link for comparison.
// The session keys are the reference ones; the frames never reach a socket.
#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "platform/gwcrypto/gwcrypto.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace
{
const uint8_t kDaemonKey[16] = {0xe7, 0x2c, 0xe9, 0x37, 0x57, 0x0a, 0x36, 0xff,
                                0x83, 0x45, 0x30, 0xb5, 0x00, 0x20, 0xda, 0x2b};
const uint8_t kDaemonIv[10] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x30};
const uint8_t kGatewayKey[16] = {0xfd, 0xa3, 0xf5, 0x4d, 0xd0, 0x1d, 0xaa, 0x3e,
                                 0x1b, 0x7c, 0xa2, 0xdd, 0xef, 0xf9, 0x8b, 0x72};
const uint8_t kGatewayIv[10] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x40};

// POWER_STATE from device 0x8002, from the class byte on: the answer every set and poll waits for.
const uint8_t kPowerState[] = {0x0b, 0x05, 0x89, 0x00, 0x02, 0x80, 0x01, 0x80,
                               0x0a, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07};
// POWER_SET_STATE to device 0x8002 as a message (length, class 11, body): a typical request.
const uint8_t kPowerSet[] = {0x0e, 0x00, 0x0b, 0x04, 0x89, 0x00, 0x02, 0x80,
                             0x01, 0x80, 0x00, 0x01, 0x07, 0x01, 0x00, 0x00};

int quietModel(uint16_t, const ModelMessageInfo *, uint32_t, int)
{
    return 0;
}

void session(bool encrypted)
{
    MeshGwResetForTests();
    MeshGwSetSessionForTests(kDaemonKey, kDaemonIv, kGatewayKey, kGatewayIv, encrypted);
    // Registering sends a frame; give it a socket that takes it and is never read.
    static int sink[2] = {-1, -1};
    if (sink[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sink) == 0)
    {
        MeshGwSockAdopt(sink[0]);
    }
    MeshGwRegisterModel(kModelPower, quietModel);
}

void BM_SendBuildFrame(benchmark::State &state)
{
    session(state.range(0) != 0);
    uint8_t frame[kGwFrameBufferSize];
    for (auto _ : state)
    {
        int ok = MeshGwBuildFrame(kPowerSet, sizeof(kPowerSet), frame);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "build+encrypt" : "build, plain");
}
BENCHMARK(BM_SendBuildFrame)->Arg(0)->Arg(1);

// Frames the gateway would send next, each under its own counter value, made ahead so the
// timed loop holds only the receive path.
std::vector<std::vector<uint8_t>> nextFrames(size_t count, bool encrypted)
{
    uint8_t seq[3];
    MeshGwPeerSequenceForTests(seq);
    std::vector<std::vector<uint8_t>> frames(count);
    const size_t n = sizeof(kPowerState) + 9;
    for (auto &f : frames)
    {
        f.assign(n, 0);
        f[0] = static_cast<uint8_t>(n - 2);
        memcpy(&f[2], seq, 3);
        if (encrypted)
        {
            gwEncryptData(kPowerState, sizeof(kPowerState), kGatewayKey, kGatewayIv, seq, &f[5]);
        }
        else
        {
            memcpy(&f[5], kPowerState, sizeof(kPowerState));
        }
        MeshGwIncrementSequence(seq);
    }
    return frames;
}

void BM_ReceiveProcessFrame(benchmark::State &state)
{
    const bool encrypted = state.range(0) != 0;
    session(encrypted);
    constexpr size_t kBatch = 4096;
    std::vector<std::vector<uint8_t>> frames;
    size_t next = kBatch;
    int dispatched = 0;
    for (auto _ : state)
    {
        if (next == kBatch)
        {
            state.PauseTiming();
            frames = nextFrames(kBatch, encrypted);
            next = 0;
            state.ResumeTiming();
        }
        std::vector<uint8_t> &f = frames[next++];
        dispatched += MeshGwProcessFrame(f.data(), f.size());
    }
    if (dispatched != static_cast<int>(state.iterations()))
    {
        state.SkipWithError("a frame was not dispatched");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(encrypted ? "decrypt+dispatch" : "dispatch, plain");
}
BENCHMARK(BM_ReceiveProcessFrame)->Arg(0)->Arg(1);
} // namespace

BENCHMARK_MAIN();
