#include "sync_sim.h"

#include "platform/fd.h"
#include "platform/iot/iot_record.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace syncsim
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr long kRecordTransferMs = 2000; // as the messaging library bounds one record
constexpr long kIdleTickMs = 500;        // how often the list of units is looked at
constexpr size_t kMaxControlLine = 65536;
constexpr int32_t kFirstSeq = 70000;
constexpr size_t kExchangeLogSize = 32;
constexpr const char *kInnerScanPayload = R"({"innerscan":1})";

struct OpcodeRow
{
    int opcode;
    const char *operation;
};
constexpr OpcodeRow kOpcodes[] = {
    {0xC410, "getlist"}, {0xC411, "unlink"},  {0xC412, "set"},   {0xC413, "getscan"}, {0xC414, "startscan"},
    {0xC415, "get"},     {0xC416, "act"},     {0xC417, "act_QR"}, {0xC418, "inquiry"}, {0xC419, "assoc"},
};


// A listening socket at path; a stale socket file there is replaced.
Fd listenAt(const std::string &path, std::string *error)
{
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        *error = "socket path too long: " + path;
        return Fd();
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    {
        unlink(path.c_str());
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 64) != 0)
    {
        *error = "cannot listen at " + path + ": " + strerror(errno);
        return Fd();
    }
    return fd;
}

} // namespace

void SocketFile::remember(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    {
        path_ = path;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
}

void SocketFile::remove()
{
    struct stat st;
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ &&
        st.st_ino == inode_)
    {
        unlink(path_.c_str());
    }
    path_.clear();
}

namespace
{
// One whole record to a unit's endpoint, as the messaging library sends it.
bool sendRecord(const std::string &path, const void *record)
{
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        return false;
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
    {
        return false;
    }
    struct timeval tv = ble_scaledTimeval(kRecordTransferMs);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    do
    {
        rc = connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 && ble_sendAllBy(fd.get(), record, kIotMsgSize, ble_deadlineIn(ble_scaledMs(kRecordTransferMs)));
}

std::string endpointPath(const std::string &root, int endpoint)
{
    return root + kIotMsgDir + "/" + std::to_string(endpoint) + ".sock";
}

bool isSocket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

JsonPtr boolean(bool v) { return JsonPtr(json_object_new_boolean(v ? 1 : 0)); }
JsonPtr integer(int64_t v) { return JsonPtr(json_object_new_int64(v)); }

std::string okLine(JsonPtr obj)
{
    ble_jsonSet(obj.get(), "ok", boolean(true));
    return ble_jsonString(obj.get());
}
std::string okLine() { return okLine(ble_jsonNewObject()); }
std::string failLine(const std::string &why)
{
    JsonPtr o = ble_jsonNewObject();
    ble_jsonSet(o.get(), "ok", boolean(false));
    ble_jsonSetText(o.get(), "error", why);
    return ble_jsonString(o.get());
}

JsonPtr countMap(const std::map<std::string, uint64_t> &m)
{
    JsonPtr o = ble_jsonNewObject();
    for (const auto &[k, v] : m)
    {
        ble_jsonSet(o.get(), k.c_str(), integer(static_cast<int64_t>(v)));
    }
    return o;
}

// Removes the member at a dotted path ("result.data"); "data" arrays are walked element-wise,
// so "result.result" reaches into every answer object.
void dropPath(json_object *obj, const std::string &path)
{
    if (ble_jsonIsArray(obj))
    {
        for (size_t i = 0; i < ble_jsonLength(obj); ++i)
        {
            dropPath(ble_jsonAt(obj, i), path);
        }
        return;
    }
    if (!ble_jsonIsObject(obj))
    {
        return;
    }
    size_t dot = path.find('.');
    std::string head = path.substr(0, dot);
    if (dot == std::string::npos)
    {
        json_object_object_del(obj, head.c_str());
        return;
    }
    dropPath(ble_jsonMember(obj, head.c_str()), path.substr(dot + 1));
}

enum class AnswerMode
{
    Normal,
    Fail,      // {"success": 0} whatever came back
    Malformed, // a document that is not of the answer's shape
    Drop,      // the normal document without one member
    Document,  // a fixed document given over the control socket
};

struct SatelliteState
{
    Unit unit;
    Fd listener;                // its endpoint 6
    bool offline = false;       // taken offline over the control socket
    bool unreachable = false;   // the last delivery could not connect; a registration clears it
    bool registered = false;
    long delayMs = 0;           // before the time scale
};

struct Pending
{
    size_t sat = 0;
    int32_t seq = 0;
    bool done = false;
    int result = 0;
    std::string payload;
};

// What a satellite's daemon is handed for a forwarded request. A startscan reaches the
// satellites as an inquiry-only scan: the main unit draws the ids and tells each satellite what
// to associate, so a satellite that ran a full scan of its own would draw and associate in its
// own right and then refuse the main unit's assoc for a device it already took.
std::string deliveredPayload(const std::string &operation, const std::string &payload)
{
    return operation == "startscan" ? std::string(kInnerScanPayload) : payload;
}
} // namespace

std::string operationOf(int opcode)
{
    for (const auto &row : kOpcodes)
    {
        if (row.opcode == opcode)
        {
            return row.operation;
        }
    }
    return "";
}

bool loadConfig(const std::string &path, Config *config, std::string *error)
{
    std::ifstream in(path);
    if (!in)
    {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    JsonPtr doc = ble_jsonParse(text.str());
    if (!ble_jsonIsObject(doc.get()))
    {
        *error = path + " is not a JSON object";
        return false;
    }
    auto readUnit = [&](json_object *obj, Unit *unit, bool needRoot)
    {
        unit->name = std::string(ble_jsonText(ble_jsonMember(obj, "name")));
        unit->id = std::string(ble_jsonText(ble_jsonMember(obj, "id")));
        unit->root = std::string(ble_jsonText(ble_jsonMember(obj, "root")));
        if (!ble_jsonIsObject(obj) || unit->name.empty() || unit->id.empty() || (needRoot && unit->root.empty()))
        {
            *error = path + ": every unit needs \"name\" and \"id\", a satellite also \"root\"";
            return false;
        }
        return true;
    };
    if (!readUnit(ble_jsonMember(doc.get(), "main"), &config->main, false))
    {
        return false;
    }
    json_object *sats = ble_jsonMember(doc.get(), "satellites");
    if (!ble_jsonIsArray(sats))
    {
        *error = path + ": \"satellites\" must be an array";
        return false;
    }
    config->satellites.clear();
    for (size_t i = 0; i < ble_jsonLength(sats); ++i)
    {
        Unit unit;
        if (!readUnit(ble_jsonAt(sats, i), &unit, true))
        {
            return false;
        }
        config->satellites.push_back(unit);
    }
    int n = 0;
    if (ble_jsonGetInt(doc.get(), "reply_timeout_ms", &n) && n > 0)
    {
        config->replyTimeoutMs = n;
    }
    json_object *category = ble_jsonMember(doc.get(), "category");
    if (category != nullptr)
    {
        config->category = std::string(ble_jsonText(category));
    }
    return true;
}

struct SyncSim::Impl
{
    Config config;
    std::string controlPath;
    std::string listPath;

    std::mutex requestLock; // one forwarded exchange at a time, as the bus serves them
    mutable std::mutex lock;
    std::condition_variable replied;
    std::vector<SatelliteState> sats; // guarded by lock (listeners are only read by the thread)
    std::vector<Pending> pending;     // guarded by lock
    Counters counters;                // guarded by lock
    AnswerMode mode = AnswerMode::Normal;
    std::string dropKey;
    JsonPtr document;
    JsonPtr lastRequest;
    JsonPtr lastAnswer;
    std::vector<JsonPtr> exchanges; // the latest kExchangeLogSize, oldest first
    std::string listText; // what the list of units file holds
    int32_t nextSeq = kFirstSeq;

    Fd controlListener;
    std::vector<SocketFile> boundFiles; // the satellites' endpoints and the control socket
    std::vector<Fd> controlClients;   // served by the thread only
    std::vector<std::string> controlBuffers;
    int wake[2] = {-1, -1};
    bool stopping = false; // guarded by lock
    std::thread thread;

    // Caller holds lock.
    bool onlineLocked(const SatelliteState &s) const
    {
        return !s.offline && !s.unreachable && (s.registered || isSocket(endpointPath(s.unit.root, kIotEndpointDaemon)));
    }

    // Caller holds lock. Rewrites the list (temporary name, then rename) when it changed.
    void writeListLocked()
    {
        JsonPtr list = ble_jsonNewObject();
        auto add = [&list](const Unit &u, const char *role)
        {
            JsonPtr entry = ble_jsonNewObject();
            ble_jsonSetText(entry.get(), "name", u.name);
            ble_jsonSetText(entry.get(), "role", role);
            ble_jsonSet(list.get(), u.id.c_str(), std::move(entry));
        };
        add(config.main, "AP");
        for (const auto &s : sats)
        {
            if (onlineLocked(s))
            {
                add(s.unit, "RE");
            }
        }
        std::string text = ble_jsonString(list.get());
        if (text == listText)
        {
            return;
        }
        std::string tmp = listPath + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text << "\n";
            if (!out)
            {
                return;
            }
        }
        if (rename(tmp.c_str(), listPath.c_str()) == 0)
        {
            listText = text;
        }
    }

    void kick()
    {
        char c = 1;
        ssize_t r = write(wake[1], &c, 1);
        (void)r;
    }

    void takeRecord(size_t idx)
    {
        int c;
        do
        {
            c = accept4(sats[idx].listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        } while (c < 0 && errno == EINTR);
        if (c < 0)
        {
            return;
        }
        Fd conn(c);
        if (!ble_peerAllowed(conn.get()))
        {
            return;
        }
        auto record = std::make_unique<IotMsg>();
        if (!ble_recvAllBy(conn.get(), record.get(), kIotMsgSize, ble_deadlineIn(ble_scaledMs(kRecordTransferMs))))
        {
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        const std::string &name = sats[idx].unit.name;
        if (record->type == kIotMsgTypeRegister)
        {
            counters.registrations[name]++;
            sats[idx].registered = true;
            sats[idx].unreachable = false;
            writeListLocked();
            return;
        }
        if (record->type != kIotMsgTypeOperation)
        {
            return;
        }
        for (auto &p : pending)
        {
            if (p.sat == idx && p.seq == record->body.seqNum && !p.done)
            {
                p.done = true;
                p.result = record->body.result;
                p.payload = std::string(fieldText(record->body.payload));
                counters.replies[name]++;
                replied.notify_all();
                return;
            }
        }
        counters.late[name]++;
    }

    void serveControlClient(size_t i)
    {
        char buf[4096];
        ssize_t r = ble_readOnce(controlClients[i].get(), buf, sizeof(buf));
        if (r <= 0)
        {
            controlClients[i].reset();
            return;
        }
        std::string &pendingText = controlBuffers[i];
        pendingText.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = pendingText.find('\n')) != std::string::npos)
        {
            std::string line = pendingText.substr(0, nl);
            pendingText.erase(0, nl + 1);
            std::string reply = controlLine(line) + "\n";
            if (ble_writeAll(controlClients[i].get(), reply.data(), reply.size()) != 0)
            {
                controlClients[i].reset();
                return;
            }
        }
        if (pendingText.size() > kMaxControlLine)
        {
            controlClients[i].reset();
        }
    }

    void run()
    {
        for (;;)
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                {
                    return;
                }
                writeListLocked();
            }
            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            for (const auto &s : sats)
            {
                fds.push_back({s.listener.get(), POLLIN, 0});
            }
            size_t controlAt = fds.size();
            if (controlListener.valid())
            {
                fds.push_back({controlListener.get(), POLLIN, 0});
            }
            size_t clientsAt = fds.size();
            for (const auto &c : controlClients)
            {
                fds.push_back({c.get(), POLLIN, 0});
            }
            int rc = poll(fds.data(), fds.size(), static_cast<int>(ble_scaledMs(kIdleTickMs)));
            if (rc <= 0)
            {
                continue;
            }
            if (fds[0].revents != 0)
            {
                char drain[64];
                ssize_t ignored = read(wake[0], drain, sizeof(drain));
                (void)ignored;
            }
            for (size_t i = 0; i < sats.size(); ++i)
            {
                if (fds[1 + i].revents & POLLIN)
                {
                    takeRecord(i);
                }
            }
            for (size_t i = 0; i < controlClients.size(); ++i)
            {
                if (fds[clientsAt + i].revents != 0)
                {
                    serveControlClient(i);
                }
            }
            for (size_t i = controlClients.size(); i-- > 0;)
            {
                if (!controlClients[i].valid())
                {
                    controlClients.erase(controlClients.begin() + static_cast<long>(i));
                    controlBuffers.erase(controlBuffers.begin() + static_cast<long>(i));
                }
            }
            if (controlListener.valid() && (fds[controlAt].revents & POLLIN))
            {
                int c = accept4(controlListener.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                {
                    Fd conn(c);
                    if (ble_peerAllowed(conn.get()))
                    {
                        controlClients.push_back(std::move(conn));
                        controlBuffers.emplace_back();
                    }
                }
            }
        }
    }

    // The answer document from the satellites' replies, in the order of the configuration.
    JsonPtr buildAnswer(const std::vector<Pending> &done)
    {
        std::vector<JsonPtr> objects;
        for (const auto &p : done)
        {
            if (!p.done)
            {
                continue;
            }
            JsonPtr inner = ble_jsonNewObject();
            ble_jsonSetInt(inner.get(), "result", p.result);
            JsonPtr data = ble_jsonParse(p.payload);
            if (data)
            {
                ble_jsonSet(inner.get(), "data", std::move(data));
            }
            else
            {
                ble_jsonSetText(inner.get(), "data", p.payload);
            }
            JsonPtr obj = ble_jsonNewObject();
            ble_jsonSet(obj.get(), "result", std::move(inner));
            objects.push_back(std::move(obj));
        }
        JsonPtr answer = ble_jsonNewObject();
        ble_jsonSetInt(answer.get(), "success", static_cast<int>(objects.size()));
        if (objects.size() == 1)
        {
            ble_jsonSet(answer.get(), "data", std::move(objects[0]));
        }
        else if (objects.size() > 1)
        {
            JsonPtr arr = ble_jsonNewArray();
            for (auto &o : objects)
            {
                ble_jsonAppend(arr.get(), std::move(o));
            }
            ble_jsonSet(answer.get(), "data", std::move(arr));
        }
        return answer;
    }

    // What a well-formed forward request carries to the satellites.
    struct Forward
    {
        std::string operation;
        std::string payload;
        json_object *module = nullptr; // a text member of the request
    };

    int request(json_object *data, JsonPtr *answer)
    {
        std::lock_guard<std::mutex> one(requestLock);
        auto started = Clock::now();
        Forward forward;
        if (!checkRequest(data, &forward))
        {
            return 2;
        }
        long delayMs = deliver(forward);
        std::vector<Pending> mine = gather(started, delayMs);
        *answer = answerFor(forward.operation, mine);
        return 0;
    }

    // Counts the call and remembers it; false for a message that is not a forward request.
    bool checkRequest(json_object *data, Forward *forward)
    {
        int opcode = 0;
        json_object *params = ble_jsonMember(ble_jsonMember(data, "data"), "params");
        json_object *module = ble_jsonMember(params, "module");
        std::string operation = ble_jsonGetInt(data, "opcode", &opcode) ? operationOf(opcode) : "";
        std::string payload;
        if (json_object *value = ble_jsonMember(params, "data"))
        {
            payload = ble_jsonString(value);
        }
        bool wellFormed = !operation.empty() && ble_jsonText(ble_jsonMember(data, "target_type")) == "RE" &&
                          json_object_is_type(module, json_type_string) && payload.size() <= kIotPayloadMaxChars;
        std::lock_guard<std::mutex> guard(lock);
        counters.requests++;
        lastRequest = data != nullptr ? ble_jsonParse(ble_jsonString(data)) : nullptr;
        if (!wellFormed)
        {
            counters.rejected++;
            return false;
        }
        forward->operation = std::move(operation);
        forward->payload = std::move(payload);
        forward->module = module;
        return true;
    }

    // Delivers to every satellite online, each under a fresh seqNum. Returns the longest delay
    // set for a satellite it reached.
    long deliver(const Forward &forward)
    {
        auto record = std::make_unique<IotMsg>();
        std::vector<size_t> targets;
        long delayMs = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (size_t i = 0; i < sats.size(); ++i)
            {
                if (onlineLocked(sats[i]))
                {
                    targets.push_back(i);
                }
            }
        }
        for (size_t i : targets)
        {
            deliverTo(i, forward, record.get(), &delayMs);
        }
        return delayMs;
    }

    // One record to satellite i, awaited as pending; *delayMs grows to the delay of a satellite
    // reached. One that cannot be reached is taken off the list of units until it registers again.
    void deliverTo(size_t i, const Forward &forward, IotMsg *record, long *delayMs)
    {
        int32_t seq;
        {
            std::lock_guard<std::mutex> guard(lock);
            seq = nextSeq++;
            Pending p;
            p.sat = i;
            p.seq = seq;
            pending.push_back(std::move(p));
        }
        ble_buildOperation(record, seq, forward.operation, config.category, ble_jsonText(forward.module),
                           deliveredPayload(forward.operation, forward.payload));
        bool sent = sendRecord(endpointPath(sats[i].unit.root, kIotEndpointDaemon), record);
        std::lock_guard<std::mutex> guard(lock);
        if (sent)
        {
            counters.forwarded[sats[i].unit.name]++;
            *delayMs = std::max(*delayMs, sats[i].delayMs);
            return;
        }
        sats[i].unreachable = true;
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const Pending &p) { return p.sat == i && p.seq == seq; }),
                      pending.end());
        writeListLocked();
    }

    // Gathers the replies until each has come or the time-out passed, in the order of the
    // configuration; a slow satellite's delay holds the answer back.
    std::vector<Pending> gather(Clock::time_point started, long delayMs)
    {
        std::vector<Pending> mine;
        auto deadline = started + std::chrono::milliseconds(ble_scaledMs(config.replyTimeoutMs));
        {
            std::unique_lock<std::mutex> guard(lock);
            auto allDone = [&]
            {
                for (const auto &p : pending)
                {
                    if (!p.done)
                    {
                        return false;
                    }
                }
                return true;
            };
            replied.wait_until(guard, deadline, allDone);
            mine = std::move(pending);
            pending.clear();
        }
        std::sort(mine.begin(), mine.end(), [](const Pending &a, const Pending &b) { return a.sat < b.sat; });
        if (delayMs > 0)
        {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(ble_scaledMs(delayMs)));
        }
        return mine;
    }

    // The document answered for the gathered replies, as the control socket's answer mode
    // shapes it; counted and kept in the exchange log.
    JsonPtr answerFor(const std::string &operation, const std::vector<Pending> &mine)
    {
        JsonPtr doc = buildAnswer(mine);
        std::lock_guard<std::mutex> guard(lock);
        applyModeLocked(&doc);
        counters.answers++;
        lastAnswer = ble_jsonParse(ble_jsonString(doc.get()));
        logExchangeLocked(operation, mine);
        return doc;
    }

    // Caller holds lock.
    void applyModeLocked(JsonPtr *doc)
    {
        switch (mode)
        {
        case AnswerMode::Normal:
            break;
        case AnswerMode::Fail:
            *doc = ble_jsonNewObject();
            ble_jsonSetInt(doc->get(), "success", 0);
            break;
        case AnswerMode::Malformed:
            *doc = ble_jsonNewObject();
            ble_jsonSetInt(doc->get(), "success", 1);
            ble_jsonSetText(doc->get(), "data", "not an answer");
            break;
        case AnswerMode::Drop:
            if (dropKey.compare(0, 5, "data.") == 0)
            {
                dropPath(ble_jsonMember(doc->get(), "data"), dropKey.substr(5));
            }
            else
            {
                dropPath(doc->get(), dropKey);
            }
            break;
        case AnswerMode::Document:
            *doc = ble_jsonParse(ble_jsonString(document.get()));
            break;
        }
    }

    // Caller holds lock. Keeps the latest kExchangeLogSize exchanges.
    void logExchangeLocked(const std::string &operation, const std::vector<Pending> &mine)
    {
        JsonPtr entry = ble_jsonNewObject();
        ble_jsonSetText(entry.get(), "operation", operation);
        ble_jsonSet(entry.get(), "request", ble_jsonShare(lastRequest.get()));
        JsonPtr delivered = ble_jsonNewArray();
        JsonPtr repliedBy = ble_jsonNewArray();
        for (const auto &p : mine)
        {
            ble_jsonAppend(delivered.get(), JsonPtr(json_object_new_string(sats[p.sat].unit.name.c_str())));
            if (p.done)
            {
                ble_jsonAppend(repliedBy.get(), JsonPtr(json_object_new_string(sats[p.sat].unit.name.c_str())));
            }
        }
        ble_jsonSet(entry.get(), "delivered", std::move(delivered));
        ble_jsonSet(entry.get(), "replied", std::move(repliedBy));
        ble_jsonSet(entry.get(), "answer", ble_jsonShare(lastAnswer.get()));
        if (exchanges.size() == kExchangeLogSize)
        {
            exchanges.erase(exchanges.begin());
        }
        exchanges.push_back(std::move(entry));
    }

    // Caller holds no lock.
    std::string controlLine(const std::string &line)
    {
        using Command = std::string (Impl::*)(json_object *);
        struct Row
        {
            const char *name;
            Command run;
        };
        // Each runs with lock held.
        static constexpr Row kCommands[] = {
            {"ping", &Impl::cmdPing},
            {"units", &Impl::cmdUnits},
            {"offline", &Impl::cmdOffline},
            {"online", &Impl::cmdOnline},
            {"delay", &Impl::cmdDelay},
            {"answer", &Impl::cmdAnswer},
            {"counters", &Impl::cmdCounters},
            {"reset_counters", &Impl::cmdResetCounters},
            {"last", &Impl::cmdLast},
            {"exchanges", &Impl::cmdExchanges},
            {"reset", &Impl::cmdReset},
        };

        JsonPtr req = ble_jsonParse(line);
        if (!ble_jsonIsObject(req.get()))
        {
            return failLine("not a JSON object");
        }
        std::string cmd(ble_jsonText(ble_jsonMember(req.get(), "cmd")));
        std::lock_guard<std::mutex> guard(lock);
        for (const Row &row : kCommands)
        {
            if (cmd == row.name)
            {
                return (this->*row.run)(req.get());
            }
        }
        return failLine("unknown cmd \"" + cmd + "\"");
    }

    // The satellite a control request names by "unit" (its name or its id), or nullptr.
    SatelliteState *unitNamed(json_object *req)
    {
        std::string name(ble_jsonText(ble_jsonMember(req, "unit")));
        for (auto &s : sats)
        {
            if (s.unit.name == name || s.unit.id == name)
            {
                return &s;
            }
        }
        return nullptr;
    }

    std::string cmdPing(json_object *) { return okLine(); }

    std::string cmdUnits(json_object *)
    {
        JsonPtr arr = ble_jsonNewArray();
        for (const auto &s : sats)
        {
            JsonPtr u = ble_jsonNewObject();
            ble_jsonSetText(u.get(), "name", s.unit.name);
            ble_jsonSetText(u.get(), "id", s.unit.id);
            ble_jsonSet(u.get(), "online", boolean(onlineLocked(s)));
            ble_jsonSet(u.get(), "offline", boolean(s.offline));
            ble_jsonSet(u.get(), "registered", boolean(s.registered));
            ble_jsonSet(u.get(), "unreachable", boolean(s.unreachable));
            ble_jsonSet(u.get(), "delay_ms", integer(s.delayMs));
            ble_jsonAppend(arr.get(), std::move(u));
        }
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "units", std::move(arr));
        return okLine(std::move(o));
    }

    std::string cmdOffline(json_object *req) { return setOffline(req, true); }
    std::string cmdOnline(json_object *req) { return setOffline(req, false); }

    std::string setOffline(json_object *req, bool offline)
    {
        SatelliteState *s = unitNamed(req);
        if (s == nullptr)
        {
            return failLine("no such satellite");
        }
        s->offline = offline;
        if (!s->offline)
        {
            s->unreachable = false;
        }
        writeListLocked();
        return okLine();
    }

    std::string cmdDelay(json_object *req)
    {
        SatelliteState *s = unitNamed(req);
        int ms = 0;
        if (s == nullptr || !ble_jsonGetInt(req, "ms", &ms) || ms < 0)
        {
            return failLine("delay needs \"unit\" and \"ms\" (0 or more)");
        }
        s->delayMs = ms;
        return okLine();
    }

    std::string cmdAnswer(json_object *req)
    {
        struct ModeRow
        {
            const char *name;
            AnswerMode mode;
        };
        static constexpr ModeRow kModes[] = {
            {"normal", AnswerMode::Normal}, {"fail", AnswerMode::Fail},         {"malformed", AnswerMode::Malformed},
            {"drop", AnswerMode::Drop},     {"document", AnswerMode::Document},
        };
        std::string m(ble_jsonText(ble_jsonMember(req, "mode")));
        const ModeRow *row =
            std::find_if(std::begin(kModes), std::end(kModes), [&m](const ModeRow &r) { return m == r.name; });
        if (row == std::end(kModes))
        {
            return failLine("mode is normal, fail, malformed, drop or document");
        }
        if (row->mode == AnswerMode::Drop)
        {
            std::string key(ble_jsonText(ble_jsonMember(req, "key")));
            if (key.empty())
            {
                return failLine("drop needs \"key\"");
            }
            dropKey = key;
        }
        else if (row->mode == AnswerMode::Document)
        {
            json_object *d = ble_jsonMember(req, "document");
            if (!ble_jsonIsObject(d))
            {
                return failLine("document needs \"document\" (an object)");
            }
            document = ble_jsonShare(d);
        }
        mode = row->mode;
        return okLine();
    }

    std::string cmdCounters(json_object *)
    {
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "requests", integer(static_cast<int64_t>(counters.requests)));
        ble_jsonSet(o.get(), "rejected", integer(static_cast<int64_t>(counters.rejected)));
        ble_jsonSet(o.get(), "answers", integer(static_cast<int64_t>(counters.answers)));
        ble_jsonSet(o.get(), "forwarded", countMap(counters.forwarded));
        ble_jsonSet(o.get(), "replies", countMap(counters.replies));
        ble_jsonSet(o.get(), "late", countMap(counters.late));
        ble_jsonSet(o.get(), "registrations", countMap(counters.registrations));
        JsonPtr wrap = ble_jsonNewObject();
        ble_jsonSet(wrap.get(), "counters", std::move(o));
        return okLine(std::move(wrap));
    }

    std::string cmdResetCounters(json_object *)
    {
        counters = Counters();
        return okLine();
    }

    std::string cmdLast(json_object *)
    {
        JsonPtr o = ble_jsonNewObject();
        if (lastRequest)
        {
            ble_jsonSet(o.get(), "request", ble_jsonShare(lastRequest.get()));
        }
        if (lastAnswer)
        {
            ble_jsonSet(o.get(), "answer", ble_jsonShare(lastAnswer.get()));
        }
        return okLine(std::move(o));
    }

    std::string cmdExchanges(json_object *)
    {
        JsonPtr arr = ble_jsonNewArray();
        for (const auto &e : exchanges)
        {
            ble_jsonAppend(arr.get(), ble_jsonShare(e.get()));
        }
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "exchanges", std::move(arr));
        return okLine(std::move(o));
    }

    std::string cmdReset(json_object *)
    {
        for (auto &s : sats)
        {
            s.offline = false;
            s.unreachable = false;
            s.delayMs = 0;
        }
        mode = AnswerMode::Normal;
        document.reset();
        counters = Counters();
        lastRequest.reset();
        lastAnswer.reset();
        exchanges.clear();
        writeListLocked();
        return okLine();
    }
};

SyncSim::SyncSim(Config config) : impl_(std::make_unique<Impl>())
{
    impl_->config = std::move(config);
    impl_->controlPath = impl_->config.controlPath.empty() ? impl_->config.root + "/var/run/sync-sim.sock"
                                                           : impl_->config.controlPath;
    impl_->listPath = impl_->config.root + kMeshDevListFile;
    for (const auto &u : impl_->config.satellites)
    {
        SatelliteState s;
        s.unit = u;
        impl_->sats.push_back(std::move(s));
    }
}

SyncSim::~SyncSim() { stop(); }

int SyncSim::start(std::string *error)
{
    std::string ignored;
    if (error == nullptr)
    {
        error = &ignored;
    }
    Impl &m = *impl_;
    ble_makeDirs(m.listPath.substr(0, m.listPath.rfind('/')), 0755);
    for (auto &s : m.sats)
    {
        ble_makeDirs(s.unit.root + kIotMsgDir, 0700);
        std::string path = endpointPath(s.unit.root, kIotEndpointManager);
        s.listener = listenAt(path, error);
        if (!s.listener.valid())
        {
            return -1;
        }
        m.boundFiles.emplace_back();
        m.boundFiles.back().remember(path);
    }
    if (m.config.controlSocket)
    {
        m.controlListener = listenAt(m.controlPath, error);
        if (!m.controlListener.valid())
        {
            return -1;
        }
        m.boundFiles.emplace_back();
        m.boundFiles.back().remember(m.controlPath);
    }
    if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        *error = "pipe failed";
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.writeListLocked();
    }
    m.thread = std::thread([&m] { m.run(); });
    return 0;
}

void SyncSim::stop()
{
    Impl &m = *impl_;
    for (auto &file : m.boundFiles)
    {
        file.remove();
    }
    m.boundFiles.clear();
    if (!m.thread.joinable())
    {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.stopping = true;
    }
    m.kick();
    m.thread.join();
    close(m.wake[0]);
    close(m.wake[1]);
    m.wake[0] = m.wake[1] = -1;
}

int SyncSim::request(json_object *data, JsonPtr *answer) { return impl_->request(data, answer); }

std::string SyncSim::control(const std::string &line) { return impl_->controlLine(line); }

const std::string &SyncSim::controlPath() const { return impl_->controlPath; }

Counters SyncSim::counters() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->counters;
}
} // namespace syncsim
