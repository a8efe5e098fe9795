// The daemon's resident memory after 100 requests and after 10,000 (immediate and queued
// alike): the loop and the queue allocate once, so the two should match.
#include "core_peer.h"

#include <benchmark/benchmark.h>

namespace
{
void BM_DaemonRss(benchmark::State &state)
{
    for (auto _ : state)
    {
        BenchPeer peer;
        if (!peer.ready())
        {
            state.SkipWithError("daemon not ready");
            return;
        }
        int32_t seq = 1;
        auto run = [&](int count)
        {
            for (int i = 0; i < count; ++i)
            {
                if (!peer.roundTrip(i % 2 ? "get" : "click", seq++))
                {
                    return false;
                }
            }
            return true;
        };
        if (!run(100))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        long after100 = peer.daemonRssKb();
        if (!run(10000 - 100))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        long after10000 = peer.daemonRssKb();
        state.counters["rss_after_100_kB"] = static_cast<double>(after100);
        state.counters["rss_after_10000_kB"] = static_cast<double>(after10000);
        state.counters["growth_kB"] = static_cast<double>(after10000 - after100);
    }
}

BENCHMARK(BM_DaemonRss)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
