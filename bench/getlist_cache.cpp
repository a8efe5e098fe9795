// getlist answered from the history cache through the real sockets and the real binary, for 8,
// 64 and 250 configured devices: round trips per second, p50 and p99, beside the floor of the
// same run (an immediate reply) and json-c's bare parse and serialise of the same cache text.
// The gap between the three is what the configuration read and the merge cost.
#include "core_peer.h"

#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
std::string iotBle(int devices)
{
    std::string text;
    for (int i = 1; i <= devices; ++i)
    {
        std::string n = std::to_string(i);
        text += "config device 'ble_" + n + "'\n\toption module 'ble'\n\toption category 'light'\n" +
                "\toption subcategory '1'\n\toption supportTriggers '1'\n\toption model 'Light'\n" +
                "\toption name 'bGFtcA=='\n\toption bindStatus '1'\n\toption spaceId '2'\n" + "\toption uniqueId '" +
                std::string(24, 'a') + std::to_string(10000000 + i) + "'\n\toption devId '" + n + "'\n\n";
    }
    return text;
}

int32_t nextSeq()
{
    static int32_t seq = 1;
    return seq++;
}

// One daemon per device count, its cache filled by a first getlist (built from the
// configuration) and a second (the first answered from the cache, which stores the merge).
BenchPeer *peerFor(int devices)
{
    static std::map<int, std::unique_ptr<BenchPeer>> peers;
    auto &peer = peers[devices];
    if (!peer)
    {
        itest::SandboxOptions options;
        options.iotBle = iotBle(devices);
        peer = std::make_unique<BenchPeer>(options);
        if (peer->ready())
        {
            peer->roundTrip("getlist", nextSeq());
            peer->roundTrip("getlist", nextSeq());
        }
    }
    return peer->ready() ? peer.get() : nullptr;
}

struct Latencies
{
    std::vector<double> micros;
    void add(std::chrono::steady_clock::time_point start)
    {
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    void report(benchmark::State &state, int devices)
    {
        std::sort(micros.begin(), micros.end());
        auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
        state.counters["per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        if (devices > 0)
        {
            state.counters["p50_us_per_device"] = at(0.50) / devices;
        }
    }
};

void roundTrips(benchmark::State &state, const char *operation, int devices)
{
    BenchPeer *peer = peerFor(devices);
    if (peer == nullptr)
    {
        state.SkipWithError("daemon not ready");
        return;
    }
    Latencies lat;
    lat.micros.reserve(1 << 16);
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        if (!peer->roundTrip(operation, nextSeq()))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        lat.add(start);
    }
    if (std::string(operation) == "getlist" &&
        ble_jsonLength(ble_jsonParse(peer->lastReply().body.payload, kIotPayloadSize).get()) !=
            static_cast<size_t>(devices))
    {
        state.SkipWithError("the answer does not list every device");
        return;
    }
    lat.report(state, std::string(operation) == "getlist" ? devices : 0);
}

void BM_ImmediateReply(benchmark::State &state) { roundTrips(state, "click", 8); }

void BM_GetlistFromCache(benchmark::State &state) { roundTrips(state, "getlist", static_cast<int>(state.range(0))); }

// json-c alone on the text the daemon answers with: parse it, serialise it into a payload.
void BM_JsonParseSerialise(benchmark::State &state)
{
    int devices = static_cast<int>(state.range(0));
    BenchPeer *peer = peerFor(devices);
    if (peer == nullptr || !peer->roundTrip("getlist", nextSeq()))
    {
        state.SkipWithError("daemon not ready");
        return;
    }
    std::string text(fieldText(peer->lastReply().body.payload));
    auto out = std::make_unique<char[]>(kIotPayloadSize);
    Latencies lat;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        JsonPtr list = ble_jsonParse(text);
        benchmark::DoNotOptimize(ble_jsonWrite(list.get(), out.get(), kIotPayloadSize));
        lat.add(start);
    }
    lat.report(state, devices);
}

BENCHMARK(BM_ImmediateReply)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetlistFromCache)->Arg(8)->Arg(64)->Arg(250)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JsonParseSerialise)->Arg(8)->Arg(64)->Arg(250)->UseRealTime()->MinTime(1.0);
} // namespace

BENCHMARK_MAIN();
