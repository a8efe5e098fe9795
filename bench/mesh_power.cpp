// ble_setPowerState against the gateway simulator run as its own process, with one light that
// answers 20 ms after each request, at time scale 1: how long a power set takes end to end
// (the 50-ms polling should add at most 50 ms to the light's answer), and what 1,000 of them
// cost this process (the mesh code and the gateway reader) in CPU time.
#include "mesh/mesh.h"

#include "mesh_common.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace
{
constexpr uint16_t kLight = 0x0002;
constexpr int kSets = 1000;

struct Gateway
{
    std::string root;
    pid_t sim = -1;
    bool up = false;
};

Gateway &gateway()
{
    static Gateway g = [] {
        Gateway out;
        out.root = meshbench::makeRoot("blemeshd-bench-power");
        if (out.root.empty())
        {
            return out;
        }
        setenv("BLEMESHD_ROOT", out.root.c_str(), 1);
        unsetenv("BLEMESHD_TIME_SCALE");
        meshbench::sh("mkdir -p '" + out.root + "/meshgw' '" + out.root + "/etc/config' '" + out.root +
                      "/etc/meshgw-sim' '" + out.root + "/dev'");
        std::ofstream(out.root + "/etc/meshgw-sim/devices")
            << R"([{"uuid":"00112233445566778899aabbccddee02","name":"Bench","address":2,"latency_ms":20}])";
        out.sim = meshbench::spawn({std::string(BLEMESHD_BIN_DIR) + "/sim/meshgw/meshgw-sim", "--root", out.root},
                                   out.root + "/sim.out", out.root + "/sim.err");
        const char *error = nullptr;
        for (int i = 0; i < 200 && MeshGwSockOpen(&error) < 0; ++i)
        {
            MeshGwSockClose();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (MeshGwSockFd() < 0)
        {
            return out;
        }
        MeshGwRegisterCoreCallback(CoreEventHandler);
        pthread_t reader;
        pthread_create(&reader, nullptr, MeshGwSocketReaderThread, nullptr);
        pthread_detach(reader);
        MeshGwSecureLink();
        MeshGwInitialize(0);
        out.up = MeshGwSessionReady() == 1;
        return out;
    }();
    return g;
}

void BM_SetPowerState(benchmark::State &state)
{
    Gateway &g = gateway();
    if (!g.up)
    {
        state.SkipWithError("gateway simulator not reachable or handshake failed");
        return;
    }
    std::vector<double> latencyMs;
    latencyMs.reserve(kSets);
    int failures = 0;
    double cpuBefore = meshbench::selfCpuMs();
    int i = 0;
    for (auto _ : state)
    {
        auto t0 = std::chrono::steady_clock::now();
        failures += ble_setPowerState(kLight, i++ & 1);
        auto t1 = std::chrono::steady_clock::now();
        latencyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    double cpuMs = meshbench::selfCpuMs() - cpuBefore;
    state.counters["p50_ms"] = meshbench::percentile(latencyMs, 0.50);
    state.counters["p90_ms"] = meshbench::percentile(latencyMs, 0.90);
    state.counters["p99_ms"] = meshbench::percentile(latencyMs, 0.99);
    state.counters["min_ms"] = meshbench::percentile(latencyMs, 0.0);
    state.counters["max_ms"] = meshbench::percentile(latencyMs, 1.0);
    state.counters["failures"] = failures;
    state.counters["cpu_ms_total"] = cpuMs;
    state.counters["cpu_us_per_set"] = cpuMs * 1e3 / std::max<size_t>(latencyMs.size(), 1);
}
BENCHMARK(BM_SetPowerState)->Iterations(kSets)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    int rc = meshbench::runWithTracesDiscarded(argc, argv);
    Gateway &g = gateway();
    meshbench::stop(g.sim);
    if (!g.root.empty())
    {
        meshbench::sh("rm -rf '" + g.root + "'");
    }
    return rc;
}
