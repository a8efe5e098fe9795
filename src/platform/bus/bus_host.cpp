// The host bus, for machines without libubus: one UNIX stream connection per call to
// $ROOT/var/run/ubus.sock, one JSON line each way.
//   call:   {"object":"sync","method":"request","data":{...}}
//   answer: {"status":0,"data":{...}}
#include "platform/bus/bus_internal.h"

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

class BusConnection
{
public:
    BusConnection(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // The connection made by ble_busConnect serves the first call; every later call on the
    // same handle connects afresh, as the host bus takes one call per connection.
    Fd takeForCall();

private:
    Fd fd_;
    std::string path_;
    bool used_ = false;
};

void BusConnectionDeleter::operator()(BusConnection *conn) const
{
    delete conn;
}

const char *ble_busBackendName()
{
    return "host";
}

namespace
{
// How long the server gives a caller to send its line, and itself to write the answer.
constexpr long kServerIoTimeoutMs = 2000;
constexpr size_t kReadChunk = 16384;

std::string busPath()
{
    return ble_platformPath(kUbusSocketPath);
}


// Non-blocking connect: on a UNIX socket it either succeeds at once or fails at once (a full
// backlog gives EAGAIN), so a wedged server can never hold a caller here.
Fd connectBus(const std::string &path)
{
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        return Fd();
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
    {
        return Fd();
    }
    int rc;
    do
    {
        rc = connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !ble_peerAllowed(fd.get()))
    {
        return Fd();
    }
    return fd;
}

enum class LineRead
{
    Ok,
    Closed,
    Timeout,
    TooLong,
};

// One line up to its '\n' (not kept) before the deadline; whatever follows it is ignored.
LineRead readLine(int fd, std::string *line, BleDeadline deadline)
{
    line->clear();
    char chunk[kReadChunk];
    for (;;)
    {
        if (!ble_waitReady(fd, POLLIN, deadline))
        {
            return LineRead::Timeout;
        }
        ssize_t r = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            continue;
        }
        if (r <= 0)
        {
            return LineRead::Closed;
        }
        const char *end = static_cast<const char *>(memchr(chunk, '\n', static_cast<size_t>(r)));
        size_t take = end != nullptr ? static_cast<size_t>(end - chunk) : static_cast<size_t>(r);
        if (line->size() + take > kBusMaxLine)
        {
            return LineRead::TooLong;
        }
        line->append(chunk, take);
        if (end != nullptr)
        {
            return LineRead::Ok;
        }
    }
}

// The call line is one JSON value and nothing after it but blanks: a line with more behind its
// object is not one well-formed call, whatever its first object says.
JsonPtr parseWholeLine(const std::string &line)
{
    struct TokenerDeleter
    {
        void operator()(json_tokener *tok) const { json_tokener_free(tok); }
    };
    std::unique_ptr<json_tokener, TokenerDeleter> tok(json_tokener_new());
    if (tok == nullptr || line.empty())
    {
        return nullptr;
    }
    JsonPtr doc(json_tokener_parse_ex(tok.get(), line.data(), static_cast<int>(line.size())));
    if (!doc)
    {
        return nullptr;
    }
    size_t end = json_tokener_get_parse_end(tok.get());
    if (line.find_first_not_of(" \t\r", end) != std::string::npos)
    {
        return nullptr;
    }
    return doc;
}

bool sendLine(int fd, json_object *doc, BleDeadline deadline)
{
    std::string text = ble_jsonString(doc);
    text += '\n';
    return ble_sendAllBy(fd, text.data(), text.size(), deadline);
}
} // namespace

Fd BusConnection::takeForCall()
{
    if (!used_)
    {
        used_ = true;
        return std::move(fd_);
    }
    return connectBus(path_);
}

BusConnectionPtr ble_busConnectTo(const std::string &socketPath)
{
    Fd fd = connectBus(socketPath);
    if (!fd.valid())
    {
        return nullptr;
    }
    return BusConnectionPtr(new BusConnection(std::move(fd), socketPath));
}

BusConnectionPtr ble_busConnect()
{
    return ble_busConnectTo(busPath());
}

std::string ble_busObjectSocketPath(const std::string &object)
{
    if (object == "sync")
    {
        return kUbusSocketPath;
    }
    return std::string(kUbusObjectSocketDir) + "/" + object + ".sock";
}

BusConnectionPtr ble_busConnectForObject(const std::string &object)
{
    return ble_busConnectTo(ble_platformPath(ble_busObjectSocketPath(object).c_str()));
}

int ble_busInvoke(BusConnection *conn, const char *object, const char *method, json_object *message,
                  BusAnswerFn onAnswer, void *ctx, long timeoutMs)
{
    if (conn == nullptr || object == nullptr || method == nullptr || (message != nullptr && !ble_jsonIsObject(message)))
    {
        return kBusInvalidArgument;
    }
    BleDeadline deadline = ble_deadlineIn(timeoutMs);
    Fd fd = conn->takeForCall();
    if (!fd.valid())
    {
        return kBusConnectionFailed;
    }

    JsonPtr call = ble_jsonNewObject();
    ble_jsonSetText(call.get(), "object", object);
    ble_jsonSetText(call.get(), "method", method);
    ble_jsonSet(call.get(), "data", message != nullptr ? ble_jsonShare(message) : ble_jsonNewObject());
    if (!sendLine(fd.get(), call.get(), deadline))
    {
        return ble_remainingMs(deadline) == 0 ? kBusTimeout : kBusConnectionFailed;
    }

    std::string line;
    switch (readLine(fd.get(), &line, deadline))
    {
    case LineRead::Ok:
        break;
    case LineRead::Timeout:
        return kBusTimeout;
    case LineRead::Closed:
        return kBusConnectionFailed;
    case LineRead::TooLong:
        return kBusUnknownError;
    }
    JsonPtr answer = ble_jsonParse(line);
    json_object *status = ble_jsonMember(answer.get(), "status");
    if (status == nullptr || !json_object_is_type(status, json_type_int))
    {
        return kBusUnknownError;
    }
    int code = json_object_get_int(status);
    if (code != kBusOk)
    {
        return code;
    }
    if (onAnswer != nullptr)
    {
        json_object *data = ble_jsonMember(answer.get(), "data");
        if (data != nullptr)
        {
            std::string text = ble_jsonString(data);
            onAnswer(ctx, text.c_str());
        }
        else
        {
            onAnswer(ctx, nullptr);
        }
    }
    return kBusOk;
}

// ---- server side

// How often a kept-up server looks whether its socket file is still its own.
constexpr long kSocketCheckMs = 1000;

struct BusServer::Impl
{
    BusObjects objects;
    Fd listenFd;
    BusStopPipe stopper;
    std::string socketPath; // the last one listened at
    dev_t boundDev = 0;     // the socket file bound there
    ino_t boundIno = 0;
    bool keepServing = false;
    BusServingFn notice;

    int listenAt(const std::string &socketPath);
    bool socketFileOurs() const;
    void answer(int fd, int status, JsonPtr data);
    void serveConnection(int fd);
};

BusServer::BusServer() : impl_(std::make_unique<Impl>())
{
}

BusServer::~BusServer() = default;

void BusServer::addObject(const std::string &object, std::vector<BusMethod> methods)
{
    impl_->objects.push_back(BusObject{object, std::move(methods)});
}

int BusServer::open()
{
    return impl_->listenAt(busPath());
}

int BusServer::openForObjects()
{
    if (impl_->objects.empty())
    {
        return open();
    }
    return impl_->listenAt(ble_platformPath(ble_busObjectSocketPath(impl_->objects.front().name).c_str()));
}

int BusServer::Impl::listenAt(const std::string &path)
{
    socketPath = path;
    listenFd.reset();
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        return -1;
    }
    ble_makeDirs(path.substr(0, path.rfind('/')), 0755);
    if (!ble_clearStaleSocket(addr))
    {
        return errno == EADDRINUSE ? kBusOpenInUse : -1;
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct stat st;
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 64) != 0 || lstat(addr.sun_path, &st) != 0)
    {
        return -1;
    }
    boundDev = st.st_dev;
    boundIno = st.st_ino;
    listenFd = std::move(fd);
    return 0;
}

// A removed socket file, or one another server put in its place, leaves our listener
// unreachable however long it listens.
bool BusServer::Impl::socketFileOurs() const
{
    struct stat st;
    return lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == boundDev &&
           st.st_ino == boundIno;
}

int BusServer::fd() const
{
    return impl_->listenFd.get();
}

void BusServer::Impl::answer(int fd, int status, JsonPtr data)
{
    JsonPtr doc = ble_jsonNewObject();
    ble_jsonSetInt(doc.get(), "status", status);
    if (data)
    {
        ble_jsonSet(doc.get(), "data", std::move(data));
    }
    // A caller that gave up meanwhile is no concern of ours.
    (void)sendLine(fd, doc.get(), ble_deadlineIn(ble_scaledMs(kServerIoTimeoutMs)));
}

void BusServer::Impl::serveConnection(int fd)
{
    std::string line;
    LineRead got = readLine(fd, &line, ble_deadlineIn(ble_scaledMs(kServerIoTimeoutMs)));
    if (got == LineRead::Closed || got == LineRead::Timeout)
    {
        return;
    }
    if (got == LineRead::TooLong)
    {
        answer(fd, kBusInvalidArgument, nullptr);
        return;
    }
    JsonPtr call = parseWholeLine(line);
    json_object *object = ble_jsonMember(call.get(), "object");
    json_object *method = ble_jsonMember(call.get(), "method");
    json_object *data = ble_jsonMember(call.get(), "data");
    if (!json_object_is_type(object, json_type_string) || !json_object_is_type(method, json_type_string) ||
        (data != nullptr && !ble_jsonIsObject(data)))
    {
        answer(fd, kBusInvalidArgument, nullptr);
        return;
    }
    JsonPtr reply;
    int status = ble_busDispatch(objects, ble_jsonText(object), ble_jsonText(method), data, &reply);
    answer(fd, status, std::move(reply));
}

void BusServer::serveOne()
{
    if (!impl_->listenFd.valid())
    {
        return;
    }
    int c;
    do
    {
        c = accept4(impl_->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
    impl_->serveConnection(conn.get());
}

void BusServer::keepServing(BusServingFn notice)
{
    impl_->keepServing = true;
    impl_->notice = std::move(notice);
}

int BusServer::run()
{
    Impl &impl = *impl_;
    BusServeHooks hooks;
    hooks.serving = [&impl] { return impl.listenFd.valid() && (!impl.keepServing || impl.socketFileOurs()); };
    hooks.fd = [&impl] { return impl.listenFd.get(); };
    hooks.serveOne = [this] { serveOne(); };
    hooks.reopen = [&impl] { return impl.socketPath.empty() ? -1 : impl.listenAt(impl.socketPath); };
    hooks.checkMs = static_cast<int>(ble_scaledMs(kSocketCheckMs));
    return ble_busServeLoop(impl.stopper, hooks, impl.keepServing, impl.notice);
}

void BusServer::stop()
{
    impl_->stopper.stop();
}
