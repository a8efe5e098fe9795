// The router's bus: libubus, with messages converted between json-c and blobmsg by libubox's
// blobmsg_json. A JSON object becomes a blobmsg table member by member in its order (integers
// that fit 32 bits as int32, objects as tables, arrays as arrays), and an answer is read back
// through blobmsg's JSON formatting as a table.
#include "platform/bus/bus_internal.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/timescale.h"

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

// glibc names the target thread's field of a SIGEV_THREAD_ID event only in newer releases.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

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

// libubus waits on the bus daemon without a bound of its own in three places: the hello a
// connect reads (a blocking read), and the object look-up and object registration (a poll
// loop with no time-out). A bus daemon that accepts and then stays silent would hold the
// calling thread there for ever, and a connect would hold TERM and INT as long. So each such
// step runs under a deadline: a timer of the calling thread's own sends that thread SIGALRM,
// whose catcher (installed without SA_RESTART) breaks the blocking read with EINTR and shuts
// the connection down, so the poll loop sees the end of the stream and gives up.
constexpr int kDeadlineSignal = SIGALRM;
thread_local volatile sig_atomic_t deadlinePassed = 0;
thread_local volatile int deadlineCutFd = -1;

void onDeadline(int)
{
    int saved = errno;
    deadlinePassed = 1;
    int fd = deadlineCutFd;
    if (fd >= 0)
    {
        shutdown(fd, SHUT_RDWR);
    }
    errno = saved;
}

class ExchangeDeadline
{
public:
    explicit ExchangeDeadline(long ms)
    {
        static std::once_flag installed;
        std::call_once(installed,
                       []
                       {
                           // The daemon uses no SIGALRM of its own; a stray one is harmless now.
                           struct sigaction catcher = {};
                           catcher.sa_handler = onDeadline;
                           sigemptyset(&catcher.sa_mask);
                           sigaction(kDeadlineSignal, &catcher, nullptr);
                       });
        deadlinePassed = 0;
        deadlineCutFd = -1;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, kDeadlineSignal);
        pthread_sigmask(SIG_UNBLOCK, &alarm, &oldMask_);
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = kDeadlineSignal;
        event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
        armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (armed_)
        {
            long bounded = ms < 1 ? 1 : ms;
            struct itimerspec when = {};
            when.it_value.tv_sec = bounded / 1000;
            when.it_value.tv_nsec = (bounded % 1000) * 1000000L;
            armed_ = timer_settime(timer_, 0, &when, nullptr) == 0;
            if (!armed_)
            {
                timer_delete(timer_);
            }
        }
        start_ = std::chrono::steady_clock::now();
        bound_ = ms;
    }
    ~ExchangeDeadline()
    {
        if (armed_)
        {
            timer_delete(timer_);
        }
        deadlineCutFd = -1;
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    ExchangeDeadline(const ExchangeDeadline &) = delete;
    ExchangeDeadline &operator=(const ExchangeDeadline &) = delete;

    // From now on the deadline also shuts this connection down.
    void cuts(int fd) { deadlineCutFd = fd; }
    bool passed() const { return deadlinePassed != 0 || remainingMs() == 0; }
    long remainingMs() const
    {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        return spent.count() >= bound_ ? 0 : bound_ - static_cast<long>(spent.count());
    }

private:
    timer_t timer_{};
    bool armed_ = false;
    sigset_t oldMask_;
    std::chrono::steady_clock::time_point start_;
    long bound_ = 0;
};

// The hello of a connect, and a server's registration of its objects.
constexpr long kBusConnectTimeoutMs = 8000;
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

std::string ble_busObjectSocketPath(const std::string &)
{
    return kUbusSocketPath;
}

BusConnectionPtr ble_busConnectForObject(const std::string &)
{
    return ble_busConnect();
}

BusConnectionPtr ble_busConnectTo(const std::string &socketPath)
{
    ubus_context *ctx;
    {
        SignalsKept kept;
        ExchangeDeadline deadline(ble_scaledMs(kBusConnectTimeoutMs));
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
    BlobBuf msg;
    if (message != nullptr && !blobmsg_add_object(&msg.buf, message))
    {
        return kBusInvalidArgument;
    }
    // The look-up and the call share the caller's bound.
    ExchangeDeadline deadline(timeoutMs > INT_MAX ? INT_MAX : timeoutMs);
    deadline.cuts(conn->ctx()->sock.fd);
    uint32_t id = 0;
    int status = ubus_lookup_id(conn->ctx(), object, &id);
    if (status != UBUS_STATUS_OK)
    {
        return deadline.passed() ? kBusTimeout : status;
    }
    CallState state{onAnswer, ctx, false};
    // 0 would mean no time-out at all.
    long left = deadline.remainingMs();
    int timeout = static_cast<int>(left < 1 ? 1 : left);
    status = ubus_invoke(conn->ctx(), id, method, msg.buf.head, onData, &state, timeout);
    if (status != UBUS_STATUS_OK && deadline.passed())
    {
        return kBusTimeout;
    }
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
    bool keepServing = false;
    BusServingFn notice;

    // What is left of a connection (a lost one, or one whose registration failed), so that
    // open() can start afresh. Not ubus_shutdown: that also frees libubus's one message buffer,
    // which the calls of other threads share.
    void disconnect()
    {
        if (connected)
        {
            uloop_timeout_cancel(&ctx.pending_timer);
            if (ctx.sock.fd >= 0)
            {
                close(ctx.sock.fd);
            }
            free(ctx.msgbuf.data);
            memset(&ctx, 0, sizeof(ctx));
            ctx.sock.fd = -1;
            connected = false;
        }
        served.clear();
    }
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

namespace
{
// Connects and registers every object; on failure the caller drops what was made.
int connectAndRegister(BusServer::Impl &impl)
{
    int rc;
    ExchangeDeadline deadline(ble_scaledMs(kBusConnectTimeoutMs));
    {
        SignalsKept kept;
        rc = ubus_connect_ctx(&impl.ctx, busPath().c_str());
    }
    if (rc != 0)
    {
        return -1;
    }
    deadline.cuts(impl.ctx.sock.fd);
    impl.connected = true;
    impl.ctx.connection_lost = ignoreLostConnection;
    if (!peerOk(&impl.ctx))
    {
        return -1;
    }
    for (const BusObject &obj : impl.objects)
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
        if (ubus_add_object(&impl.ctx, &served->object) != UBUS_STATUS_OK)
        {
            return -1;
        }
        impl.served.push_back(std::move(served));
    }
    return 0;
}
} // namespace

int BusServer::open()
{
    if (impl_->connected && !impl_->ctx.sock.eof)
    {
        return 0;
    }
    impl_->disconnect();
    int rc = connectAndRegister(*impl_);
    if (rc != 0)
    {
        impl_->disconnect();
    }
    return rc;
}

int BusServer::openForObjects()
{
    return open();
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

void BusServer::keepServing(BusServingFn notice)
{
    impl_->keepServing = true;
    impl_->notice = std::move(notice);
}

int BusServer::run()
{
    Impl &impl = *impl_;
    BusServeHooks hooks;
    hooks.serving = [&impl] { return impl.connected && !impl.ctx.sock.eof; };
    hooks.fd = [&impl] { return impl.ctx.sock.fd; };
    hooks.serveOne = [this] { serveOne(); };
    // ubusd's going away ends the stream, which wakes the wait: no look without a wake-up.
    hooks.reopen = [this] { return open(); };
    return ble_busServeLoop(impl.stopper, hooks, impl.keepServing, impl.notice);
}

void BusServer::stop()
{
    impl_->stopper.stop();
}
