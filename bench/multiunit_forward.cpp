// One forwarded exchange as the main unit's daemon makes it: a sync/request call on the bus,
// which sync-sim delivers to the satellites' daemons and answers with their replies, to one and
// to two satellites. The floor is the same exchange's satellite part alone: a getlist record
// to a satellite's daemon and its reply. Real binaries, production time scale.
#include "core_peer.h"
#include "installation.h"

#include "platform/bus/bus.h"
#include "platform/paths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace
{
constexpr long kCallTimeoutMs = 8000;

// A satellite's daemon on its own, its reply read by the benchmark.
BenchPeer &satellite()
{
    static BenchPeer instance = []
    {
        itest::SandboxOptions options;
        options.deviceType = "RE";
        return BenchPeer(options);
    }();
    return instance;
}

struct Forwarding
{
    Forwarding()
    {
        itest::DaemonOptions options;
        options.timeScale = "";
        if (!inst.ok() || !inst.start({"-m", "0"}, options))
        {
            return;
        }
        // The bus client finds the bus through the sandbox root, read once: the main unit's.
        setenv("BLEMESHD_ROOT", inst.main().root().c_str(), 1);
        ready = ble_sandboxRoot() == inst.main().root();
        message = ble_jsonParse(R"({"opcode":50192,"target_type":"RE","data":{"params":{"module":"ble","data":[]}}})");
    }
    itest::Installation inst;
    JsonPtr message;
    bool ready = false;
};

Forwarding &forwarding()
{
    static Forwarding instance;
    return instance;
}

void countAnswer(void *ctx, const char *json)
{
    *static_cast<bool *>(ctx) = json != nullptr;
}

// A satellite counts itself the main unit until its first role check, right after start-up;
// give that a moment so the figures are of a settled satellite (they do not depend on it).
void settle(const itest::Sandbox &unit)
{
    testsupport::waitFor(
        [&]
        {
            for (const auto &line : unit.commands())
            {
                if (line.rfind("uci get -p", 0) == 0)
                {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(3));
}

void report(benchmark::State &state, std::vector<double> &micros)
{
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void BM_SatelliteReplyFloor(benchmark::State &state)
{
    if (!satellite().ready())
    {
        state.SkipWithError("satellite not ready");
        return;
    }
    settle(satellite().sandbox());
    static int32_t seq = 1;
    std::vector<double> micros;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        if (!satellite().roundTrip("getlist", seq++))
        {
            state.SkipWithError("round trip failed");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, micros);
}

void forwardedExchange(benchmark::State &state, int satellites)
{
    Forwarding &f = forwarding();
    if (!f.ready)
    {
        state.SkipWithError("installation not ready");
        return;
    }
    settle(f.inst.unit(1));
    settle(f.inst.unit(2));
    f.inst.control(satellites == 2 ? R"({"cmd":"online","unit":"sat2"})" : R"({"cmd":"offline","unit":"sat2"})");
    std::vector<double> micros;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        // A new connection per call, as the daemon's forwarding makes it.
        BusConnectionPtr conn = ble_busConnect();
        bool answered = false;
        if (!conn || ble_busInvoke(conn.get(), "sync", "request", f.message.get(), countAnswer, &answered,
                                   kCallTimeoutMs) != kBusOk || !answered)
        {
            state.SkipWithError("forwarded exchange failed");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, micros);
    state.counters["replies_per_exchange"] =
        static_cast<double>(f.inst.counter("replies.sat1") + f.inst.counter("replies.sat2")) /
        static_cast<double>(std::max<long>(1, f.inst.counter("answers")));
    f.inst.control(R"({"cmd":"reset_counters"})");
}

void BM_ForwardToOneSatellite(benchmark::State &state) { forwardedExchange(state, 1); }
void BM_ForwardToTwoSatellites(benchmark::State &state) { forwardedExchange(state, 2); }

BENCHMARK(BM_SatelliteReplyFloor)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ForwardToOneSatellite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ForwardToTwoSatellites)->UseRealTime()->MinTime(2.0);
} // namespace

BENCHMARK_MAIN();
