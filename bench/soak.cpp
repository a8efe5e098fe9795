// Soak: the real daemon with the mesh up on the simulated mesh for a long run at a small time
// scale. Several IoT-manager clients send a mix of requests at once, the gateway simulator has
// faults armed all along (lost, late and foreign answers, wrong states, bad integrity codes,
// tampered frames, sequence gaps), and two rogue peers on endpoint 10 hold connections open: one never
// writes, one trickles bytes. The figures: requests sent and answered (each one exactly once,
// matched by seqNum), replies per second, reply latencies, the daemon's RSS at start and end,
// and any sanitizer report in its stderr. At the end, with the faults cleared, a set must
// still switch a light: a daemon that answers everything with failure has not survived.
//
//   soak_bench [--seconds N] [--time-scale S] [--clients N] [--lights N] [--no-faults]
//              [--build DIR]
//
// BLEMESHD_SOAK_SECONDS overrides --seconds (default 600), so `make bench` can be tried short.
// --build points at another build tree (an ASan build: its blemeshd and meshgw-sim run, this
// program stays the Release one). The exit status is 0 only when every check held.
#include "soak_ledger.h"
#include "unit_common.h"

#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
using soak::Clock;
using soak::Collector;
using soak::Ledger;
using Seconds = std::chrono::duration<double>;

struct Options
{
    double seconds = 600;
    std::string timeScale = "0.05";
    int clients = 4;
    int lights = 8;
    bool faults = true;
    std::string build;
};

constexpr int kFirstLight = 32770;
constexpr int kSwitchAddress = 32760;
constexpr int kAwayLight = 32761; // configured, never in range
// Kept triggers at most at one time: well below the daemon's table.
constexpr size_t kMaxKeptTriggers = 20;
// A request still unanswered this long after it was sent is reported as never answered.
constexpr auto kReplyDeadline = std::chrono::seconds(60);
// Requests sent back to back by the burst client, more than the queue holds.
constexpr int kBurst = 24;

std::string lightId(int address)
{
    return "ble_" + std::to_string(address);
}

std::string configSection(int address, const char *category)
{
    return "\nconfig device '" + lightId(address) + "'\n\toption module 'ble'\n\toption category '" + category +
           "'\n\toption devId '" + std::to_string(address) + "'\n\toption uniqueId '" + unitbench::uuidOf(address) +
           "'\n";
}

itest::SandboxOptions sandboxOptions(int lights)
{
    itest::SandboxOptions o;
    std::string devices = "[";
    std::string config = "config iot_ble 'iot_ble'\n";
    for (int i = 0; i < lights; ++i)
    {
        const int address = kFirstLight + i;
        // Answer times from none to 200 ms (before the time scale), so answers overlap polls.
        devices += R"({"uuid":")" + unitbench::uuidOf(address) + R"(","address":)" + std::to_string(address) +
                   R"(,"on":1,"latency_ms":)" + std::to_string((i * 37) % 200) + "},";
        config += configSection(address, "light");
    }
    devices += R"({"uuid":")" + unitbench::uuidOf(kSwitchAddress) + R"(","address":)" + std::to_string(kSwitchAddress) +
               R"(,"models":[19,21]},)";
    devices += R"({"uuid":")" + unitbench::uuidOf(kAwayLight) + R"(","address":)" + std::to_string(kAwayLight) +
               R"(,"in_range":false}])";
    config += configSection(kSwitchAddress, "switch") + configSection(kAwayLight, "light");
    o.devices = devices;
    o.iotBle = config;
    return o;
}

// ---------------------------------------------------------------------------------------
// The clients
// ---------------------------------------------------------------------------------------

struct Shared
{
    Shared(const Options &o, const itest::Sandbox &sb, Ledger &l, Clock::time_point e)
        : options(o), sandbox(sb), ledger(l), end(e)
    {
    }
    const Options &options;
    const itest::Sandbox &sandbox;
    Ledger &ledger;
    Clock::time_point end;
    std::atomic<int32_t> nextSeq{1};
    std::mutex triggersLock;
    std::vector<int32_t> keptTriggers; // guarded by triggersLock
    std::atomic<long> lateAnswers{0};  // past kReplyDeadline while the client waited

    bool running() const { return Clock::now() < end; }
};

std::string element(int address, const char *category, const std::string &detail)
{
    return R"({"fixed":{"id":")" + lightId(address) + R"(","category":")" + category +
           R"(","module":"ble"},"detail":)" + detail + "}";
}

class Client
{
public:
    Client(Shared &shared, unsigned seed) : s_(shared), rng_(seed) {}

    void run()
    {
        while (s_.running())
        {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 20)));
        }
    }

    // Back-to-back getlists now and then: more than the queue holds, so some are refused at
    // once; each must still be answered exactly once.
    void burst()
    {
        std::vector<int32_t> seqs;
        for (int i = 0; i < kBurst && s_.running(); ++i)
        {
            int32_t seq = s_.nextSeq++;
            if (send("getlist", seq, "[]", "light", true))
            {
                seqs.push_back(seq);
            }
        }
        for (int32_t seq : seqs)
        {
            if (!s_.ledger.waitAnswer(seq, kReplyDeadline))
            {
                ++s_.lateAnswers;
            }
        }
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    int anyLight() { return kFirstLight + pick(0, s_.options.lights - 1); }
    // Now and then a device that is not a plain, reachable light.
    int anyDevice()
    {
        int r = pick(0, 19);
        return r == 0 ? kAwayLight : r == 1 ? 99 : anyLight();
    }

    std::string lightCommand()
    {
        switch (pick(0, 4))
        {
        case 0:
            return R"({"on":)" + std::to_string(pick(0, 1)) + "}";
        case 1:
            return R"({"bri":)" + std::to_string(pick(0, 100)) + "}";
        case 2:
            return R"({"rgb":)" + std::to_string(pick(0, 0xFFFFFF)) + "}";
        case 3:
            return R"({"ct":)" + std::to_string(pick(2700, 6500)) + "}";
        default:
            return R"({"on":1,"bri":)" + std::to_string(pick(1, 100)) + R"(,"rgb":)" +
                   std::to_string(pick(0, 0xFFFFFF)) + "}";
        }
    }

    std::string actList()
    {
        std::string list = "[";
        int n = pick(1, 3);
        for (int i = 0; i < n; ++i)
        {
            list += std::string(i ? "," : "") + (pick(0, 4) == 0 ? element(kSwitchAddress, "switch", R"({"on":1})")
                                                                 : element(anyDevice(), "light", lightCommand()));
        }
        return list + "]";
    }

    std::string triggerList(int type)
    {
        std::string list = "[";
        int n = pick(1, 2);
        for (int i = 0; i < n; ++i)
        {
            std::string detail = R"({"onoff":)" + std::to_string(pick(0, 1));
            if (i == 0)
            {
                detail += R"(,"triggerType":)" + std::to_string(type);
            }
            list += std::string(i ? "," : "") + R"({"fixed":{"id":")" + lightId(anyLight()) +
                    R"(","category":"light"},"detail":)" + detail + "}}";
        }
        return list + "]";
    }

    bool send(const std::string &op, int32_t seq, const std::string &payload, const std::string &category,
              bool expectAnswer)
    {
        auto record = itest::makeOperation(op, seq, payload, category);
        const bool unreg = op == "trig_unreg";
        unreg ? s_.ledger.addUnreg(seq) : s_.ledger.add(seq, op, expectAnswer);
        if (s_.sandbox.send(record.get(), sizeof(IotMsg), std::chrono::seconds(20)) != 0)
        {
            unreg ? s_.ledger.unsentUnreg(seq) : s_.ledger.unsent(seq);
            return false;
        }
        return true;
    }

    void call(const std::string &op, const std::string &payload, const std::string &category = "light")
    {
        int32_t seq = s_.nextSeq++;
        if (send(op, seq, payload, category, true) && !s_.ledger.waitAnswer(seq, kReplyDeadline))
        {
            ++s_.lateAnswers;
        }
    }

    void triggerStep()
    {
        int32_t unreg = 0;
        {
            std::lock_guard<std::mutex> guard(s_.triggersLock);
            if (s_.keptTriggers.size() >= kMaxKeptTriggers || (!s_.keptTriggers.empty() && pick(0, 2) == 0))
            {
                size_t i = static_cast<size_t>(pick(0, static_cast<int>(s_.keptTriggers.size()) - 1));
                unreg = s_.keptTriggers[i];
                s_.keptTriggers.erase(s_.keptTriggers.begin() + static_cast<long>(i));
            }
        }
        if (unreg != 0)
        {
            send("trig_unreg", unreg, "", "trigger", false);
            return;
        }
        int type = pick(0, 3) == 0 ? 1 : 0;
        int32_t seq = s_.nextSeq++;
        if (!send("trig_reg", seq, triggerList(type), "trigger", true))
        {
            return;
        }
        if (type == 0)
        {
            std::lock_guard<std::mutex> guard(s_.triggersLock);
            s_.keptTriggers.push_back(seq);
        }
        if (!s_.ledger.waitAnswer(seq, kReplyDeadline))
        {
            ++s_.lateAnswers;
        }
    }

    void step()
    {
        int r = pick(0, 99);
        if (r < 20)
        {
            call("get", R"([{"fixed":{"id":")" + lightId(anyDevice()) + R"(","category":"light"}}])");
        }
        else if (r < 35)
        {
            call("getlist", "[]");
        }
        else if (r < 58)
        {
            int address = anyDevice();
            bool isSwitch = pick(0, 9) == 0;
            call("set",
                 "[" +
                     (isSwitch ? element(kSwitchAddress, "switch", R"({"on":)" + std::to_string(pick(0, 1)) + "}")
                               : element(address, "light", lightCommand())) +
                     "]");
        }
        else if (r < 66)
        {
            call("act", actList());
        }
        else if (r < 74)
        {
            call("act_QR", actList());
        }
        else if (r < 84)
        {
            triggerStep();
        }
        else if (r < 92)
        {
            call("getscan", "");
        }
        else if (r < 93)
        {
            call("startscan", "{}");
        }
        else if (r < 96)
        {
            call("click", "");
        }
        else if (r < 97)
        {
            call("no_such_op", "[]");
        }
        else if (r < 98)
        {
            call("set", "[{"); // malformed
        }
        else
        {
            call("get", R"([{"fixed":{"id":")" + lightId(anyLight()) + R"(","category":"light"}}])");
        }
    }

    Shared &s_;
    std::mt19937 rng_;
};

// Connects to the daemon's endpoint 10; -1 when it cannot.
int connectDaemon(const itest::Sandbox &sandbox)
{
    sockaddr_un addr;
    if (!ble_unixAddress(sandbox.path("/var/run/iotmsg/10.sock"), &addr))
    {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
    {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Peers on endpoint 10 that never complete a record: `trickle` false connects and writes
// nothing, true writes a few bytes every 10 ms. Each connection lasts until the daemon drops
// it; the longest hold is kept (a receiver that let a trickler stay would show it here).
struct RoguePeer
{
    RoguePeer(Shared &shared, bool trickles) : s(shared), trickle(trickles) {}
    void run()
    {
        std::vector<char> bytes(64, 'x');
        while (s.running())
        {
            int fd = connectDaemon(s.sandbox);
            if (fd < 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            ++connections;
            auto start = Clock::now();
            const auto cap = std::chrono::seconds(30);
            // Once the clients have stopped nothing else wakes the daemon's endpoint, and it
            // drops a connection past its deadline only when it next looks; so only holds
            // while traffic flows count.
            while (s.running())
            {
                if (Clock::now() - start > cap)
                {
                    ++held;
                    break;
                }
                if (trickle && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN && errno != EINTR)
                {
                    break;
                }
                struct pollfd pfd = {fd, POLLIN | POLLRDHUP, 0};
                if (poll(&pfd, 1, 10) > 0)
                {
                    char c;
                    if (recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
                    {
                        break;
                    }
                }
            }
            double heldMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            longestMs = std::max(longestMs.load(), heldMs);
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    Shared &s;
    bool trickle;
    std::atomic<long> connections{0};
    std::atomic<long> held{0}; // connections still open after 30 s
    std::atomic<double> longestMs{0};
};

// Keeps a few faults armed at the gateway simulator all along.
struct FaultInjector
{
    FaultInjector(Shared &shared, unsigned seed) : s(shared), rng(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    void run()
    {
        const std::vector<std::string> kinds = {"lose",     "late",   "other_first", "wrong_state",
                                                "bad_code", "tamper", "sequence_gap"};
        while (s.running())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(100, 500)));
            JsonPtr armed = itest::meshControl(s.sandbox, R"({"cmd":"faults"})");
            if (ble_jsonLength(itest::member(armed.get(), {"faults"})) >= 6)
            {
                continue;
            }
            const std::string &kind = kinds[static_cast<size_t>(pick(0, static_cast<int>(kinds.size()) - 1))];
            std::string request = R"({"cmd":"fault","kind":")" + kind + R"(")";
            const int address = pick(0, 3) == 0 ? 0 : kFirstLight + pick(0, s.options.lights - 1);
            if (kind == "lose" || kind == "late" || kind == "other_first" || kind == "wrong_state")
            {
                request += R"(,"address":)" + std::to_string(address == 0 && kind != "lose" ? kFirstLight : address);
            }
            if (kind == "late")
            {
                request += R"(,"delay_ms":)" + std::to_string(pick(200, 4000));
            }
            request += "}";
            JsonPtr answer = itest::meshControl(s.sandbox, request);
            if (answer != nullptr && json_object_get_boolean(ble_jsonMember(answer.get(), "ok")))
            {
                ++armedCount[kind];
            }
        }
    }
    Shared &s;
    std::mt19937 rng;
    std::map<std::string, long> armedCount; // read after the thread ended
};

// With the faults cleared, a set on the first light: its result (a light the lost polls marked
// offline comes back at the next poll, so a few tries), -1 when it went unanswered.
int switchesALight(Shared &s)
{
    itest::meshControl(s.sandbox, R"({"cmd":"clear_faults"})");
    int result = -1;
    for (int attempt = 0; attempt < 10 && result != 0; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int32_t seq = s.nextSeq++;
        auto record = itest::makeOperation("set", seq, "[" + element(kFirstLight, "light", R"({"on":1})") + "]");
        s.ledger.add(seq, "set", true);
        if (s.sandbox.send(record.get(), sizeof(IotMsg), std::chrono::seconds(20)) != 0)
        {
            s.ledger.unsent(seq);
            continue;
        }
        result = s.ledger.waitAnswer(seq, kReplyDeadline) ? s.ledger.result(seq) : -1;
    }
    return result;
}

std::string sanitizerReport(const std::string &err)
{
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: ThreadSanitizer", "runtime error:"})
    {
        size_t at = err.find(mark);
        if (at != std::string::npos)
        {
            return err.substr(at, 4000);
        }
    }
    return "";
}

bool parseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--no-faults")
        {
            o->faults = false;
        }
        else if (a == "--seconds" && (v = value()))
        {
            o->seconds = atof(v);
        }
        else if (a == "--time-scale" && (v = value()))
        {
            o->timeScale = v;
        }
        else if (a == "--clients" && (v = value()))
        {
            o->clients = std::max(1, atoi(v));
        }
        else if (a == "--lights" && (v = value()))
        {
            o->lights = std::max(1, atoi(v));
        }
        else if (a == "--build" && (v = value()))
        {
            o->build = v;
        }
        else
        {
            fprintf(stderr,
                    "usage: %s [--seconds N] [--time-scale S] [--clients N] [--lights N] [--no-faults] "
                    "[--build DIR]\n",
                    argv[0]);
            return false;
        }
    }
    if (const char *env = getenv("BLEMESHD_SOAK_SECONDS"); env != nullptr && *env != '\0')
    {
        o->seconds = atof(env);
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
    {
        return 2;
    }
    if (!options.build.empty())
    {
        // The harness finds the daemon and the simulator through this.
        setenv("BLEMESHD_BIN_DIR", options.build.c_str(), 1);
    }
    printf("soak: %s/src/blemeshd, %.0f s at time scale %s, %d clients, %d lights, faults %s\n",
           itest::binDir().c_str(), options.seconds, options.timeScale.c_str(), options.clients, options.lights,
           options.faults ? "on" : "off");
    fflush(stdout);

    Ledger ledger;
    itest::Sandbox sandbox(sandboxOptions(options.lights));
    Collector collector(sandbox, ledger);
    itest::DaemonOptions daemonOptions;
    daemonOptions.timeScale = options.timeScale;
    auto daemon = std::make_unique<itest::Daemon>(sandbox, std::vector<std::string>{"-m", "1"}, daemonOptions);
    bool ready = sandbox.ok() && collector.listening() && daemon->started() &&
                 testsupport::waitFor(
                     [&]
                     {
                         JsonPtr s = itest::meshControl(sandbox, R"({"cmd":"status"})");
                         return itest::member(s.get(), {"network"}) != nullptr;
                     });
    if (!ready)
    {
        fprintf(stderr, "soak: the daemon did not bring its mesh up\n%s\n", sandbox.console().c_str());
        return 1;
    }
    const long rssStart = unitbench::statusKb(daemon->pid(), "VmRSS:");

    Shared shared(options, sandbox, ledger,
                  Clock::now() + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000)));
    const auto begin = Clock::now();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> threads;
    for (int i = 0; i < options.clients; ++i)
    {
        clients.push_back(std::make_unique<Client>(shared, 1000u + static_cast<unsigned>(i)));
        threads.emplace_back([c = clients.back().get()] { c->run(); });
    }
    Client burster(shared, 77);
    threads.emplace_back(
        [&]
        {
            for (int tick = 1; shared.running(); ++tick)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (tick % 200 == 0)
                {
                    burster.burst();
                }
            }
        });
    RoguePeer silent(shared, false), trickler(shared, true);
    threads.emplace_back([&] { silent.run(); });
    threads.emplace_back([&] { trickler.run(); });
    FaultInjector injector(shared, 4242);
    if (options.faults)
    {
        threads.emplace_back([&] { injector.run(); });
    }
    // RSS every 10 s: the first sample after a minute's warm-up and the last are compared.
    std::vector<std::pair<double, long>> rss;
    std::atomic<bool> sampling{true};
    std::thread sampler(
        [&]
        {
            while (sampling)
            {
                rss.emplace_back(Seconds(Clock::now() - begin).count(), unitbench::statusKb(daemon->pid(), "VmRSS:"));
                for (int i = 0; i < 100 && sampling; ++i)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });

    for (auto &t : threads)
    {
        t.join();
    }
    const double runSeconds = Seconds(Clock::now() - begin).count();
    // Whatever is still in flight gets its time, then a moment more for any second answer.
    ledger.waitAll(kReplyDeadline);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sampling = false;
    sampler.join();
    const long rssEnd = unitbench::statusKb(daemon->pid(), "VmRSS:");
    const long hwm = unitbench::statusKb(daemon->pid(), "VmHWM:");
    const bool alive = daemon->running();
    JsonPtr counters = itest::meshControl(sandbox, R"({"cmd":"counters"})");
    const int finalSet = alive ? switchesALight(shared) : -1;

    printf("\n");
    bool ok = ledger.report(runSeconds);
    printf("late answers (past %ld s while a client waited): %ld\n",
           static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kReplyDeadline).count()),
           shared.lateAnswers.load());
    printf("partial records at endpoint 6: %ld\n", collector.partialRecords());
    const std::string console = sandbox.console();
    long refusals = 0;
    for (size_t at = console.find("Exceed the max count"); at != std::string::npos;
         at = console.find("Exceed the max count", at + 1))
    {
        ++refusals;
    }
    printf("requests refused at a full queue (console): %ld; console %zu kB\n", refusals, console.size() / 1024);
    printf("silent peer: %ld connections, longest held %.0f ms, %ld never dropped\n", silent.connections.load(),
           silent.longestMs.load(), silent.held.load());
    printf("trickling peer: %ld connections, longest held %.0f ms, %ld never dropped\n", trickler.connections.load(),
           trickler.longestMs.load(), trickler.held.load());
    if (options.faults)
    {
        printf("faults armed:");
        for (const auto &[kind, n] : injector.armedCount)
        {
            printf(" %s %ld", kind.c_str(), n);
        }
        printf("\n");
    }
    json_object *c = itest::member(counters.get(), {"counters"});
    printf("simulator: frames received %s, sent %s, sequence errors %s, integrity errors %s\n",
           ble_jsonString(ble_jsonMember(c, "frames_received")).c_str(),
           ble_jsonString(ble_jsonMember(c, "frames_sent")).c_str(),
           ble_jsonString(ble_jsonMember(c, "sequence_errors")).c_str(),
           ble_jsonString(ble_jsonMember(c, "integrity_errors")).c_str());
    long rssWarm = rssStart;
    for (const auto &[t, kb] : rss)
    {
        if (t >= 60 && kb > 0)
        {
            rssWarm = kb;
            break;
        }
    }
    printf("daemon RSS: start %ld kB, after warm-up %ld kB, end %ld kB, peak %ld kB\n", rssStart, rssWarm, rssEnd, hwm);
    printf("daemon RSS every 10 s (kB):");
    for (const auto &[t, kb] : rss)
    {
        printf(" %ld", kb);
    }
    printf("\n");
    printf("after the run, faults cleared: a set on %s gave result %d\n", lightId(kFirstLight).c_str(), finalSet);
    if (finalSet != 0)
    {
        printf("finding: the daemon no longer switches a light\n");
        ok = false;
    }
    // A leak shows as growth after the first minute, once caches, the history and the trigger
    // table have found their size; a fifth more is not jitter (nor an ASan build's quarantine).
    if (runSeconds >= 120 && rssWarm > 0 && rssEnd > rssWarm + std::max(2048L, rssWarm / 5))
    {
        printf("finding: the daemon's RSS grew from %ld kB to %ld kB after the first minute\n", rssWarm, rssEnd);
        ok = false;
    }
    if (!alive)
    {
        printf("finding: the daemon ended during the run (status %d)\n",
               daemon->waitExit(std::chrono::seconds(0)).value_or(-2));
        ok = false;
    }
    daemon->stop();
    const std::string report = sanitizerReport(daemon->stderrText());
    if (!report.empty())
    {
        printf("finding: sanitizer report in the daemon's stderr:\n%s\n", report.c_str());
        ok = false;
    }
    printf("soak: %s\n", ok ? "every check held" : "FAILED");
    return ok ? 0 : 1;
}
