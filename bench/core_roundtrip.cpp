// Round trips at the IoT manager's endpoint through the real sockets, each figure beside the
// floor measured in the same run: a program that does the same socket work with no logic
// (bench/iotmsg_floor.cpp). Cases: an operation the message loop answers at once ("click"),
// and three that go through the queue and the worker: get of one device and getlist of 8, both
// answered from the history cache, with the mesh off and (getlist) with the mesh up against the
// gateway simulator, and both again for lights without "bindStatus" and "spaceId" ("unplaced":
// each answer logs a line per missing key). Each at 1 and at 8 requests in flight. The rounds run every case one after
// another, each with its own floor just before it, and the ratios reported are the medians of
// the rounds' ratios, so that a shared machine's load shifts both sides alike.
//
//   core_roundtrip_bench [--seconds S] [--rounds N] [--cpus SERVER,CLIENT] [--no-mesh]
//
// --cpus pins the daemon's (or the floor's) threads to SERVER and this client to CLIENT.
#include "core_peer.h"
#include "unit_common.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 8;

// The lights of unitbench::sandboxWithLights with every property the IoT manager stores, as on
// a router (a section without them has each request log the defaults it assumes).
itest::SandboxOptions withLights(bool placed = true)
{
    itest::SandboxOptions options = unitbench::sandboxWithLights(kDevices);
    std::string config = "config iot_ble 'iot_ble'\n";
    for (int i = 0; i < kDevices; ++i)
    {
        const std::string address = std::to_string(100 + i);
        config += "\nconfig device 'ble_" + address +
                  "'\n\toption module 'ble'\n\toption category 'light'\n\toption subcategory '1'\n"
                  "\toption supportTriggers '1'\n\toption model 'Light'\n\toption name 'bGFtcA=='\n" +
                  std::string(placed ? "\toption bindStatus '1'\n\toption spaceId '2'\n" : "") + "\toption devId '" +
                  address + "'\n\toption uniqueId '" + unitbench::uuidOf(100 + i) + "'\n";
    }
    options.iotBle = config;
    return options;
}
const char *const kGetPayload = R"([{"fixed":{"id":"ble_100","category":"light"}}])";

struct Options
{
    double seconds = 1.0;
    int rounds = 3;
    int serverCpu = -1;
    int clientCpu = -1;
    bool mesh = true;
};

bool pin(pid_t tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// Every thread the process has now; threads it starts later inherit the mask.
bool pinProcess(pid_t pid, int cpu)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr)
    {
        return false;
    }
    bool all = true;
    while (dirent *entry = readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            all = pin(static_cast<pid_t>(atoi(entry->d_name)), cpu) && all;
        }
    }
    closedir(dir);
    return all;
}

int32_t nextSeq()
{
    static int32_t seq = 1;
    return seq++;
}

struct Figure
{
    double perSecond = 0;
    double p50Us = 0;
    double maxUs = 0;
};

// depth requests kept in flight for about `seconds`: each reply read sends the next request.
bool measure(BenchPeer &peer, const char *operation, const char *payload, int depth, double seconds, Figure *out)
{
    std::map<int32_t, Clock::time_point> sentAt;
    std::vector<double> micros;
    micros.reserve(1 << 17);
    auto sendOne = [&]
    {
        int32_t seq = nextSeq();
        sentAt[seq] = Clock::now();
        return peer.send(operation, seq, payload);
    };
    for (int i = 0; i < depth; ++i)
    {
        if (!sendOne())
        {
            return false;
        }
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point last = start;
    size_t done = 0;
    while (!sentAt.empty())
    {
        int32_t seq = 0;
        if (!peer.receiveAny(&seq))
        {
            return false;
        }
        auto it = sentAt.find(seq);
        if (it == sentAt.end())
        {
            continue; // a late reply of an earlier case
        }
        last = Clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(last - it->second).count());
        sentAt.erase(it);
        ++done;
        if (last < end && !sendOne())
        {
            return false;
        }
    }
    std::sort(micros.begin(), micros.end());
    out->perSecond = static_cast<double>(done) / std::chrono::duration<double>(last - start).count();
    out->p50Us = micros.empty() ? 0 : micros[micros.size() / 2];
    out->maxUs = micros.empty() ? 0 : micros.back();
    return true;
}

struct Case
{
    std::string name;
    BenchPeer *peer;
    const char *operation;
    const char *payload;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
        {
            o->seconds = atof(argv[++i]);
        }
        else if (a == "--rounds" && i + 1 < argc)
        {
            o->rounds = atoi(argv[++i]);
        }
        else if (a == "--cpus" && i + 1 < argc && sscanf(argv[++i], "%d,%d", &o->serverCpu, &o->clientCpu) == 2)
        {
        }
        else if (a == "--no-mesh")
        {
            o->mesh = false;
        }
        else
        {
            fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--cpus SERVER,CLIENT] [--no-mesh]\n", argv[0]);
            return false;
        }
    }
    return o->seconds > 0 && o->rounds > 0;
}
} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, &options))
    {
        return 2;
    }
    BenchPeer floor({}, {}, "", BLEMESHD_BIN_DIR "/bench/helpers/iotmsg_floor");
    // The devices that getlist lists are configured and in the simulator; two getlists fill the
    // history cache (the first builds the list, the second stores the merged one).
    BenchPeer daemon(withLights());
    // The same lights without "bindStatus" and "spaceId": every answer logs a line per key.
    BenchPeer unplaced(withLights(false));
    std::unique_ptr<BenchPeer> meshDaemon;
    if (options.mesh)
    {
        meshDaemon = std::make_unique<BenchPeer>(withLights(), std::vector<std::string>{"-m", "1"}, "");
    }
    if (!floor.ready() || !daemon.ready() || !unplaced.ready() || (meshDaemon && !meshDaemon->ready()))
    {
        fprintf(stderr, "floor or daemon not ready\n");
        return 1;
    }
    // For a profiler to attach to.
    fprintf(stderr, "floor pid %d, daemon pid %d, mesh daemon pid %d\n", static_cast<int>(floor.daemonPid()),
            static_cast<int>(daemon.daemonPid()), meshDaemon ? static_cast<int>(meshDaemon->daemonPid()) : -1);
    for (BenchPeer *p : {&daemon, &unplaced, meshDaemon.get()})
    {
        for (int i = 0; p != nullptr && i < 2; ++i)
        {
            p->roundTrip("getlist", nextSeq());
        }
    }
    if (options.serverCpu >= 0)
    {
        bool pinned = pinProcess(floor.daemonPid(), options.serverCpu) && pinProcess(daemon.daemonPid(), options.serverCpu) &&
                      pinProcess(unplaced.daemonPid(), options.serverCpu) &&
                      (!meshDaemon || pinProcess(meshDaemon->daemonPid(), options.serverCpu)) && pin(0, options.clientCpu);
        if (!pinned)
        {
            fprintf(stderr, "could not pin to cpus %d,%d\n", options.serverCpu, options.clientCpu);
            return 1;
        }
    }
    std::vector<Case> cases = {
        {"immediate (click)", &daemon, "click", "[]"},
        {"get, cache", &daemon, "get", kGetPayload},
        {"getlist 8, cache, mesh off", &daemon, "getlist", "[]"},
        {"get, cache, unplaced", &unplaced, "get", kGetPayload},
        {"getlist 8, cache, unplaced", &unplaced, "getlist", "[]"},
    };
    if (meshDaemon)
    {
        cases.push_back({"getlist 8, cache, mesh up", meshDaemon.get(), "getlist", "[]"});
    }
    const int depths[] = {1, 8};
    // [depth][case] -> one ratio per round; the floor's own figures beside them.
    std::map<int, std::map<size_t, std::vector<double>>> ratios;
    std::map<int, std::map<size_t, std::vector<double>>> p50s;
    std::map<int, std::map<size_t, std::vector<double>>> maxes;
    std::map<int, std::vector<double>> floorRates;
    std::map<int, std::vector<double>> floorP50s;
    for (int round = 0; round < options.rounds; ++round)
    {
        for (int depth : depths)
        {
            for (size_t c = 0; c < cases.size(); ++c)
            {
                Figure base;
                Figure own;
                if (!measure(floor, "click", "[]", depth, options.seconds, &base) ||
                    !measure(*cases[c].peer, cases[c].operation, cases[c].payload, depth, options.seconds, &own))
                {
                    fprintf(stderr, "round trip failed: %s, %d in flight\n", cases[c].name.c_str(), depth);
                    return 1;
                }
                floorRates[depth].push_back(base.perSecond);
                floorP50s[depth].push_back(base.p50Us);
                ratios[depth][c].push_back(own.perSecond / base.perSecond);
                p50s[depth][c].push_back(own.p50Us);
                maxes[depth][c].push_back(own.maxUs);
            }
        }
    }
    printf("round trips per second as a ratio to the floor, median of %d rounds of %.1f s%s\n", options.rounds,
           options.seconds, options.serverCpu >= 0 ? "" : " (not pinned)");
    if (options.serverCpu >= 0)
    {
        printf("daemon and floor on cpu %d, client on cpu %d\n", options.serverCpu, options.clientCpu);
    }
    printf("%-28s %9s %12s %9s %12s %12s\n", "case", "in flight", "ratio", "p50 us", "max us", "floor /s");
    for (int depth : depths)
    {
        printf("%-28s %9d %12s %9.1f %12s %12.0f\n", "floor", depth, "1", median(floorP50s[depth]), "",
               median(floorRates[depth]));
        for (size_t c = 0; c < cases.size(); ++c)
        {
            printf("%-28s %9d %12.2f %9.1f %12.0f\n", cases[c].name.c_str(), depth, median(ratios[depth][c]),
                   median(p50s[depth][c]), median(maxes[depth][c]));
        }
    }
    return 0;
}
