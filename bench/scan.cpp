// A full scan and a link at time scale 1 on one unit: a new light in range is heard,
// associated, described and linked. The figures beside the daemon's own fixed waits of the same
// path show its overhead.
#include "mesh_common.h"
#include "unit_common.h"

#include <chrono>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

void BM_FullScanAndLink(benchmark::State &state)
{
    auto h = unitbench::start(
        1, "", R"({"uuid":"00112233445566778899aabbccddeeff","name":"NewLamp","models":[19,20]})");
    if (h == nullptr)
    {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    auto call = [&](const char *operation, const std::string &payload) {
        return h->manager.call(*itest::makeOperation(operation, h->manager.nextSeq(), payload),
                               std::chrono::seconds(120));
    };
    // Let the first poll and the network settle, so the scan has the mesh to itself.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto _ : state)
    {
        auto begin = Clock::now();
        call("startscan", "{}");
        itest::RecordPtr result;
        testsupport::waitFor(
            [&] {
                result = call("getscan", "");
                if (result != nullptr && result->body.result == 2)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return false;
                }
                return true;
            },
            std::chrono::minutes(2));
        double scanSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        JsonPtr found = result ? ble_jsonParse(result->body.payload, sizeof result->body.payload) : nullptr;
        std::string id(ble_jsonText(itest::member(ble_jsonAt(found.get(), 0), {"fixed", "id"})));
        auto linkBegin = Clock::now();
        auto linked = call("link", R"([{"fixed":{"id":")" + id + R"("}}])");
        double linkMs = std::chrono::duration<double, std::milli>(Clock::now() - linkBegin).count();
        state.counters["scan_s"] = scanSeconds;
        state.counters["found"] = static_cast<double>(ble_jsonLength(found.get()));
        state.counters["link_ms"] = linkMs;
        state.counters["link_result"] = linked ? linked->body.result : -1;
    }
}
BENCHMARK(BM_FullScanAndLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char **argv) { return meshbench::runWithTracesDiscarded(argc, argv); }
