// Round trips per second at the IoT manager's endpoint and their latency: an operation the
// message loop answers at once ("click"), and one that goes through the queue and the worker
// ("get"), each a whole record each way over the real sockets.
#include "core_peer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
BenchPeer &peer()
{
    static BenchPeer instance;
    return instance;
}

void roundTrips(benchmark::State &state, const char *operation)
{
    if (!peer().ready())
    {
        state.SkipWithError("daemon not ready");
        return;
    }
    static int32_t seq = 1;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        if (!peer().roundTrip(operation, seq++))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void BM_ImmediateReply(benchmark::State &state)
{
    roundTrips(state, "click");
}
void BM_QueuedReply(benchmark::State &state)
{
    roundTrips(state, "get");
}

BENCHMARK(BM_ImmediateReply)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QueuedReply)->UseRealTime()->MinTime(2.0);
} // namespace

BENCHMARK_MAIN();
