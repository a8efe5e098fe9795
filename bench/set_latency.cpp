// A "set" through the real sockets and the real binary (-m 1, time scale 1) on the simulated
// mesh: the round trip at the IoT manager's endpoint beside the light's own answer time, so the
// figure shows what the daemon adds (the polling interval of the power and light waits, the
// cache update, the queue and two whole records) over the device itself, and a set while a poll
// waits for a light that is out of power.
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

// With silentNeighbour a second configured light is out of power (out of range): every poll
// then waits its whole 3-s deadline for it.
std::string devices(long latencyMs, bool silentNeighbour)
{
    return R"([{"uuid":"0102030405060708090a0b0c0d0e0f10","name":"Desk","address":32770,"latency_ms":)" +
           std::to_string(latencyMs) + "}" +
           (silentNeighbour ? R"(,{"uuid":"1112131415161718191a1b1c1d1e1f20","name":"Wall","address":32771,)"
                              R"("in_range":false})"
                            : "") +
           "]";
}

constexpr const char *kConfig = "config device 'ble_32770'\n\toption module 'ble'\n\toption category 'light'\n"
                                "\toption devId '32770'\n\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n";
constexpr const char *kSilentConfig = "\nconfig device 'ble_32771'\n\toption module 'ble'\n\toption category 'light'\n"
                                      "\toption devId '32771'\n\toption uniqueId '1112131415161718191a1b1c1d1e1f20'\n";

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
    Unit(long latencyMs, bool silentNeighbour)
    {
        itest::SandboxOptions options;
        options.devices = devices(latencyMs, silentNeighbour);
        options.iotBle = std::string(kConfig) + (silentNeighbour ? kSilentConfig : "");
        itest::DaemonOptions daemonOptions;
        daemonOptions.timeScale = ""; // the real waits
        harness = std::make_unique<itest::Harness>(std::vector<std::string>{"-m", "1"}, options, daemonOptions);
        ready = harness->manager.waitRegistration() != nullptr && testsupport::waitFor([&] {
                    JsonPtr s = itest::meshControl(harness->sandbox, R"({"cmd":"status"})");
                    return itest::member(s.get(), {"network"}) != nullptr;
                });
    }
    std::unique_ptr<itest::Harness> harness;
    bool ready = false;
};

Unit &unit(long latencyMs, bool silentNeighbour)
{
    static std::map<std::pair<long, bool>, std::unique_ptr<Unit>> units;
    auto &u = units[{latencyMs, silentNeighbour}];
    if (!u)
    {
        u = std::make_unique<Unit>(latencyMs, silentNeighbour);
    }
    return *u;
}

std::string payload(const std::string &detail)
{
    return R"([{"fixed":{"id":"ble_32770","category":"light","module":"ble"},"detail":)" + detail + "}]";
}

// Alternates between two values of one command so that every set changes the light.
void setLatency(benchmark::State &state, const char *first, const char *second, bool silentNeighbour = false)
{
    const long latencyMs = state.range(0);
    Unit &u = unit(latencyMs, silentNeighbour);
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
// Sets for longer than a poll period while another light is out of power: max_ms is the set
// that came while a poll waited for that light.
void BM_SetPowerBesideASilentLight(benchmark::State &state)
{
    setLatency(state, R"({"on":1})", R"({"on":0})", true);
}

BENCHMARK(BM_SetPower)->Arg(0)->Arg(20)->Arg(100)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetBrightness)->Arg(0)->Arg(100)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetColourKeepingLevel)->Arg(20)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
// 1,000 sets of some 21 ms: more than a poll period of 15 s and its 3-s wait.
BENCHMARK(BM_SetPowerBesideASilentLight)
    ->Arg(20)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace

BENCHMARK_MAIN();
