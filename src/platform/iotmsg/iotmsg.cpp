// Stand-in for the platform's messaging library: one UNIX stream connection per record.
#include "platform/iotmsg/iotmsg.h"

#include "platform/fd.h"
#include "platform/iot_record.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
constexpr long kTransferTimeoutMs = 2000;

std::string endpointPath(int endpoint)
{
    return ble_platformPath(kIotMsgDir) + "/" + std::to_string(endpoint) + ".sock";
}

bool fillAddress(int endpoint, sockaddr_un *addr)
{
    std::string path = endpointPath(endpoint);
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path))
    {
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// mkdir -p with mode 0700 for the parts we create.
void makeDirs(const std::string &dir)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos)
    {
        if (pos == dir.size() || dir[pos] == '/')
        {
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            {
                return;
            }
        }
    }
}

// One deadline for the whole record: a peer that trickles bytes must not hold the receiver
// for 2 s per read.
using Clock = std::chrono::steady_clock;

Clock::time_point transferDeadline()
{
    return Clock::now() + std::chrono::milliseconds(ble_scaledMs(kTransferTimeoutMs));
}

// Milliseconds left until the deadline, 0 when passed.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

// Waits until fd is ready for events or the deadline passes; EINTR retried.
bool waitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        int left = remainingMs(deadline);
        if (left == 0)
        {
            return false;
        }
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, left);
        if (rc > 0)
        {
            return true;
        }
        if (rc < 0 && errno != EINTR)
        {
            return false;
        }
    }
}

// Exactly n bytes before the deadline, or false.
bool readRecord(int fd, void *buf, size_t n, Clock::time_point deadline)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n)
    {
        if (!waitReady(fd, POLLIN, deadline))
        {
            return false;
        }
        ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            continue;
        }
        if (r <= 0)
        {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// All n bytes before the deadline, or false. MSG_NOSIGNAL: a vanished peer is an error
// here, not a SIGPIPE for a process that installs no handlers.
bool writeRecord(int fd, const void *buf, size_t n, Clock::time_point deadline)
{
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    while (sent < n)
    {
        if (!waitReady(fd, POLLOUT, deadline))
        {
            return false;
        }
        ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            continue;
        }
        if (w < 0)
        {
            return false;
        }
        sent += static_cast<size_t>(w);
    }
    return true;
}

bool peerAllowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    {
        return false;
    }
    return cred.uid == 0 || cred.uid == getuid();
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
    makeDirs(ble_platformPath(kIotMsgDir));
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
    // Non-blocking: a client that vanished between select and accept must not stall the loop.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 64) != 0)
    {
        return -1;
    }
    h->fd = fd.release();
    return 0;
}

extern "C" int msg_recv(MsgHandle *h, void *record)
{
    if (h == nullptr || record == nullptr || h->fd < 0)
    {
        return -1;
    }
    int c;
    do
    {
        c = accept4(h->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0)
    {
        return -1;
    }
    Fd conn(c);
    if (!peerAllowed(conn.get()))
    {
        return -1;
    }
    return readRecord(conn.get(), record, kIotMsgSize, transferDeadline()) ? 0 : -1;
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
    bool sent = writeRecord(fd.get(), record, kIotMsgSize, transferDeadline());
    if (scratch != nullptr)
    {
        scratch->fd = -1;
    }
    return sent ? 0 : -1;
}
