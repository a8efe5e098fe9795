// The status polling thread's cost: the real blemeshd with the mesh up and N lights configured
// and in the simulator, left alone. At time scale 1 (a poll every 15 s) it reports the CPU and
// RSS over 60 s; at a small time scale it runs 1,000 polls and reports the RSS around them.
#include "mesh_common.h"
#include "unit_common.h"

#include <chrono>
#include <thread>

namespace
{
constexpr int kWindowSeconds = 60;
constexpr long kManyPolls = 1000;
constexpr const char *kLightQuery = "0x8a07";

void BM_PollingAtScaleOne(benchmark::State &state)
{
    auto h = unitbench::start(static_cast<int>(state.range(0)), "");
    if (h == nullptr)
    {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    pid_t pid = h->daemon.pid();
    for (auto _ : state)
    {
        double before = meshbench::processCpuMs(pid);
        long polls = unitbench::modelCount(h->sandbox, kLightQuery);
        std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
        double after = meshbench::processCpuMs(pid);
        state.counters["cpu_ms"] = after - before;
        state.counters["cpu_percent"] = (after - before) / (kWindowSeconds * 10.0);
        state.counters["polls"] = static_cast<double>(unitbench::modelCount(h->sandbox, kLightQuery) - polls);
        state.counters["rss_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmRSS"));
        state.counters["peak_rss_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmHWM"));
    }
}
BENCHMARK(BM_PollingAtScaleOne)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThousandPolls(benchmark::State &state)
{
    auto h = unitbench::start(static_cast<int>(state.range(0)), "0.005");
    if (h == nullptr)
    {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    pid_t pid = h->daemon.pid();
    auto pollsSince = [&](long from) { return unitbench::modelCount(h->sandbox, kLightQuery) - from; };
    for (auto _ : state)
    {
        // A few polls first, so the cache and the allocator reach their working size.
        long start = unitbench::modelCount(h->sandbox, kLightQuery);
        itest::waitUntil([&] { return pollsSince(start) >= 20; }, std::chrono::minutes(2));
        long rssBefore = unitbench::statusKb(pid, "VmRSS");
        long from = unitbench::modelCount(h->sandbox, kLightQuery);
        itest::waitUntil([&] { return pollsSince(from) >= kManyPolls; }, std::chrono::minutes(10));
        state.counters["polls"] = static_cast<double>(pollsSince(from));
        state.counters["rss_before_kB"] = static_cast<double>(rssBefore);
        state.counters["rss_after_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmRSS"));
        state.counters["peak_rss_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmHWM"));
    }
}
BENCHMARK(BM_ThousandPolls)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char **argv) { return meshbench::runWithTracesDiscarded(argc, argv); }
