// Stand-in for the platform's messaging library: one UNIX stream connection per record.
//
// The server side serves several connections at once, so that a peer that connects and then
// trickles or sends nothing delays nobody else. After msg_srvInit the handle's first word is
// an epoll descriptor that is readable whenever the endpoint has work: a connection waiting to
// be accepted, or bytes (or the end) of a connection in progress. The handle's opaque bytes
// hold the rest: the listening socket and a table of at most kMaxPending connections in
// progress, each with its own 2-s deadline from accept and, once its first bytes arrived, a
// heap buffer for the record it is reading. msg_recv returns a record as soon as any of them
// completes one; it returns -1 when none is left in progress. A connection past its deadline
// is dropped the next time msg_recv runs. Records of connections made one after another come
// out in that order. Closing the handle's descriptor does not close the listening socket
// (the daemon never gives its endpoint up); a handle given up while connections are in
// progress keeps their descriptors and buffers.
#include "platform/iotmsg/iotmsg.h"

#include "platform/fd.h"
#include "platform/iot_record.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace
{
constexpr long kTransferTimeoutMs = 2000;
// Connections read at the same time; more wait in the listen backlog until one ends.
constexpr uint32_t kMaxPending = 8;
constexpr uint32_t kStateMagic = 0x67736d69; // "imsg": msg_srvInit has set the handle up

struct PendingConn
{
    int32_t fd;
    uint32_t got;           // bytes of the record read so far
    int64_t deadlineMs;     // steady clock
    unsigned char *record;  // kIotMsgSize bytes, allocated with the first bytes
};

struct EndpointState
{
    uint32_t magic;
    int32_t listenFd;
    uint32_t count; // entries in use, packed from 0
    uint32_t reserved;
    PendingConn conns[kMaxPending];
};
static_assert(sizeof(EndpointState) <= sizeof(MsgHandle::opaque), "endpoint state lives in the handle");


std::string endpointPath(int endpoint)
{
    return ble_platformPath(kIotMsgDir) + "/" + std::to_string(endpoint) + ".sock";
}

bool fillAddress(int endpoint, sockaddr_un *addr)
{
    return ble_unixAddress(endpointPath(endpoint), addr);
}

// One deadline for the whole record: a peer that trickles bytes must not hold the receiver
// for 2 s per read.
BleDeadline transferDeadline()
{
    return ble_deadlineIn(ble_scaledMs(kTransferTimeoutMs));
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The handle's opaque bytes carry no alignment promise, so the state is copied in and out.
bool loadState(const MsgHandle *h, EndpointState *st)
{
    memcpy(st, h->opaque, sizeof(*st));
    return st->magic == kStateMagic && st->count <= kMaxPending;
}

void saveState(MsgHandle *h, const EndpointState &st) { memcpy(h->opaque, &st, sizeof(st)); }

void dropConn(EndpointState *st, uint32_t i)
{
    close(st->conns[i].fd); // also leaves the epoll set
    delete[] st->conns[i].record;
    // Kept in accept order, so that records sent one after another are returned in that order.
    memmove(&st->conns[i], &st->conns[i + 1], (st->count - i - 1) * sizeof(PendingConn));
    memset(&st->conns[--st->count], 0, sizeof(PendingConn));
}

void dropExpired(EndpointState *st, int64_t now)
{
    for (uint32_t i = 0; i < st->count;)
    {
        if (now >= st->conns[i].deadlineMs)
        {
            dropConn(st, i);
        }
        else
        {
            ++i;
        }
    }
}

// Takes every waiting connection there is room for; a refused peer is closed at once.
void acceptWaiting(int epollFd, EndpointState *st)
{
    while (st->count < kMaxPending)
    {
        int c = accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
            {
                continue;
            }
            return; // EAGAIN: none left; anything else: try again on the next call
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.fd = c;
        if (!ble_peerAllowed(c) || epoll_ctl(epollFd, EPOLL_CTL_ADD, c, &ev) != 0)
        {
            close(c);
            continue;
        }
        PendingConn &conn = st->conns[st->count++];
        conn.fd = c;
        conn.got = 0;
        conn.deadlineMs = nowMs() + ble_scaledMs(kTransferTimeoutMs);
        conn.record = nullptr;
    }
}

enum class ReadResult
{
    Waiting,  // more to come
    Complete, // the whole record is in conn.record
    Ended,    // closed early, an error, or no memory: the connection is done for
};

// Reads what the connection has without waiting.
ReadResult readAvailable(PendingConn *conn)
{
    while (conn->got < kIotMsgSize)
    {
        if (conn->record == nullptr)
        {
            conn->record = new (std::nothrow) unsigned char[kIotMsgSize];
            if (conn->record == nullptr)
            {
                return ReadResult::Ended;
            }
        }
        ssize_t r = recv(conn->fd, conn->record + conn->got, kIotMsgSize - conn->got, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            return ReadResult::Waiting;
        }
        if (r <= 0)
        {
            return ReadResult::Ended;
        }
        conn->got += static_cast<uint32_t>(r);
    }
    return ReadResult::Complete;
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
        return -1;
    }
    ble_makeDirs(ble_platformPath(kIotMsgDir), 0700);
    sockaddr_un addr;
    if (!fillAddress(endpoint, &addr))
    {
        return -1;
    }
    struct stat st;
    if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
    {
        unlink(addr.sun_path);
    }
    // Non-blocking: a client that vanished between the wake-up and accept must not stall us.
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listener.get(), 64) != 0)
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
    EndpointState state;
    memset(&state, 0, sizeof(state));
    state.magic = kStateMagic;
    state.listenFd = listener.release();
    saveState(h, state);
    h->fd = epollFd.release();
    return 0;
}

extern "C" int msg_recv(MsgHandle *h, void *record)
{
    EndpointState st;
    if (h == nullptr || record == nullptr || h->fd < 0 || !loadState(h, &st))
    {
        return -1;
    }
    for (;;)
    {
        dropExpired(&st, nowMs());
        acceptWaiting(h->fd, &st);
        if (st.count == 0)
        {
            saveState(h, st);
            return -1;
        }
        // Wait for any connection to move, a new one while there is room, or the nearest
        // deadline; all of them at once, so no single peer sets the pace.
        struct pollfd fds[kMaxPending + 1];
        int64_t nearest = st.conns[0].deadlineMs;
        for (uint32_t i = 0; i < st.count; ++i)
        {
            fds[i] = {st.conns[i].fd, POLLIN, 0};
            nearest = st.conns[i].deadlineMs < nearest ? st.conns[i].deadlineMs : nearest;
        }
        nfds_t n = st.count;
        if (st.count < kMaxPending)
        {
            fds[n++] = {st.listenFd, POLLIN, 0};
        }
        int64_t left = nearest - nowMs();
        int rc = poll(fds, n, left > 0 ? static_cast<int>(left) + 1 : 0);
        if (rc < 0 && errno != EINTR)
        {
            saveState(h, st);
            return -1;
        }
        if (rc <= 0)
        {
            continue;
        }
        // Oldest first: the first connection to complete its record in this pass is returned.
        // Dropping an entry moves the later ones down, so the poll results are walked with
        // their own index.
        for (uint32_t i = 0, conn = 0; i < n && conn < st.count; ++i)
        {
            if (fds[i].fd != st.conns[conn].fd)
            {
                continue; // the listening socket, at the end
            }
            if (fds[i].revents == 0)
            {
                ++conn;
                continue;
            }
            ReadResult got = readAvailable(&st.conns[conn]);
            if (got == ReadResult::Complete)
            {
                memcpy(record, st.conns[conn].record, kIotMsgSize);
                dropConn(&st, conn);
                saveState(h, st);
                return 0;
            }
            if (got == ReadResult::Ended)
            {
                dropConn(&st, conn);
            }
            else
            {
                ++conn;
            }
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
    bool sent = ble_sendAllBy(fd.get(), record, kIotMsgSize, transferDeadline());
    if (scratch != nullptr)
    {
        scratch->fd = -1;
    }
    return sent ? 0 : -1;
}
