// Microseconds per call for the cache work behind getlist, set and unlink. The configuration is
// a real iot_ble file in a throw-away sandbox root, read the way the daemon reads it.
#include "config/config.h"
#include "history/history.h"
#include "platform/iot/iot_record.h"
#include "platform/paths.h"
#include "platform/uci/uci_store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
std::string deviceElement(int addr, int bri)
{
    std::string id = "ble_" + std::to_string(addr);
    return R"({"fixed":{"module":"ble","category":"light","subcategory":1,"supportTriggers":1,"id":")" + id +
           R"("},"detail":{"model":"Light","name":"bGFtcA==","bindStatus":"1","spaceId":"2","uniqueId":")" +
           std::string(24, 'a') + std::to_string(10000000 + addr) + R"(","devId":)" + std::to_string(addr) +
           R"(,"isOnline":"online","briefState":"ok","on":1,"bri":)" + std::to_string(bri) +
           R"(,"rgb":16711680,"ct":300}})";
}

std::string cacheText(int devices)
{
    std::string text = "[";
    for (int i = 1; i <= devices; ++i)
    {
        text += (i > 1 ? "," : "") + deviceElement(i, 50);
    }
    return text + "]";
}

void writeConfig(int devices)
{
    std::string dir = ble_platformPath(kUciConfigDir);
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0)
    {
        abort();
    }
    std::ofstream out(ble_platformPath(kIotBleConfigFile));
    for (int i = 1; i <= devices; ++i)
    {
        out << "config device 'ble_" << i << "'\n\toption module 'ble'\n\toption category 'light'\n"
            << "\toption subcategory '1'\n\toption supportTriggers '1'\n\toption model 'Light'\n"
            << "\toption name 'bGFtcA=='\n\toption bindStatus '1'\n\toption spaceId '2'\n"
            << "\toption uniqueId '" << std::string(24, 'a') << 10000000 + i << "'\n\toption devId '" << i << "'\n\n";
    }
    out.close();
    // The reader keeps the parse of a file only once the file is older than the file clock
    // (1 s unless set); a file the daemon reads has long been there, so this one is trusted
    // at once, as the identity of its stamps still tells one written file from the next.
    ble_uciSetFileClockResolution(0);
}

// getlist over a changed cache, as the handler does it: parse the cached text, merge
// bindStatus/spaceId from the file (already there, as after a poll or a set), and answer with
// the cache text, which the merge left as it was.
void BM_GetlistFromCache(benchmark::State &state)
{
    int devices = static_cast<int>(state.range(0));
    writeConfig(devices);
    HistoryHold().store(cacheText(devices).c_str());
    auto reply = std::make_unique<IotMsgBody>();
    for (auto _ : state)
    {
        HistoryHold hold;
        JsonPtr list = ble_jsonParse(hold.text(), kHistoryCacheSize);
        bool changed = false;
        int rc = ble_config_mergeCache(list.get(), nullptr, nullptr, &changed);
        size_t n = changed ? ble_jsonWrite(list.get(), reply->payload, sizeof reply->payload)
                           : ble_textRewrite(hold.view(), reply->payload, sizeof reply->payload);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(std::to_string(devices) + " devices, " + std::to_string(HistoryHold().view().size()) + " chars");
}
BENCHMARK(BM_GetlistFromCache)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMicrosecond);

// The two halves of that figure on their own: reading the file (once parsed, a look at its
// stamps), and the JSON round trip.
void BM_LoadConfiguration(benchmark::State &state)
{
    int devices = static_cast<int>(state.range(0));
    writeConfig(devices);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ble_config_getDevNum());
    }
}
BENCHMARK(BM_LoadConfiguration)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMicrosecond);

void BM_ParseAndSerialiseCache(benchmark::State &state)
{
    int devices = static_cast<int>(state.range(0));
    HistoryHold().store(cacheText(devices).c_str());
    auto reply = std::make_unique<IotMsgBody>();
    for (auto _ : state)
    {
        HistoryHold hold;
        JsonPtr list = ble_jsonParse(hold.text(), kHistoryCacheSize);
        benchmark::DoNotOptimize(ble_jsonWrite(list.get(), reply->payload, sizeof reply->payload));
    }
}
BENCHMARK(BM_ParseAndSerialiseCache)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMicrosecond);

// A set of one light's brightness on a 250-device cache: the value alternates so that every
// call changes the element and rewrites the text.
void BM_UpdateElementInHistory(benchmark::State &state)
{
    const int devices = 250;
    HistoryHold().store(cacheText(devices).c_str());
    JsonPtr requests[2] = {ble_jsonParse(deviceElement(devices / 2, 40)),
                           ble_jsonParse(deviceElement(devices / 2, 60))};
    int flip = 0;
    for (auto _ : state)
    {
        HistoryHold hold;
        int rc = hold.updateElement(requests[flip].get());
        flip ^= 1;
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_UpdateElementInHistory)->Unit(benchmark::kMicrosecond);

// An unlink's delete of one device from a 250-device cache (the cache is restored untimed).
void BM_DeleteElementInHistory(benchmark::State &state)
{
    const int devices = 250;
    const std::string full = cacheText(devices);
    for (auto _ : state)
    {
        state.PauseTiming();
        HistoryHold().store(full.c_str());
        state.ResumeTiming();
        HistoryHold().forgetDevice("ble_125");
    }
}
BENCHMARK(BM_DeleteElementInHistory)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char **argv)
{
    // A sandbox of our own before anything reads the root; the daemon's log lands there too.
    char root[] = "/tmp/blemeshd-bench-XXXXXX";
    if (mkdtemp(root) == nullptr)
    {
        return 1;
    }
    setenv("BLEMESHD_ROOT", root, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cleanup = std::string("rm -rf '") + root + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
