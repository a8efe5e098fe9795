// The router's bus: libubus, with messages converted between json-c and blobmsg by libubox's
// blobmsg_json. A JSON object becomes a blobmsg table member by member in its order (integers
// that fit 32 bits as int32, objects as tables, arrays as arrays), and an answer is read back
// through blobmsg's JSON formatting as a table.
#include "platform/bus/bus_internal.h"
#include "platform/fd.h"
#include "platform/paths.h"

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

namespace
{
// libubox gives back malloc'ed text.
struct FreeDeleter
{
    void operator()(char *p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

struct BlobBuf
{
    BlobBuf()
    {
        memset(&buf, 0, sizeof(buf));
        blob_buf_init(&buf, 0);
    }
    ~BlobBuf() { blob_buf_free(&buf); }
    BlobBuf(const BlobBuf &) = delete;
    BlobBuf &operator=(const BlobBuf &) = delete;
    blob_buf buf;
};

std::string busPath() { return ble_platformPath(kUbusSocketPath); }

// The ubus socket's peer must be root or ourselves, as on the host bus.
bool peerOk(ubus_context *ctx) { return ctx != nullptr && ble_peerAllowed(ctx->sock.fd); }

void ignoreLostConnection(ubus_context *) {}

// Every libubus connect runs uloop_init, which takes SIGINT and SIGTERM over wherever they are
// at their defaults, only to end a loop of its own, and hooks SIGCHLD. We run no uloop: a
// process that had TERM at its default must still end on it (procd stops us with TERM). While
// a connect runs, a catcher of ours holds those two signals, so uloop leaves them alone; then
// the process's own disposition comes back, and a signal caught meanwhile is raised again.
// SIGPIPE uloop may ignore: libubus writes without MSG_NOSIGNAL, and a bus daemon that went away
// must not kill us.
volatile sig_atomic_t caughtSignal = 0;

void holdSignal(int signo) { caughtSignal = signo; }

class SignalsKept
{
public:
    SignalsKept() : hold_(lock())
    {
        uloop_handle_sigchld = false;
        caughtSignal = 0;
        for (size_t i = 0; i < kCount; ++i)
        {
            struct sigaction catcher = {};
            catcher.sa_handler = holdSignal;
            sigemptyset(&catcher.sa_mask);
            sigaction(kSignals[i], nullptr, &old_[i]);
            held_[i] = old_[i].sa_handler == SIG_DFL && sigaction(kSignals[i], &catcher, nullptr) == 0;
        }
    }
    ~SignalsKept()
    {
        for (size_t i = 0; i < kCount; ++i)
        {
            if (held_[i])
            {
                sigaction(kSignals[i], &old_[i], nullptr);
            }
        }
        int signo = caughtSignal;
        if (signo != 0)
        {
            raise(signo);
        }
    }
    SignalsKept(const SignalsKept &) = delete;
    SignalsKept &operator=(const SignalsKept &) = delete;

private:
    // Dispositions are the process's: one connect at a time may stand in for them.
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    static constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
    std::lock_guard<std::mutex> hold_;
    struct sigaction old_[kCount];
    bool held_[kCount] = {};
};
} // namespace

class BusConnection
{
public:
    explicit BusConnection(ubus_context *ctx) : ctx_(ctx) {}
    ~BusConnection() { ubus_free(ctx_); }
    BusConnection(const BusConnection &) = delete;
    BusConnection &operator=(const BusConnection &) = delete;
    ubus_context *ctx() const { return ctx_; }

private:
    ubus_context *ctx_;
};

void BusConnectionDeleter::operator()(BusConnection *conn) const
{
    delete conn;
}

const char *ble_busBackendName()
{
    return "libubus";
}

BusConnectionPtr ble_busConnect()
{
    return ble_busConnectTo(busPath());
}

BusConnectionPtr ble_busConnectTo(const std::string &socketPath)
{
    ubus_context *ctx;
    {
        SignalsKept kept;
        ctx = ubus_connect(socketPath.c_str());
    }
    if (ctx == nullptr)
    {
        return nullptr;
    }
    ctx->connection_lost = ignoreLostConnection;
    if (!peerOk(ctx))
    {
        ubus_free(ctx);
        return nullptr;
    }
    return BusConnectionPtr(new BusConnection(ctx));
}

namespace
{
struct CallState
{
    BusAnswerFn onAnswer;
    void *ctx;
    bool answered;
};

void onData(ubus_request *req, int /*type*/, blob_attr *msg)
{
    auto *state = static_cast<CallState *>(req->priv);
    if (state->answered || state->onAnswer == nullptr)
    {
        return;
    }
    state->answered = true;
    if (msg == nullptr)
    {
        state->onAnswer(state->ctx, nullptr);
        return;
    }
    CText text(blobmsg_format_json(msg, true));
    state->onAnswer(state->ctx, text.get());
}
} // namespace

int ble_busInvoke(BusConnection *conn, const char *object, const char *method, json_object *message,
                  BusAnswerFn onAnswer, void *ctx, long timeoutMs)
{
    if (conn == nullptr || object == nullptr || method == nullptr || (message != nullptr && !ble_jsonIsObject(message)))
    {
        return kBusInvalidArgument;
    }
    uint32_t id = 0;
    int status = ubus_lookup_id(conn->ctx(), object, &id);
    if (status != UBUS_STATUS_OK)
    {
        return status;
    }
    BlobBuf msg;
    if (message != nullptr && !blobmsg_add_object(&msg.buf, message))
    {
        return kBusInvalidArgument;
    }
    CallState state{onAnswer, ctx, false};
    // 0 would mean no time-out at all.
    int timeout = static_cast<int>(timeoutMs < 1 ? 1 : (timeoutMs > INT_MAX ? INT_MAX : timeoutMs));
    status = ubus_invoke(conn->ctx(), id, method, msg.buf.head, onData, &state, timeout);
    if (status == UBUS_STATUS_OK && !state.answered && onAnswer != nullptr)
    {
        onAnswer(ctx, nullptr);
    }
    return status;
}

// ---- server side

namespace
{
struct ServedObject
{
    std::string name;
    std::vector<ubus_method> methods;
    ubus_object_type type;
    ubus_object object;
};

int onCall(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, blob_attr *msg);
} // namespace

namespace
{
// Standard layout with the context first, so that a handler finds its server from the context
// libubus hands it.
struct ServerContext
{
    ubus_context ctx;
    BusServer::Impl *impl;
};
} // namespace

struct BusServer::Impl
{
    ServerContext holder;
    ubus_context &ctx = holder.ctx;
    bool connected = false;
    BusObjects objects;
    std::vector<std::unique_ptr<ServedObject>> served;
    BusStopPipe stopper;
};
static_assert(std::is_standard_layout_v<ServerContext>);

namespace
{
int onCall(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, blob_attr *msg)
{
    BusServer::Impl *impl = reinterpret_cast<ServerContext *>(ctx)->impl;
    JsonPtr data;
    if (msg != nullptr)
    {
        CText text(blobmsg_format_json(msg, true));
        data = text ? ble_jsonParse(text.get()) : nullptr;
        if (!data || !ble_jsonIsObject(data.get()))
        {
            return kBusInvalidArgument;
        }
    }
    JsonPtr answer;
    int status = ble_busDispatch(impl->objects, obj->name, method, data.get(), &answer);
    if (status == kBusOk && answer)
    {
        if (!ble_jsonIsObject(answer.get()))
        {
            return kBusUnknownError;
        }
        BlobBuf reply;
        if (!blobmsg_add_object(&reply.buf, answer.get()))
        {
            return kBusUnknownError;
        }
        ubus_send_reply(ctx, req, reply.buf.head);
    }
    return status;
}
} // namespace

BusServer::BusServer() : impl_(std::make_unique<Impl>())
{
    memset(&impl_->ctx, 0, sizeof(impl_->ctx));
    impl_->holder.impl = impl_.get();
    impl_->ctx.sock.fd = -1;
}

BusServer::~BusServer()
{
    if (impl_->connected)
    {
        ubus_shutdown(&impl_->ctx);
    }
}

void BusServer::addObject(const std::string &object, std::vector<BusMethod> methods)
{
    impl_->objects.push_back(BusObject{object, std::move(methods)});
}

int BusServer::open()
{
    if (impl_->connected)
    {
        return 0;
    }
    int rc;
    {
        SignalsKept kept;
        rc = ubus_connect_ctx(&impl_->ctx, busPath().c_str());
    }
    if (rc != 0)
    {
        return -1;
    }
    impl_->connected = true;
    impl_->ctx.connection_lost = ignoreLostConnection;
    if (!peerOk(&impl_->ctx))
    {
        return -1;
    }
    for (const BusObject &obj : impl_->objects)
    {
        auto served = std::make_unique<ServedObject>();
        served->name = obj.name;
        for (const BusMethod &m : obj.methods)
        {
            ubus_method um;
            memset(&um, 0, sizeof(um));
            um.name = m.name.c_str();
            um.handler = onCall;
            served->methods.push_back(um);
        }
        memset(&served->type, 0, sizeof(served->type));
        served->type.name = served->name.c_str();
        served->type.methods = served->methods.data();
        served->type.n_methods = static_cast<int>(served->methods.size());
        memset(&served->object, 0, sizeof(served->object));
        served->object.name = served->name.c_str();
        served->object.type = &served->type;
        served->object.methods = served->methods.data();
        served->object.n_methods = served->type.n_methods;
        if (ubus_add_object(&impl_->ctx, &served->object) != UBUS_STATUS_OK)
        {
            return -1;
        }
        impl_->served.push_back(std::move(served));
    }
    return 0;
}

int BusServer::fd() const
{
    return impl_->connected ? impl_->ctx.sock.fd : -1;
}

void BusServer::serveOne()
{
    if (impl_->connected && !impl_->ctx.sock.eof)
    {
        ubus_handle_event(&impl_->ctx);
    }
}

int BusServer::run()
{
    if (!impl_->connected)
    {
        return -1;
    }
    for (;;)
    {
        if (impl_->ctx.sock.eof)
        {
            return -1;
        }
        switch (impl_->stopper.wait(impl_->ctx.sock.fd))
        {
        case BusStopPipe::Wait::Stopped:
            return 0;
        case BusStopPipe::Wait::Failed:
            return -1;
        case BusStopPipe::Wait::Ready:
            serveOne();
            break;
        }
    }
}

void BusServer::stop()
{
    impl_->stopper.stop();
}
