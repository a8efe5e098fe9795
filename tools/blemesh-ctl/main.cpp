// blemesh-ctl: the IoT manager's side of blemeshd, for people and tests.
//
//   blemesh-ctl [--root DIR] serve
//   blemesh-ctl [--root DIR] call OP [PAYLOAD] [--category C] [--module M] [--seq N] [--timeout S] [--pretty]
//   blemesh-ctl [--root DIR] watch
//   blemesh-ctl [--root DIR] status [--json] [--timeout S]
//
// `serve` owns endpoint 6 and appends every record it receives, as one JSON line, to
// $ROOT/var/run/blemesh-ctl/records.jsonl; `call` and `watch` read that file while a `serve`
// runs (its pid is in serve.pid there), and serve endpoint 6 themselves when none does.
#include "record_json.h"
#include "status_view.h"

#include "platform/fd.h"
#include "platform/iotmsg/iotmsg.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

const char kUsage[] =
    "usage: blemesh-ctl [--root DIR] serve\n"
    "       blemesh-ctl [--root DIR] call OP [PAYLOAD] [--category C] [--module M] [--seq N] [--timeout S] "
    "[--pretty]\n"
    "       blemesh-ctl [--root DIR] watch\n"
    "       blemesh-ctl [--root DIR] status [--json] [--timeout S]\n"
    "DIR defaults to $BLEMESHD_ROOT. call prints the reply as one JSON object and exits 0, or 3 on time-out.\n";

volatile sig_atomic_t stopRequested = 0;
void onStopSignal(int)
{
    stopRequested = 1;
}

int usageError(const std::string &message)
{
    fprintf(stderr, "blemesh-ctl: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

std::string stateDir()
{
    return ble_platformPath("/var/run/blemesh-ctl");
}
std::string recordsFile()
{
    return stateDir() + "/records.jsonl";
}
std::string pidFile()
{
    return stateDir() + "/serve.pid";
}

void makeStateDir()
{
    mkdir(ble_platformPath("/var/run").c_str(), 0755);
    mkdir(stateDir().c_str(), 0755);
}

bool serveRunning()
{
    FILE *f = fopen(pidFile().c_str(), "re");
    if (f == nullptr)
    {
        return false;
    }
    long pid = 0;
    bool read = fscanf(f, "%ld", &pid) == 1;
    fclose(f);
    return read && pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Endpoint 6 for this process. False (with a message) when it cannot be opened.
bool openManagerEndpoint(MsgHandle *handle)
{
    msg_init(handle);
    if (msg_srvInit(kIotEndpointManager, handle) != 0)
    {
        fprintf(stderr, "blemesh-ctl: cannot serve endpoint 6 at %s/6.sock: %s\n", ble_platformPath(kIotMsgDir).c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

// Waits up to timeoutMs (negative: for ever) for one whole record at the endpoint.
bool receiveRecord(MsgHandle *handle, IotMsg *record, long timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stopRequested)
    {
        long left =
            timeoutMs < 0
                ? 200
                : std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
        {
            return false;
        }
        // poll rather than select: sanitizer runtimes deliver our stop signal only at calls
        // they intercept, and poll is one of them.
        struct pollfd p = {handle->fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0 && msg_recv(handle, record) == 0)
        {
            return true;
        }
    }
    return false;
}

// Follows records.jsonl from offset on, calling take for every whole line; stops when take
// returns true (result true) or the deadline passes (negative timeout: never).
bool followRecords(off_t offset, long timeoutMs, const std::function<bool(json_object *)> &take)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string pending;
    std::vector<char> chunk(1 << 16);
    while (!stopRequested)
    {
        Fd fd(ble_openCloexec(recordsFile().c_str(), O_RDONLY));
        if (fd.valid() && lseek(fd.get(), offset, SEEK_SET) == offset)
        {
            ssize_t n;
            while ((n = ble_readOnce(fd.get(), chunk.data(), chunk.size())) > 0)
            {
                offset += n;
                pending.append(chunk.data(), static_cast<size_t>(n));
            }
        }
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos)
        {
            JsonPtr line = ble_jsonParse(std::string_view(pending.data(), nl));
            pending.erase(0, nl + 1);
            if (line && take(line.get()))
            {
                return true;
            }
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

off_t recordsSize()
{
    struct stat st;
    return stat(recordsFile().c_str(), &st) == 0 ? st.st_size : 0;
}

// A fresh seqNum per root: a counter file under a lock, so parallel calls never share one.
int nextSeq()
{
    makeStateDir();
    Fd fd(ble_openCloexec((stateDir() + "/seq").c_str(), O_RDWR | O_CREAT, 0644));
    if (!fd.valid() || flock(fd.get(), LOCK_EX) != 0)
    {
        return static_cast<int>(getpid());
    }
    char buf[32] = {};
    ssize_t n = ble_readOnce(fd.get(), buf, sizeof(buf) - 1);
    long seq = n > 0 ? strtol(buf, nullptr, 10) : 0;
    seq = seq <= 0 || seq >= 0x7fffffff ? 1 : seq + 1;
    std::string text = std::to_string(seq) + "\n";
    if (lseek(fd.get(), 0, SEEK_SET) == 0 && ftruncate(fd.get(), 0) == 0)
    {
        (void)ble_writeAll(fd.get(), text.data(), text.size());
    }
    return static_cast<int>(seq);
}

void printJson(json_object *obj, bool pretty)
{
    int flags = (pretty ? JSON_C_TO_STRING_PRETTY : JSON_C_TO_STRING_PLAIN) | JSON_C_TO_STRING_NOSLASHESCAPE;
    printf("%s\n", json_object_to_json_string_ext(obj, flags));
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------

int cmdServe(const std::vector<std::string> &args)
{
    if (!args.empty())
    {
        return usageError("serve takes no arguments: " + args[0]);
    }
    makeStateDir();
    if (serveRunning())
    {
        fprintf(stderr, "blemesh-ctl: a serve already runs for this root (%s)\n", pidFile().c_str());
        return kExitError;
    }
    MsgHandle handle;
    if (!openManagerEndpoint(&handle))
    {
        return kExitError;
    }
    Fd out(ble_openCloexec(recordsFile().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (!out.valid())
    {
        fprintf(stderr, "blemesh-ctl: cannot write %s: %s\n", recordsFile().c_str(), strerror(errno));
        return kExitError;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    {
        Fd pidOut(ble_openCloexec(pidFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        (void)ble_writeAll(pidOut.get(), pid.data(), pid.size());
    }
    auto record = std::make_unique<IotMsg>();
    while (!stopRequested)
    {
        if (!receiveRecord(&handle, record.get(), -1))
        {
            continue;
        }
        // One write per line, so readers never see half a record.
        std::string line = ble_jsonString(ctl_recordJson(*record).get()) + "\n";
        (void)ble_writeAll(out.get(), line.data(), line.size());
    }
    unlink(pidFile().c_str());
    close(handle.fd);
    return kExitOk;
}

struct CallArgs
{
    std::string operation;
    std::string payload;
    std::string category = "light";
    std::string module = "ble";
    int seq = -1;
    double timeoutSec = 5;
    bool pretty = false;
};

int parseCall(const std::vector<std::string> &args, CallArgs *call)
{
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string &a = args[i];
        auto value = [&](std::string *out)
        {
            if (i + 1 >= args.size())
            {
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--category" || a == "--module" || a == "--seq" || a == "--timeout")
        {
            if (!value(&v))
            {
                return usageError(a + " needs a value");
            }
            char *end = nullptr;
            if (a == "--category")
            {
                call->category = v;
            }
            else if (a == "--module")
            {
                call->module = v;
            }
            else if (a == "--seq")
            {
                long seq = strtol(v.c_str(), &end, 10);
                if (v.empty() || *end != '\0')
                {
                    return usageError("--seq needs a number: " + v);
                }
                call->seq = static_cast<int>(seq);
            }
            else
            {
                call->timeoutSec = strtod(v.c_str(), &end);
                if (v.empty() || *end != '\0' || call->timeoutSec <= 0)
                {
                    return usageError("--timeout needs a positive number of seconds: " + v);
                }
            }
        }
        else if (a == "--pretty")
        {
            call->pretty = true;
        }
        else if (a.size() > 1 && a[0] == '-' && a != "-")
        {
            return usageError("unknown option for call: " + a);
        }
        else
        {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2)
    {
        return usageError("call needs OP and at most one PAYLOAD");
    }
    call->operation = positional[0];
    call->payload = positional.size() > 1 ? positional[1] : "";
    if (call->operation.size() >= kIotNameSize)
    {
        fprintf(stderr, "blemesh-ctl: warning: operation cut to %zu characters\n", kIotNameSize - 1);
    }
    if (!call->payload.empty() && !ble_jsonParse(call->payload))
    {
        fprintf(stderr, "blemesh-ctl: warning: payload is not JSON; sending it as text\n");
    }
    return kExitOk;
}

int cmdCall(const std::vector<std::string> &args)
{
    CallArgs call;
    if (int rc = parseCall(args, &call); rc != kExitOk)
    {
        return rc;
    }
    if (call.seq < 0)
    {
        call.seq = nextSeq();
    }
    auto request = std::make_unique<IotMsg>();
    ble_buildOperation(request.get(), call.seq, call.operation, call.category, call.module, call.payload);
    long timeoutMs = static_cast<long>(call.timeoutSec * 1000);

    JsonPtr reply;
    auto take = [&](json_object *rec)
    {
        if (ctl_isReplyTo(rec, call.seq))
        {
            reply = ctl_replyJson(rec);
            return true;
        }
        return false;
    };
    auto sendRequest = [&]
    {
        // The daemon registers before it opens endpoint 10, so a caller that starts on the
        // registration can find nobody listening yet: keep knocking for a moment while the
        // endpoint is missing or refuses, which means nothing was delivered.
        auto knockUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, 2000L));
        MsgHandle scratch;
        int sent;
        while ((sent = msg_connCliAndSend(kIotEndpointDaemon, &scratch, request.get())) != 0 &&
               (errno == ECONNREFUSED || errno == ENOENT) && std::chrono::steady_clock::now() < knockUntil &&
               !stopRequested)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (sent != 0)
        {
            fprintf(stderr, "blemesh-ctl: cannot send to endpoint 10 (%s/10.sock): is blemeshd running?\n",
                    ble_platformPath(kIotMsgDir).c_str());
            return false;
        }
        return true;
    };

    if (serveRunning())
    {
        off_t offset = recordsSize();
        if (!sendRequest())
        {
            return kExitError;
        }
        followRecords(offset, timeoutMs, take);
    }
    else
    {
        MsgHandle handle;
        if (!openManagerEndpoint(&handle))
        {
            return kExitError;
        }
        Fd endpoint(handle.fd);
        if (!sendRequest())
        {
            return kExitError;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto record = std::make_unique<IotMsg>();
        while (!reply)
        {
            long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !receiveRecord(&handle, record.get(), left))
            {
                break;
            }
            take(ctl_recordJson(*record).get());
        }
    }
    if (!reply)
    {
        fprintf(stderr, "blemesh-ctl: no reply to %s (seqNum %d) within %g s\n", call.operation.c_str(), call.seq,
                call.timeoutSec);
        return kExitTimeout;
    }
    printJson(reply.get(), call.pretty);
    return kExitOk;
}

int cmdWatch(const std::vector<std::string> &args)
{
    if (!args.empty())
    {
        return usageError("watch takes no arguments: " + args[0]);
    }
    auto show = [](json_object *rec)
    {
        if (ctl_isRegistration(rec) || ctl_isNotice(rec))
        {
            printJson(rec, false);
        }
        return false;
    };
    if (serveRunning())
    {
        followRecords(0, -1, show);
        return kExitOk;
    }
    MsgHandle handle;
    if (!openManagerEndpoint(&handle))
    {
        return kExitError;
    }
    Fd endpoint(handle.fd);
    auto record = std::make_unique<IotMsg>();
    while (!stopRequested)
    {
        if (receiveRecord(&handle, record.get(), -1))
        {
            show(ctl_recordJson(*record).get());
        }
    }
    return kExitOk;
}
} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root;
    bool haveRoot = false;
    for (size_t i = 0; i < args.size();)
    {
        if (args[i] == "--root")
        {
            if (i + 1 >= args.size())
            {
                return usageError("--root needs a directory");
            }
            root = args[i + 1];
            haveRoot = true;
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        }
        else if (args[i] == "-h" || args[i] == "--help")
        {
            fputs(kUsage, stdout);
            return kExitOk;
        }
        else
        {
            ++i;
        }
    }
    if (args.empty())
    {
        return usageError("no command given");
    }
    if (!haveRoot)
    {
        const char *env = getenv("BLEMESHD_ROOT");
        root = env != nullptr ? env : "";
    }
    // On the router the status object needs no sandbox: the bus is the system's.
    if (root.empty() && args[0] == "status")
    {
        return ble_ctlStatus(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (root.empty())
    {
        return usageError("no root: give --root DIR or set BLEMESHD_ROOT");
    }
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        fprintf(stderr, "blemesh-ctl: root %s is not a directory (make one with sim/sandbox/blemesh-mkroot)\n",
                root.c_str());
        return kExitError;
    }
    // Every platform path below goes through the root, the same way as in the daemon.
    setenv("BLEMESHD_ROOT", root.c_str(), 1);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string command = args[0];
    args.erase(args.begin());
    if (command == "serve")
    {
        return cmdServe(args);
    }
    if (command == "call")
    {
        return cmdCall(args);
    }
    if (command == "watch")
    {
        return cmdWatch(args);
    }
    if (command == "status")
    {
        return ble_ctlStatus(args);
    }
    return usageError("unknown command " + command);
}
