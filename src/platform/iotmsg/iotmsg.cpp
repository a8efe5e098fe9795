// Stand-in for the platform's messaging library: one UNIX stream connection per record.
//
// The server side serves many connections at once, so that peers that connect and then
// trickle or send nothing delay nobody else. After msg_srvInit the handle's first word is an
// epoll descriptor that is readable whenever the endpoint has work: a connection waiting to be
// accepted, or bytes (or the end) of a connection in progress. The handle's opaque bytes point
// to the endpoint's state, made once: the listening socket, a table of the connections in
// progress (as many as the listen backlog holds) and a pool of record buffers.
//
// A connection costs its descriptor and a table entry until its first bytes arrive. A record
// that is whole when it is first read goes straight into the caller's buffer; only one that
// arrives in pieces takes a buffer from the pool, and gives it back when it ends. Each
// connection has its own 2-s deadline from accept; past it, what the peer has sent is still
// read (the time went by while the receiver was busy with other records, which is not the
// peer's fault), and only a record still incomplete then is dropped. msg_recv returns a
// record as soon as any connection completes one; it returns -1 when none is left in
// progress. Records of connections made one after another come out in that order. Closing the
// handle's descriptor does not close the listening socket (the daemon never gives its endpoint
// up); a handle given up while connections are in progress keeps their descriptors.
#include "platform/iotmsg/iotmsg.h"

#include "platform/fd.h"
#include "platform/iotmsg/internal.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

std::atomic<int64_t (*)()> iotmsgClockHook{nullptr};
std::atomic<void (*)()> iotmsgBeforeAcceptHook{nullptr};

namespace
{
constexpr long kTransferTimeoutMs = 2000;
// Connections read at the same time: as many as the listen backlog holds, so that a crowd of
// silent peers fills the table before it fills the backlog.
constexpr int kListenBacklog = 64;
constexpr uint32_t kMaxPending = kListenBacklog;
// Buffers kept for records that arrive in pieces; a burst beyond gets buffers of its own, freed
// when its record ends. Once no connection is in progress the kept ones hand their pages back,
// so a burst leaves no resident memory behind.
constexpr uint32_t kPooledBuffers = 8;
constexpr uint32_t kStateMagic = 0x67736d69; // "imsg": msg_srvInit has set the handle up

struct PendingConn
{
    int fd;
    uint32_t got;          // bytes of the record read so far
    int64_t deadlineMs;    // steady clock
    unsigned char *record; // from the pool once a first read left the record incomplete
    bool ready;            // readable by the last wait
};

struct Endpoint
{
    int listenFd = -1;
    int epollFd = -1;
    bool listening = true; // the listening socket is in the epoll set's interest
    uint32_t count = 0;    // table entries in use, packed from 0 in accept order
    PendingConn conns[kMaxPending];
    unsigned char *pool[kPooledBuffers];
    uint32_t pooled = 0;
    bool poolWritten = false; // a kept buffer holds pages since the endpoint was last idle
    epoll_event events[kMaxPending + 1];
};

// What the handle's opaque bytes hold.
struct HandleState
{
    uint32_t magic;
    Endpoint *endpoint;
};
static_assert(sizeof(HandleState) <= sizeof(MsgHandle::opaque), "the endpoint's address lives in the handle");

// Every endpoint made lives as long as the process (as its listening socket does), reachable
// from here; never destroyed, since a thread may still be receiving while the process exits.
std::mutex endpointsLock;
std::vector<std::unique_ptr<Endpoint>> &endpoints()
{
    static auto *all = new std::vector<std::unique_ptr<Endpoint>>();
    return *all;
}

std::string endpointPath(int endpoint)
{
    return ble_platformPath(kIotMsgDir) + "/" + std::to_string(endpoint) + ".sock";
}

bool fillAddress(int endpoint, sockaddr_un *addr)
{
    return ble_unixAddress(endpointPath(endpoint), addr);
}

int64_t nowMs()
{
    if (int64_t (*clock)() = iotmsgClockHook.load(std::memory_order_relaxed))
    {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The handle's opaque bytes carry no alignment promise, so the state is copied out.
Endpoint *endpointOf(const MsgHandle *h)
{
    HandleState st;
    memcpy(&st, h->opaque, sizeof(st));
    return st.magic == kStateMagic ? st.endpoint : nullptr;
}

unsigned char *takeBuffer(Endpoint *ep)
{
    return ep->pooled > 0 ? ep->pool[--ep->pooled] : new (std::nothrow) unsigned char[IOTMSG_RECORD_SIZE];
}

void giveBuffer(Endpoint *ep, unsigned char *buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    if (ep->pooled < kPooledBuffers)
    {
        ep->pool[ep->pooled++] = buffer;
        ep->poolWritten = true;
    }
    else
    {
        delete[] buffer;
    }
}

// Called whenever msg_recv returns: with no connection in progress, the kept buffers' pages
// go back to the system (they read as zeros when next written, which no reader relies on).
void settle(Endpoint *ep)
{
    if (ep->count != 0 || !ep->poolWritten)
    {
        return;
    }
    for (uint32_t i = 0; i < ep->pooled; ++i)
    {
        ble_memoryZeroAndRelease(ep->pool[i], IOTMSG_RECORD_SIZE);
    }
    ep->poolWritten = false;
}

// A full table stops watching the listening socket, which would otherwise stay readable and
// turn every wait into a spin; the backlog holds the newcomers until an entry ends.
void watchListener(Endpoint *ep, bool on)
{
    if (ep->listening == on)
    {
        return;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0U;
    ev.data.fd = ep->listenFd;
    if (epoll_ctl(ep->epollFd, EPOLL_CTL_MOD, ep->listenFd, &ev) == 0)
    {
        ep->listening = on;
    }
}

void dropConn(Endpoint *ep, uint32_t i)
{
    close(ep->conns[i].fd); // also leaves the epoll set
    giveBuffer(ep, ep->conns[i].record);
    // Kept in accept order, so that records sent one after another are returned in that order.
    memmove(&ep->conns[i], &ep->conns[i + 1], (ep->count - i - 1) * sizeof(PendingConn));
    --ep->count;
    watchListener(ep, true);
}

enum class ReadResult
{
    Waiting,  // more to come
    Complete, // the whole record is in the caller's buffer
    Ended,    // closed early, an error, or no memory: the connection is done for
};

// Reads what the connection has without waiting. Bytes go to the record's own buffer once it
// has one, else straight into the caller's; a record left incomplete there moves to a buffer
// from the pool, since the caller's serves the next connection.
ReadResult readAvailable(Endpoint *ep, PendingConn *conn, unsigned char *out)
{
    unsigned char *into = conn->record != nullptr ? conn->record : out;
    ReadResult result = ReadResult::Complete;
    while (conn->got < IOTMSG_RECORD_SIZE)
    {
        ssize_t r = recv(conn->fd, into + conn->got, IOTMSG_RECORD_SIZE - conn->got, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            result = ReadResult::Waiting;
            break;
        }
        if (r <= 0)
        {
            return ReadResult::Ended;
        }
        conn->got += static_cast<uint32_t>(r);
    }
    if (result == ReadResult::Complete)
    {
        if (into != out)
        {
            memcpy(out, into, IOTMSG_RECORD_SIZE);
        }
        return result;
    }
    if (into == out && conn->got > 0)
    {
        conn->record = takeBuffer(ep);
        if (conn->record == nullptr)
        {
            return ReadResult::Ended;
        }
        memcpy(conn->record, out, conn->got);
    }
    return result;
}

// Connections in progress that the last wait found readable, and those past their deadline,
// oldest first. True when one completed its record into out.
bool serveTable(Endpoint *ep, int events, unsigned char *out)
{
    for (int e = 0; e < events; ++e)
    {
        int fd = ep->events[e].data.fd;
        for (uint32_t i = 0; i < ep->count && fd != ep->listenFd; ++i)
        {
            if (ep->conns[i].fd == fd)
            {
                ep->conns[i].ready = true;
                break;
            }
        }
    }
    const int64_t now = nowMs();
    bool done = false;
    for (uint32_t i = 0; i < ep->count && !done;)
    {
        PendingConn &conn = ep->conns[i];
        const bool expired = now >= conn.deadlineMs;
        if (!conn.ready && !expired)
        {
            ++i;
            continue;
        }
        conn.ready = false;
        ReadResult got = readAvailable(ep, &conn, out);
        if (got == ReadResult::Waiting && !expired)
        {
            ++i;
            continue;
        }
        done = got == ReadResult::Complete;
        dropConn(ep, i);
    }
    for (uint32_t i = 0; i < ep->count; ++i)
    {
        ep->conns[i].ready = false;
    }
    return done;
}

// Takes a waiting connection while there is room. With no other in progress it is read at
// once, so a record that is already whole never enters the table; one that enters the table
// ends the pass. True when one completed its record into out.
bool acceptWaiting(Endpoint *ep, unsigned char *out)
{
    if (void (*hook)() = iotmsgBeforeAcceptHook.load(std::memory_order_relaxed))
    {
        hook();
    }
    while (ep->count < kMaxPending)
    {
        int c = accept4(ep->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
            {
                continue;
            }
            return false; // EAGAIN: none left; anything else: try again on the next call
        }
        if (!ble_peerAllowed(c))
        {
            close(c);
            continue;
        }
        PendingConn &conn = ep->conns[ep->count];
        conn.fd = c;
        conn.got = 0;
        conn.deadlineMs = nowMs() + ble_scaledMs(kTransferTimeoutMs);
        conn.record = nullptr;
        conn.ready = false;
        // Read at once only while no older connection is in progress: one of those may have
        // finished its record after the table was last looked at, yet before this connection
        // was made, and must come out first. Otherwise this one waits for the next look.
        ReadResult got = ep->count == 0 ? readAvailable(ep, &conn, out) : ReadResult::Waiting;
        if (got != ReadResult::Waiting)
        {
            close(c);
            giveBuffer(ep, conn.record);
            if (got == ReadResult::Complete)
            {
                return true;
            }
            continue;
        }
        epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.fd = c;
        if (epoll_ctl(ep->epollFd, EPOLL_CTL_ADD, c, &ev) != 0)
        {
            close(c);
            giveBuffer(ep, conn.record);
            continue;
        }
        // Its peer may finish before the next connection is made: the table is looked at again
        // before anything newer is taken, or the next record could overtake it.
        if (++ep->count == kMaxPending)
        {
            watchListener(ep, false);
        }
        return false;
    }
    watchListener(ep, false);
    return false;
}

// Sends without a wait first: a record that fits the socket's buffer needs none.
bool sendWhole(int fd, const void *buf, size_t n, BleDeadline deadline)
{
    const char *p = static_cast<const char *>(buf);
    for (size_t sent = 0; sent < n;)
    {
        ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0)
        {
            sent += static_cast<size_t>(w);
        }
        else if (w < 0 && errno == EINTR)
        {
            continue;
        }
        else if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !ble_waitReady(fd, POLLOUT, deadline))
        {
            return false;
        }
    }
    return true;
}
} // namespace

extern "C" int msg_init(MsgHandle *h)
{
    if (h != nullptr)
    {
        memset(h, 0, sizeof(*h));
        h->fd = -1;
    }
    return 0;
}

extern "C" int msg_srvInit(int endpoint, MsgHandle *h)
{
    if (h == nullptr)
    {
        errno = EINVAL;
        return -1;
    }
    ble_makeDirs(ble_platformPath(kIotMsgDir), 0700);
    sockaddr_un addr;
    if (!fillAddress(endpoint, &addr))
    {
        // A root too deep for a socket address; errno says so to whoever reports the failure.
        errno = ENAMETOOLONG;
        return -1;
    }
    // Another process serving this endpoint keeps it: -1 with errno EADDRINUSE.
    if (!ble_clearStaleSocket(addr))
    {
        return -1;
    }
    // Non-blocking: a client that vanished between the wake-up and accept must not stall us.
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listener.get(), kListenBacklog) != 0)
    {
        return -1;
    }
    Fd epollFd(epoll_create1(EPOLL_CLOEXEC));
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = listener.get();
    if (!epollFd.valid() || epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, listener.get(), &ev) != 0)
    {
        return -1;
    }
    auto made = std::unique_ptr<Endpoint>(new (std::nothrow) Endpoint);
    if (made == nullptr)
    {
        return -1;
    }
    HandleState state;
    memset(&state, 0, sizeof(state));
    state.magic = kStateMagic;
    state.endpoint = made.get();
    made->listenFd = listener.release();
    made->epollFd = epollFd.get();
    {
        std::lock_guard<std::mutex> guard(endpointsLock);
        endpoints().push_back(std::move(made));
    }
    memcpy(h->opaque, &state, sizeof(state));
    h->fd = epollFd.release();
    return 0;
}

extern "C" int msg_recv(MsgHandle *h, void *record)
{
    Endpoint *ep = h != nullptr ? endpointOf(h) : nullptr;
    if (ep == nullptr || record == nullptr || h->fd < 0 || h->fd != ep->epollFd)
    {
        return -1;
    }
    unsigned char *out = static_cast<unsigned char *>(record);
    // Connections in progress come first: one of them may have finished a record before the
    // newest connection was made. Without any, nothing needs to be asked of epoll.
    int events = ep->count > 0 ? epoll_wait(ep->epollFd, ep->events, kMaxPending + 1, 0) : 0;
    for (;;)
    {
        if (serveTable(ep, events < 0 ? 0 : events, out) || acceptWaiting(ep, out))
        {
            settle(ep);
            return 0;
        }
        if (ep->count == 0)
        {
            settle(ep);
            return -1;
        }
        // Wait for any connection to move, a new one while there is room, or the nearest
        // deadline; all of them at once, so no single peer sets the pace.
        int64_t nearest = ep->conns[0].deadlineMs;
        for (uint32_t i = 1; i < ep->count; ++i)
        {
            nearest = ep->conns[i].deadlineMs < nearest ? ep->conns[i].deadlineMs : nearest;
        }
        int64_t left = nearest - nowMs();
        events = epoll_wait(ep->epollFd, ep->events, kMaxPending + 1, left > 0 ? static_cast<int>(left) + 1 : 0);
        if (events < 0 && errno != EINTR)
        {
            return -1;
        }
    }
}

extern "C" int msg_connCliAndSend(int endpoint, MsgHandle *scratch, const void *record)
{
    if (record == nullptr)
    {
        return -1;
    }
    sockaddr_un addr;
    if (!fillAddress(endpoint, &addr))
    {
        return -1;
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
    {
        return -1;
    }
    // Bounds connect too: a listener whose backlog is full would otherwise block us.
    struct timeval tv = ble_scaledTimeval(kTransferTimeoutMs);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    do
    {
        rc = connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        return -1;
    }
    if (scratch != nullptr)
    {
        scratch->fd = fd.get();
    }
    bool sent = sendWhole(fd.get(), record, IOTMSG_RECORD_SIZE, ble_deadlineIn(ble_scaledMs(kTransferTimeoutMs)));
    if (scratch != nullptr)
    {
        scratch->fd = -1;
    }
    return sent ? 0 : -1;
}
