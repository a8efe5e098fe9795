// A "set" through the real sockets and the real binary (-m 1, time scale 1) on the simulated
// mesh: the round trip at the IoT manager's endpoint beside the light's own answer time, so the
// figure shows what the daemon adds (the polling interval of the power and light waits, the
// cache update, the queue and two whole records) over the device itself.
#include "harness.h"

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
constexpr int kLightAddress = 32770;

std::string devices(long latencyMs)
{
    return R"([{"uuid":"0102030405060708090a0b0c0d0e0f10","name":"Desk","address":32770,"latency_ms":)" +
           std::to_string(latencyMs) + "}]";
}

constexpr const char *kConfig = "config device 'ble_32770'\n\toption module 'ble'\n\toption category 'light'\n"
                                "\toption devId '32770'\n\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n";

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
    {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// One daemon per device answer time, kept for the whole run.
struct Unit
{
    explicit Unit(long latencyMs)
    {
        itest::SandboxOptions options;
        options.devices = devices(latencyMs);
        options.iotBle = kConfig;
        itest::DaemonOptions daemonOptions;
        daemonOptions.timeScale = ""; // the real waits
        harness = std::make_unique<itest::Harness>(std::vector<std::string>{"-m", "1"}, options, daemonOptions);
        ready = harness->manager.waitRegistration() != nullptr && itest::waitUntil([&] {
                    JsonPtr s = itest::meshControl(harness->sandbox, R"({"cmd":"status"})");
                    return itest::member(s.get(), {"network"}) != nullptr;
                });
    }
    std::unique_ptr<itest::Harness> harness;
    bool ready = false;
};

Unit &unit(long latencyMs)
{
    static std::map<long, std::unique_ptr<Unit>> units;
    auto &u = units[latencyMs];
    if (!u)
    {
        u = std::make_unique<Unit>(latencyMs);
    }
    return *u;
}

std::string payload(const std::string &detail)
{
    return R"([{"fixed":{"id":"ble_32770","category":"light","module":"ble"},"detail":)" + detail + "}]";
}

// Alternates between two values of one command so that every set changes the light.
void setLatency(benchmark::State &state, const char *first, const char *second)
{
    const long latencyMs = state.range(0);
    Unit &u = unit(latencyMs);
    if (!u.ready)
    {
        state.SkipWithError("daemon or gateway simulator not ready");
        return;
    }
    std::vector<double> ms;
    int failures = 0;
    int i = 0;
    for (auto _ : state)
    {
        auto request = itest::makeOperation("set", u.harness->manager.nextSeq(), payload(i++ & 1 ? second : first));
        auto t0 = std::chrono::steady_clock::now();
        auto reply = u.harness->manager.call(*request);
        auto t1 = std::chrono::steady_clock::now();
        if (reply == nullptr)
        {
            state.SkipWithError("no reply");
            return;
        }
        failures += reply->body.result != 0;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double p50 = percentile(ms, 0.50);
    state.counters["device_ms"] = static_cast<double>(latencyMs);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["over_device_p50_ms"] = p50 - static_cast<double>(latencyMs);
    state.counters["failures"] = failures;
}

void BM_SetPower(benchmark::State &state) { setLatency(state, R"({"on":1})", R"({"on":0})"); }
void BM_SetBrightness(benchmark::State &state) { setLatency(state, R"({"bri":30})", R"({"bri":70})"); }
void BM_SetColourKeepingLevel(benchmark::State &state) { setLatency(state, R"({"rgb":16711680})", R"({"rgb":255})"); }

BENCHMARK(BM_SetPower)->Arg(0)->Arg(20)->Arg(100)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetBrightness)->Arg(0)->Arg(100)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetColourKeepingLevel)->Arg(20)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
