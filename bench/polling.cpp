// The status polling thread's cost: the real blemeshd with the mesh up and N lights configured
// and in the simulator, left alone. At time scale 1 (a poll every 15 s) it reports the CPU and
// RSS over 60 s; at a small time scale it runs 1,000 polls and reports the RSS around them.
#include "mesh_common.h"
#include "unit_common.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
        testsupport::waitFor([&] { return pollsSince(start) >= 20; }, std::chrono::minutes(2));
        long rssBefore = unitbench::statusKb(pid, "VmRSS");
        long from = unitbench::modelCount(h->sandbox, kLightQuery);
        testsupport::waitFor([&] { return pollsSince(from) >= kManyPolls; }, std::chrono::minutes(10));
        state.counters["polls"] = static_cast<double>(pollsSince(from));
        state.counters["rss_before_kB"] = static_cast<double>(rssBefore);
        state.counters["rss_after_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmRSS"));
        state.counters["peak_rss_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmHWM"));
    }
}
BENCHMARK(BM_ThousandPolls)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// get and getlist from the cache, one in flight and in turn, over three polls at time scale 1
// with one of 8 configured lights out of power (each poll waits its whole 3-s deadline for it):
// the slowest of each and the median, in milliseconds. A read that waited for a poll shows here.
void BM_ReadsDuringPollsWithALightOutOfPower(benchmark::State &state)
{
    auto h = unitbench::start(8, "");
    if (h == nullptr)
    {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    const std::string get = R"([{"fixed":{"id":"ble_101","category":"light"}}])";
    auto read = [&](const char *operation, const std::string &payload) {
        auto start = std::chrono::steady_clock::now();
        auto reply = h->manager.call(*itest::makeOperation(operation, h->manager.nextSeq(), payload));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return reply != nullptr && reply->body.result == 0 ? ms : -1.0;
    };
    for (auto _ : state)
    {
        // The cache filled by the first poll (a read before it would ask the mesh itself).
        auto cached = [&] {
            auto reply = h->manager.call(*itest::makeOperation("getlist", h->manager.nextSeq(), "[]"));
            return reply != nullptr && ble_jsonLength(ble_jsonParse(reply->body.payload, kIotPayloadSize).get()) == 8;
        };
        if (!testsupport::waitFor([&] { return unitbench::modelCount(h->sandbox, kLightQuery) >= 1 && cached(); },
                              std::chrono::minutes(1)) ||
            itest::meshControl(h->sandbox, R"({"cmd":"set_device","address":100,"set":{"in_range":false}})") == nullptr)
        {
            state.SkipWithError("no first poll");
            return;
        }
        std::vector<double> gets;
        std::vector<double> lists;
        const long from = unitbench::modelCount(h->sandbox, kLightQuery);
        auto lastLook = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point thirdSeen{};
        bool third = false;
        // Until the third poll has begun and its 3-s wait is surely over.
        while (!third || std::chrono::steady_clock::now() < thirdSeen + std::chrono::seconds(4))
        {
            double g = read("get", get);
            double l = read("getlist", "[]");
            if (g < 0 || l < 0)
            {
                state.SkipWithError("a read failed");
                return;
            }
            gets.push_back(g);
            lists.push_back(l);
            if (!third && std::chrono::steady_clock::now() - lastLook > std::chrono::milliseconds(100))
            {
                lastLook = std::chrono::steady_clock::now();
                if (unitbench::modelCount(h->sandbox, kLightQuery) - from >= 3)
                {
                    third = true;
                    thirdSeen = lastLook;
                }
            }
        }
        auto report = [&](std::vector<double> &v, const char *name) {
            std::sort(v.begin(), v.end());
            state.counters[std::string(name) + "_max_ms"] = v.back();
            state.counters[std::string(name) + "_p50_ms"] = v[v.size() / 2];
        };
        report(gets, "get");
        report(lists, "getlist");
        state.counters["reads"] = static_cast<double>(gets.size() + lists.size());
    }
}
BENCHMARK(BM_ReadsDuringPollsWithALightOutOfPower)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char **argv) { return meshbench::runWithTracesDiscarded(argc, argv); }
