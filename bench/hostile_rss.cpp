// The daemon's memory under hostile payloads: the real binary with the mesh up against the
// gateway simulator, 20,000 requests through the real sockets, cycling through payloads of
// 47,000 empty objects, a real element followed by tens of thousands of empty ones, 70,000
// numbers, nesting 70,000 deep and a 140,000-character text, between ordinary requests (set,
// get, getlist, act, a trigger kept and removed, an immediate answer); then a burst of 16 of
// the long texts at once, which fills the request queue's slots. Reports the resident
// memory once the daemon is up, after one round of the ordinary requests (every buffer that is
// allocated once is in use by then), its peak during the mix (VmHWM, reset after that round
// where the kernel allows it) and what stays once the mix is over; beside VmRSS, the pages
// only the daemon has written (Private_Dirty of smaps_rollup), without the shared libraries,
// sampled during the mix and after the burst.
#include "core_peer.h"
#include "mesh_common.h"
#include "unit_common.h"

#include "core/core.h"
#include "platform/iot/iot_record.h"
#include "triggers/triggers.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int kRequests = 20000;
constexpr int kLights = 8;
constexpr const char *kTimeScale = "0.05";
constexpr size_t kEmptyObjects = 47000;
// Private_Dirty has no high-water mark of its own: it is read every so many requests of the
// mix, which costs a walk of the daemon's mappings each time.
constexpr int kDirtySampleEvery = 50;

const std::string kLight = R"({"fixed":{"id":"ble_100","category":"light"},"detail":{"on":1}})";

// "[", the first element, then copies of filler until the payload is full, "]".
std::string fullArray(const std::string &first, const std::string &filler, size_t maxElements)
{
    std::string text = "[" + first;
    size_t elements = first.empty() ? 0 : 1;
    while (elements < maxElements && text.size() + filler.size() + 2 <= kIotPayloadMaxChars)
    {
        text += (elements++ != 0 ? "," : "") + filler;
    }
    return text + "]";
}

struct Request
{
    const char *operation;
    std::string payload;
    bool hostile;
    bool trigger; // sent with the seqNum of the trigger kept in this cycle (trig_unreg: never answered)
};

// Small in structure, whole in size: within the JSON budget, so it is queued and handled.
std::string longTextPayload()
{
    return R"([{"fixed":{"id":"ble_100","category":"light"},"detail":{"name":")" + std::string(140000, 'x') + R"("}}])";
}

std::vector<Request> mix()
{
    const std::string emptyObjects = fullArray("", "{}", kEmptyObjects);
    const std::string lightThenEmpty = fullArray(kLight, "{}", static_cast<size_t>(-1));
    const std::string numbers = fullArray("", "0", static_cast<size_t>(-1));
    const size_t depth = (kIotPayloadMaxChars - 1) / 2;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string longText = longTextPayload();
    const std::string off = R"([{"fixed":{"id":"ble_100","category":"light"},"detail":{"on":0}}])";
    const std::string two = "[" + kLight + R"(,{"fixed":{"id":"ble_101","category":"light"},"detail":{"bri":60}}])";
    const std::string trigger =
        R"([{"fixed":{"id":"ble_100","category":"light"},"detail":{"onoff":1,"triggerType":0}}])";
    return {
        {"set", emptyObjects, true, false},
        {"act", emptyObjects, true, false},
        {"act_QR", lightThenEmpty, true, false},
        {"get", emptyObjects, true, false},
        {"getlist", emptyObjects, true, false},
        {"trig_reg", emptyObjects, true, false},
        {"set", lightThenEmpty, true, false},
        {"get", numbers, true, false},
        {"act", numbers, true, false},
        {"set", deep, true, false},
        {"act_QR", deep, true, false},
        {"set", longText, true, false},
        {"click", emptyObjects, true, false},
        {"unlink", emptyObjects, true, false},
        {"set", off, false, false},
        {"get", R"([{"fixed":{"id":"ble_100","category":"light"}}])", false, false},
        {"getlist", "[]", false, false},
        {"act", two, false, false},
        {"trig_reg", trigger, false, true},
        {"trig_unreg", "[]", false, true},
    };
}

// Resets the process's VmHWM to its current RSS; false where the kernel does not allow it.
bool resetPeak(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

class Sender
{
public:
    explicit Sender(BenchPeer &peer) : peer_(peer) {}
    bool send(const Request &r)
    {
        if (std::string_view(r.operation) == "trig_unreg")
        {
            return peer_.send(r.operation, triggerSeq_++, r.payload.c_str());
        }
        return peer_.roundTrip(r.operation, r.trigger ? triggerSeq_ : seq_++, r.payload.c_str());
    }
    // Sent without waiting: its answer is read past by the next round trip.
    bool sendOnly(const char *operation, const std::string &payload)
    {
        return peer_.send(operation, seq_++, payload.c_str());
    }

private:
    BenchPeer &peer_;
    int32_t seq_ = 1;
    int32_t triggerSeq_ = kTriggerSeqMin;
};

void BM_HostileMixRss(benchmark::State &state)
{
    const std::vector<Request> requests = mix();
    for (auto _ : state)
    {
        BenchPeer peer(unitbench::sandboxWithLights(kLights), {"-m", "1"}, kTimeScale);
        if (!peer.ready())
        {
            state.SkipWithError("daemon not ready");
            return;
        }
        const pid_t pid = peer.daemonPid();
        const long atStart = unitbench::statusKb(pid, "VmRSS");
        const long anonAtStart = unitbench::statusKb(pid, "RssAnon");
        const long dirtyAtStart = peer.daemonRollupKb("Private_Dirty");
        Sender sender(peer);
        for (const Request &r : requests)
        {
            if (!r.hostile && !sender.send(r))
            {
                state.SkipWithError("no answer in the ordinary round");
                return;
            }
        }
        // The last removal is not answered: a round trip after it lets the worker finish it.
        peer.roundTrip("getlist", 0, "[]");
        const long warm = unitbench::statusKb(pid, "VmRSS");
        const long dirtyWarm = peer.daemonRollupKb("Private_Dirty");
        const bool peakOfMix = resetPeak(pid);
        long dirtyPeakMix = dirtyWarm;
        for (int i = 0; i < kRequests; ++i)
        {
            if (!sender.send(requests[static_cast<size_t>(i) % requests.size()]))
            {
                state.SkipWithError(("no answer to request " + std::to_string(i)).c_str());
                return;
            }
            if (i % kDirtySampleEvery == kDirtySampleEvery - 1)
            {
                dirtyPeakMix = std::max(dirtyPeakMix, peer.daemonRollupKb("Private_Dirty"));
            }
        }
        // The mix's own peak, before the burst's slots are filled.
        const long peakMix = unitbench::statusKb(pid, "VmHWM");
        const bool peakOfBurst = resetPeak(pid);
        // Then a burst: a queue's worth of whole records sent at once, each waiting in a slot.
        const std::string longText = longTextPayload();
        for (int i = 0; i < kIotReqQueueSize; ++i)
        {
            sender.sendOnly("set", longText);
        }
        peer.roundTrip("getlist", 0, "[]");
        // Once the burst is answered, before the worker's pause gives heap back.
        const long dirtyBurst = peer.daemonRollupKb("Private_Dirty");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters["rss_start_kB"] = static_cast<double>(atStart);
        state.counters["rss_warm_kB"] = static_cast<double>(warm);
        const long peakBurst = unitbench::statusKb(pid, "VmHWM");
        state.counters["rss_peak_kB"] = static_cast<double>(peakBurst > peakMix ? peakBurst : peakMix);
        state.counters["rss_peak_mix_kB"] = static_cast<double>(peakMix);
        state.counters["peak_of_mix"] = peakOfMix ? 1 : 0; // 0: the peak of the daemon's whole life
        // 1: the burst's own peak (VmHWM reset after the mix); 0: the mix's and the burst's
        state.counters["rss_peak_burst_kB"] = static_cast<double>(peakBurst);
        state.counters["peak_of_burst"] = peakOfBurst ? 1 : 0;
        state.counters["rss_end_kB"] = static_cast<double>(unitbench::statusKb(pid, "VmRSS"));
        // The daemon's own heap, buffers and stacks, beside the pages of its mapped libraries.
        state.counters["anon_start_kB"] = static_cast<double>(anonAtStart);
        state.counters["anon_end_kB"] = static_cast<double>(unitbench::statusKb(pid, "RssAnon"));
        // What only this process has written: VmRSS less the libraries' shared pages.
        state.counters["dirty_start_kB"] = static_cast<double>(dirtyAtStart);
        state.counters["dirty_warm_kB"] = static_cast<double>(dirtyWarm);
        // Sampled, so a lower bound of the true peak: after every 50th request of the mix, and
        // once the burst has been answered.
        state.counters["dirty_peak_mix_kB"] = static_cast<double>(dirtyPeakMix);
        state.counters["dirty_burst_kB"] = static_cast<double>(dirtyBurst);
        state.counters["dirty_end_kB"] = static_cast<double>(peer.daemonRollupKb("Private_Dirty"));
    }
}
BENCHMARK(BM_HostileMixRss)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    return meshbench::runWithTracesDiscarded(argc, argv);
}
