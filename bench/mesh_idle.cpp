// The real blemeshd with the mesh up (-m 1, time scale 1) in a sandbox root with three lights
// and a switch, registered with a stand-in IoT manager, left alone for 60 seconds: the CPU time
// it spends idle (the gateway reader, the polling thread and whatever else wakes up).
#include "mesh_common.h"

#include "platform/iot/iot_record.h"
#include "platform/iotmsg/iotmsg.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
constexpr int kIdleSeconds = 60;

// The manager's thread outlives the benchmark function: nothing it touches lives on its stack.
std::atomic<bool> registered{false};
MsgHandle manager{};

const char *kDevices = R"([
  {"uuid":"0102030405060708090a0b0c0d0e0f10","name":"Desk","address":32770,"on":1,"level":136},
  {"uuid":"1112131415161718191a1b1c1d1e1f20","name":"Hall","address":32771},
  {"uuid":"2122232425262728292a2b2c2d2e2f30","name":"Porch","address":32772},
  {"uuid":"3132333435363738393a3b3c3d3e3f40","name":"Wall","models":[19,21],"address":32773}
])";

void BM_IdleWithMeshUp(benchmark::State &state)
{
    std::string root = meshbench::makeRoot("blemeshd-bench-idle");
    std::string bin = BLEMESHD_BIN_DIR;
    std::string src = BLEMESHD_SOURCE_DIR;
    std::ofstream(root + ".devices") << kDevices;
    if (!meshbench::sh("'" + src + "/sim/sandbox/blemesh-mkroot' --build '" + bin + "' --devices '" + root +
                       ".devices' '" + root + "' >/dev/null"))
    {
        state.SkipWithError("blemesh-mkroot failed");
        return;
    }
    setenv("BLEMESHD_ROOT", root.c_str(), 1);
    unsetenv("BLEMESHD_TIME_SCALE");
    std::string path = std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", (root + "/bin:" + path).c_str(), 1);

    // The IoT manager's endpoint: takes the registration and every later record.
    if (msg_srvInit(kIotEndpointManager, &manager) != 0)
    {
        state.SkipWithError("endpoint 6 not available");
        return;
    }
    std::thread serve([] {
        auto record = std::make_unique<IotMsg>();
        for (;;)
        {
            if (msg_recv(&manager, record.get()) == 0 && record->type == kIotMsgTypeRegister)
            {
                registered.store(true);
            }
        }
    });
    serve.detach();

    pid_t daemon = meshbench::spawn({bin + "/src/blemeshd", "-m", "1"}, root + "/var/log/blemeshd.stdout",
                                    root + "/var/log/blemeshd.stderr");
    for (int i = 0; i < 600 && !registered.load(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!registered.load())
    {
        meshbench::stop(daemon);
        state.SkipWithError("the daemon did not register");
        return;
    }
    double bringUpCpu = meshbench::processCpuMs(daemon);
    for (auto _ : state)
    {
        double before = meshbench::processCpuMs(daemon);
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        double after = meshbench::processCpuMs(daemon);
        state.counters["idle_cpu_ms"] = after - before;
        state.counters["idle_cpu_percent"] = (after - before) / (kIdleSeconds * 10.0);
    }
    state.counters["bringup_cpu_ms"] = bringUpCpu;
    meshbench::stop(daemon);
    meshbench::sh("'" + src + "/sim/sandbox/blemesh-mkroot' --stop '" + root + "'; rm -rf '" + root + "' '" + root +
                  ".devices'");
}
BENCHMARK(BM_IdleWithMeshUp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char **argv) { return meshbench::runWithTracesDiscarded(argc, argv); }
