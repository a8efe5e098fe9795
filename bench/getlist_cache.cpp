// getlist answered from the history cache through the real sockets and the real binary, for 8,
// 64 and 250 configured devices: round trips per second, p50 and p99, beside the floor of the
// same run (an immediate reply) and json-c's bare parse and serialise of the same cache text.
// The gap between the three is what the configuration read and the merge cost.
//
// BM_GetlistBesideJson takes the three in turn within each iteration, so that a loaded machine
// weighs on all of them alike, and reports the ratios directly. With BLEMESHD_BENCH_CPUS=D,C
// the daemon's threads run on core D and this process on core C.
#include "core_peer.h"

#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

bool pinToCpu(pid_t tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread the daemon has started by now (its threads are all started before it registers).
void pinProcess(pid_t pid, int cpu)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr)
    {
        return;
    }
    while (dirent *entry = readdir(tasks))
    {
        if (entry->d_name[0] != '.')
        {
            pinToCpu(static_cast<pid_t>(atoi(entry->d_name)), cpu);
        }
    }
    closedir(tasks);
}

// BLEMESHD_BENCH_CPUS="D,C": the daemon on core D, this process on core C.
void pinAsAsked(pid_t daemon)
{
    const char *cpus = getenv("BLEMESHD_BENCH_CPUS");
    int daemonCpu = -1;
    int clientCpu = -1;
    if (cpus == nullptr || sscanf(cpus, "%d,%d", &daemonCpu, &clientCpu) != 2)
    {
        return;
    }
    pinProcess(daemon, daemonCpu);
    pinToCpu(0, clientCpu);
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
            pinAsAsked(peer->daemonPid());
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
    double median()
    {
        std::sort(micros.begin(), micros.end());
        return micros.empty() ? 0.0 : micros[micros.size() / 2];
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

// The three side by side: an immediate reply (the transport's share of a round trip), a
// getlist from the cache, and json-c parsing and serialising the getlist's own answer text.
// getlist_over_json is the whole round trip over json-c's work; handler_over_json leaves the
// transport out (getlist minus the immediate reply).
void BM_GetlistBesideJson(benchmark::State &state)
{
    int devices = static_cast<int>(state.range(0));
    BenchPeer *peer = peerFor(devices);
    if (peer == nullptr || !peer->roundTrip("getlist", nextSeq()))
    {
        state.SkipWithError("daemon not ready");
        return;
    }
    std::string text(fieldText(peer->lastReply().body.payload));
    if (ble_jsonLength(ble_jsonParse(text).get()) != static_cast<size_t>(devices))
    {
        state.SkipWithError("the answer does not list every device");
        return;
    }
    auto out = std::make_unique<char[]>(kIotPayloadSize);
    Latencies immediate;
    Latencies getlist;
    Latencies json;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        if (!peer->roundTrip("click", nextSeq()))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        immediate.add(start);
        start = std::chrono::steady_clock::now();
        if (!peer->roundTrip("getlist", nextSeq()))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        getlist.add(start);
        start = std::chrono::steady_clock::now();
        JsonPtr list = ble_jsonParse(text);
        benchmark::DoNotOptimize(ble_jsonWrite(list.get(), out.get(), kIotPayloadSize));
        json.add(start);
    }
    if (fieldText(peer->lastReply().body.payload) != text)
    {
        state.SkipWithError("the getlist answer changed during the run");
        return;
    }
    double floorUs = immediate.median();
    double getlistUs = getlist.median();
    double jsonUs = json.median();
    state.counters["immediate_us"] = floorUs;
    state.counters["getlist_us"] = getlistUs;
    state.counters["json_us"] = jsonUs;
    state.counters["getlist_us_per_device"] = getlistUs / devices;
    state.counters["getlist_over_json"] = jsonUs > 0 ? getlistUs / jsonUs : 0.0;
    state.counters["handler_over_json"] = jsonUs > 0 ? (getlistUs - floorUs) / jsonUs : 0.0;
}

BENCHMARK(BM_ImmediateReply)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetlistFromCache)->Arg(8)->Arg(64)->Arg(250)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JsonParseSerialise)->Arg(8)->Arg(64)->Arg(250)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetlistBesideJson)->Arg(8)->Arg(64)->Arg(250)->UseRealTime()->MinTime(2.0);
} // namespace

BENCHMARK_MAIN();
